// Open and close of a board's device through clients' handles.
#include <vector>

#include "core/dki_map.h"
#include "core/open_close.h"
#include "render/render_init.h"
#include "tests/shell/shell_fixture.h"
#include "tests/support/board_state.h"

namespace shell_test {
namespace {

class OpenCloseTest : public ShellTest {
protected:
    // The handle counts change under the board's and the driver's mutexes but are read whole
    // without them, as the driver reads them.
    uint32_t global_opens() {
        Machine::KernelThread kernel(*machine);
        return __atomic_load_n(&kx7350_host()->global_open_count, __ATOMIC_RELAXED);
    }
    // The render cache and a handle's section are read and set with the board's mutex held.
    template <typename Look>
    auto held(per_device* board, Look look) {
        return kx7350_test::with_board_held<KX7350_MODULE_OPEN>(*machine, board, look);
    }
    uint32_t cached_lut(per_device* board) {
        return held(board, [](per_device* p) { return p->render_cache.luts[0].buffer_id; });
    }
    void set_cached_lut(per_device* board, uint32_t id) {
        held(board, [id](per_device* p) { p->render_cache.luts[0].buffer_id = id; });
    }
};

// The slot the driver gave the latest open, as its trace line says.
int last_open_slot(const std::string& text) {
    static constexpr std::string_view kLine = " kx7350_open per_open_index = ";
    std::size_t at = text.rfind(kLine);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + kLine.size()));
}

TEST_F(OpenCloseTest, SixteenHandlesPerBoardTakenFirstFree) {
    boot(2);
    std::vector<Handle> handles;
    for (int i = 0; i < 16; ++i) {
        handles.push_back(open_board(0));
        ASSERT_TRUE(handles.back().valid()) << i;
        EXPECT_EQ(last_open_slot(log()), i);
    }
    EXPECT_FALSE(open_board(0).valid());
    EXPECT_EQ(count_of(log(), "99 kx7350_open max already open\r\n"), 1u);
    EXPECT_EQ(kx7350_open_handles(board_record(0)), 16u);
    // The other board has slots of its own.
    EXPECT_TRUE(open_board(1).valid());
    // The sixteen handles still work.
    for (Handle handle : handles) EXPECT_EQ(select(handle).board_count, 2);

    client->close(handles[3]);
    Handle again = open_board(0);
    ASSERT_TRUE(again.valid());
    EXPECT_EQ(last_open_slot(log()), 3);
    EXPECT_EQ(select(again).board_count, 2);
}

TEST_F(OpenCloseTest, FailedBoardRefusesOpensUntilItIsAliveAgain) {
    boot(1);
    per_device* board = board_record(0);
    Handle keeper = open_board(0);  // opened before the failure: it can ask for the resets
    ASSERT_TRUE(keeper.valid());
    machine->board(0).kill();
    full_reset(keeper);
    std::size_t before = log().size();
    EXPECT_FALSE(open_board(0).valid());
    std::string text = log().substr(before);
    EXPECT_EQ(count_of(text, " 0 1 ERROR: kx7350_common_per_open hardware is Dead.\r\n"), 1u);
    EXPECT_EQ(count_of(text, " 0 1 ERROR: kx7350_open kx7350_common_per_open() failed.\r\n"), 1u);
    EXPECT_EQ(kx7350_open_handles(board), 1u);
    revive_board(0);
    ASSERT_TRUE(open_board(0).valid());
    EXPECT_EQ(last_open_slot(log()), 1);  // the refused open gave slot 1 back
    EXPECT_EQ(kx7350_open_handles(board), 2u);
}

TEST_F(OpenCloseTest, StoppedBoardRefusesOpensWithoutClaimingASlot) {
    boot(1);
    DEVICE_OBJECT* function = board_functions()[0];
    ASSERT_EQ(io().send_pnp(function, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(io().send_pnp(function, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_FALSE(open_board(0).valid());
    std::string text = log();
    EXPECT_EQ(count_of(text,
                       " 099 ERROR: kx7350_open No mapping for BAR1. Can't talk to board. Is the driver associated "
                       "with the wrong device?\r\n"),
              1u);
    EXPECT_EQ(last_open_slot(text), -1);
}

TEST_F(OpenCloseTest, OpensAreRefusedWhileAStopIsPending) {
    boot(1);
    DEVICE_OBJECT* function = board_functions()[0];
    ASSERT_EQ(io().send_pnp(function, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_FALSE(open_board(0).valid());
    EXPECT_EQ(count_of(log(), " ERROR: kx7350_open Attempt to open device while stop or removal pending\r\n"), 1u);
    ASSERT_EQ(io().send_pnp(function, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(open_board(0).valid());
}

TEST_F(OpenCloseTest, CloseReleasesSlotCountsAndSection) {
    boot(2);
    per_device* board = board_record(0);
    set_cached_lut(board, 5);
    Handle handle = open_board(0);
    ASSERT_TRUE(handle.valid());
    EXPECT_NE(cached_lut(board), 5u);  // the first open of the board clears the render cache
    Handle other = open_board(1);
    ASSERT_TRUE(other.valid());
    EXPECT_EQ(global_opens(), 2u);
    std::size_t kernel_handles = machine->kernel().open_handle_count();
    {
        // The handle's section, as a mapping request opens it, with the board's mutex held.
        Process::Scope scope(*client);
        ASSERT_EQ(held(board, [](per_device* p) { return kx7350_memory_handle_allocate(p, &p->per_open[0]); }), 0);
    }
    EXPECT_EQ(machine->kernel().open_handle_count(), kernel_handles + 1);

    client->close(handle);
    EXPECT_EQ(machine->kernel().open_handle_count(), kernel_handles);
    EXPECT_EQ(held(board, [](per_device* p) { return p->per_open[0].per_os.physical_memory_handle; }), nullptr);
    EXPECT_FALSE(kx7350_slot_in_use(&board->per_open[0]));
    EXPECT_EQ(kx7350_open_handles(board), 0u);
    std::string text = log();
    EXPECT_EQ(count_of(text, "kx7350_close_per_device_cleanup ENTER"), 1u);
    EXPECT_EQ(count_of(text, "kx7350_close_per_host_cleanup ENTER"), 0u);  // board 1 is still open

    client->close(other);
    text = log();
    EXPECT_EQ(count_of(text, "kx7350_close_per_device_cleanup ENTER"), 2u);
    EXPECT_EQ(count_of(text, "kx7350_close_per_host_cleanup ENTER"), 1u);
    EXPECT_LT(text.rfind("kx7350_close_per_device_cleanup ENTER"), text.rfind("kx7350_close_per_host_cleanup ENTER"));
    EXPECT_EQ(global_opens(), 0u);

    set_cached_lut(board, 5);
    ASSERT_TRUE(open_board(0).valid());
    EXPECT_EQ(last_open_slot(log()), 0);
    EXPECT_NE(cached_lut(board), 5u);
}

TEST_F(OpenCloseTest, HandlesOfAnEndingProcessAreClosed) {
    boot(1);
    Process& other = machine->create_process();
    ASSERT_TRUE(open_board(0).valid());
    ASSERT_TRUE(kx7350_test::open_board(other, 0).valid());
    ASSERT_TRUE(kx7350_test::open_board(other, 0).valid());
    EXPECT_EQ(kx7350_open_handles(board_record(0)), 3u);
    io().process_ended(other);
    EXPECT_EQ(kx7350_open_handles(board_record(0)), 1u);
    EXPECT_EQ(count_of(log(), " kx7350_close EXIT\r\n"), 2u);
}

TEST_F(OpenCloseTest, TraceLinesCarryTheClaimedSlot) {
    boot(1);
    ASSERT_TRUE(open_board(0).valid());
    ASSERT_TRUE(open_board(0).valid());
    std::string text = log();
    // Before the claim the lines carry 99, afterwards the slot.
    EXPECT_EQ(count_of(text, "--99 kx7350_open ENTER\r\n"), 2u);
    EXPECT_EQ(count_of(text, " 0 1 kx7350_open per_open_index = 1\r\n"), 1u);
    EXPECT_EQ(count_of(text, " 0 1 kx7350_open EXIT\r\n"), 1u);
}

}  // namespace
}  // namespace shell_test
