// Transfers whose host array lies in a board's memory window: through a portal view of a buffer
// or through the window-mapping diagnostic, of the transfer's own board or of another. The
// pages a transfer locks stay where they are after a view is removed; a portal that closes
// meanwhile lets the board's DMA reach the window's memory directly, wherever other clients'
// buffers lie. Such transfers are refused (39) at their set-up, before anything is locked or
// queued.
#include "b2b_fixture.h"
#include "tests/support/work.h"

namespace b2b_test {
namespace {

constexpr uint32_t kViewBytes = 64 * 64 * 16;

class WindowTransferTest : public B2bTest {
protected:
    void SetUp() override { start(64); }

    // A view of a 64 x 64 x 16 byte buffer of client `c` on board b, mapped into its process.
    Kx7350_dr_buffer_map map_view(unsigned b, const Client& c, const Buffer& buffer) {
        Kx7350_dr_buffer_map map{};
        map.status = 0xDEAD;
        map.buffer_id = buffer.id;
        map.access_share = KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE;
        map.range = box({0, 0, 0}, {64, 64, 16});
        EXPECT_EQ(request(c.handles[b], KX7350_DR_IOCTL_BUFFER_MAP, &map, c.process), STATUS_SUCCESS);
        EXPECT_EQ(map.status, 0u);
        EXPECT_NE(map.uva, 0u);
        return map;
    }
    uint32_t unmap(unsigned b, const Client& c, uint32_t map_id) {
        Kx7350_dr_buffer_unmap record{};
        record.map_id = map_id;
        EXPECT_EQ(request(c.handles[b], KX7350_DR_IOCTL_BUFFER_UNMAP, &record, c.process), STATUS_SUCCESS);
        return record.status;
    }
    // A load or unload of the whole 64 x 64 x 16 byte buffer with its host array at `host`.
    Kx7350_dr_buffer_load transfer(uint32_t code, unsigned b, const Client& c, const Buffer& buffer, uint64_t host) {
        Kx7350_dr_buffer_load r = kx7350_test::transfer_record(buffer.id, {0, 0, 0}, {64, 64, 16},
                                                               static_cast<uint32_t>(host), {64, 64, 16}, {0, 0, 0});
        r.event_id = 0x12345678;
        EXPECT_EQ(request(c.handles[b], code, &r, c.process), STATUS_SUCCESS);
        return r;
    }
};

// The steps from outside: client X maps its own buffer of board 1, unloads its buffer of board 0
// into that view behind board 0's held unload queue, and removes the view. A stranger's buffer
// at the bottom of board 1's memory, where the view's port reached once it closed, keeps its bytes.
TEST_F(WindowTransferTest, AnUnloadIntoAViewOfAnotherBoardIsRefusedAndNoStrangerIsWritten) {
    const Client stranger = new_client();
    const Client x = new_client();
    // Large buffers are placed from the bottom of memory up: the stranger's lies at address 0.
    const Buffer theirs = allocate(1, {256, 256, 64}, 1, 0, 2, &stranger);
    ASSERT_EQ(address_of(theirs), 0u);
    fill(theirs, 7);
    const std::vector<uint8_t> before = plane_of(theirs, 0);

    const Buffer view_buffer = allocate(1, {64, 64, 16}, 1, 0, 2, &x);
    const Buffer source = allocate(0, {64, 64, 16}, 1, 0, 2, &x);
    fill(source, 9);
    const Kx7350_dr_buffer_map view = map_view(1, x, view_buffer);
    ASSERT_GE(view.size, kViewBytes);

    machine->board(0).hang_queue(kUnloadQueue);
    const std::vector<uint32_t> queued_before = producers();
    const Kx7350_dr_buffer_load unload = transfer(KX7350_DR_IOCTL_BUFFER_UNLOAD, 0, x, source, view.uva);
    EXPECT_EQ(unload.status, uint32_t(KX7350_DR_ERR_DMA_PORTAL_CONFLICT));
    EXPECT_EQ(producers(), queued_before) << "something was queued";
    EXPECT_EQ(unmap(1, x, view.map_id), 0u);
    machine->board(0).release_queue(kUnloadQueue);
    if (unload.status == 0) {
        EXPECT_EQ(sync(0, unload.event_id, &x).status, 0u);
    }
    ASSERT_TRUE(machine->board(0).wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(plane_of(theirs, 0), before) << "the unload wrote into another client's buffer";
}

// Where the host array may lie in a window, and the direction: every one is refused at set-up.
struct WindowCase {
    const char* name;
    uint32_t code;
    unsigned view_board;  // the board whose window holds the host array
    bool window_mapping;  // the window-mapping diagnostic's view, else a portal view of a buffer
};

void PrintTo(const WindowCase& w, std::ostream* os) { *os << w.name; }

class WindowCaseTest : public WindowTransferTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowCaseTest, IsRefusedBeforeAnythingIsLockedOrQueued) {
    const WindowCase& w = GetParam();
    const Client x = new_client();
    const Buffer buffer = allocate(0, {64, 64, 16}, 1, 0, 2, &x);
    uint64_t host = 0;
    if (w.window_mapping) {
        Kx7350_diag_hw_map map{};
        ASSERT_EQ(request(x.handles[w.view_board], KX7350_DR_IOCTL_DIAG_HW_MAP, &map, x.process), STATUS_SUCCESS);
        ASSERT_EQ(map.status, 0u);
        host = map.memory_uva + 0x100000;
    } else {
        const Buffer mapped = allocate(w.view_board, {64, 64, 16}, 1, 0, 2, &x);
        host = map_view(w.view_board, x, mapped).uva;
    }
    ASSERT_NE(host, 0u);
    const std::vector<uint32_t> queued_before = producers();
    const Kx7350_dr_buffer_load r = transfer(w.code, 0, x, buffer, host);
    EXPECT_EQ(r.status, uint32_t(KX7350_DR_ERR_DMA_PORTAL_CONFLICT));
    EXPECT_EQ(r.event_id, 0x12345678u) << "an event was handed out";
    EXPECT_EQ(producers(), queued_before) << "something was queued";
    EXPECT_EQ(with_board(0, [](per_device* d) { return d->per_open[0].locked_user_buffers + d->per_open[1].locked_user_buffers +
                                                       d->per_open[2].locked_user_buffers; }),
              0u)
        << "client pages stayed locked";
}

INSTANTIATE_TEST_SUITE_P(
    Views, WindowCaseTest,
    ::testing::Values(WindowCase{"UnloadIntoOtherBoardsPortal", KX7350_DR_IOCTL_BUFFER_UNLOAD, 1, false},
                      WindowCase{"LoadFromOtherBoardsPortal", KX7350_DR_IOCTL_BUFFER_LOAD, 1, false},
                      WindowCase{"UnloadIntoOtherBoardsWindow", KX7350_DR_IOCTL_BUFFER_UNLOAD, 1, true},
                      WindowCase{"LoadFromOtherBoardsWindow", KX7350_DR_IOCTL_BUFFER_LOAD, 1, true},
                      WindowCase{"UnloadIntoOwnBoardsWindow", KX7350_DR_IOCTL_BUFFER_UNLOAD, 0, true},
                      WindowCase{"LoadFromOwnBoardsPortal", KX7350_DR_IOCTL_BUFFER_LOAD, 0, false}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace b2b_test
