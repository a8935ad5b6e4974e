// A stop query against an open under way: the open is held at the gate of its slot's
// per_open_mutex, after it has claimed the slot and before it counts itself. The query and the
// open never both succeed.
#include <chrono>
#include <future>

#include "platform/kernel/mutex_gate.h"
#include "tests/shell/shell_fixture.h"

namespace shell_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

class StopOpenRaceTest : public ShellTest {};

TEST_F(StopOpenRaceTest, OpenBetweenClaimAndCountKeepsTheStopQueryFromPassing) {
    boot(1);
    per_device* pdev = board_record(0);
    ASSERT_NE(pdev, nullptr);
    Handle handle;
    NTSTATUS stop = STATUS_PENDING;
    {
        // Slot 0 is the first free one: the open takes its per_open_mutex right after the claim.
        platform::FastMutexGate gate(&pdev->per_open[0].per_open_mutex.lock);
        std::future<Handle> opening =
            std::async(std::launch::async, [this] { return open_board(0); });
        ASSERT_TRUE(gate.wait_arrival(kDeadline));
        stop = machine->stop_board(0);
        gate.open();
        ASSERT_EQ(opening.wait_for(kDeadline), std::future_status::ready);
        handle = opening.get();
    }
    EXPECT_FALSE(stop == STATUS_SUCCESS && handle.valid())
        << "a handle was opened across a successful stop";
    // The claimed slot counts as an open handle: the query is refused and the open goes through.
    EXPECT_EQ(stop, STATUS_FILES_OPEN);
    ASSERT_TRUE(handle.valid());
    EXPECT_EQ(count_of(log(), " 099 kx7350_pnp Attempted to stop device with 1 handles open.\r\n"),
              1u);
    Kx7350_dr_configuration configuration{};
    configuration.status = 0xFFFFFFFF;
    EXPECT_EQ(request(handle, KX7350_DR_IOCTL_CONFIGURATION_GET, &configuration), STATUS_SUCCESS);
    EXPECT_EQ(configuration.status, 0u);
    client->close(handle);
    EXPECT_EQ(machine->stop_board(0), STATUS_SUCCESS);
}

// After a query-remove has passed, the remove itself: an open that arrives while the remove takes
// the board out of service (held at the board's mutex, which the stop takes first) must not get a
// handle on a board whose records the remove then releases.
TEST_F(StopOpenRaceTest, OpenDuringTheRemoveIsRefused) {
    boot(1);
    per_device* pdev = board_record(0);
    ASSERT_NE(pdev, nullptr);
    DEVICE_OBJECT* function = board_functions().at(0);
    ASSERT_EQ(io().send_pnp(function, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    Handle handle;
    {
        platform::FastMutexGate gate(&pdev->per_device_mutex.lock);
        std::future<NTSTATUS> removing =
            std::async(std::launch::async, [&] { return io().send_pnp(function, IRP_MN_REMOVE_DEVICE); });
        ASSERT_TRUE(gate.wait_arrival(kDeadline));
        handle = open_board(0);
        gate.open();
        ASSERT_EQ(removing.wait_for(kDeadline), std::future_status::ready);
        EXPECT_EQ(removing.get(), STATUS_SUCCESS);
    }
    EXPECT_FALSE(handle.valid()) << "a handle was opened on a board the remove released";
    if (handle.valid()) return;  // its board's records are gone: the handle is left to the machine
    machine->unload_driver();
    EXPECT_EQ(machine->leak_report(), std::vector<std::string>());
}

}  // namespace
}  // namespace shell_test
