// Interrupts that cannot be cleared: a board whose registers no longer answer while its line is
// asserted, and a routine that claims an interrupt without clearing it. Neither may keep the
// machine's interrupt service busy for ever, and a stop (a disconnection) always comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "hwctl/registers.h"
#include "include/kx7350_ioctl.h"
#include "platform/board/board_model.h"
#include "platform/kernel/interrupt_controller.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_state.h"
#include "platform/machine.h"
#include "platform/pci/pci_function.h"
#include "tests/support/waits.h"
#include "tests/faults/board_client.h"

namespace {

using namespace std::chrono_literals;
using kx7350_test::eventually;
using platform::InterruptController;
using platform::Machine;
using platform::MachineConfig;

// Runs `step` on a thread of its own; a step that has not come back after a deadline far beyond
// any load ends the process with `what` (a hang would leave the test run waiting for ever).
void returns_in_time(const char* what, std::function<void()> step) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread runner([&] {
        step();
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_all();
    });
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, 2min, [&] { return done; })) {
        std::fprintf(stderr, "%s never returned\n", what);
        std::abort();
    }
    lock.unlock();
    runner.join();
}

// ---- The driver's routine on a board whose registers read all ones ----

uint32_t vector_of(Machine& machine, unsigned board) {
    return InterruptController::vector_of_line(machine.board(board).interrupt_line());
}

// The command register of the board's ASIC, written through the configuration diagnostic.
uint32_t write_command(reliability::BoardClient& client, uint32_t command) {
    Kx7350_diag_pci_config_access record{0xDEAD, KX7350_PCI_CONFIG_WRITE, KX7350_PCI_DEV_ASIC, 0, 0, 0,
                                         platform::pci::kCommand, command};
    client.request(KX7350_DR_IOCTL_DIAG_PCI_CONFIG_ACCESS, &record);
    return record.status;
}

// A client turns its board's register window off (memory decoding off in the ASIC's command
// register) and the board raises an event meanwhile: the line is asserted and the registers read
// all ones, so the interrupt routine can neither see nor clear the source. It must leave the
// interrupt unclaimed (the line backs off) rather than claim it for ever; once the window is back
// the interrupt is serviced, and the driver unloads.
TEST(UnanswerableBoard, InterruptRoutineDoesNotClaimWhatItCannotClear) {
    MachineConfig config;
    config.boards.push_back(platform::BoardConfig{.dual = true});
    config.boards.resize(2);
    config.stall_scale = 0.01;
    Machine machine(std::move(config));
    ASSERT_EQ(machine.load_driver(), STATUS_SUCCESS);
    InterruptController& controller = *machine.kernel().interrupts;
    const uint32_t vector = vector_of(machine, 1);

    reliability::BoardClient client(machine.create_process(), 1);
    ASSERT_TRUE(client.valid());
    ASSERT_EQ(write_command(client, platform::pci::kCommandBusMaster), 0u);
    machine.board(1).raise_interrupt(KX7350_INT_QUEUE_EVENT);
    ASSERT_TRUE(machine.board(1).interrupt_asserted());

    EXPECT_TRUE(eventually([&] { return controller.unclaimed(vector) >= 2; }))
        << controller.dispatches(vector) << " chains ran, every one claimed the interrupt";
    EXPECT_EQ(controller.storms(vector), 0u);

    ASSERT_EQ(write_command(client, platform::pci::kCommandMemory | platform::pci::kCommandBusMaster), 0u);
    EXPECT_TRUE(eventually([&] { return !machine.board(1).interrupt_asserted(); }));
    EXPECT_EQ(machine.board(1).register_value(InterruptStatus), 0u);
    client.close();
    returns_in_time("the unload", [&] { machine.unload_driver(); });
    EXPECT_TRUE(machine.leak_report().empty());
}

// ---- The stand-in's controller ----

constexpr uint32_t kStormVector = 0x3B;

// Claims every interrupt and, unless told to, leaves the line as it is.
struct Claimer {
    std::shared_ptr<InterruptController::Line> line;
    bool clears = false;
    std::atomic<uint64_t> calls{0};
};

BOOLEAN claim(KINTERRUPT*, void* context) {
    auto* claimer = static_cast<Claimer*>(context);
    ++claimer->calls;
    if (claimer->clears) claimer->line->set(false);
    return TRUE;
}

KINTERRUPT* connect(Claimer& claimer, uint32_t vector) {
    KINTERRUPT* object = nullptr;
    EXPECT_EQ(IoConnectInterrupt(&object, claim, &claimer, nullptr, vector, 20, 20, LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    return object;
}

// A routine that claims its interrupt without clearing it makes a storm: it is reported and
// backed off, and disconnecting the routines of that and another vector returns meanwhile.
TEST(InterruptStorm, IsReportedAndLeavesDisconnectionsFree) {
    Machine machine(MachineConfig{});
    Machine::KernelThread kt(machine);
    InterruptController& controller = *machine.kernel().interrupts;
    Claimer storming;
    storming.line = controller.attach_line(kStormVector);
    Claimer other;
    other.line = controller.attach_line(kStormVector + 1);
    other.clears = true;
    KINTERRUPT* stormy = connect(storming, kStormVector);
    KINTERRUPT* quiet = connect(other, kStormVector + 1);

    storming.line->set(true);
    ASSERT_TRUE(eventually([&] { return controller.storms(kStormVector) >= 1; }));
    other.line->set(true);
    EXPECT_TRUE(eventually([&] { return other.calls >= 1; }));  // the other line is served meanwhile

    returns_in_time("disconnecting the other vector's routine", [&] {
        Machine::KernelThread inner(machine);
        IoDisconnectInterrupt(quiet);
    });
    returns_in_time("disconnecting the storming routine", [&] {
        Machine::KernelThread inner(machine);
        IoDisconnectInterrupt(stormy);
    });
    const uint64_t calls = storming.calls;
    ASSERT_TRUE(controller.wait_settled(10s));
    EXPECT_EQ(storming.calls, calls);
}

BOOLEAN never_returns(KINTERRUPT*, void* context) {
    auto* entered = static_cast<std::atomic<bool>*>(context);
    *entered = true;
    for (;;) std::this_thread::sleep_for(1s);
}

// A routine that never returns cannot be disconnected: the wait for it is bounded and stops the
// machine with a message that says so.
TEST(InterruptStormDeathTest, DisconnectingARoutineThatNeverReturnsStopsTheMachine) {
    EXPECT_DEATH(
        {
            Machine machine(MachineConfig{});
            Machine::KernelThread kt(machine);
            InterruptController& controller = *machine.kernel().interrupts;
            auto line = controller.attach_line(kStormVector);
            std::atomic<bool> entered{false};
            KINTERRUPT* object = nullptr;
            IoConnectInterrupt(&object, never_returns, &entered, nullptr, kStormVector, 20, 20, LevelSensitive, TRUE, 1,
                               FALSE);
            std::thread([line] { line->set(true); }).detach();
            while (!entered) std::this_thread::sleep_for(1ms);
            IoDisconnectInterrupt(object);
        },
        "has not returned");
}

}  // namespace
