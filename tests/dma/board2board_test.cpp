// Board-to-board copies between the halves of a dual board: the bytes that arrive, the segments
// a large region is cut into, the refusals that queue nothing, and the lock order of two copies
// in opposite directions.
#include <atomic>
#include <thread>

#include "b2b_fixture.h"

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
    start(GetParam().window_mb, 512);
    // Portal plane 8192 x 4096 x 2 bytes = 64 MB does not fit; lines of 16 KB do, 1024 at a time.
    copy_and_check({5000, 4000, 10}, {0, 0, 0}, {5000, 4000, 10}, {0, 0, 0}, {5000, 4000, 10}, 2);
    const std::string text = log();
    EXPECT_EQ(count_of(text, "Breaking transfer into groups of 1024 lines (0x01000000 bytes per segment)\r\n"), 1u);
    EXPECT_EQ(count_of(text, "Dest min ("), 40u);
    EXPECT_EQ(count_of(text, "Dest min (0, 3072, 9), max (4999, 3999, 9) maps to\r\n"), 1u);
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

}  // namespace
}  // namespace b2b_test
