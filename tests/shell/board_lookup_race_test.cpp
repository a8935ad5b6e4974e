// Requests that reach a board other than their handle's, while Plug and Play removes that board:
// the request finds the board in the board table and holds it until it is done, and the removal
// may not free the board's record between the two. Each request is stopped at the gate of the
// driver-wide mutex under which it takes its hold; the removal of the other half of the dual
// board runs to its end meanwhile, and then the request goes on.
#include <algorithm>
#include <chrono>
#include <future>

#include "platform/kernel/mutex_gate.h"
#include "hwctl/events.h"
#include "tests/shell/shell_fixture.h"

namespace shell_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLookupDeadline = 20s;

// A request of board 0's handle that reaches board 1, and the statuses it may answer once board
// 1 is gone (refused: not present, not started, not peers; or, for the reset, done on board 0).
struct Reach {
    const char* name;
    uint32_t (*send)(class BoardLookupRaceTest& test, Handle handle);
    std::vector<uint32_t> answers;
};

class BoardLookupRaceTest : public ShellTest, public ::testing::WithParamInterface<Reach> {
public:
    using ShellTest::request;
    // A buffer on board 0, the copy's source, so that the copy's own checks pass up to its
    // destination; allocated before the gate is set.
    uint32_t source = 0;
};

uint32_t sync_on_board_1(BoardLookupRaceTest& test, Handle handle) {
    Kx7350_dr_sync sync{};
    sync.timeout = 0;
    sync.count = 1;
    sync.events[0].event_id = kx7350_event_id_make(KX7350_EVENT_ID_LOAD_TAG, 1, 1, 3);
    EXPECT_EQ(test.request(handle, KX7350_DR_IOCTL_SYNC, &sync), STATUS_SUCCESS);
    return sync.status;
}

uint32_t reset_with_peer(BoardLookupRaceTest& test, Handle handle) {
    Kx7350_dr_hw_reset reset{};
    reset.load = 1;
    EXPECT_EQ(test.request(handle, KX7350_DR_IOCTL_HW_RESET, &reset), STATUS_SUCCESS);
    return reset.status;
}

uint32_t copy_to_board_1(BoardLookupRaceTest& test, Handle handle) {
    Kx7350_dr_buffer_board2board copy{};
    copy.render_id = copy.wait_id = copy.dest_render_id = copy.dest_wait_id = KX7350_EVENT_ID_NONE;
    copy.buffer_id = test.source;
    copy.dest_buffer_id = 1u << 28 | 1u << 8 | 0;
    copy.range.range_max = {15, 15, 15};
    copy.dest_range.range_max = {15, 15, 15};
    EXPECT_EQ(test.request(handle, KX7350_DR_IOCTL_BUFFER_BOARD2BOARD, &copy), STATUS_SUCCESS);
    return copy.status;
}

TEST_P(BoardLookupRaceTest, ARecordIsEitherHeldOrGoneNeverFreedUnderTheRequest) {
    MachineConfig config;
    config.boards = {platform::BoardConfig{.dual = true}, platform::BoardConfig{}};
    build(std::move(config));
    ASSERT_EQ(machine->load_driver(), STATUS_SUCCESS);
    Handle handle = open_board(0);
    ASSERT_TRUE(handle.valid());
    const Reach& reach = GetParam();
    Kx7350_dr_buffer_attach alloc{};
    alloc.buffer_descriptor = {2, 0, {16, 16, 16}};
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_BUFFER_ALLOC, &alloc), STATUS_SUCCESS);
    ASSERT_EQ(alloc.status, 0);
    source = alloc.buffer_id;

    uint32_t answer = 0xFFFFFFFF;
    {
        Machine::KernelThread kernel(*machine);
        platform::FastMutexGate gate(&kx7350_host()->per_host_mutex.lock);
        std::future<uint32_t> sent = std::async(std::launch::async, [&] { return reach.send(*this, handle); });
        ASSERT_TRUE(gate.wait_arrival(kLookupDeadline)) << "the request never came to take its hold";
        // The removal passes the gate, which holds only the first thread to arrive.
        EXPECT_EQ(machine->remove_board(1), STATUS_SUCCESS);
        gate.open();
        ASSERT_EQ(sent.wait_for(kLookupDeadline), std::future_status::ready);
        answer = sent.get();
    }
    EXPECT_NE(std::find(reach.answers.begin(), reach.answers.end(), answer), reach.answers.end())
        << reach.name << " answered " << answer;
    client->close(handle);
    machine->unload_driver();
    EXPECT_EQ(machine->leak_report(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Requests, BoardLookupRaceTest,
                         ::testing::Values(Reach{"sync", sync_on_board_1, {KX7350_DR_ERR_BAD_ARG, KX7350_DR_ERR_BAD_ID}},
                                           Reach{"reset", reset_with_peer, {KX7350_DR_OK}},
                                           Reach{"copy", copy_to_board_1, {KX7350_DR_ERR_BAD_ARG, KX7350_DR_ERR_HW_DEAD}}),
                         [](const ::testing::TestParamInfo<Reach>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace shell_test
