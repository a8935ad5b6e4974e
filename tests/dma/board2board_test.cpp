// Board-to-board copies between the halves of a dual board: the bytes that arrive, the segments
// a large region is cut into, the refusals that queue nothing, and the lock order of two copies
// in opposite directions.
#include <algorithm>
#include <atomic>
#include <thread>

#include "b2b_fixture.h"
#include "tests/support/waits.h"

namespace b2b_test {
namespace {

using shell_test::count_of;

// Window size and direction of the copy.
struct Case {
    uint32_t window_mb;
    unsigned from;
    unsigned to;
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
    return "Window" + std::to_string(info.param.window_mb) + "From" + std::to_string(info.param.from) + "To" +
           std::to_string(info.param.to);
}

class CopyTest : public B2bTest, public testing::WithParamInterface<Case> {
protected:
    // Copies `size` elements of `element_bytes` between fresh buffers of both boards and checks
    // the destination, the events and the flags. Answers the record as it came back.
    Kx7350_dr_buffer_board2board copy_and_check(Xyz src_extents, Xyz src_at, Xyz dst_extents, Xyz dst_at, Xyz size,
                                                uint32_t element_bytes) {
        const Case c = GetParam();
        const Buffer src = allocate(c.from, src_extents, element_bytes);
        const Buffer dst = allocate(c.to, dst_extents, element_bytes);
        fill(src, 0x31);
        fill(dst, 0xA7);
        const Kx7350_dr_buffer_board2board sent = copy_record(src, src_at, dst, dst_at, size);
        const Kx7350_dr_buffer_board2board r = send(c.from, sent);
        EXPECT_EQ(r.status, 0u);
        EXPECT_NE(r.event_id, kNone);
        EXPECT_NE(r.dest_event_id, kNone);
        EXPECT_EQ(r.dest_event_id >> 8 & 7, c.to);
        EXPECT_EQ(std::memcmp(&r.dest_range, &sent.dest_range, sizeof sent.dest_range), 0);
        EXPECT_EQ(std::memcmp(&r.range, &sent.range, sizeof sent.range), 0);

        const Kx7350_dr_sync unload = sync(c.from, r.event_id);
        EXPECT_EQ(unload.status, 0u);
        EXPECT_EQ(unload.events[0].occurred, 1u);
        const Kx7350_dr_sync load = sync(c.to, r.dest_event_id);
        EXPECT_EQ(load.status, 0u);
        EXPECT_EQ(load.events[0].occurred, 1u);
        EXPECT_TRUE(machine->board(c.from).wait_idle(std::chrono::seconds(10)));
        EXPECT_TRUE(machine->board(c.to).wait_idle(std::chrono::seconds(10)));

        EXPECT_EQ(differences(src, src_at, dst, dst_at, size, 0xA7), 0u);
        expect_flags_clear();
        EXPECT_EQ(count_of_field(dst, KX7350_HWMEM_LOAD_COUNT), 0u);
        EXPECT_EQ(count_of_field(src, KX7350_HWMEM_UNLOAD_COUNT), 0u);
        EXPECT_EQ(machine->board(c.from).guest_errors(), 0u);
        EXPECT_EQ(machine->board(c.to).guest_errors(), 0u);
        return r;
    }
};

TEST_P(CopyTest, RegionThatFitsThePortalGoesInOneSegment) {
    start(GetParam().window_mb);
    // Portal image 512 x 256 x 64 bytes = 8 MB, inside the 16 MB reserved portal.
    copy_and_check({320, 208, 72}, {7, 3, 2}, {304, 216, 80}, {1, 9, 5}, {300, 200, 64}, 1);
    EXPECT_EQ(count_of(log(), "Dest min ("), 1u);
    EXPECT_EQ(count_of(log(), "portal dimensions (512, 256, 64), size 0x00800000 bytes.\r\n"), 1u);
    EXPECT_EQ(count_of(log(), "Buffer too large"), 0u);
}

TEST_P(CopyTest, Cube300GoesInPlaneSegmentsOf64) {
    start(GetParam().window_mb);
    copy_and_check({300, 300, 300}, {0, 0, 0}, {300, 300, 300}, {0, 0, 0}, {300, 300, 300}, 1);
    const std::string text = log();
    EXPECT_EQ(count_of(text, "Breaking transfer into groups of 64 planes (0x01000000 bytes per segment)\r\n"), 1u);
    EXPECT_EQ(count_of(text, "Dest min ("), 5u);
    for (const char* segment : {"(0, 0, 0), max (299, 299, 63)", "(0, 0, 64), max (299, 299, 127)",
                                "(0, 0, 128), max (299, 299, 191)", "(0, 0, 192), max (299, 299, 255)",
                                "(0, 0, 256), max (299, 299, 299)"})
        EXPECT_EQ(count_of(text, std::string("Dest min ") + segment + " maps to\r\n"), 1u) << segment;
}

TEST_P(CopyTest, Wide16BitRegionGoesInFortyLineSegments) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // 400 MB through the model is minutes of instrumented copying per case: under a sanitizer
    // every case copies two planes of 1100 lines instead, in four segments cut the same way (the
    // ordinary build copies the whole region).
    const Xyz region{5000, 1100, 2};
    const std::size_t segments = 4;
    const char* last = "Dest min (0, 1024, 1), max (4999, 1099, 1) maps to\r\n";
#else
    const Xyz region{5000, 4000, 10};
    const std::size_t segments = 40;
    const char* last = "Dest min (0, 3072, 9), max (4999, 3999, 9) maps to\r\n";
#endif
    start(GetParam().window_mb, 512);
    // Portal plane 8192 x 4096 (or 2048) x 2 bytes = 64 (32) MB does not fit; lines of 16 KB do,
    // 1024 at a time.
    copy_and_check(region, {0, 0, 0}, region, {0, 0, 0}, region, 2);
    const std::string text = log();
    EXPECT_EQ(count_of(text, "Breaking transfer into groups of 1024 lines (0x01000000 bytes per segment)\r\n"), 1u);
    EXPECT_EQ(count_of(text, "Dest min ("), segments);
    EXPECT_EQ(count_of(text, last), 1u);
}

INSTANTIATE_TEST_SUITE_P(Board2Board, CopyTest,
                         testing::Values(Case{64, 0, 1}, Case{64, 1, 0}, Case{128, 0, 1}, Case{128, 1, 0}),
                         case_name);

// ---- Refusals: a clear status and nothing queued ----

class RefusalTest : public B2bTest {
protected:
    void SetUp() override {
        start(64, 256, true);
        src = allocate(0, {64, 64, 8}, 1);
        dst = allocate(1, {64, 64, 8}, 1);
    }
    // The record is refused with `status`; no queue moved and both events stay none.
    void expect_refused(unsigned on, const Kx7350_dr_buffer_board2board& sent, uint32_t status, const char* line) {
        const std::vector<uint32_t> before = producers();
        const Kx7350_dr_buffer_board2board r = send(on, sent);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.event_id, kNone);
        EXPECT_EQ(r.dest_event_id, kNone);
        EXPECT_EQ(producers(), before);
        if (line) {
            EXPECT_EQ(count_of(log(), line), 1u) << line;
        }
    }
    Kx7350_dr_buffer_board2board plain() const { return copy_record(src, {0, 0, 0}, dst, {0, 0, 0}, {64, 64, 8}); }
    Buffer src{}, dst{};
};

TEST_F(RefusalTest, BoardsThatAreNotPeersOrDoNotExist) {
    const Buffer same = allocate(0, {64, 64, 8}, 1);
    const Buffer third = allocate(2, {64, 64, 8}, 1);
    expect_refused(0, copy_record(src, {0, 0, 0}, same, {0, 0, 0}, {64, 64, 8}), KX7350_DR_ERR_BAD_ARG,
                   "buffers are on the same board. Not supported.\r\n");
    expect_refused(0, copy_record(src, {0, 0, 0}, third, {0, 0, 0}, {64, 64, 8}), KX7350_DR_ERR_BAD_ARG,
                   "Source and destination are not peers. Not supported.\r\n");
    Kx7350_dr_buffer_board2board far = plain();
    far.dest_buffer_id = (far.dest_buffer_id & 0x0FFFFFFF) | 0x90000000;
    expect_refused(0, far, KX7350_DR_ERR_BAD_ARG, "Unable to resolve source or destination board.\r\n");
    far = plain();
    far.buffer_id = (far.buffer_id & 0x0FFFFFFF) | 0x80000000;
    expect_refused(0, far, KX7350_DR_ERR_BAD_ARG, nullptr);
    EXPECT_EQ(count_of(log(), "Unable to resolve source or destination board.\r\n"), 2u);
}

TEST_F(RefusalTest, RequestOnAHandleOfAnotherBoard) {
    expect_refused(2, plain(), KX7350_DR_ERR_BAD_ARG, "Invalid per_open_index.\r\n");
    expect_refused(1, plain(), KX7350_DR_ERR_BAD_ARG, nullptr);
    EXPECT_EQ(count_of(log(), "Invalid per_open_index.\r\n"), 2u);
}

TEST_F(RefusalTest, DestinationWithoutWriteForOthers) {
    const Buffer closed = allocate(1, {64, 64, 8}, 1, KX7350_PERMISSION_READ | KX7350_PERMISSION_SHARE);
    expect_refused(0, copy_record(src, {0, 0, 0}, closed, {0, 0, 0}, {64, 64, 8}), KX7350_DR_ERR_PERMISSION, nullptr);
}

TEST_F(RefusalTest, DestinationBoardFailedOrStopped) {
    fail_board(1);
    expect_refused(0, plain(), KX7350_DR_ERR_HW_DEAD, nullptr);
    revive_board(1);
    client->close(handles[1]);
    ASSERT_EQ(machine->stop_board(1), STATUS_SUCCESS);
    expect_refused(0, plain(), KX7350_DR_ERR_HW_DEAD, nullptr);
    EXPECT_EQ(count_of(log(), "Destination board 1 is not started or has failed.\r\n"), 2u);
}

TEST_F(RefusalTest, ArraysThePortalCannotTake) {
    // A one-dimensional destination of 2-byte elements: the board addresses it in bytes, the
    // portal would need 2-byte elements.
    const Buffer line_src = allocate(0, {1000, 1, 1}, 2, kShareAll, 0);
    const Buffer line_dst = allocate(1, {1000, 1, 1}, 2, kShareAll, 0);
    expect_refused(0, copy_record(line_src, {0, 0, 0}, line_dst, {0, 0, 0}, {1000, 1, 1}), KX7350_DR_ERR_BAD_ARG,
                   "kx7350_build_addressing_mode() failed\r\n");
    // A portal line of 32 MB, above the 16 MB portal, can never be cut into segments.
    Kx7350_dr_buffer_board2board wide = copy_record(src, {0, 0, 0}, dst, {0, 0, 0}, {20000000, 1, 1});
    expect_refused(0, wide, KX7350_DR_ERR_BAD_ARG,
                   "Can't split buffer in Y or Z to fit size restrictions. Source line 0x01312D00 bytes, portal "
                   "0x02000000 bytes, max 0x01000000 bytes\r\n");
    // Element sizes or extents that differ.
    const Buffer wider = allocate(1, {64, 64, 8}, 2);
    expect_refused(0, copy_record(src, {0, 0, 0}, wider, {0, 0, 0}, {64, 64, 8}), KX7350_DR_ERR_BAD_ARG,
                   "Source and destination arrays do not match\r\n");
}

TEST_F(RefusalTest, DestinationWaitOfAnotherBoard) {
    Kx7350_dr_buffer_board2board r = plain();
    r.dest_wait_id = 1u << 11;  // a load event of board 0, the source
    expect_refused(0, r, KX7350_DR_ERR_EVENT_BUSY, "Unload kx7350_cqueue_build_sync() Failed. Bad ID?\r\n");
    // Nothing was left waiting: a copy afterwards goes through.
    const Kx7350_dr_buffer_board2board ok = send(0, plain());
    EXPECT_EQ(ok.status, 0u);
    EXPECT_EQ(sync(1, ok.dest_event_id).events[0].occurred, 1u);
    expect_flags_clear();
}

// A live portal mapping on the source refuses its DMA: the first segment's unload fails (39) after
// the entry, and the exit still releases the destination.
TEST_F(RefusalTest, LivePortalOnTheSourceRefusesTheFirstSegment) {
    const Buffer shown = allocate(0, {4096, 1, 1}, 1, kShareAll, 0);
    Kx7350_dr_buffer_map map{};
    map.buffer_id = shown.id;
    map.access_share = 7;
    map.range.range_max = {4095, 0, 0};
    ASSERT_EQ(request(handles[0], KX7350_DR_IOCTL_BUFFER_MAP, &map), STATUS_SUCCESS);
    ASSERT_EQ(map.status, 0u);
    const Kx7350_dr_buffer_board2board r = send(0, plain());
    EXPECT_EQ(r.status, uint32_t(KX7350_DR_ERR_DMA_PORTAL_CONFLICT));
    EXPECT_EQ(r.event_id, kNone);
    EXPECT_NE(r.dest_event_id, kNone);
    EXPECT_EQ(sync(1, r.dest_event_id).events[0].occurred, 1u);
    EXPECT_TRUE(machine->board(0).wait_idle(std::chrono::seconds(10)));
    expect_flags_clear();
    Kx7350_dr_buffer_unmap unmap{};
    unmap.map_id = map.map_id;
    ASSERT_EQ(request(handles[0], KX7350_DR_IOCTL_BUFFER_UNMAP, &unmap), STATUS_SUCCESS);
    EXPECT_EQ(unmap.status, 0u);
}

// ---- The peer table while a half of the pair restarts ----

// The peer table reads every board's peer number without a lock while a restart of board 1 writes
// its own (and board 0's): both sides take the number whole, and the table never shows another.
TEST_F(B2bTest, PeerTableReadWhileAHalfRestarts) {
    start(64);
    client->close(handles[1]);
    std::atomic<bool> restarting{true};
    std::thread reader([&] {
        while (restarting.load()) {
            Kx7350_dr_peers peers{};
            EXPECT_EQ(request(handles[0], KX7350_DR_IOCTL_PEERS_GET, &peers), STATUS_SUCCESS);
            EXPECT_EQ(peers.peer[0], 1);
            EXPECT_TRUE(peers.peer[1] == 0 || peers.peer[1] == -1) << peers.peer[1];
        }
    });
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(machine->stop_board(1), STATUS_SUCCESS);
        EXPECT_EQ(machine->start_board(1), STATUS_SUCCESS);
    }
    restarting = false;
    reader.join();
    Kx7350_dr_peers peers{};
    ASSERT_EQ(request(handles[0], KX7350_DR_IOCTL_PEERS_GET, &peers), STATUS_SUCCESS);
    EXPECT_EQ(peers.peer[0], 1);
    EXPECT_EQ(peers.peer[1], 0);
}

// ---- Copies that have to wait for room in a source queue ----


class QueueFullTest : public B2bTest {
protected:
    void start_boards(uint32_t queue_timeout_ms) {
        start(64, 256, false, queue_timeout_ms);
        set_mask(0x1111111111111111ull | 0xFull << 20 | kQueueSleepLines);
    }
    // Runs `work` on a thread of its own; gives up the whole test binary when it does not end
    // within two minutes, so that a deadlock fails instead of hanging the suite.
    template <typename Work>
    std::thread run(std::atomic<int>* done, Work work) {
        return std::thread([done, work] {
            work();
            done->fetch_add(1);
        });
    }
    void await(std::atomic<int>* done, int count) {
        if (!kx7350_test::eventually([&] { return done->load() >= count; }, std::chrono::seconds(120),
                                     std::chrono::milliseconds(10))) {
            ADD_FAILURE() << "copies did not complete: deadlock";
            std::abort();
        }
    }
};

TEST_F(QueueFullTest, OppositeCopiesWhileAThirdClientFillsTheSourceQueues) {
    start_boards(30000);
    const Client a = new_client();
    const Client b = new_client();
    const Client filler = new_client();
    const Buffer a_src = allocate(0, {300, 300, 300}, 1, kShareAll, 2, &a);
    const Buffer a_dst = allocate(1, {300, 300, 300}, 1, kShareAll, 2, &a);
    const Buffer b_src = allocate(1, {300, 300, 300}, 1, kShareAll, 2, &b);
    const Buffer b_dst = allocate(0, {300, 300, 300}, 1, kShareAll, 2, &b);
    fill(a_src, 1);
    fill(b_src, 2);
    fill(a_dst, 3);
    fill(b_dst, 4);
    // Both unload queues stand still while the third client fills them nearly to the end.
    for (unsigned board = 0; board < 2; ++board) machine->board(board).hang_queue(kUnloadQueue);
    unloads(0, filler, 13, 128);
    unloads(1, filler, 13, 128);

    const Xyz cube{300, 300, 300};
    Kx7350_dr_buffer_board2board ra{}, rb{};
    std::atomic<int> done{0};
    std::thread ta = run(&done, [&] { ra = send(0, copy_record(a_src, {0, 0, 0}, a_dst, {0, 0, 0}, cube), &a); });
    std::thread tb = run(&done, [&] { rb = send(1, copy_record(b_src, {0, 0, 0}, b_dst, {0, 0, 0}, cube), &b); });
    // A copy sleeps for room in a source queue; then the queues run again.
    EXPECT_TRUE(log_reaches("Command queue 2 full, going to sleep", 1));
    for (unsigned board = 0; board < 2; ++board) machine->board(board).release_queue(kUnloadQueue);
    await(&done, 2);
    ta.join();
    tb.join();

    ASSERT_EQ(ra.status, 0u);
    ASSERT_EQ(rb.status, 0u);
    EXPECT_EQ(sync(0, ra.event_id, &a).events[0].occurred, 1u);
    EXPECT_EQ(sync(1, ra.dest_event_id, &a).events[0].occurred, 1u);
    EXPECT_EQ(sync(1, rb.event_id, &b).events[0].occurred, 1u);
    EXPECT_EQ(sync(0, rb.dest_event_id, &b).events[0].occurred, 1u);
    EXPECT_TRUE(machine->board(0).wait_idle(std::chrono::seconds(10)));
    EXPECT_TRUE(machine->board(1).wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(differences(a_src, {0, 0, 0}, a_dst, {0, 0, 0}, cube, 3), 0u);
    EXPECT_EQ(differences(b_src, {0, 0, 0}, b_dst, {0, 0, 0}, cube, 4), 0u);
    expect_flags_clear();
}

// While a copy sleeps for room in its source queue it holds neither board, and the destination's
// load queue waits on the copy's exit: a resize on the destination is refused for a retry and
// changes nothing, and an allocation there that would need a compaction answers as if there were
// none, both instead of holding the board while waiting for that queue. Once the copy is done
// the same resize and allocation go through.
TEST_F(QueueFullTest, ResizeAndCompactionOnTheDestinationDoNotWaitForASleepingCopy) {
    start_boards(30000);
    set_mask(0x1111111111111111ull | 0xFull << 20 | kQueueSleepLines | uint64_t(LOG_INFO) << 12);
    const Client a = new_client();
    const Client owner = new_client();
    const Client filler = new_client();
    const Xyz cube{300, 300, 300};
    const Buffer src = allocate(0, cube, 1, kShareAll, 2, &a);
    const Buffer dst = allocate(1, cube, 1, kShareAll, 2, &a);
    const Buffer small = allocate(1, {64, 64, 8}, 1, kShareAll, 2, &owner);
    fill(src, 1);
    fill(dst, 3);

    // The rest of the destination in 8 MB blocks, then every other block given back: the free
    // memory is enough for 16 MB only if the blocks slide together.
    const auto try_allocate = [&](Xyz extents) {
        return kx7350_test::allocate(open_of(1, &owner), kx7350_test::array_descriptor(extents), kShareAll);
    };
    std::vector<uint32_t> blocks;
    Kx7350_dr_buffer_attach last{};
    while ((last = try_allocate({1024, 1024, 8})).status == 0 && blocks.size() < 64) blocks.push_back(last.buffer_id);
    ASSERT_EQ(last.status, KX7350_DR_ERR_NO_HW_MEMORY);
    ASSERT_GE(blocks.size(), 4u);
    for (std::size_t i = 0; i < blocks.size(); i += 2) {
        ASSERT_EQ(kx7350_test::detach(open_of(1, &owner), blocks[i]).status, 0);
    }
    const uint64_t small_at = address_of(small);

    // The source's unload queue stands still, nearly full, and the copy sleeps for room in it.
    machine->board(0).hang_queue(kUnloadQueue);
    unloads(0, filler, 13, 128);
    Kx7350_dr_buffer_board2board r{};
    std::atomic<int> done{0};
    std::thread copying = run(&done, [&] { r = send(0, copy_record(src, {0, 0, 0}, dst, {0, 0, 0}, cube), &a); });
    ASSERT_TRUE(log_reaches("Command queue 2 full, going to sleep", 1));

    const buffer_descriptor wider{2, 0, {128, 64, 8}};
    Kx7350_dr_buffer_attach resize = kx7350_test::buffer_resize_record(small.id, wider);
    ASSERT_EQ(request(owner.handles[1], KX7350_DR_IOCTL_BUFFER_RESIZE, &resize, owner.process), STATUS_SUCCESS);
    EXPECT_EQ(resize.status, KX7350_DR_ERR_EVENT_BUSY);
    EXPECT_EQ(count_of(log(), "re-size waits for a board-to-board copy, try again\r\n"), 1u);
    EXPECT_EQ(address_of(small), small_at);
    EXPECT_EQ(with_board(1, [&](per_device* d) {
                  return d->hwmem.buffer_info[small.id & 0xFF].buffer_record->array_size_reg[0];
              }),
              63u);
    EXPECT_EQ(try_allocate({1024, 1024, 16}).status, KX7350_DR_ERR_NO_HW_MEMORY);
    EXPECT_EQ(count_of(log(), "No compaction while a board-to-board copy is in progress.\r\n"), 1u);
    EXPECT_EQ(done.load(), 0);

    machine->board(0).release_queue(kUnloadQueue);
    await(&done, 1);
    copying.join();
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(sync(0, r.event_id, &a).events[0].occurred, 1u);
    EXPECT_EQ(sync(1, r.dest_event_id, &a).events[0].occurred, 1u);
    EXPECT_TRUE(machine->board(0).wait_idle(std::chrono::seconds(10)));
    EXPECT_TRUE(machine->board(1).wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(differences(src, {0, 0, 0}, dst, {0, 0, 0}, cube, 3), 0u);
    expect_flags_clear();

    resize.status = -1;
    resize.buffer_descriptor = wider;
    ASSERT_EQ(request(owner.handles[1], KX7350_DR_IOCTL_BUFFER_RESIZE, &resize, owner.process), STATUS_SUCCESS);
    EXPECT_EQ(resize.status, 0);
    EXPECT_EQ(resize.buffer_descriptor.buffer_size.width, 128);
    EXPECT_EQ(try_allocate({1024, 1024, 16}).status, 0);
    EXPECT_EQ(count_of(log(), "No compaction while a board-to-board copy is in progress.\r\n"), 1u);
    expect_flags_clear();
}

// The source region reaches past the source buffer's 160 planes: the unload of the third of
// five segments would refuse it (30). Found under both boards' mutexes before the entry, so that
// neither board's queue moves and no destination event is made for a copy that cannot happen.
TEST_F(RefusalTest, SourcePastItsBufferInTheThirdSegmentIsRefusedBeforeTheEntry) {
    const Buffer short_src = allocate(0, {300, 300, 160}, 1);
    const Buffer cube = allocate(1, {300, 300, 300}, 1);
    const Kx7350_dr_buffer_board2board sent = copy_record(short_src, {0, 0, 0}, cube, {0, 0, 0}, {300, 300, 300});
    expect_refused(0, sent, KX7350_DR_ERR_RANGE, "Source region refused for Buffer ID 0x");
    EXPECT_EQ(count_of(log(), "Dest min ("), 0u);
    expect_flags_clear();
    EXPECT_EQ(count_of_field(cube, KX7350_HWMEM_LOAD_COUNT), 0u);
    EXPECT_EQ(count_of_field(short_src, KX7350_HWMEM_UNLOAD_COUNT), 0u);
}

// Everything a segment or the destination would refuse later is refused before the entry: the
// source's wait identifiers, regions outside either buffer, extents whose arithmetic leaves 32
// bits. Nothing is queued on either board; a copy afterwards goes through.
struct EarlyRefusal {
    const char* name;
    void (*spoil)(Kx7350_dr_buffer_board2board*);
    uint32_t status;
    const char* line;
};

TEST_F(RefusalTest, FoundBeforeTheEntryAndNothingQueued) {
    constexpr uint32_t kRenderTag = 1u << 30;
    const EarlyRefusal cases[] = {
        {"source render_id of the load class", [](Kx7350_dr_buffer_board2board* r) { r->render_id = 3; },
         KX7350_DR_ERR_BAD_ARG, "Got bad render id, 00000003.\r\n"},
        {"source render_id of the destination board",
         [](Kx7350_dr_buffer_board2board* r) { r->render_id = kRenderTag | 1u << 8 | 3; }, KX7350_DR_ERR_EVENT_BUSY,
         "Got bad render id, 40000103.\r\n"},
        {"source wait_id of the destination board", [](Kx7350_dr_buffer_board2board* r) { r->wait_id = 1u << 8 | 5; },
         KX7350_DR_ERR_EVENT_BUSY, "Got bad previous load id, 00000105.\r\n"},
        {"source region one element past its buffer",
         [](Kx7350_dr_buffer_board2board* r) {
             r->range.range_min.x = 1;
             r->range.range_max.x = 64;
         },
         KX7350_DR_ERR_RANGE, "Source region refused for Buffer ID 0x"},
        {"destination region one element past its buffer",
         [](Kx7350_dr_buffer_board2board* r) {
             r->dest_range.range_min.x = 1;
             r->dest_range.range_max.x = 64;
         },
         KX7350_DR_ERR_RANGE, "Destination region outside Buffer ID 0x"},
        {"destination region before its buffer",
         [](Kx7350_dr_buffer_board2board* r) {
             r->dest_range.range_min.z = -1;
             r->dest_range.range_max.z = 6;
         },
         KX7350_DR_ERR_RANGE, "Destination region outside Buffer ID 0x"},
        {"range_max.x at the lowest value",
         [](Kx7350_dr_buffer_board2board* r) {
             r->range.range_min.x = r->dest_range.range_min.x = 1;
             r->range.range_max.x = r->dest_range.range_max.x = INT32_MIN;
         },
         KX7350_DR_ERR_BAD_ARG, "Region extents must be at least 1.\r\n"},
        {"extents of 2^32 that wrap to 0",
         [](Kx7350_dr_buffer_board2board* r) {
             r->range.range_min.x = r->dest_range.range_min.x = INT32_MIN;
             r->range.range_max.x = r->dest_range.range_max.x = INT32_MAX;
         },
         KX7350_DR_ERR_BAD_ARG, "Region extents do not fit 32 bits.\r\n"},
    };
    for (const EarlyRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t lines = count_of(log(), c.line);
        Kx7350_dr_buffer_board2board r = plain();
        c.spoil(&r);
        expect_refused(0, r, c.status, nullptr);
        EXPECT_EQ(count_of(log(), c.line), lines + 1) << c.line;
        expect_flags_clear();
        EXPECT_EQ(count_of_field(dst, KX7350_HWMEM_LOAD_COUNT), 0u);
    }
    EXPECT_EQ(count_of(log(), "Dest min ("), 0u);
    const Kx7350_dr_buffer_board2board ok = send(0, plain());
    ASSERT_EQ(ok.status, 0u);
    const Kx7350_dr_sync arrived = sync(1, ok.dest_event_id);
    EXPECT_EQ(arrived.events[0].occurred, 1u);
    EXPECT_EQ(arrived.status, 0u);
    expect_flags_clear();
}

TEST_F(QueueFullTest, ExitThatCannotBeQueuedResetsBothBoards) {
    start_boards(500);
    const Client filler = new_client();
    const Buffer src = allocate(0, {64, 64, 8}, 1);
    const Buffer dst = allocate(1, {64, 64, 8}, 1);
    machine->board(0).hang_queue(kUnloadQueue);
    // The ring of the source's unload queue keeps one block for each of the entry, the portal
    // writes and the unload of a one-segment copy, and none for the exit.
    // (124 small blocks, at most 14 pending on one buffer).
    for (unsigned left = 124; left > 0; left -= std::min(left, 14u)) unloads(0, filler, std::min(left, 14u), 64);

    const Kx7350_dr_buffer_board2board r = send(0, copy_record(src, {0, 0, 0}, dst, {0, 0, 0}, {64, 64, 8}));
    EXPECT_EQ(r.status, uint32_t(KX7350_DR_ERR_HW_HANG));
    EXPECT_EQ(r.event_id, kNone);
    EXPECT_NE(r.dest_event_id, kNone);
    EXPECT_EQ(count_of(log(), "kx7350_peer_sync_exit() failed 0x00000004. Failing copy.\r\n"), 1u);
    // Neither queue waits for ever: the destination's load event was retired by its reset.
    const Kx7350_dr_sync load = sync(1, r.dest_event_id);
    EXPECT_EQ(load.events[0].occurred, 1u);
    EXPECT_TRUE(machine->board(0).wait_idle(std::chrono::seconds(10)));
    EXPECT_TRUE(machine->board(1).wait_idle(std::chrono::seconds(10)));
    expect_flags_clear();
    // Both boards work again.
    const Kx7350_dr_buffer_board2board again = send(0, copy_record(src, {0, 0, 0}, dst, {0, 0, 0}, {64, 64, 8}));
    EXPECT_EQ(again.status, 0u);
    EXPECT_EQ(sync(1, again.dest_event_id).events[0].occurred, 1u);
}

// A client's reset of one board's load or unload queue throws away that board's half of a copy
// still in flight: the other board's queue that holds the other half is reset with it, both
// events end as failed, the handshake flags are cleared, and the next copy between the boards
// runs and lands its bytes before its events end.
struct PeerResetCase {
    const char* name;
    unsigned hung_board, hung_queue;  // the queue that keeps the copy from finishing
    unsigned reset_board;
    bool reset_load;  // else the unload queue
};

class PeerResetTest : public QueueFullTest, public ::testing::WithParamInterface<PeerResetCase> {};

TEST_P(PeerResetTest, TheOtherHalfIsResetAndTheNextCopyRunsWhole) {
    const PeerResetCase& c = GetParam();
    start_boards(30000);
    const Client a = new_client();
    const Buffer src = allocate(0, {64, 64, 4}, 1, kShareAll, 2, &a);
    const Buffer dst = allocate(1, {64, 64, 4}, 1, kShareAll, 2, &a);
    fill(src, 1);
    fill(dst, 3);
    machine->board(c.hung_board).hang_queue(c.hung_queue);
    const Xyz size{64, 64, 4};
    const Kx7350_dr_buffer_board2board first = send(0, copy_record(src, {0, 0, 0}, dst, {0, 0, 0}, size), &a);
    ASSERT_EQ(first.status, 0u);
    if (c.hung_board == 0) {
        // The destination's half has sent go and waits for done.
        kx7350_test::eventually([&] { return machine->board(0).register_value(Scratch2) == 1; },
                                std::chrono::seconds(3));
        ASSERT_EQ(machine->board(0).register_value(Scratch2), 1u);
    }

    Kx7350_dr_hw_reset reset{};
    (c.reset_load ? reset.load : reset.unload) = 1;
    ASSERT_EQ(request(handle_of(c.reset_board, &a), KX7350_DR_IOCTL_HW_RESET, &reset, a.process), STATUS_SUCCESS);
    EXPECT_EQ(reset.status, 0u);
    machine->board(c.hung_board).release_queue(c.hung_queue);
    for (const auto& [board, id] : {std::pair{0u, first.event_id}, std::pair{1u, first.dest_event_id}}) {
        const Kx7350_dr_sync ended = sync(board, id, &a);
        EXPECT_EQ(ended.events[0].occurred, 1u) << board;
        EXPECT_EQ(ended.status, uint32_t(KX7350_DR_ERR_HW_HANG)) << board;
    }
    EXPECT_EQ(count_of(log(), "lost their halves, resetting the peer's queues."), 1u);
    EXPECT_TRUE(machine->board(0).wait_idle(std::chrono::seconds(10)));
    EXPECT_TRUE(machine->board(1).wait_idle(std::chrono::seconds(10)));
    expect_flags_clear();

    fill(dst, 3);
    const Kx7350_dr_buffer_board2board again = send(0, copy_record(src, {0, 0, 0}, dst, {0, 0, 0}, size), &a);
    ASSERT_EQ(again.status, 0u);
    for (const auto& [board, id] : {std::pair{0u, again.event_id}, std::pair{1u, again.dest_event_id}}) {
        const Kx7350_dr_sync ended = sync(board, id, &a);
        EXPECT_EQ(ended.events[0].occurred, 1u) << board;
        EXPECT_EQ(ended.status, 0u) << board;
    }
    EXPECT_EQ(differences(src, {0, 0, 0}, dst, {0, 0, 0}, size, 3), 0u);
    EXPECT_TRUE(machine->board(0).wait_idle(std::chrono::seconds(10)));
    EXPECT_TRUE(machine->board(1).wait_idle(std::chrono::seconds(10)));
    expect_flags_clear();
}

INSTANTIATE_TEST_SUITE_P(Queues, PeerResetTest,
                         ::testing::Values(PeerResetCase{"DestinationLoadWhileTheSourceWaitsForGo", 1, 0, 1, true},
                                           PeerResetCase{"SourceUnloadWhileTheDestinationWaitsForDone", 0, kUnloadQueue, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace b2b_test
