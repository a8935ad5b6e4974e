// What closing a handle and stopping a board do with host buffers and their mappings.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "hostmem/hostmem_cleanup.h"
#include "hostmem/kernel_mapping.h"
#include "hostmem_fixture.h"
#include "platform/kernel/interrupt_controller.h"
#include "platform/kernel/kernel_state.h"
#include "tests/core/core_machine.h"
#include "tests/support/child_process.h"
#include "tests/support/waits.h"

namespace hostmem_test {
namespace {

TEST_F(HostmemTest, ClosingAMapperReleasesItsMappingsAndCompletesAPendingFree) {
    trace(kMappingAndHostmemTrace);
    const uint32_t id = alloc(*a, a0, kPage).host_buffer_id;
    const uint32_t kept = alloc(*a, a0, kPage).host_buffer_id;
    // A's spare open 0 of board 0 maps `kept`: an entry of the same index on the other board.
    ASSERT_EQ(map(*a, a_spare[0], kept).map_id, 0x00000000u);
    std::vector<uint32_t> views;
    for (int i = 0; i < 3; ++i) {
        Kx7350_dr_kernel_buffer_map got = map(*b, b1, id);
        ASSERT_EQ(got.status, 0u);
        views.push_back(static_cast<uint32_t>(got.uva));
    }
    ASSERT_EQ(free(*a, a0, id), 0u);  // pending: B maps it three times
    EXPECT_EQ(field(id, KX7350_HOSTMEM_MAP_COUNT_SHIFT), 3u);

    b->close(b1);
    EXPECT_EQ(field(id, KX7350_HOSTMEM_MAP_COUNT_SHIFT), 0u);
    EXPECT_EQ(field(id, KX7350_HOSTMEM_IN_USE_SHIFT), 0u);
    for (uint32_t view : views) EXPECT_FALSE(readable(*b, view));
    EXPECT_EQ(live_kernel_mappings(), 1u);  // board 0's mapping of the same index stays
    EXPECT_EQ(field(kept, KX7350_HOSTMEM_MAP_COUNT_SHIFT), 1u);
    EXPECT_EQ(shell_test::count_of(log(), "Calling unmap - index"), 3u);
}

TEST_F(HostmemTest, ClosingTheOwnerFreesItsBuffersAndLeavesOnesMappedElsewhereMarked) {
    const Kx7350_dr_host_buffer_alloc alone = alloc(*a, a0, kPage, 7, true);
    const Kx7350_dr_host_buffer_alloc shared = alloc(*a, a0, 2 * kPage);
    const std::vector<uint8_t> bytes(2 * kPage, 0x5C);
    ASSERT_TRUE(a->write(static_cast<uint32_t>(shared.uva), bytes.data(), 2 * kPage));
    const Kx7350_dr_kernel_buffer_map theirs = map(*b, b1, shared.host_buffer_id);
    ASSERT_EQ(theirs.status, 0u);

    a->close(a0);
    EXPECT_EQ(field(alone.host_buffer_id, KX7350_HOSTMEM_IN_USE_SHIFT), 0u);
    EXPECT_FALSE(readable(*a, static_cast<uint32_t>(alone.uva)));
    EXPECT_FALSE(readable(*a, static_cast<uint32_t>(shared.uva)));
    EXPECT_EQ(field(shared.host_buffer_id, KX7350_HOSTMEM_IN_USE_SHIFT), 1u);
    EXPECT_EQ(field(shared.host_buffer_id, KX7350_HOSTMEM_NEED_TO_FREE_SHIFT), 1u);
    std::vector<uint8_t> seen(2 * kPage);
    ASSERT_TRUE(b->read(static_cast<uint32_t>(theirs.uva), seen.data(), 2 * kPage));
    EXPECT_EQ(seen, bytes);

    EXPECT_EQ(unmap(*b, b1, theirs.map_id), 0u);
    EXPECT_EQ(field(shared.host_buffer_id, KX7350_HOSTMEM_IN_USE_SHIFT), 0u);
    machine->unload_driver();
    EXPECT_TRUE(machine->leak_report().empty());
}

// A's buffer, mapped by B's open of board 1 and freed by A (the free waits for the mapping);
// then that open's cleanup runs in a process that does not hold the view and cannot remove it.
class LeftMappingTest : public HostmemTest {
protected:
    uint32_t leave_a_mapping() {
        trace(kMappingAndHostmemTrace);
        const uint32_t id = alloc(*a, a0, kPage).host_buffer_id;
        EXPECT_EQ(map(*b, b1, id).status, 0u);
        EXPECT_EQ(free(*a, a0, id), 0u);
        Process& other = machine->create_process();
        Process::Scope scope(other);
        // Held as the close holds them.
        per_device* const board = board_record(1);
        const kx7350_test::MutexHeld open_held(board, 0, board->per_open[0].per_open_mutex);
        const kx7350_test::BoardHeld board_held(board, 0);
        const kx7350_test::MutexHeld host_held(board, 0, kx7350_host()->per_host_mutex);
        kx7350_hostmem_per_open_cleanup(board, 0);
        return id;
    }
};

TEST_F(LeftMappingTest, AMappingTheCloseCouldNotRemoveIsTracedAndReleasedAtTheDriversLastClose) {
    const uint32_t id = leave_a_mapping();
    EXPECT_NE(log().find("kx7350_kernel_buffer_unmap() failed"), std::string::npos);
    EXPECT_EQ(live_kernel_mappings(), 0u);
    EXPECT_EQ(field(id, KX7350_HOSTMEM_IN_USE_SHIFT), 1u);  // the memory may still be seen

    b->close(b1);
    a->close(a0);
    EXPECT_EQ(field(id, KX7350_HOSTMEM_IN_USE_SHIFT), 1u);
    for (Handle handle : a_spare) a->close(handle);  // the driver's last open
    EXPECT_EQ(field(id, KX7350_HOSTMEM_IN_USE_SHIFT), 0u);
    EXPECT_NE(log().find("Host buffer " + hex8(id) + "h left after close"), std::string::npos);
    machine->unload_driver();
    EXPECT_TRUE(machine->leak_report().empty());
}

TEST_F(LeftMappingTest, AMappingLeftOnABoardThatStartsAgainStillLetsItsBufferGoAtTheLastClose) {
    const uint32_t id = leave_a_mapping();
    b->close(b1);
    // The board's mapping entries are set up anew by its start: the one left gives its count back.
    ASSERT_EQ(machine->stop_board(1), STATUS_SUCCESS);
    ASSERT_EQ(machine->start_board(1), STATUS_SUCCESS);
    EXPECT_EQ(field(id, KX7350_HOSTMEM_MAP_COUNT_SHIFT), 0u);
    EXPECT_EQ(shell_test::count_of(log(), "of host buffer " + hex8(id) + "h left after close"), 1u);

    a->close(a0);
    for (Handle handle : a_spare) a->close(handle);  // the driver's last open
    EXPECT_EQ(field(id, KX7350_HOSTMEM_IN_USE_SHIFT), 0u);
    machine->unload_driver();
    for (const std::string& line : machine->leak_report()) ADD_FAILURE() << line;
}

// The driver's last close walks the mapping entries of every board in the table, while another
// board, with no open left, is being removed: the removal may not delete the board's record while
// the walk still reads it. Two holds make the overlap certain: board 1's interrupt routine is kept
// from its lock so that the removal waits in the disconnection of its interrupt (past everything
// it does under the driver-wide mutex before it leaves the table), and the trace writer's mutex
// keeps the walk at its line for the entry left on board 1. The interrupt lock lies in the record
// the removal deletes: the removal is sent only once the dispatch thread runs the routine's chain,
// which the disconnection then waits for, and the holder is done with the lock before the walk,
// the removal's last wait, goes on.
class RemovalDuringLastCloseTest : public LeftMappingTest {
protected:
    void remove_during_last_close() {
        const uint32_t id = leave_a_mapping();
        trace(1ull << 24);  // host-buffer errors only: the removal writes no line
        b->close(b1);
        a->close(a0);
        for (std::size_t i = 1; i < a_spare.size(); ++i) a->close(a_spare[i]);
        Machine::KernelThread kernel(*machine);
        per_device* const board = board_record(1);
        FAST_MUTEX* const log_lock = &kx7350_host()->log_mutex.lock;
        FAST_MUTEX* const host_lock = &kx7350_host()->per_host_mutex.lock;
        platform::InterruptController& interrupts = *machine->kernel().interrupts;
        const std::size_t connected = interrupts.connected();
        const uint32_t vector = platform::InterruptController::vector_of_line(machine->board(1).interrupt_line());
        const uint64_t dispatched = interrupts.dispatches(vector);

        std::promise<void> interrupt_held;
        std::promise<void> log_held;
        std::promise<void> interrupt_go;
        std::promise<void> log_go;
        // The holder takes the lock above the routine's level, as a section synchronised with the
        // routine does, and the board raises its line meanwhile: the routine cannot run in the
        // holder's thread, and the dispatch thread's chain is the only dispatch of the vector.
        std::thread interrupt_holder([&] {
            Machine::KernelThread thread(*machine);
            const KIRQL irql = KfRaiseIrql(HIGH_LEVEL);
            KeAcquireSpinLockAtDpcLevel(&board->interrupt_lock);
            machine->board(1).raise_interrupt(0xFFFFFFFF);
            interrupt_held.set_value();
            interrupt_go.get_future().wait();
            KeReleaseSpinLockFromDpcLevel(&board->interrupt_lock);
            KfLowerIrql(irql);
        });
        std::thread log_holder([&] {
            Machine::KernelThread thread(*machine);
            ExAcquireFastMutex(log_lock);
            log_held.set_value();
            log_go.get_future().wait();
            ExReleaseFastMutex(log_lock);
        });
        interrupt_held.get_future().wait();
        log_held.get_future().wait();
        // Failing, the child ends at once: the holds stay, and the board's record with them.
        if (!kx7350_test::eventually([&] { return interrupts.dispatches(vector) > dispatched; }))
            kx7350_test::end_child(2, "the dispatch thread never ran the routine's chain");
        auto removed = std::async(std::launch::async, [&] { return machine->remove_board(1); });
        EXPECT_TRUE(kx7350_test::eventually([&] { return interrupts.connected() < connected; }))
            << "the removal did not reach the disconnection of its interrupt";
        std::thread last_close([&] { a->close(a_spare[0]); });
        EXPECT_TRUE(kx7350_test::blocked_on(log_lock)) << "the last close wrote no line for the entry left";
        interrupt_go.set_value();
        interrupt_holder.join();
        EXPECT_TRUE(kx7350_test::blocked_on(host_lock)) << "the removal did not wait for the close's walk";
        log_go.set_value();
        log_holder.join();
        last_close.join();
        EXPECT_EQ(removed.get(), STATUS_SUCCESS);
        EXPECT_EQ(field(id, KX7350_HOSTMEM_IN_USE_SHIFT), 0u);
        machine->unload_driver();
        for (const std::string& line : machine->leak_report()) ADD_FAILURE() << line;
    }
};

// Run in a child process: a walk that reads the deleted record fails this test without taking the
// suite down.
TEST_F(RemovalDuringLastCloseTest, ABoardRemovedDuringTheDriversLastCloseOutlivesTheWalkOfItsEntries) {
    kx7350_test::in_child_process([&] { remove_during_last_close(); });
}

TEST_F(HostmemTest, UnmappingFromAProcessThatDoesNotHoldTheViewChangesNothing) {
    const uint32_t id = alloc(*a, a0, kPage).host_buffer_id;
    const Kx7350_dr_kernel_buffer_map theirs = map(*b, b1, id);
    {
        Process& other = machine->create_process();
        Process::Scope scope(other);
        // Held as the unmap request holds them.
        per_device* const board = board_record(1);
        const kx7350_test::BoardHeld board_held(board, 0);
        const kx7350_test::MutexHeld host_held(board, 0, kx7350_host()->per_host_mutex);
        EXPECT_EQ(kx7350_kernel_buffer_unmap(board, 0, theirs.map_id), KX7350_DR_ERR_OS_MAPPING);
    }
    EXPECT_TRUE(readable(*b, static_cast<uint32_t>(theirs.uva)));
    EXPECT_EQ(field(id, KX7350_HOSTMEM_MAP_COUNT_SHIFT), 1u);
    EXPECT_EQ(unmap(*b, b1, theirs.map_id), 0u);
}

TEST_F(HostmemTest, StartingAnotherBoardKeepsTheFirstBoardsBuffers) {
    const Kx7350_dr_host_buffer_alloc made = alloc(*a, a0, kPage);
    const Kx7350_dr_kernel_buffer_map first = map(*b, b1, made.host_buffer_id);
    ASSERT_EQ(first.status, 0u);
    ASSERT_EQ(unmap(*b, b1, first.map_id), 0u);
    b->close(b1);
    ASSERT_EQ(machine->stop_board(1), STATUS_SUCCESS);
    ASSERT_EQ(machine->start_board(1), STATUS_SUCCESS);
    EXPECT_EQ(field(made.host_buffer_id, KX7350_HOSTMEM_IN_USE_SHIFT), 1u);
    b1 = open_on(*b, 1);
    const uint8_t mark = 0x42;
    ASSERT_TRUE(a->write(static_cast<uint32_t>(made.uva), &mark, 1));
    const Kx7350_dr_kernel_buffer_map again = map(*b, b1, made.host_buffer_id);
    ASSERT_EQ(again.status, 0u);
    uint8_t seen = 0;
    ASSERT_TRUE(b->read(static_cast<uint32_t>(again.uva), &seen, 1));
    EXPECT_EQ(seen, mark);
}

// The driver's last close walks every board's mapping entries while another board may be
// starting and setting up its own: the two must be ordered. The thread sanitizer reports the
// walk's reads against the start's writes when they are not; the close is sent once the start
// has mapped the board's registers (read without ordering anything), and with the trace mask at
// 0 no trace line orders the two threads either.
TEST_F(HostmemTest, TheDriversLastCloseIsOrderedWithAnotherBoardsStart) {
    trace(0);
    b->close(b1);
    a->close(a0);
    for (Handle handle : a_spare) a->close(handle);
    ASSERT_EQ(machine->stop_board(1), STATUS_SUCCESS);
    uint8_t* const* registers = &board_record(1)->hw_mapping.register_kva;
    for (int round = 0; round < 8; ++round) {
        const Handle last = open_on(*a, 0);
        ASSERT_TRUE(last.valid());
        NTSTATUS started = STATUS_UNSUCCESSFUL;
        std::thread start([&] { started = machine->start_board(1); });
        // A start that never maps them fails below.
        kx7350_test::eventually([&] { return __atomic_load_n(registers, __ATOMIC_RELAXED) != nullptr; },
                                std::chrono::seconds(10), kx7350_test::kAtOnce);
        a->close(last);
        start.join();
        ASSERT_EQ(started, STATUS_SUCCESS);
        ASSERT_EQ(machine->stop_board(1), STATUS_SUCCESS);
    }
    ASSERT_EQ(machine->start_board(1), STATUS_SUCCESS);
    b1 = open_on(*b, 1);
    EXPECT_TRUE(b1.valid());
}

TEST_F(HostmemTest, MapAndUnmapWorkOnAFailedBoard) {
    const uint32_t id = alloc(*a, a0, kPage).host_buffer_id;
    fail_board(1);
    const Kx7350_dr_kernel_buffer_map got = map(*b, b1, id);
    EXPECT_EQ(got.status, 0u);
    EXPECT_EQ(unmap(*b, b1, got.map_id), 0u);
}

}  // namespace
}  // namespace hostmem_test
