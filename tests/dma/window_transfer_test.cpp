// Transfers whose host array lies in a board's memory window: through a portal view of a buffer
// or through the window-mapping diagnostic, of the transfer's own board or of another. The
// pages a transfer locks stay where they are after a view is removed; a portal that closes
// meanwhile lets the board's DMA reach the window's memory directly, wherever other clients'
// buffers lie. Such transfers are refused (39) at their set-up, before anything is locked or
// queued, and again once the pages are locked, should a view have taken the place of client
// memory meanwhile.
#include <future>

#include "b2b_fixture.h"
#include "dma/dma_holds.h"
#include "platform/memory/page_lock_gate.h"
#include "tests/support/work.h"

namespace b2b_test {
namespace {

constexpr uint32_t kViewBytes = 64 * 64 * 16;

class WindowTransferTest : public B2bTest {
protected:
    void SetUp() override { start(64); }

    // A view of the whole of a buffer of `extents` bytes of client `c` on board b, mapped into its
    // process; the request's record at `record` of the client's memory when given.
    Kx7350_dr_buffer_map map_view(unsigned b, const Client& c, const Buffer& buffer, Xyz extents = {64, 64, 16},
                                  uint32_t record = 0) {
        Kx7350_dr_buffer_map map{};
        map.status = 0xDEAD;
        map.buffer_id = buffer.id;
        map.access_share = KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE;
        map.range = box({0, 0, 0}, extents);
        const NTSTATUS sent =
            record ? kx7350_test::request_at(*c.process, c.handles[b], KX7350_DR_IOCTL_BUFFER_MAP, record, &map)
                   : request(c.handles[b], KX7350_DR_IOCTL_BUFFER_MAP, &map, c.process);
        EXPECT_EQ(sent, STATUS_SUCCESS);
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
    // A load or unload of the whole 64 x 64 x 16 byte buffer with its host array at `host`; with
    // `strided`, host rows of 128 bytes, which the block reaches only in part: such an array goes
    // through a temporary buffer of the driver's.
    Kx7350_dr_buffer_load transfer(uint32_t code, unsigned b, const Client& c, const Buffer& buffer, uint64_t host,
                                   bool strided = false) {
        const Xyz array{strided ? 128 : 64, 64, 16};
        Kx7350_dr_buffer_load r = kx7350_test::transfer_record(buffer.id, {0, 0, 0}, {64, 64, 16},
                                                               static_cast<uint32_t>(host), array, {0, 0, 0});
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
    bool strided = false;  // the host array goes through a temporary buffer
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
        // A view the whole host array fits in.
        const Xyz extents{w.strided ? 128 : 64, 64, 16};
        const Buffer mapped = allocate(w.view_board, extents, 1, 0, 2, &x);
        host = map_view(w.view_board, x, mapped, extents).uva;
    }
    ASSERT_NE(host, 0u);
    const std::vector<uint32_t> queued_before = producers();
    const Kx7350_dr_buffer_load r = transfer(w.code, 0, x, buffer, host, w.strided);
    EXPECT_EQ(r.status, uint32_t(KX7350_DR_ERR_DMA_PORTAL_CONFLICT));
    EXPECT_EQ(r.event_id, 0x12345678u) << "an event was handed out";
    EXPECT_EQ(producers(), queued_before) << "something was queued";
    EXPECT_EQ(with_board(0,
                         [](per_device* d) {
                             return kx7350_locked_buffers(&d->per_open[0]) + kx7350_locked_buffers(&d->per_open[1]) +
                                    kx7350_locked_buffers(&d->per_open[2]);
                         }),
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
                      WindowCase{"LoadFromOwnBoardsPortal", KX7350_DR_IOCTL_BUFFER_LOAD, 0, false},
                      WindowCase{"StridedUnloadIntoOtherBoardsPortal", KX7350_DR_IOCTL_BUFFER_UNLOAD, 1, false, true},
                      WindowCase{"StridedLoadFromOtherBoardsPortal", KX7350_DR_IOCTL_BUFFER_LOAD, 1, false, true},
                      WindowCase{"StridedUnloadIntoOwnBoardsWindow", KX7350_DR_IOCTL_BUFFER_UNLOAD, 0, true, true},
                      WindowCase{"StridedLoadFromOtherBoardsWindow", KX7350_DR_IOCTL_BUFFER_LOAD, 1, true, true}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// Client X unloads its buffer of board 0 into its own memory M. Between the set-up's look at M's
// pages, which are plain memory then, and their lock, X frees M and maps a view of a buffer of
// board 1 in its place (another handle of X's does it). The pages as locked are the window's:
// the unload is refused then, before anything is queued, and holds nothing.
TEST_F(WindowTransferTest, AViewThatTakesThePlaceOfClientMemoryBeforeTheLockIsRefused) {
    const Client x = new_client();
    const Buffer source = allocate(0, {64, 64, 16}, 1, 0, 2, &x);
    const Buffer view_buffer = allocate(1, {64, 64, 16}, 1, 0, 2, &x);
    // The address space is filled from its lowest free place up: the view's request record goes
    // below M, so that the view itself takes M's place once M is freed.
    const uint32_t map_record = x.process->alloc(4096);
    const uint32_t m = x.process->alloc(kViewBytes);
    ASSERT_LT(map_record, m);
    const std::vector<uint32_t> queued_before = producers();

    // Declared before the gate, whose end lets a held unload go before the future waits for it.
    std::future<Kx7350_dr_buffer_load> unload;
    platform::PageLockGate gate(m);
    unload = std::async(std::launch::async, [&] { return transfer(KX7350_DR_IOCTL_BUFFER_UNLOAD, 0, x, source, m); });
    ASSERT_TRUE(gate.wait_arrival(std::chrono::seconds(20))) << "the unload never came to lock its pages";
    x.process->free(m);
    const Kx7350_dr_buffer_map view = map_view(1, x, view_buffer, {64, 64, 16}, map_record);
    ASSERT_EQ(view.uva, m) << "the view did not take M's place";
    gate.open();
    ASSERT_EQ(unload.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const Kx7350_dr_buffer_load r = unload.get();
    EXPECT_EQ(r.status, uint32_t(KX7350_DR_ERR_DMA_PORTAL_CONFLICT));
    EXPECT_EQ(r.event_id, 0x12345678u) << "an event was handed out";
    EXPECT_EQ(producers(), queued_before) << "something was queued";
    EXPECT_EQ(with_board(0,
                         [](per_device* d) {
                             uint32_t locked = 0;
                             for (per_open& po : d->per_open) locked += kx7350_locked_buffers(&po);
                             return locked;
                         }),
              0u)
        << "client pages stayed locked";
    EXPECT_EQ(unmap(1, x, view.map_id), 0u);
}

}  // namespace
}  // namespace b2b_test
