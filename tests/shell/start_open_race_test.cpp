// Opens that arrive while a board starts: the start maps the register window before it sets up
// the board's tables and marks the board started. The start is held at the gate of the board's
// mutex, which it first takes right after mapping the window; an open arrives meanwhile. The
// board's first start failed, so no stop query has held requests back.
#include <chrono>
#include <future>

#include "core/open_close.h"
#include "platform/kernel/mutex_gate.h"
#include "tests/shell/shell_fixture.h"
#include "tests/support/board_state.h"
#include "tests/support/buffers.h"

namespace shell_test {
namespace {

using namespace std::chrono_literals;
using platform::Allocator;

constexpr auto kStartDeadline = 10s;

class StartOpenRaceTest : public ShellTest {
protected:
    // One board whose first start fails at the interrupt connection: attached, not started.
    void boot_unstarted() {
        MachineConfig config;
        config.boards.resize(1);
        build(std::move(config));
        machine->fail_allocations(Allocator::interrupt_connection);
        ASSERT_EQ(machine->load_driver(), STATUS_SUCCESS);
        ASSERT_NE(board_record(0), nullptr);
        ASSERT_FALSE(open_board(0).valid());
    }

    // Starts the board again from its own thread, holds the start once the window is mapped, and
    // opens the board meanwhile. Answers the handle and the start's status.
    std::pair<Handle, NTSTATUS> open_during_start() {
        per_device* pdev = board_record(0);
        Handle handle;
        NTSTATUS started = STATUS_PENDING;
        platform::FastMutexGate gate(&pdev->per_device_mutex.lock);
        std::future<NTSTATUS> starting = std::async(std::launch::async, [this] { return machine->start_board(0); });
        EXPECT_TRUE(gate.wait_arrival(kStartDeadline));
        handle = open_board(0);
        gate.open();
        EXPECT_EQ(starting.wait_for(kStartDeadline), std::future_status::ready);
        started = starting.get();
        return {handle, started};
    }

    Kx7350_dr_buffer_attach allocate(Handle handle) {
        return kx7350_test::allocate({client, handle}, {0, 0, {4096, 1, 1}}, 7);
    }
};

// The start sets the open slots up afresh: a handle opened before that would share its slot with
// the next open, and its close would take that open's buffers with it.
TEST_F(StartOpenRaceTest, OpenDuringAStartThatSucceedsKeepsNoSlotTheStartHandsOutAgain) {
    boot_unstarted();
    auto [early, started] = open_during_start();
    ASSERT_EQ(started, STATUS_SUCCESS);

    Handle later = open_board(0);
    ASSERT_TRUE(later.valid());
    const Kx7350_dr_buffer_attach alloc = allocate(later);
    ASSERT_EQ(alloc.status, 0);
    if (early.valid()) client->close(early);

    // The later open's buffer is its own until it lets go of it.
    EXPECT_EQ(kx7350_test::detach({client, later}, alloc.buffer_id).status, 0) << "closing the handle opened during the start freed another open's buffer";
    client->close(later);
    EXPECT_EQ(kx7350_test::with_board_held<KX7350_MODULE_ENTRY>(*machine, board_record(0), kx7350_open_slots_claimed),
              0u);
    EXPECT_EQ(kx7350_open_handles(board_record(0)), 0u);
    EXPECT_EQ(machine->stop_board(0), STATUS_SUCCESS);
    machine->unload_driver();
    EXPECT_EQ(machine->leak_report(), std::vector<std::string>());
}

// A start that fails releases the board's tables: no handle may stay open on them (its requests
// would reach the released tables).
TEST_F(StartOpenRaceTest, OpenDuringAStartThatFailsIsRefused) {
    boot_unstarted();
    machine->fail_allocations(Allocator::interrupt_connection);
    auto [early, started] = open_during_start();
    EXPECT_EQ(started, STATUS_UNSUCCESSFUL);
    ASSERT_FALSE(early.valid()) << "a handle stays open on a board whose start failed";
    machine->unload_driver();
    EXPECT_EQ(machine->leak_report(), std::vector<std::string>());
}

}  // namespace
}  // namespace shell_test
