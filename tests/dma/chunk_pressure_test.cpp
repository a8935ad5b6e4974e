// A transfer that sleeps for queue room between its chunks while other clients work on the
// board: its buffer is neither resized nor moved, its bytes land where they should, and every
// event issued meanwhile completes.
#include <chrono>
#include <thread>
#include <vector>

#include "dma_fixture.h"
#include "hwctl/registers.h"
#include "tests/support/waits.h"

namespace dma_test {
namespace {

using namespace std::chrono_literals;

class ChunkPressureTest : public DmaTest {
protected:
    ChunkPressureTest() {
        kx7350_test::use_board_revisions(parameters);
        // The transfer sleeps for room as long as the test holds the queue.
        kx7350_test::set_class_timeouts(parameters, 60000);
        // A compaction waits for the held loads with a bound of 20,000 one-millisecond polls; the
        // loads move 24 MiB, which under a sanitizer on a busy machine takes longer than that.
        stall_scale = 5.0;
    }

    // A buffer of 4-byte elements; kNone when the board has no room for it.
    uint32_t allocate(Handle on, Process& process, Xyz extents) {
        const Kx7350_dr_buffer_attach record = kx7350_test::allocate({&process, on}, kx7350_test::array_descriptor(extents, 4));
        return record.status == 0 ? record.buffer_id : kNone;
    }
    int32_t buffer_request(Handle on, Process& process, uint32_t code, uint32_t id, Xyz extents = {1, 1, 1}) {
        Kx7350_dr_buffer_attach record = kx7350_test::buffer_resize_record(id, kx7350_test::array_descriptor(extents, 4), 15);
        return kx7350_test::ask({&process, on}, code, record).status;
    }
    uint32_t sleepers(unsigned queue) {
        return with_board([&](per_device* d) { return d->cqueue[queue].sleeper_count; });
    }

    struct Held {
        Kx7350_dr_buffer_load load;    // one of the held loads, into buffer y
        std::vector<uint32_t> events;  // their events
        uint32_t source;               // client bytes of the volume, on scattered pages
    };
    // Hangs the load queue and has the other client queue 15 whole-list loads of 244 entries from
    // a scattered host buffer into `y`; the volume's client bytes are placed on scattered pages too.
    Held hold_load_queue(Handle& on, Process& process, uint32_t y, uint32_t volume_bytes, uint32_t seed) {
        Held held{};
        machine->set_frame_placement(platform::FramePlacement::scattered);
        Kx7350_dr_host_buffer_alloc host = kx7350_test::host_buffer_alloc_record(244 * 4096);
        EXPECT_EQ(request(on, KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC, &host, &process), STATUS_SUCCESS);
        EXPECT_EQ(host.status, 0u);
        held.source = client_pattern(volume_bytes, seed);
        machine->set_frame_placement(platform::FramePlacement::adjacent);
        machine->board(0).hang_queue(pdev->queue_map[0]);
        held.load = transfer(y, {0, 0, 0}, {1024, 244, 1}, 0, {1024, 244, 1}, {0, 0, 0}, 4);
        held.load.host_buffer_id = host.host_buffer_id;
        for (int i = 0; i < 15; ++i) {
            const Kx7350_dr_buffer_load sent = send(KX7350_DR_IOCTL_BUFFER_LOAD, held.load, &process, &on);
            EXPECT_EQ(sent.status, 0u);
            if (sent.status == 0) held.events.push_back(sent.event_id);
        }
        return held;
    }
    void wait_for_sleeper(unsigned queue) {
        kx7350_test::eventually([&] { return sleepers(queue) != 0; }, 20s);
        EXPECT_EQ(sleepers(queue), 1u);
    }
    // The volume's load into `x` from the held source, on a thread of its own; it sleeps for
    // room between its chunks when this returns. The caller joins the thread.
    std::thread sleeping_volume_load(uint32_t x, Xyz volume, uint32_t source, unsigned load_queue,
                                     Kx7350_dr_buffer_load* result) {
        std::thread loader([=, this] { *result = load(transfer(x, {0, 0, 0}, volume, source, volume, {0, 0, 0}, 4)); });
        wait_for_sleeper(load_queue);
        return loader;
    }
};

// The other client's loads hold most of the load queue, which the board does not run until
// the test releases it; the 16 MiB load from scattered pages fills the rest and sleeps for room
// between chunks. Meanwhile the other client is refused a resize of the volume's buffer, frees
// buffers and queues a load of its own.
TEST_F(ChunkPressureTest, TransferSleepingBetweenChunksKeepsItsBufferInPlace) {
    platform::BoardModel& board = machine->board(0);
    const unsigned load_queue = pdev->queue_map[0];
    Process& other = machine->create_process();
    Handle other_handle = kx7350_test::open_board(other, 0);
    ASSERT_TRUE(other_handle.valid());

    // The volume's buffer, and buffers of the other client that it frees meanwhile.
    const Xyz volume{256, 256, 64};
    const uint32_t x = board_buffer(volume, 4, 15);
    ASSERT_EQ(buffer_request(other_handle, other, KX7350_DR_IOCTL_BUFFER_ATTACH, x), 0);
    const uint32_t x_address = address_of(x);
    const uint32_t y = allocate(other_handle, other, {1024, 244, 1});
    ASSERT_NE(y, kNone);
    std::vector<uint32_t> fillers;
    for (int i = 0; i < 8; ++i) fillers.push_back(allocate(other_handle, other, {1024, 256, 1}));

    // The other client: 15 whole-list loads of 244 entries from a scattered host buffer, held.
    const uint32_t volume_bytes = uint32_t(volume.x * volume.y * volume.z) * 4;
    const Held held = hold_load_queue(other_handle, other, y, volume_bytes, 5);
    ASSERT_EQ(held.events.size(), 15u);
    std::vector<uint32_t> events = held.events;
    const uint32_t source = held.source;

    Kx7350_dr_buffer_load volume_load{};
    std::thread loader = sleeping_volume_load(x, volume, source, load_queue, &volume_load);

    // The transfer's chunks carry the buffer's address: no resize meanwhile.
    EXPECT_EQ(buffer_request(other_handle, other, KX7350_DR_IOCTL_BUFFER_RESIZE, x, {256, 256, 65}),
              KX7350_DR_ERR_EVENT_BUSY);
    for (size_t i = 0; i < fillers.size(); i += 2) {
        EXPECT_EQ(kx7350_test::detach({&other, other_handle}, fillers[i]).status, 0);
    }
    // A load queued now waits behind the sleeping transfer. Its host buffer is another one: the
    // 15 held loads count on the first, which a 16th transfer cannot join while they are pending.
    Kx7350_dr_host_buffer_alloc second_host = kx7350_test::host_buffer_alloc_record(244 * 4096);
    ASSERT_EQ(request(other_handle, KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC, &second_host, &other), STATUS_SUCCESS);
    ASSERT_EQ(second_host.status, 0u);
    Kx7350_dr_buffer_load later{};
    Kx7350_dr_buffer_load into_filler = held.load;
    into_filler.buffer_id = fillers[1];
    into_filler.host_buffer_id = second_host.host_buffer_id;
    std::thread other_loader([&] { later = send(KX7350_DR_IOCTL_BUFFER_LOAD, into_filler, &other, &other_handle); });
    board.release_queue(load_queue);
    loader.join();
    other_loader.join();

    ASSERT_EQ(volume_load.status, 0u);
    EXPECT_EQ(sync(volume_load.event_id).status, 0u);
    ASSERT_EQ(later.status, 0u);
    events.push_back(later.event_id);
    for (uint32_t id : events) {
        Kx7350_dr_sync record = kx7350_test::sync_record({id}, KX7350_DR_SYNC_MODE_ALL, 20000);
        ASSERT_EQ(request(other_handle, KX7350_DR_IOCTL_SYNC, &record, &other), STATUS_SUCCESS);
        EXPECT_EQ(record.status, 0u);
    }
    EXPECT_NE(volume_load.event_id, later.event_id);
    EXPECT_EQ(address_of(x), x_address);
    const std::vector<uint8_t> expected = client_bytes(source, volume_bytes);
    EXPECT_TRUE(board_bytes(x_address, volume_bytes) == expected);
    EXPECT_EQ(board_count(x, KX7350_HWMEM_LOAD_COUNT), 0u);
    EXPECT_EQ(locked_user_buffers(), 0u);
    EXPECT_EQ(board.guest_errors(), 0u);
    // Once queued, the buffer may be resized again.
    EXPECT_EQ(buffer_request(other_handle, other, KX7350_DR_IOCTL_BUFFER_RESIZE, x, {256, 256, 65}), 0);
    other.close(other_handle);
}

// As above, but the other client's allocation needs compaction while the transfer sleeps for room
// between chunks and the held loads are released: the compaction waits for the queues to go idle
// with the board held, so the events that would have woken the transfer retire before it can run,
// and its own chunks carry none. The transfer must still get its room and finish, the allocation
// must succeed, and the volume's buffer must stay where the chunks put it.
TEST_F(ChunkPressureTest, TransferSleepingBetweenChunksSurvivesACompaction) {
    platform::BoardModel& board = machine->board(0);
    const unsigned load_queue = pdev->queue_map[0];
    Process& other = machine->create_process();
    Handle other_handle = kx7350_test::open_board(other, 0);
    ASSERT_TRUE(other_handle.valid());

    const Xyz volume{256, 256, 64};
    const uint32_t x = board_buffer(volume, 4, 15);
    const uint32_t x_address = address_of(x);
    const uint32_t y = allocate(other_handle, other, {1024, 244, 1});
    ASSERT_NE(y, kNone);
    std::vector<uint32_t> fillers;
    for (int i = 0; i < 8; ++i) fillers.push_back(allocate(other_handle, other, {1024, 256, 1}));
    // The rest of the board, so that only compaction finds room for six megabytes once the
    // fillers at even places are freed.
    const uint32_t rest = with_board([&](per_device* d) { return d->hwmem.free_bytes; });
    if (rest >= (1u << 20)) {
        ASSERT_NE(allocate(other_handle, other, {1024, 256, int32_t(rest >> 20)}), kNone);
    }
    for (size_t i = 0; i < fillers.size(); i += 2) {
        ASSERT_EQ(kx7350_test::detach({&other, other_handle}, fillers[i]).status, 0);
    }

    const uint32_t volume_bytes = uint32_t(volume.x * volume.y * volume.z) * 4;
    const Held held = hold_load_queue(other_handle, other, y, volume_bytes, 7);
    ASSERT_EQ(held.events.size(), 15u);
    std::vector<uint32_t> events = held.events;
    const uint32_t source = held.source;

    Kx7350_dr_buffer_load volume_load{};
    std::thread loader = sleeping_volume_load(x, volume, source, load_queue, &volume_load);

    // The allocation's compaction takes the board while the loads are still held; the queue moves
    // again only once it waits for the queues to go idle.
    const uint32_t filler_address = address_of(fillers[1]);
    uint32_t big = kNone;
    std::thread allocator([&] { big = allocate(other_handle, other, {1024, 256, 6}); });
    std::this_thread::sleep_for(50ms);
    board.release_queue(load_queue);
    allocator.join();
    loader.join();

    EXPECT_NE(big, kNone);
    EXPECT_NE(address_of(fillers[1]), filler_address) << "the allocation did not compact";
    ASSERT_EQ(volume_load.status, 0u);
    EXPECT_EQ(sync(volume_load.event_id).status, 0u);
    for (uint32_t id : events) {
        Kx7350_dr_sync record = kx7350_test::sync_record({id}, KX7350_DR_SYNC_MODE_ALL, 20000);
        ASSERT_EQ(request(other_handle, KX7350_DR_IOCTL_SYNC, &record, &other), STATUS_SUCCESS);
        EXPECT_EQ(record.status, 0u);
    }
    EXPECT_EQ(address_of(x), x_address);
    EXPECT_TRUE(board_bytes(x_address, volume_bytes) == client_bytes(source, volume_bytes));
    EXPECT_EQ(locked_user_buffers(), 0u);
    EXPECT_EQ(board.guest_errors(), 0u);
    other.close(other_handle);
}


// What resets the board's load queue while a transfer sleeps for room between its chunks.
enum class ResetBy { class_request, full_request, error_interrupt };

class ResetBetweenChunksTest : public ChunkPressureTest, public ::testing::WithParamInterface<ResetBy> {};

// Another client resets the load class (or the whole board), or the board raises an error
// interrupt, while the 16 MiB load from scattered pages sleeps for room between its chunks. The
// reset threw away the chunks it had queued: the load queues nothing more, answers 4 and gives
// back its pages, its counts and its hold on the buffer's place.
TEST_P(ResetBetweenChunksTest, TransferAnswers4AndHoldsNothing) {
    const unsigned load_queue = pdev->queue_map[0];
    Process& other = machine->create_process();
    Handle other_handle = kx7350_test::open_board(other, 0);
    ASSERT_TRUE(other_handle.valid());
    const Xyz volume{256, 256, 64};
    const uint32_t x = board_buffer(volume, 4, 15);
    const uint32_t y = allocate(other_handle, other, {1024, 244, 1});
    ASSERT_NE(y, kNone);
    const uint32_t volume_bytes = uint32_t(volume.x * volume.y * volume.z) * 4;
    const Held held = hold_load_queue(other_handle, other, y, volume_bytes, 9);
    ASSERT_EQ(held.events.size(), 15u);

    Kx7350_dr_buffer_load volume_load{};
    std::thread loader = sleeping_volume_load(x, volume, held.source, load_queue, &volume_load);
    Kx7350_dr_hw_reset reset{};
    switch (GetParam()) {
        case ResetBy::class_request:
            reset.load = 1;
            break;
        case ResetBy::full_request:
            reset.full = 1;
            break;
        case ResetBy::error_interrupt:
            machine->board(0).raise_interrupt(KX7350_INT_COMMAND_ERROR << load_queue);
            break;
    }
    if (GetParam() != ResetBy::error_interrupt) {
        ASSERT_EQ(request(other_handle, KX7350_DR_IOCTL_HW_RESET, &reset, &other), STATUS_SUCCESS);
        EXPECT_EQ(reset.status, 0u);
    }
    loader.join();

    EXPECT_EQ(volume_load.status, uint32_t(KX7350_DR_ERR_HW_HANG));
    EXPECT_EQ(volume_load.event_id, 0x12345678u);
    EXPECT_EQ(locked_user_buffers(), 0u);
    EXPECT_EQ(board_count(x, KX7350_HWMEM_LOAD_COUNT), 0u);
    // Nothing of the transfer holds the buffer's place any more.
    EXPECT_EQ(buffer_request(handle, *client, KX7350_DR_IOCTL_BUFFER_RESIZE, x, {256, 256, 65}), 0);
    // The board works on: the other client's load queues and completes.
    const Kx7350_dr_buffer_load again = send(KX7350_DR_IOCTL_BUFFER_LOAD, held.load, &other, &other_handle);
    ASSERT_EQ(again.status, 0u);
    Kx7350_dr_sync record = kx7350_test::sync_record({again.event_id}, KX7350_DR_SYNC_MODE_ALL, 20000);
    ASSERT_EQ(request(other_handle, KX7350_DR_IOCTL_SYNC, &record, &other), STATUS_SUCCESS);
    EXPECT_EQ(record.status, 0u);
    other.close(other_handle);
}

INSTANTIATE_TEST_SUITE_P(Resets, ResetBetweenChunksTest,
                         ::testing::Values(ResetBy::class_request, ResetBy::full_request, ResetBy::error_interrupt),
                         [](const ::testing::TestParamInfo<ResetBy>& info) {
                             switch (info.param) {
                                 case ResetBy::class_request: return std::string("LoadClassResetByAnotherClient");
                                 case ResetBy::full_request: return std::string("FullResetByAnotherClient");
                                 default: return std::string("ErrorInterrupt");
                             }
                         });

}  // namespace
}  // namespace dma_test
