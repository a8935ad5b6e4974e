// Loads and unloads as a client sends them: the bytes that arrive on the board and back in
// client memory, what retirement releases, and the refusals of bad requests.
#include <thread>

#include "dma_fixture.h"

namespace dma_test {
namespace {

// Element size in bytes for most transfers here, so a row of n elements is n * 2 bytes, for
// example 4 elements make 8 bytes.
constexpr uint32_t kElement = 2;
// Board buffer of 16 x 8 x 4 elements; every board position and range below must stay inside it,
// so a range reaching z 9 overruns the 4 slices.
constexpr Xyz kBuffer{16, 8, 4};

// One block transfer: the client's array dimensions, the block's corner in that array, the block
// size, the corner on the board, and the workaround level put on the host before the transfers.
struct BlockCase {
    const char* name;
    Xyz host;
    Xyz origin;
    Xyz size;
    Xyz at;
    uint32_t workaround_level;
};

// Byte offset in the client array of the block's first element on row (y, z); y and z are absolute
// array coordinates, x is fastest. For host {10, 5, 3}, origin.x 1, y 2, z 2: ((2 * 5 + 2) * 10 +
// 1) * 2 = 242.
uint32_t host_offset(const BlockCase& c, int32_t y, int32_t z) {
    return ((uint32_t(z) * c.host.y + y) * c.host.x + c.origin.x) * kElement;
}

class BlockTest : public DmaTest, public ::testing::WithParamInterface<BlockCase> {};

// The block arrives on the board row for row as it lies in the client's array, and an unload
// brings exactly the block back into a fresh array, leaving every other byte alone.
TEST_P(BlockTest, LoadThenUnloadMovesExactlyTheBlock) {
    const BlockCase& c = GetParam();
    // Set before the buffer and the transfers so both the load and the unload of the case run
    // under this level.
    with_board([&](per_device*) { return kx7350_host()->dma_workaround_level = c.workaround_level; });
    const uint32_t id = board_buffer(kBuffer, kElement);
    // Whole client array in bytes, for example 10 * 5 * 3 * 2 = 300; the block covers only part of
    // it.
    const uint32_t host_bytes = uint32_t(c.host.x * c.host.y * c.host.z) * kElement;
    const uint32_t source = client_pattern(host_bytes, 3);
    platform::BoardModel& board = machine->board(0);
    // Recording is on from here so the log holds the load's board accesses; it is cleared before
    // the unload so each check sees one transfer.
    board.record_dma(true);
    // In place, the board reads and writes the client's own frames: every pair within one run.
    const bool in_place = c.workaround_level == 0;

    const Kx7350_dr_buffer_load loaded = load(transfer(id, c.at, c.size, source, c.host, c.origin, kElement));
    ASSERT_EQ(loaded.status, 0u);
    // 0x12345678 is the event ID a request carries in, and a refused request leaves it there, so a
    // changed value shows an event was issued.
    EXPECT_NE(loaded.event_id, 0x12345678u);
    // The board bytes are read only after the event has retired.
    EXPECT_EQ(sync(loaded.event_id).status, 0u);
    EXPECT_FALSE(board.dma_log().empty());
    if (in_place) {
        EXPECT_TRUE(pairs_inside_runs(board.dma_log(), client_runs(source, host_bytes)));
    }
    board.clear_dma_log();

    const std::vector<uint8_t> client_source = client_bytes(source, host_bytes);
    // Bytes per block row; rows are compared one by one because neither side keeps the block's
    // rows adjacent unless a row spans the whole array.
    const uint32_t row = uint32_t(c.size.x) * kElement;
    for (int32_t z = 0; z < c.size.z; ++z)
        for (int32_t y = 0; y < c.size.y; ++y) {
            const uint32_t from = host_offset(c, c.origin.y + y, c.origin.z + z);
            const std::vector<uint8_t> expected(client_source.begin() + from, client_source.begin() + from + row);
            // Board row (y, z) of the block starts at at.x on board row at.y + y, slice at.z + z.
            EXPECT_EQ(board_bytes(board_address(id, {c.at.x, c.at.y + y, c.at.z + z}, kElement), row), expected)
                << "row y " << y << " z " << z;
        }

    // Every target byte starts as 0xEE, so a write outside the block shows up against the expected
    // image.
    const uint32_t target = client->alloc(host_bytes);
    const std::vector<uint8_t> guard(host_bytes, 0xEE);
    client->write(target, guard.data(), host_bytes);
    const Kx7350_dr_buffer_load unloaded = unload(transfer(id, c.at, c.size, target, c.host, c.origin, kElement));
    ASSERT_EQ(unloaded.status, 0u);
    EXPECT_EQ(sync(unloaded.event_id).status, 0u);
    if (in_place) {
        EXPECT_TRUE(pairs_inside_runs(board.dma_log(), client_runs(target, host_bytes)));
    }
    // The expected array is the guard with only the block's rows copied from the source at the
    // same offsets, since both arrays share one geometry.
    std::vector<uint8_t> expected = guard;
    for (int32_t z = 0; z < c.size.z; ++z)
        for (int32_t y = 0; y < c.size.y; ++y) {
            const uint32_t at = host_offset(c, c.origin.y + y, c.origin.z + z);
            std::memcpy(&expected[at], &client_source[at], row);
        }
    EXPECT_EQ(client_bytes(target, host_bytes), expected);

    // Everything the transfers held is released.
    EXPECT_EQ(board_count(id, KX7350_HWMEM_LOAD_COUNT), 0u);
    EXPECT_EQ(board_count(id, KX7350_HWMEM_UNLOAD_COUNT), 0u);
    EXPECT_EQ(locked_user_buffers(), 0u);
    EXPECT_EQ(host_buffers_in_use(), 0u);
}

// SubBlock cases put a 4 x 3 x 2 block from corner (1, 1, 1) of a 10 x 5 x 3 array at board x
// 3..6, y 2..4, z 0..1. RowAtX5 moves array bytes 10..23 of 32 to the last row of the last slice.
// LargeArray is 1024 * 6 * 2 = 12288 client bytes.
INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockTest,
    ::testing::Values(BlockCase{"WholeArrayInPlace", {8, 4, 2}, {0, 0, 0}, {8, 4, 2}, {2, 1, 1}, 2},
                      BlockCase{"SubBlockThroughTemporary", {10, 5, 3}, {1, 1, 1}, {4, 3, 2}, {3, 2, 0}, 2},
                      BlockCase{"SubBlockPagesInPlace", {10, 5, 3}, {1, 1, 1}, {4, 3, 2}, {3, 2, 0}, 0},
                      BlockCase{"RowAtX5ThroughTemporary", {16, 1, 1}, {5, 0, 0}, {7, 1, 1}, {0, 7, 3}, 2},
                      BlockCase{"LargeArrayOverPages", {1024, 6, 1}, {0, 0, 0}, {16, 6, 1}, {0, 0, 2}, 0}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

// A load from a host buffer the client filled through its own view, and an unload into it.
TEST_F(DmaTest, HostBufferIsLoadedFromAndUnloadedInto) {
    const uint32_t id = board_buffer(kBuffer, kElement);
    // A 4096-byte host buffer allocated with the contiguous request; its uva is the address
    // through which the client fills and reads it.
    Kx7350_dr_host_buffer_alloc alloc = kx7350_test::host_buffer_alloc_record(4096);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC_CONTIG, &alloc), STATUS_SUCCESS);
    ASSERT_EQ(alloc.status, 0u);
    const uint32_t view = static_cast<uint32_t>(alloc.uva);
    std::vector<uint8_t> data(16 * 8 * kElement);
    // 16 * 8 * 2 = 256 bytes of a pattern that is not constant, so misplaced bytes show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    client->write(view, data.data(), uint32_t(data.size()));

    // The host pointer is 0 here because the host buffer ID set next names the memory.
    Kx7350_dr_buffer_load r = transfer(id, {0, 0, 2}, {16, 8, 1}, 0, {16, 8, 1}, {0, 0, 0}, kElement);
    r.host_buffer_id = alloc.host_buffer_id;
    const Kx7350_dr_buffer_load loaded = load(r);
    ASSERT_EQ(loaded.status, 0u);
    EXPECT_EQ(sync(loaded.event_id).status, 0u);
    // A whole 16 x 8 slice lies contiguously on the board, so slice z 2 is compared as one
    // 256-byte run.
    EXPECT_EQ(board_bytes(board_address(id, {0, 0, 2}, kElement), uint32_t(data.size())), data);

    // The view is zeroed so only the unload can put the data back.
    const std::vector<uint8_t> zero(data.size(), 0);
    client->write(view, zero.data(), uint32_t(zero.size()));
    const Kx7350_dr_buffer_load unloaded = unload(r);
    ASSERT_EQ(unloaded.status, 0u);
    EXPECT_EQ(sync(unloaded.event_id).status, 0u);
    EXPECT_EQ(client_bytes(view, uint32_t(data.size())), data);

    // One byte beyond the buffer is refused.
    r.host_size = {4097, 1, 1};
    r.range.range_min = {0, 0, 0};
    r.range.range_max = {15, 0, 0};
    // The declared host size of 4097 makes the geometry consistent: origin 4081 plus 16 elements
    // ends at 4097, one past the 4096-byte allocation, so the refusal comes from the buffer's real
    // size.
    r.host_origin = {4081, 0, 0};
    r.host_element_size = 0;
    EXPECT_EQ(load(r).status, uint32_t(KX7350_DR_ERR_HOST_TOO_SMALL));
}

// A host buffer freed while two loads read it, or two unloads write it, stays until the second
// retires; a transfer named after the free is refused with 25.
TEST_F(DmaTest, DeferredHostBufferFreeCompletesAtTheLastTransfer) {
    const uint32_t id = board_buffer(kBuffer, kElement);
    // The same sequence runs once with loads and once with unloads.
    for (const bool loads : {true, false}) {
        SCOPED_TRACE(loads ? "loads" : "unloads");
        const auto send = [&](const Kx7350_dr_buffer_load& r) { return loads ? load(r) : unload(r); };
        // Only the queue of the tested direction is hung, so both transfers stay pending on it
        // while the free is asked for.
        const uint32_t queue = pdev->queue_map[loads ? KX7350_EVENT_CLASS_LOAD : KX7350_EVENT_CLASS_UNLOAD];
        Kx7350_dr_host_buffer_alloc alloc = kx7350_test::host_buffer_alloc_record(4096);
        ASSERT_EQ(request(handle, KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC, &alloc), STATUS_SUCCESS);
        ASSERT_EQ(alloc.status, 0u);
        Kx7350_dr_buffer_load r = transfer(id, {0, 0, 0}, {16, 8, 1}, 0, {16, 8, 1}, {0, 0, 0}, kElement);
        r.host_buffer_id = alloc.host_buffer_id;
        machine->board(0).hang_queue(queue);
        const Kx7350_dr_buffer_load first = send(r);
        const Kx7350_dr_buffer_load second = send(r);
        ASSERT_EQ(first.status, 0u);
        ASSERT_EQ(second.status, 0u);
        Kx7350_dr_host_buffer_free free_record{0xDEAD, alloc.host_buffer_id, {}};
        // The free succeeds at once although two transfers still hold the buffer; the count of 1
        // afterwards shows the release waits for them.
        ASSERT_EQ(request(handle, KX7350_DR_IOCTL_KERNEL_BUFFER_FREE, &free_record), STATUS_SUCCESS);
        EXPECT_EQ(free_record.status, 0u);
        EXPECT_EQ(host_buffers_in_use(), 1u);
        // After the free the ID can no longer start a transfer, even while the buffer still
        // exists.
        EXPECT_EQ(send(r).status, uint32_t(KX7350_DR_ERR_ALREADY_FREED));
        machine->board(0).release_queue(queue);
        // Syncing the second transfer is enough for the buffer and the direction's count to reach
        // zero.
        EXPECT_EQ(sync(second.event_id).status, 0u);
        EXPECT_EQ(host_buffers_in_use(), 0u);
        EXPECT_EQ(board_count(id, loads ? KX7350_HWMEM_LOAD_COUNT : KX7350_HWMEM_UNLOAD_COUNT), 0u);
    }
}

// An unload that names the load before it sees the load's data without the client waiting in
// between; a wait ID of the transfer's own direction is ignored.
TEST_F(DmaTest, UnloadWaitingOnALoadSeesItsData) {
    const uint32_t id = board_buffer(kBuffer, kElement);
    const uint32_t bytes = 16 * 8 * kElement;
    const uint32_t source = client_pattern(bytes, 11);
    // Loads the source into slice z 1; the event is not waited for before the unload is sent.
    const Kx7350_dr_buffer_load first = load(transfer(id, {0, 0, 1}, {16, 8, 1}, source, {16, 8, 1}, {0, 0, 0}, kElement));
    ASSERT_EQ(first.status, 0u);
    Kx7350_dr_buffer_load again = transfer(id, {0, 0, 1}, {16, 8, 1}, source, {16, 8, 1}, {0, 0, 0}, kElement);
    // The same-direction wait is accepted with status 0.
    again.wait_id = first.event_id;
    ASSERT_EQ(load(again).status, 0u);

    const uint32_t target = client->alloc(bytes);
    Kx7350_dr_buffer_load back = transfer(id, {0, 0, 1}, {16, 8, 1}, target, {16, 8, 1}, {0, 0, 0}, kElement);
    // The unload names the load, and the comparison below shows the unload ran after it.
    back.wait_id = first.event_id;
    const Kx7350_dr_buffer_load unloaded = unload(back);
    ASSERT_EQ(unloaded.status, 0u);
    EXPECT_EQ(sync(unloaded.event_id).status, 0u);
    EXPECT_EQ(client_bytes(target, bytes), client_bytes(source, bytes));
}

// A refusal case: spoil turns the valid base request into a bad one, and status is the answer both
// directions must give.
struct BadCase {
    const char* name;
    void (*spoil)(Kx7350_dr_buffer_load&);
    uint32_t status;
};

// Refused requests lock and allocate nothing and leave the event ID as the client passed it.
TEST_F(DmaTest, BadRequestsAreRefusedWithNothingHeld) {
    const uint32_t id = board_buffer(kBuffer, kElement);
    const uint32_t source = client_pattern(10 * 5 * 3 * kElement, 1);
    // 300 bytes match the base host array {10, 5, 3}. Extent 0 sets range_max one below range_min.
    // 0x10000 * 0x10000 * 2 elements exceeds 32 bits. Origin x 7 plus 4 elements passes the
    // array's 10. In the range case, host z 12 still holds 1 + 10 slices, so only the board range
    // is wrong.
    const BadCase cases[] = {
        {"negative origin", [](Kx7350_dr_buffer_load& r) { r.host_origin.y = -1; }, KX7350_DR_ERR_BAD_ARG},
        {"extent 0", [](Kx7350_dr_buffer_load& r) { r.range.range_max.x = r.range.range_min.x - 1; }, KX7350_DR_ERR_BAD_ARG},
        {"32-bit overflow",
         [](Kx7350_dr_buffer_load& r) { r.host_size = {0x10000, 0x10000, 2}; },
         KX7350_DR_ERR_BAD_ARG},
        {"block outside host array", [](Kx7350_dr_buffer_load& r) { r.host_origin.x = 7; }, KX7350_DR_ERR_BAD_ARG},
        {"host element size 2", [](Kx7350_dr_buffer_load& r) { r.host_element_size = 2; }, KX7350_DR_ERR_BAD_ARG},
        {"host dimension 3", [](Kx7350_dr_buffer_load& r) { r.host_dimension = 3; }, KX7350_DR_ERR_BAD_ARG},
        {"no host pointer", [](Kx7350_dr_buffer_load& r) { r.host_ptr = 0; }, KX7350_DR_ERR_BAD_ARG},
        {"buffer ID all ones", [](Kx7350_dr_buffer_load& r) { r.buffer_id = kNone; }, KX7350_DR_ERR_BAD_ID},
        {"host buffer ID stale", [](Kx7350_dr_buffer_load& r) { r.host_buffer_id = 0x00000005; }, KX7350_DR_ERR_BAD_ID},
        {"range outside buffer", [](Kx7350_dr_buffer_load& r) { r.range.range_max.z = 9; r.host_size.z = 12; },
         KX7350_DR_ERR_RANGE},
        {"wait on a render", [](Kx7350_dr_buffer_load& r) { r.wait_id = KX7350_EVENT_ID_RENDER_TAG | 0x800; },
         KX7350_DR_ERR_BAD_ARG},
        {"wait on another board", [](Kx7350_dr_buffer_load& r) { r.wait_id = KX7350_EVENT_ID_UNLOAD_TAG | 0x300; },
         KX7350_DR_ERR_EVENT_BUSY},
    };
    for (const BadCase& c : cases) {
        for (uint32_t code : {KX7350_DR_IOCTL_BUFFER_LOAD, KX7350_DR_IOCTL_BUFFER_UNLOAD}) {
            // The unspoiled request is valid: a 4 x 3 x 2 block at corner (1, 1, 1) of the 10 x 5
            // x 3 array.
            Kx7350_dr_buffer_load r = transfer(id, {0, 0, 0}, {4, 3, 2}, source, {10, 5, 3}, {1, 1, 1}, kElement);
            c.spoil(r);
            const Kx7350_dr_buffer_load answer = send(code, r);
            const bool is_load = code == KX7350_DR_IOCTL_BUFFER_LOAD;
            // A wait on the other direction's board is looked at only when it names the other direction.
            if (!is_load && std::string(c.name) == "wait on another board") continue;
            EXPECT_EQ(answer.status, c.status) << c.name << (is_load ? " load" : " unload");
            // After every refusal, for both directions, the event ID is unchanged and nothing is
            // locked or allocated.
            EXPECT_EQ(answer.event_id, 0x12345678u) << c.name;
            EXPECT_EQ(locked_user_buffers(), 0u) << c.name;
            EXPECT_EQ(host_buffers_in_use(), 0u) << c.name;
        }
    }
    EXPECT_EQ(board_count(id, KX7350_HWMEM_LOAD_COUNT), 0u);
}

// Another open needs the rights and an attachment; a failed board answers 6 first.
TEST_F(DmaTest, RightsAttachmentAndFailedBoard) {
    // The buffer grants others read and share only, not write.
    const uint32_t id = board_buffer(kBuffer, kElement, KX7350_PERMISSION_READ | KX7350_PERMISSION_SHARE);
    Process& other = machine->create_process();
    Handle other_handle = kx7350_test::open_board(other, 0);
    const uint32_t memory = other.alloc(4096);
    Kx7350_dr_buffer_load r = transfer(id, {0, 0, 0}, {8, 1, 1}, memory, {8, 1, 1}, {0, 0, 0}, kElement);
    // Without an attachment the other open cannot name the buffer.
    EXPECT_EQ(send(KX7350_DR_IOCTL_BUFFER_LOAD, r, &other, &other_handle).status, uint32_t(KX7350_DR_ERR_NOT_PRESENT));
    Kx7350_dr_buffer_attach attach = kx7350_test::buffer_attach_record(id);
    ASSERT_EQ(request(other_handle, KX7350_DR_IOCTL_BUFFER_ATTACH, &attach, &other), STATUS_SUCCESS);
    ASSERT_EQ(attach.status, 0);
    // Attached but without write rights, a load into the board is refused, while the unload below,
    // which only reads the board, succeeds.
    EXPECT_EQ(send(KX7350_DR_IOCTL_BUFFER_LOAD, r, &other, &other_handle).status, uint32_t(KX7350_DR_ERR_PERMISSION));
    const Kx7350_dr_buffer_load unloaded = send(KX7350_DR_IOCTL_BUFFER_UNLOAD, r, &other, &other_handle);
    EXPECT_EQ(unloaded.status, 0u);

    // After the failure even the owning open's load is refused.
    fail_board(0);
    EXPECT_EQ(load(transfer(id, {0, 0, 0}, {8, 1, 1}, memory, {8, 1, 1}, {0, 0, 0}, kElement)).status,
              uint32_t(KX7350_DR_ERR_HW_DEAD));
}

// The per-open count of transfers holding locked pages does not wrap at 256, and a 16th
// pending load on one buffer is refused with nothing locked.
TEST_F(DmaTest, LockedBufferCountIsExactAndASixteenthLoadIsRefused) {
    const uint32_t id = board_buffer({64, 64, 1}, 1, 0, 1);
    const uint32_t memory = client_pattern(4096, 9);
    // 255 transfers' locked pages, raised as the set-up raises them: under per_host_mutex.
    with_board([&](per_device* d) {
        MUTEX_ENTER(nullptr, kx7350_host()->per_host_mutex);
        // per_open[0] is the open whose locked_user_buffers() count is checked below.
        for (int n = 0; n < 255; ++n) kx7350_locked_buffers_raise(&d->per_open[0]);
        MUTEX_EXIT(nullptr, kx7350_host()->per_host_mutex);
    });
    // The queue is hung so all 15 loads stay pending and keep their pages locked.
    machine->board(0).hang_queue(pdev->queue_map[0]);
    std::vector<uint32_t> events;
    for (int n = 0; n < 15; ++n) {
        const Kx7350_dr_buffer_load r = load(transfer(id, {0, 0, 0}, {16, 1, 1}, memory, {16, 1, 1}, {0, 0, 0}, 1));
        ASSERT_EQ(r.status, 0u);
        events.push_back(r.event_id);
    }
    // 270 shows the count went past 255 without wrapping to a small number.
    EXPECT_EQ(locked_user_buffers(), 255u + 15u);
    EXPECT_EQ(load(transfer(id, {0, 0, 0}, {16, 1, 1}, memory, {16, 1, 1}, {0, 0, 0}, 1)).status,
              uint32_t(KX7350_DR_ERR_LIMIT));
    EXPECT_EQ(locked_user_buffers(), 255u + 15u);
    // The refused 16th load left the buffer's load count at 15.
    EXPECT_EQ(board_count(id, KX7350_HWMEM_LOAD_COUNT), 15u);
    machine->board(0).release_queue(pdev->queue_map[0]);
    // Syncing the last load is enough for all 15 to retire: the count falls back to the 255 raised
    // by hand.
    EXPECT_EQ(sync(events.back()).status, 0u);
    EXPECT_EQ(locked_user_buffers(), 255u);
    EXPECT_EQ(board_count(id, KX7350_HWMEM_LOAD_COUNT), 0u);
}

}  // namespace

// Portal mappings and transfers exclude each other on a board: a map of a buffer with a load
// pending is refused, and so is a load while a portal mapping is live.
TEST_F(DmaTest, PortalMappingsAndTransfersExcludeEachOther) {
    const uint32_t id = board_buffer({64, 64, 1}, 4, 0, 1);
    const uint32_t memory = client_pattern(4096, 5);
    Kx7350_dr_buffer_map map{};
    map.buffer_id = id;
    map.access_share = KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE;
    // The map covers elements 0..63 of row 0 only, yet still conflicts with a load of elements
    // 0..15.
    map.range.range_max = {63, 0, 0};
    map.host_element_size = 3;

    // Hung so the load is still pending when the map is asked for.
    machine->board(0).hang_queue(pdev->queue_map[0]);
    const Kx7350_dr_buffer_load pending = load(transfer(id, {0, 0, 0}, {16, 1, 1}, memory, {16, 1, 1}, {0, 0, 0}, 4));
    ASSERT_EQ(pending.status, 0u);
    Kx7350_dr_buffer_map refused = map;
    // The request itself succeeds; the conflict comes back in the record's status.
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_BUFFER_MAP, &refused), STATUS_SUCCESS);
    EXPECT_EQ(refused.status, uint32_t(KX7350_DR_ERR_DMA_PORTAL_CONFLICT));
    machine->board(0).release_queue(pdev->queue_map[0]);
    ASSERT_EQ(sync(pending.event_id).status, 0u);

    // After the load has retired, the same map succeeds.
    Kx7350_dr_buffer_map mapped = map;
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_BUFFER_MAP, &mapped), STATUS_SUCCESS);
    ASSERT_EQ(mapped.status, 0u);
    EXPECT_EQ(load(transfer(id, {0, 0, 0}, {16, 1, 1}, memory, {16, 1, 1}, {0, 0, 0}, 4)).status,
              uint32_t(KX7350_DR_ERR_DMA_PORTAL_CONFLICT));
    Kx7350_dr_buffer_unmap unmap{0xDEAD, mapped.map_id, {}};
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_BUFFER_UNMAP, &unmap), STATUS_SUCCESS);
    EXPECT_EQ(unmap.status, 0u);
    // Once the mapping is removed, loads are accepted again.
    EXPECT_EQ(load(transfer(id, {0, 0, 0}, {16, 1, 1}, memory, {16, 1, 1}, {0, 0, 0}, 4)).status, 0u);
}

}  // namespace dma_test
