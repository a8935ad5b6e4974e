// Board selection across a board's removal and its return through Plug and Play: the turn goes
// on from the first board, whichever slots came and went meanwhile.
#include "shell_fixture.h"

namespace shell_test {
namespace {

class BoardSelectionReplugTest : public ShellTest {};

// The last board of two handed out, the third board comes back into its old slot: the next
// selections start again at slot 0 and reach the returned board last.
TEST_F(BoardSelectionReplugTest, TheTurnStartsAtTheFirstBoardAfterABoardComesBack) {
    boot(3);
    Handle handle = open_board(0);
    ASSERT_TRUE(handle.valid());
    ASSERT_EQ(machine->remove_board(2), STATUS_SUCCESS);
    for (int32_t answer : {0, 1}) {
        const Kx7350_dr_board_select record = select(handle);
        EXPECT_EQ(record.board, answer);
        EXPECT_EQ(record.board_count, 2);
    }
    ASSERT_EQ(io().add_and_start(board_functions()[2]), STATUS_SUCCESS);
    ASSERT_EQ(board_record(2)->per_device_index, 2u);
    for (int32_t answer : {0, 1, 2, 0}) {
        const Kx7350_dr_board_select record = select(handle);
        EXPECT_EQ(record.board, answer);
        EXPECT_EQ(record.board_count, 3);
    }
    client->close(handle);
    machine->unload_driver();
    EXPECT_EQ(machine->leak_report(), std::vector<std::string>());
}

// Four dual boards and board 3 removed: the seven left are each handed out in turn, board 7 in
// the highest slot among them, although the count of boards is now seven.
TEST_F(BoardSelectionReplugTest, EveryBoardInServiceIsHandedOutAfterALowerSlotIsRemoved) {
    MachineConfig config;
    for (int pair = 0; pair < 4; ++pair) {
        config.boards.push_back(platform::BoardConfig{.dual = true});
        config.boards.push_back(platform::BoardConfig{});
    }
    build(std::move(config));
    ASSERT_EQ(machine->load_driver(), STATUS_SUCCESS);
    Handle handle = open_board(0);
    ASSERT_TRUE(handle.valid());
    ASSERT_EQ(machine->remove_board(3), STATUS_SUCCESS);
    std::vector<int32_t> handed(8, 0);
    for (int round = 0; round < 14; ++round) {
        const Kx7350_dr_board_select record = select(handle);
        EXPECT_EQ(record.board_count, 7);
        ASSERT_GE(record.board, 0);
        ASSERT_LT(record.board, 8);
        handed[static_cast<std::size_t>(record.board)] += 1;
    }
    EXPECT_EQ(handed, (std::vector<int32_t>{2, 2, 2, 0, 2, 2, 2, 2}));
    client->close(handle);
    machine->unload_driver();
    EXPECT_EQ(machine->leak_report(), std::vector<std::string>());
}

}  // namespace
}  // namespace shell_test
