// The dump switch at its three call sites: a hang declared by the sync wait, a command-error
// interrupt and a command queue that stayed full, each followed by the full reset.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "debug_fixture.h"
#include "tests/support/waits.h"

namespace {

using namespace debug_test;
using platform::RegistryValue;
using namespace std::chrono_literals;

enum class Trigger { sync_hang, command_error, queue_full };

struct SwitchCase {
    Trigger trigger;
    uint32_t debug_render_dump;
    bool dumps;
};

// The first line of each dump, in the order the switch runs them, then the reset's report. The
// boards work as revision 1 (the default ForcePCIRev): render work shares the DMA-in queue.
const char* const kDumpOrder[] = {"Dumping RENDER queue (0)", "Dumping DMA IN queue (0)", "Dumping DMA OUT queue (2)",
                                  "Memory: 128 MB, used 0, free ",  "Register values:",
                                  "KC7350 PCI status          : 0x", "PCI Bus number 0, slot number 0, function 0"};
constexpr const char* kResetReport = "kx7350_big_reset HWStatus = ";

std::string switch_case_name(const ::testing::TestParamInfo<SwitchCase>& info) {
    static constexpr const char* kTriggers[] = {"SyncHang", "CommandError", "QueueFull"};
    char name[48];
    std::snprintf(name, sizeof name, "%s_%08X", kTriggers[static_cast<int>(info.param.trigger)],
                  info.param.debug_render_dump);
    return name;
}

class DumpSwitch : public DebugTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(DumpSwitch, TriggerWritesTheSelectedDumpsBeforeTheReset) {
    const SwitchCase c = GetParam();
    boot_with(1, {{"DebugRenderDump", RegistryValue::dword(c.debug_render_dump)},
                  {"DMAInTimeout", RegistryValue::dword(200)}});
    const uint32_t open = client_index();
    switch (c.trigger) {
        case Trigger::sync_hang: {
            machine->board(0).hang_queue(0);
            const uint32_t id = issue(0, {}, open);
            Kx7350_dr_sync sync = kx7350_test::sync_record({id}, KX7350_DR_SYNC_MODE_ALL, -1);
            ASSERT_EQ(request(handle, KX7350_DR_IOCTL_SYNC, &sync), STATUS_SUCCESS);
            EXPECT_EQ(sync.status, static_cast<uint32_t>(KX7350_DR_ERR_HW_HANG));
            break;
        }
        case Trigger::command_error:
            machine->board(0).raise_interrupt(KX7350_INT_COMMAND_ERROR);
            break;
        case Trigger::queue_full: {
            machine->board(0).hang_queue(0);
            uint32_t status = KX7350_DR_OK;
            for (int k = 0; k < 300 && status == KX7350_DR_OK; ++k) issue(0, {}, open, &status);
            EXPECT_EQ(status, static_cast<uint32_t>(KX7350_DR_ERR_HW_HANG));
            break;
        }
    }
    kx7350_test::eventually([&] { return count_of(log(), kResetReport) != 0; });
    const auto lines = messages();
    const std::size_t reset = first_index(lines, kResetReport);
    ASSERT_LT(reset, lines.size());
    if (!c.dumps) {
        for (const char* dump : kDumpOrder) EXPECT_EQ(first_index(lines, dump), lines.size()) << dump;
        return;
    }
    std::size_t previous = 0;
    for (const char* dump : kDumpOrder) {
        const std::size_t at = first_index(lines, dump);
        ASSERT_LT(at, reset) << dump;
        EXPECT_GE(at, previous) << dump;
        previous = at;
    }
    EXPECT_EQ(count_of(log(), "Register values:"), 1u);
    // The register dump: one line per named register from 0x100 to 0x3FF.
    EXPECT_EQ(count_of(log(), " - DmaInProducer\r\n") + count_of(log(), " - TargetSwizzle\r\n"), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, DumpSwitch,
    ::testing::Values(SwitchCase{Trigger::sync_hang, 0x3F, true}, SwitchCase{Trigger::command_error, 0x3F, true},
                      SwitchCase{Trigger::queue_full, 0x3F, true}, SwitchCase{Trigger::sync_hang, 0, false},
                      SwitchCase{Trigger::command_error, 0x80000000, false},
                      SwitchCase{Trigger::queue_full, 0, false}),
    switch_case_name);

}  // namespace
