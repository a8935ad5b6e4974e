// Ordered, timed mutexes and semaphores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/records.h"
#include "core_machine.h"
#include "tests/support/breakpoint_hits.h"
#include "tests/support/waits.h"

using kx7350_test::CoreMachine;
using kx7350_test::log_lines;

KX7350_TRACE_MODULE(KX7350_MODULE_SYNC);

namespace {

struct LockedBoard : CoreMachine {
    LockedBoard() : board(kx7350_test::zeroed_board(2)) {
        kx7350_per_device_lock_init(board.get());
        kx7350_per_open_lock_init(board.get());
    }
    per_open* po() { return &board->per_open[5]; }
    mutex_record& device_mutex() { return board->per_device_mutex; }
    mutex_record& host_mutex() { return kx7350_host()->per_host_mutex; }

    std::vector<std::string> error_lines() const {
        std::vector<std::string> errors;
        for (const std::string& line : log_lines(log()))
            if (line.find("ERROR: ") != std::string::npos) errors.push_back(line.substr(line.find("ERROR: ")));
        return errors;
    }

    std::unique_ptr<per_device> board;
};

// The board and another one, whose per_device_mutex has the same id.
struct TwoBoards : LockedBoard {
    TwoBoards() : peer(kx7350_test::zeroed_board(3)) { kx7350_per_device_lock_init(peer.get()); }
    mutex_record& peer_mutex() { return peer->per_device_mutex; }

    std::unique_ptr<per_device> peer;
};

}  // namespace

TEST(MutexOrder, BreachesAreReportedAndTheCallProceeds) {
    LockedBoard b;
    per_open* po = b.po();
    // Each breach also stops the kernel debugger, where it has one, with its line's message.
    kx7350_test::ExpectBreakpointHits stops({
        "Attempting to take mutex out of order. Taking 0x00000002, have 0x00000004",
        "Attempting to release mutex out of order. Releasing 0x00000002, have 0x00000006",
        "Attempting to release mutex out of order. Releasing 0x00000004, have 0x0000000C",
        "Attempting to take mutex we already hold. Taking 0x00000004, have 0x00000004",
        "Attempting to release mutex we don't hold. Releasing 0x00000004, have 0x00000000",
        "Required mutex not held. Require 0x00000004, have 0x00000000",
    });

    // Holding per_device (4), taking per_open (2), then releasing in reverse.
    MUTEX_ENTER(po, b.device_mutex());
    MUTEX_ENTER(po, po->per_open_mutex);
    EXPECT_EQ(po->held_mutexes, 0x06u);
    EXPECT_EQ(po->per_open_mutex.count, 1u);
    MUTEX_EXIT(po, po->per_open_mutex);
    MUTEX_EXIT(po, b.device_mutex());

    // Releasing per_device (4) while the request still holds per_host (8). Kernel locks are
    // released in reverse order of acquisition, so per_host is taken first without the checks
    // and the request's bookkeeping names both.
    MUTEX_ENTER(nullptr, b.host_mutex());
    MUTEX_ENTER(nullptr, b.device_mutex());
    po->held_mutexes = 0x0C;
    MUTEX_EXIT(po, b.device_mutex());
    EXPECT_EQ(po->held_mutexes, 0x08u);
    MUTEX_EXIT(nullptr, b.host_mutex());
    po->held_mutexes = 0;

    // A held set that claims a mutex the thread does not hold (stale bookkeeping).
    po->held_mutexes = 0x04;
    MUTEX_ENTER(po, b.device_mutex());
    MUTEX_EXIT(po, b.device_mutex());

    // Taken for the driver's own work, released on behalf of the open.
    MUTEX_ENTER(nullptr, b.device_mutex());
    MUTEX_EXIT(po, b.device_mutex());

    // Required but not held, then held.
    MUTEX_REQUIRE(po, b.device_mutex());
    MUTEX_ENTER(po, b.device_mutex());
    MUTEX_REQUIRE(po, b.device_mutex());
    MUTEX_EXIT(po, b.device_mutex());

    const std::vector<std::string> expected = {
        "ERROR: TestBody Attempting to take mutex out of order. Taking 0x00000002, have 0x00000004",
        "ERROR: TestBody Attempting to release mutex out of order. Releasing 0x00000002, have 0x00000006",
        "ERROR: TestBody Attempting to release mutex out of order. Releasing 0x00000004, have 0x0000000C",
        "ERROR: TestBody Attempting to take mutex we already hold. Taking 0x00000004, have 0x00000004",
        "ERROR: TestBody Attempting to release mutex we don't hold. Releasing 0x00000004, have 0x00000000",
        "ERROR: TestBody Required mutex not held. Require 0x00000004, have 0x00000000",
    };
    EXPECT_EQ(b.error_lines(), expected);
    EXPECT_EQ(po->held_mutexes, 0u);
    // Every acquisition happened and was counted.
    EXPECT_EQ(b.device_mutex().count, 5u);
    EXPECT_EQ(b.host_mutex().count, 1u);
}

TEST(MutexOrder, BreachReportsAreErrorLinesOfTheCallersModule) {
    LockedBoard b;
    std::size_t set_up_lines = b.log().size();
    kx7350_log_mask_set(uint64_t{LOG_ERROR} << (4 * KX7350_MODULE_SYNC));
    per_device* pdev = b.board.get();
    uint32_t per_open_index = 5;
    per_open* po = b.po();
    kx7350_test::ExpectBreakpointHits stops({
        "Attempting to take mutex out of order. Taking 0x00000002, have 0x00000004",
        "Attempting to release mutex out of order. Releasing 0x00000002, have 0x00000006",
    });
    MUTEX_ENTER(po, b.device_mutex());
    MUTEX_ENTER(po, po->per_open_mutex);
    MUTEX_EXIT(po, po->per_open_mutex);
    MUTEX_EXIT(po, b.device_mutex());
    auto lines = log_lines(b.log().substr(set_up_lines));
    ASSERT_EQ(lines.size(), 2u);  // the above/below lines are trace level
    EXPECT_NE(lines[0].find("  2 5 ERROR: TestBody Attempting to take mutex out of order."), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("  2 5 ERROR: TestBody Attempting to release mutex out of order."), std::string::npos)
        << lines[1];
}

// The stop names the macro's use, and no trace mask holds it back: a breach is found even when
// its error line is not written.
TEST(MutexOrder, BreachStopsTheDebuggerAtTheMacrosUseWhateverTheMask) {
    LockedBoard b;
    kx7350_log_mask_set(0);
    ASSERT_TRUE(platform::take_breakpoint_hits().empty());
    const uint32_t line = __LINE__ + 1;
    MUTEX_REQUIRE(b.po(), b.host_mutex());
    const std::vector<platform::BreakpointHit> hits = platform::take_breakpoint_hits();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].file, __FILE__);
    EXPECT_EQ(hits[0].line, line);
    EXPECT_EQ(hits[0].message, "Required mutex not held. Require 0x00000008, have 0x00000000");
    EXPECT_TRUE(b.error_lines().empty());
}

// The driver's own work keeps no held set: the order it takes mutexes in is not checked, but
// what a routine requires of its caller is.
TEST(MutexOrder, PrivateOpenOrderIsTimedButNotChecked) {
    LockedBoard b;
    per_open* po = b.po();
    po->held_mutexes = 0x04;  // another request's bookkeeping stays untouched
    MUTEX_ENTER(nullptr, b.host_mutex());
    MUTEX_ENTER(nullptr, b.po()->per_open_mutex);  // out of order, unreported
    MUTEX_REQUIRE(nullptr, b.host_mutex());
    MUTEX_EXIT(nullptr, b.po()->per_open_mutex);
    MUTEX_EXIT(nullptr, b.host_mutex());
    EXPECT_TRUE(b.error_lines().empty());
    EXPECT_EQ(po->held_mutexes, 0x04u);
    EXPECT_EQ(b.host_mutex().count, 1u);
    EXPECT_EQ(po->per_open_mutex.count, 1u);
    EXPECT_NE(b.log().find("above MUTEX_ENTER(0x"), std::string::npos);
}

// A requirement is met only by the calling thread owning that very mutex: not by another board's
// mutex of the same id in the open's held set, not by another thread holding it, and not left
// unchecked for the driver's own work.
TEST(MutexRequire, OnlyTheCallingThreadsHoldOfThatMutexMeetsIt) {
    TwoBoards b;
    per_open* po = b.po();
    kx7350_test::ExpectBreakpointHits stops({
        "Required mutex not held. Require 0x00000004, have 0x00000004",
        "Required mutex not held. Require 0x00000004, have 0x00000000",
        "Required mutex not held. Require 0x00000004, have 0x00000000",
    });

    // The open holds its own board; the peer's mutex has the same id.
    MUTEX_ENTER(po, b.device_mutex());
    MUTEX_REQUIRE(po, b.device_mutex());
    MUTEX_REQUIRE(po, b.peer_mutex());
    MUTEX_EXIT(po, b.device_mutex());

    // The driver's own work, holding neither, then the peer.
    MUTEX_REQUIRE(nullptr, b.peer_mutex());
    MUTEX_ENTER(nullptr, b.peer_mutex());
    MUTEX_REQUIRE(nullptr, b.peer_mutex());
    MUTEX_EXIT(nullptr, b.peer_mutex());

    // Held by another thread while this one asks.
    KEVENT held, asked;
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    KeInitializeEvent(&asked, NotificationEvent, FALSE);
    std::thread holder([&] {
        platform::Machine::KernelThread kernel_thread(b.machine);
        MUTEX_ENTER(nullptr, b.device_mutex());
        KeSetEvent(&held, 0, FALSE);
        KeWaitForSingleObject(&asked, Executive, KernelMode, FALSE, nullptr);
        MUTEX_EXIT(nullptr, b.device_mutex());
    });
    KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);
    MUTEX_REQUIRE(nullptr, b.device_mutex());
    KeSetEvent(&asked, 0, FALSE);
    holder.join();
}

// A routine whose caller must not hold a mutex is breached only by the calling thread's own hold
// of that very mutex, for the driver's own work too.
TEST(MutexForbid, OnlyTheCallingThreadsHoldOfThatMutexBreachesIt) {
    TwoBoards b;
    per_open* po = b.po();
    kx7350_test::ExpectBreakpointHits stops({
        "Forbidden mutex held. Forbid 0x00000004, have 0x00000004",
        "Forbidden mutex held. Forbid 0x00000004, have 0x00000000",
    });
    MUTEX_FORBID(po, b.device_mutex());
    MUTEX_ENTER(po, b.device_mutex());
    MUTEX_FORBID(po, b.peer_mutex());
    MUTEX_FORBID(po, b.device_mutex());
    MUTEX_EXIT(po, b.device_mutex());
    MUTEX_ENTER(nullptr, b.peer_mutex());
    MUTEX_FORBID(nullptr, b.peer_mutex());
    MUTEX_EXIT(nullptr, b.peer_mutex());
    EXPECT_EQ(b.error_lines(), (std::vector<std::string>{
                                   "ERROR: TestBody Forbidden mutex held. Forbid 0x00000004, have 0x00000004",
                                   "ERROR: TestBody Forbidden mutex held. Forbid 0x00000004, have 0x00000000",
                               }));
}

// The waiter is reported blocked before the first holder lets go: its wait covers at least
// the stretch between that report and the release, and so does the first hold.
TEST(MutexTiming, HoldAndWaitTimesAccumulate) {
    LockedBoard b;
    mutex_record& m = b.device_mutex();

    MUTEX_ENTER(nullptr, m);
    std::thread waiter([&] {
        platform::Machine::KernelThread kernel_thread(b.machine);
        MUTEX_ENTER(nullptr, m);
        MUTEX_EXIT(nullptr, m);
    });
    ASSERT_TRUE(kx7350_test::blocked_on(&m.lock));
    const uint64_t blocked = ReadTimeStampCounter();
    const uint64_t released = ReadTimeStampCounter();
    MUTEX_EXIT(nullptr, m);
    waiter.join();

    EXPECT_EQ(m.count, 2u);
    EXPECT_GE(m.wait_total, released - blocked);
    EXPECT_GE(m.held_total, released - blocked);
    EXPECT_GT(m.acquired_at, 0u);
}

TEST(LockSetUp, SecondSetUpChangesNothing) {
    LockedBoard b;
    std::string first = b.log();
    EXPECT_NE(first.find("Initialized mutex per_device_mutex (0x"), std::string::npos);
    EXPECT_NE(first.find("Initialized mutex counter_mutex (0x"), std::string::npos);
    EXPECT_NE(first.find(":0x01) for device 0x"), std::string::npos);
    EXPECT_NE(first.find("per_open_mutex (0x"), std::string::npos);
    EXPECT_EQ(b.board->per_open[15].per_open_ioctl_mutex.id, KX7350_MUTEX_PER_OPEN_IOCTL);

    MUTEX_ENTER(nullptr, b.device_mutex());
    MUTEX_EXIT(nullptr, b.device_mutex());
    kx7350_per_device_lock_init(b.board.get());
    kx7350_per_open_lock_init(b.board.get());
    EXPECT_EQ(b.log().find("Initialized", first.size()), std::string::npos);
    EXPECT_EQ(b.device_mutex().count, 1u);

    // Detach and attach again: fresh locks.
    kx7350_per_open_lock_cleanup(b.board.get());
    kx7350_per_device_lock_cleanup(b.board.get());
    kx7350_per_device_lock_init(b.board.get());
    kx7350_per_open_lock_init(b.board.get());
    EXPECT_EQ(b.device_mutex().count, 0u);
}

TEST(Semaphore, TakeAnswersTimeoutOrSuccess) {
    LockedBoard b;
    semaphore_record& s = b.board->isr_sw_exit;
    EXPECT_EQ(SEMAPHORE_TAKE(s, 50), STATUS_TIMEOUT);
    SEMAPHORE_GIVE(s);
    EXPECT_EQ(SEMAPHORE_TAKE(s, -1), STATUS_SUCCESS);

    std::string log = b.log();
    EXPECT_NE(log.find("), _timeout = 50 (count 0x00000000 of 0x00000021)\r\n"), std::string::npos);
    EXPECT_NE(log.find(") -> TIMEOUT (count 0x00000000 of 0x00000021)\r\n"), std::string::npos);
    EXPECT_NE(log.find(") (count 0x00000001 of 0x00000021)\r\n"), std::string::npos);
    EXPECT_NE(log.find(") -> SUCCESS (count 0x00000000 of 0x00000021)\r\n"), std::string::npos);
}

TEST(Semaphore, GiveWakesAWaitingTaker) {
    LockedBoard b;
    semaphore_record& s = b.board->isr_sw_wakeup;
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread taker([&] {
        platform::Machine::KernelThread kernel_thread(b.machine);
        result = SEMAPHORE_TAKE(s, 10000);
    });
    SEMAPHORE_GIVE(s);
    taker.join();
    EXPECT_EQ(result.load(), STATUS_SUCCESS);
}
