// Power requests: queries answered by the driver (no sleep while handles are open), set-power
// requests recorded, reported and passed down, a board back at full power reset quietly, and
// every power request's next one started exactly once by each driver it reached.
#include <algorithm>

#include "platform/board/board_model.h"
#include "platform/kernel/kernel.h"
#include "tests/shell/shell_fixture.h"

namespace shell_test {
namespace {

constexpr uint32_t kSystem = SystemPowerState;
constexpr uint32_t kDevice = DevicePowerState;

class PowerTest : public ShellTest {
protected:
    void TearDown() override {
        if (machine) {
            EXPECT_EQ(io().power_violations(), std::vector<std::string>());
        }
    }
    NTSTATUS query(uint32_t type, uint32_t state) { return machine->power_board(0, IRP_MN_QUERY_POWER, type, state); }
    NTSTATUS set(uint32_t type, uint32_t state) { return machine->power_board(0, IRP_MN_SET_POWER, type, state); }
    // Power requests of `minor` that reached the bus driver.
    long at_bus(uint8_t minor) {
        auto seen = io().bus_driver()->requests_seen(board_functions()[0]);
        return std::count_if(seen.begin(), seen.end(),
                             [&](auto s) { return s.major == IRP_MJ_POWER && s.minor == minor; });
    }
    // Device states the driver reported to the power manager for board 0, in order.
    std::vector<uint32_t> reported(POWER_STATE_TYPE type) {
        std::vector<uint32_t> states;
        DEVICE_OBJECT* device = board_functions()[0]->AttachedDevice;
        for (const auto& report : io().power_reports())
            if (report.device == device && report.type == type) states.push_back(report.state);
        return states;
    }
    // Writes of the board's Reset register.
    long reset_writes() {
        auto accesses = machine->board(0).accesses();
        return std::count_if(accesses.begin(), accesses.end(), [](auto a) { return a.write && a.offset == 0x250; });
    }
};

struct PowerQuery {
    const char* name;
    uint32_t type;
    uint32_t state;
    NTSTATUS with_handle;
    const char* line;  // the refusal's line, or nullptr
};

class PowerQueryTest : public PowerTest, public ::testing::WithParamInterface<PowerQuery> {};

TEST_P(PowerQueryTest, SleepIsRefusedOnlyWhileAHandleIsOpen) {
    const PowerQuery& q = GetParam();
    boot(1);
    Handle handle = open_board(0);
    ASSERT_TRUE(handle.valid());
    EXPECT_EQ(query(q.type, q.state), q.with_handle);
    if (q.line) {
        EXPECT_EQ(count_of(log(), q.line), 1u);
    }
    client->close(handle);
    EXPECT_EQ(query(q.type, q.state), STATUS_SUCCESS);
    EXPECT_EQ(at_bus(IRP_MN_QUERY_POWER), 0);  // answered by the driver, never passed down
}

INSTANTIATE_TEST_SUITE_P(
    States, PowerQueryTest,
    ::testing::Values(
        PowerQuery{"Sleeping3", kSystem, PowerSystemSleeping3, STATUS_POWER_STATE_INVALID,
                   " 099 kx7350_power Failing system power query 0x00000004\r\n"},
        PowerQuery{"Hibernate", kSystem, PowerSystemHibernate, STATUS_POWER_STATE_INVALID,
                   "Failing system power query 0x00000005\r\n"},
        PowerQuery{"Shutdown", kSystem, PowerSystemShutdown, STATUS_SUCCESS, nullptr},
        PowerQuery{"Working", kSystem, PowerSystemWorking, STATUS_SUCCESS, nullptr},
        PowerQuery{"D3", kDevice, PowerDeviceD3, STATUS_POWER_STATE_INVALID,
                   " 099 kx7350_power Failing device power query 0x00000004\r\n"},
        PowerQuery{"D0", kDevice, PowerDeviceD0, STATUS_SUCCESS, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PowerTest, QueryForTheRecordedDeviceStateSucceedsEvenAtD3) {
    boot(1);
    ASSERT_EQ(set(kDevice, PowerDeviceD3), STATUS_SUCCESS);
    Handle handle = open_board(0);
    ASSERT_TRUE(handle.valid());
    EXPECT_EQ(query(kDevice, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(query(kDevice, PowerDeviceD2), STATUS_POWER_STATE_INVALID);
}

TEST_F(PowerTest, D3ThenD0ResetsTheBoardQuietlyAndReportsBothStates) {
    boot(1);
    ASSERT_EQ(set(kDevice, PowerDeviceD0), STATUS_SUCCESS);  // from the unspecified state: reset too
    machine->board(0).record_accesses(true);
    ASSERT_EQ(set(kDevice, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(reset_writes(), 0);
    ASSERT_EQ(set(kDevice, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_GT(reset_writes(), 0);  // the full reset reaches the board before the request goes down
    machine->board(0).record_accesses(false);

    std::string text = log();
    EXPECT_EQ(count_of(text, " 099 kx7350_set_power_state Leaving D0 (full on) state\r\n"), 1u);
    EXPECT_EQ(count_of(text, " 099 kx7350_set_power_state Entering D0 (full on) state\r\n"), 2u);
    EXPECT_EQ(count_of(text, " 099 kx7350_big_reset ENTER\r\n"), 2u);
    EXPECT_EQ(count_of(text, "HWStatus = "), 0u);  // quiet: no state report before the reset
    // D3 before the lower drivers power down, D0 once they have powered up.
    EXPECT_EQ(reported(DevicePowerState), (std::vector<uint32_t>{PowerDeviceD0, PowerDeviceD3, PowerDeviceD0}));
    EXPECT_EQ(at_bus(IRP_MN_SET_POWER), 3);

    // The board works on after its reset.
    Handle handle = open_board(0);
    ASSERT_TRUE(handle.valid());
    Kx7350_dr_configuration record{};
    EXPECT_EQ(request(handle, KX7350_DR_IOCTL_CONFIGURATION_GET, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.status, 0u);
}

TEST_F(PowerTest, SystemStateAlreadyRecordedIsNotPassedDown) {
    boot(1);
    ASSERT_EQ(set(kSystem, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(at_bus(IRP_MN_SET_POWER), 1);
    EXPECT_EQ(set(kSystem, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(at_bus(IRP_MN_SET_POWER), 1);
    EXPECT_EQ(reported(SystemPowerState), (std::vector<uint32_t>{PowerSystemWorking}));
    EXPECT_EQ(count_of(log(), "kx7350_set_power_state Setting SystemPowerState 1, at 1\r\n"), 1u);
}

TEST_F(PowerTest, FailedSetPowerKeepsTheStateRecordedBeforeForwarding) {
    boot(1);
    platform::PciBusDriver::Behaviour refuse;
    refuse.power_status = STATUS_DEVICE_NOT_READY;
    io().bus_driver()->set_behaviour(board_functions()[0], refuse);
    EXPECT_EQ(set(kDevice, PowerDeviceD2), STATUS_DEVICE_NOT_READY);
    io().bus_driver()->set_behaviour(board_functions()[0], {});
    // D2 stands as recorded: a query for it is answered as for the current state.
    Handle handle = open_board(0);
    ASSERT_TRUE(handle.valid());
    EXPECT_EQ(query(kDevice, PowerDeviceD2), STATUS_SUCCESS);
}

TEST_F(PowerTest, WaitWakeAndPowerSequenceArePassedDown) {
    boot(1);
    EXPECT_EQ(machine->power_board(0, IRP_MN_WAIT_WAKE, kSystem, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(machine->power_board(0, IRP_MN_POWER_SEQUENCE, kDevice, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(at_bus(IRP_MN_WAIT_WAKE), 1);
    EXPECT_EQ(at_bus(IRP_MN_POWER_SEQUENCE), 1);
    std::string text = log();
    EXPECT_EQ(count_of(text, "Power IRP minor IRP_MN_WAIT_WAKE (will fall through default)\r\n"), 1u);
    EXPECT_EQ(count_of(text, "Power IRP minor IRP_MN_POWER_SEQUENCE (will fall through default)\r\n"), 2u);
    EXPECT_EQ(count_of(text, "Power IRP default, minor 0x0\r\n"), 1u);
    EXPECT_EQ(count_of(text, "Power IRP default, minor 0x1\r\n"), 1u);
}

TEST_F(PowerTest, ReturnToFullPowerOfAStoppedBoardDoesNotTouchIt) {
    boot(1);
    ASSERT_EQ(machine->stop_board(0), STATUS_SUCCESS);
    EXPECT_EQ(set(kDevice, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(set(kDevice, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(count_of(log(), "kx7350_big_reset"), 0u);
}

TEST_F(PowerTest, NoPoolForTheContextFailsTheRequest) {
    boot(1);
    machine->fail_allocations(platform::Allocator::nonpaged_pool);
    EXPECT_EQ(set(kDevice, PowerDeviceD3), STATUS_NO_MEMORY);
    EXPECT_EQ(count_of(log(), " ERROR: kx7350_set_power_state kx7350_set_power_state out of memory (non-paged pool)\r\n"),
              1u);
    EXPECT_EQ(at_bus(IRP_MN_SET_POWER), 0);
}

}  // namespace
}  // namespace shell_test
