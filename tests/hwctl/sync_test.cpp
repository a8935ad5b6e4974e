// The sync request on model boards: waiting for all or any of up to eight events of one or two
// boards, answers without sleeping, argument errors, and hang detection with its reset.
#include <gtest/gtest.h>

#include <algorithm>

#include "board_up_machine.h"
#include "platform/kernel/mutex_gate.h"
#include "tests/support/breakpoint_hits.h"
#include "tests/support/child_process.h"

namespace {

using namespace kx7350_test;

KX7350_TRACE_MODULE(KX7350_MODULE_SYNC);

constexpr uint32_t kAll = KX7350_DR_SYNC_MODE_ALL;
constexpr uint32_t kAny = KX7350_DR_SYNC_MODE_ANY;

// The sleepers a board counts, read under its mutex, under which the sync request counts them.
uint32_t sync_sleepers(BoardUpMachine& m, unsigned board) {
    return with_board_held<KX7350_MODULE_SYNC>(m.machine, m.device(board),
                                               [](per_device* p) { return p->sync_sleepers; });
}

// Takes a board out of service, or puts it back, as stop and start do: the flag written
// atomically with the board's mutex held.
void set_started(BoardUpMachine& m, unsigned board, uint32_t started) {
    with_board_held<KX7350_MODULE_SYNC>(m.machine, m.device(board), [started](per_device* p) {
        __atomic_store_n(&p->started, started, __ATOMIC_RELEASE);
    });
}

TEST(Sync, AllModeSleepsUntilEveryListedEventHasRetired) {
    BoardUpMachine m({.timeout_ms = 30000});
    Client client(m, 0, m.open());
    const uint32_t a = m.issue(0, 0, {hold_until(1)});
    const uint32_t b = m.issue(0, 0, {hold_until(2)});
    AsyncSync s(client, sync_record({a, b}, kAll, -1));
    ASSERT_TRUE(eventually([&] { return m.sleepers() == 1; }));
    m.release_holds(0, 1);
    ASSERT_TRUE(eventually([&] { return m.retired(a); }));
    // A wake-up that does not meet the criterion (as the client-wakeup diagnostic sends) only
    // makes the client sleep again.
    KeSetEvent(&m.device()->per_open[client.open].wait_event, 2, FALSE);
    ASSERT_TRUE(eventually([&] {
        return count_containing(log_messages(m.log()), "woke up but wake up criteria was not met") == 1;
    }));
    EXPECT_FALSE(s.done);
    m.release_holds(0, 2);
    s.join();
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.record.status, 0u);
    EXPECT_EQ(s.record.wait_status, KX7350_DR_SYNC_WAIT_STATUS_OCCURRED);
    EXPECT_EQ(s.record.occurred_count, 2u);
    EXPECT_EQ(s.record.events[0].occurred, 1u);
    EXPECT_EQ(s.record.events[1].occurred, 1u);
    EXPECT_EQ(m.sleepers(), 0u);
    EXPECT_EQ(sync_sleepers(m, 0), 0u);
    EXPECT_EQ(m.slot(a).synched + m.slot(b).synched, 0);
}

TEST(Sync, AnyModeWakesAtTheFirstRetiredEvent) {
    BoardUpMachine m({.timeout_ms = 30000});
    Client client(m, 0, m.open());
    const uint32_t a = m.issue(0, 0, {hold_until(1)});
    const uint32_t b = m.issue(0, 0, {hold_until(2)});
    AsyncSync s(client, sync_record({b, a}, kAny, -1));
    ASSERT_TRUE(eventually([&] { return m.sleepers() == 1; }));
    m.release_holds(0, 1);
    s.join();
    EXPECT_EQ(s.record.status, 0u);
    EXPECT_EQ(s.record.wait_status, KX7350_DR_SYNC_WAIT_STATUS_OCCURRED);
    EXPECT_EQ(s.record.occurred_count, 1u);
    EXPECT_EQ(s.record.events[0].occurred, 0u);
    EXPECT_EQ(s.record.events[1].occurred, 1u);
    EXPECT_EQ(m.slot(b).synched, 0);  // its registration was taken back
    EXPECT_TRUE(m.slot(b).in_use);
    m.release_holds(0, 2);
}

TEST(Sync, EventsOfTwoBoardsInOneRequest) {
    BoardUpMachine m({.boards = 2, .timeout_ms = 30000});
    Client client(m, 0, m.open(0));
    const uint32_t here = m.issue(0, 0, {hold_until(1)});
    const uint32_t there = m.issue(1, 1, {hold_until(1)});
    AsyncSync s(client, sync_record({here, there}, kAll, -1));
    // The board of the last listed event is the request's home board: it counts the sleeper.
    ASSERT_TRUE(eventually([&] { return sync_sleepers(m, 1) == 1; }));
    EXPECT_EQ(m.sleepers(), 1u);
    EXPECT_EQ(sync_sleepers(m, 0), 0u);
    m.release_holds(1, 1);
    m.release_holds(0, 1);
    s.join();
    EXPECT_EQ(s.record.status, 0u);
    EXPECT_EQ(s.record.wait_status, KX7350_DR_SYNC_WAIT_STATUS_OCCURRED);
    EXPECT_EQ(s.record.occurred_count, 2u);
    char line[80];
    std::snprintf(line, sizeof line, "switching devices, event ID %08Xh is for board 1.", there);
    EXPECT_EQ(count_containing(log_messages(m.log()), line), 1u);
    EXPECT_EQ(sync_sleepers(m, 1), 0u);
}

// An event listed before and after one of another board: the scan lets the event's board go to
// reach the other one, and the event finishes meanwhile, so its first listing is registered and
// its second is found finished. Each entry reports its own listing: both say finished, and the
// count agrees with the entries.
TEST(Sync, AnEventThatFinishesWhileTheScanIsOnAnotherBoardIsReportedInEveryEntryListingIt) {
    BoardUpMachine m({.boards = 2, .timeout_ms = 30000});
    Client client(m, 0, m.open(0));
    const uint32_t there = m.issue(1, 1, {});
    ASSERT_TRUE(eventually([&] { return m.retired(there); }));
    per_device* board1 = m.device(1);
    ASSERT_TRUE(blocked_on(&board1->isr_sw_wakeup.semaphore));  // board 1 has nothing more to do
    const uint32_t here = m.issue(0, 0, {hold_until(1)});
    Kx7350_dr_sync record = sync_record({here, there, here}, kAll, -1);
    {
        // The request is stopped on its way to board 1, board 0 let go, while `here` finishes.
        platform::FastMutexGate gate(&board1->per_device_mutex.lock);
        AsyncSync s(client, record);
        ASSERT_TRUE(gate.wait_arrival(std::chrono::seconds(10)));
        m.release_holds(0, 1);
        ASSERT_TRUE(eventually([&] { return m.retired(here); }));
        gate.open();
        s.join();
        record = s.record;
    }
    EXPECT_EQ(record.status, 0u);
    EXPECT_EQ(record.wait_status, KX7350_DR_SYNC_WAIT_STATUS_OCCURRED);
    EXPECT_EQ(record.occurred_count, 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(record.events[i].occurred, 1u) << "entry " << i;
    EXPECT_EQ(m.slot(here).synched, 0);
    EXPECT_EQ(m.sleepers(), 0u);
}

TEST(Sync, AnswersAtOnceWhenNothingNeedsASleep) {
    BoardUpMachine m({.timeout_ms = 3000});
    Client client(m, 0, m.open());
    const uint32_t done = m.issue(0, 0, {});
    ASSERT_TRUE(eventually([&] { return m.retired(done); }));
    const uint32_t live = m.issue(0, 0, {hold_until(1)});

    // Nothing listed.
    Kx7350_dr_sync none = sync_record({}, kAll, -1);
    EXPECT_EQ(client.request(KX7350_DR_IOCTL_SYNC, &none), 0);
    EXPECT_EQ(none.status, 0u);
    EXPECT_EQ(none.wait_status, KX7350_DR_SYNC_WAIT_STATUS_OCCURRED);
    EXPECT_EQ(none.occurred_count, 0u);

    // Any mode with one finished event.
    Kx7350_dr_sync any = sync_record({live, done}, kAny, -1);
    EXPECT_EQ(client.request(KX7350_DR_IOCTL_SYNC, &any), 0);
    EXPECT_EQ(any.status, 0u);
    EXPECT_EQ(any.wait_status, KX7350_DR_SYNC_WAIT_STATUS_OCCURRED);
    EXPECT_EQ(any.events[0].occurred, 0u);
    EXPECT_EQ(any.events[1].occurred, 1u);
    EXPECT_EQ(m.slot(live).synched, 0);

    // A poll of a live event: timed out at once, its waiting charged one unit.
    Kx7350_dr_sync poll = sync_record({live}, kAll, 0);
    EXPECT_EQ(client.request(KX7350_DR_IOCTL_SYNC, &poll), 0);
    EXPECT_EQ(poll.status, 0u);
    EXPECT_EQ(poll.wait_status, KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT);
    EXPECT_EQ(poll.events[0].occurred, 0u);
    EXPECT_EQ(m.slot(live).timeout_count, 1u);
    EXPECT_EQ(m.sleepers(), 0u);
    m.release_holds(0, 1);
}

TEST(Sync, RefusesWhatItCannotWaitFor) {
    BoardUpMachine m({.boards = 2, .timeout_ms = 3000});
    Client client(m, 0, m.open());
    const uint32_t live = m.issue(0, 0, {hold_until(1)});
    struct Case {
        std::vector<uint32_t> ids;
        int32_t count;
        uint32_t status;
        const char* line;
    };
    const uint32_t other_board = m.issue(1, 0, {hold_until(1)});
    const Case cases[] = {
        {{live}, 9, KX7350_DR_ERR_BAD_ARG, nullptr},
        {{live, live | KX7350_EVENT_ID_INVALID_TAG}, 2, KX7350_DR_ERR_BAD_ARG, "got garbage event ID"},
        {{live, 0x00000500}, 2, KX7350_DR_ERR_BAD_ARG, "is for board not present."},
        {{live, other_board}, 2, KX7350_DR_ERR_BAD_ID, "is for a board that is not started."},
    };
    set_started(m, 1, 0);
    for (const Case& c : cases) {
        Kx7350_dr_sync record = sync_record(c.ids, kAll, -1);
        record.count = c.count;
        EXPECT_EQ(client.request(KX7350_DR_IOCTL_SYNC, &record), 0);
        EXPECT_EQ(record.status, c.status);
        EXPECT_EQ(record.wait_status, 0xEEEEu);  // not written
        if (c.line) {
            EXPECT_GE(count_containing(log_messages(m.log()), c.line), 1u) << c.line;
        }
        EXPECT_EQ(m.slot(live).synched, 0);  // registrations taken back
        EXPECT_EQ(m.sleepers(), 0u);
    }
    set_started(m, 1, 1);
    m.release_holds(0, 1);
    m.release_holds(1, 1);
}

TEST(Sync, HungQueueIsResetAndEveryPendingEventFails) {
    BoardUpMachine m({.boards = 2, .timeout_ms = 300, .render_uncapped = true});
    Client first(m, 0, m.open(0));
    Client other(m, 0, m.open(0));
    m.board(0).hang_queue(0);
    const uint32_t hung = m.issue(0, 0, {});
    const uint32_t behind = m.issue(0, 2, {});
    const uint32_t render = m.issue(0, 1, {hold_until(1)});
    const uint32_t far = m.issue(1, 1, {hold_until(1)});
    // Another client waits for a render event of the hung board and one of board 1, its home.
    AsyncSync waiting(other, sync_record({render, far}, kAny, -1));
    ASSERT_TRUE(eventually([&] { return m.sleepers() == 1; }));

    Kx7350_dr_sync record = sync_record({hung}, kAll, -1);
    EXPECT_EQ(first.request(KX7350_DR_IOCTL_SYNC, &record), 0);
    EXPECT_EQ(record.status, KX7350_DR_ERR_HW_HANG);
    EXPECT_EQ(record.wait_status, KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT);
    for (uint32_t id : {hung, behind, render}) {
        EXPECT_FALSE(m.slot(id).in_use);
        EXPECT_EQ(m.slot(id).failed, 1);
    }
    EXPECT_TRUE(m.slot(far).in_use);
    auto lines = log_messages(m.log());
    EXPECT_EQ(count_containing(lines, "Request to go to sleep for -1 msec is being changed."), 1u);
    EXPECT_EQ(count_containing(lines, "Resetting the hardware."), 1u);
    EXPECT_EQ(count_containing(lines, "not render hang."), 1u);
    auto announced = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.find("Resetting the hardware.") != l.npos; });
    auto reported = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find("not render hang.") != l.npos; });
    EXPECT_LT(announced, reported);  // the dumps and the reset follow the announcement

    // The other sleeper learned that its event failed.
    waiting.join();
    EXPECT_EQ(waiting.record.status, KX7350_DR_ERR_HW_HANG);
    EXPECT_EQ(waiting.record.events[0].occurred, 1u);
    EXPECT_EQ(waiting.record.events[1].occurred, 0u);

    // The board works again.
    const uint32_t after = m.issue(0, 0, {});
    EXPECT_TRUE(eventually([&] { return m.retired(after); }));
    EXPECT_EQ(m.slot(after).failed, 0);
    m.release_holds(1, 1);
}

TEST(Sync, TwoSleepersOfAHungBoardLeaveTheResetToTheLast) {
    BoardUpMachine m({.timeout_ms = 300});
    Client first(m, 0, m.open());
    Client second(m, 0, m.open());
    const uint32_t a = m.issue(0, 0, {hold_until(1)});
    const uint32_t b = m.issue(0, 2, {hold_until(2)});
    AsyncSync one(first, sync_record({a}, kAll, -1));
    AsyncSync two(second, sync_record({b}, kAll, -1));
    one.join();
    two.join();
    EXPECT_EQ(one.record.status, KX7350_DR_ERR_HW_HANG);
    EXPECT_EQ(two.record.status, KX7350_DR_ERR_HW_HANG);
    auto lines = log_messages(m.log());
    EXPECT_EQ(count_containing(lines, "Resetting the hardware."), 1u);
    EXPECT_EQ(count_containing(lines, "Waited "), 1u);
    EXPECT_EQ(count_containing(lines, "for other 1 thread(s) to complete."), 1u);
    EXPECT_EQ(count_containing(lines, "Timing out."), 0u);
    EXPECT_EQ(sync_sleepers(m, 0), 0u);
    EXPECT_EQ(m.slot(a).failed, 1);
    EXPECT_EQ(m.slot(b).failed, 1);
}

// The count of a slot's registrations is 8 bits wide, while the clients of two boards can
// register one event 256 times: sixteen opens of each board listing it eight times. Every one of
// them must still hear of its retirement.
TEST(Sync, EveryWaiterWakesWhenAnEventIsRegisteredTwoHundredAndFiftySixTimes) {
    BoardUpMachine m({.boards = 2, .timeout_ms = 0});  // no cap: a missed wake-up only times out
    const uint32_t held = m.issue(0, 0, {hold_until(1)});
    std::vector<std::unique_ptr<Client>> clients;
    for (unsigned board = 0; board < 2; ++board)
        for (uint32_t k = 0; k < KX7350_MAX_OPENS; ++k) clients.push_back(std::make_unique<Client>(m, board, m.open(board)));
    const std::vector<uint32_t> eight(KX7350_DR_SYNC_MAX_EVENTS, held);
    std::vector<std::unique_ptr<AsyncSync>> waits;
    for (auto& client : clients) waits.push_back(std::make_unique<AsyncSync>(*client, sync_record(eight, kAll, 20000)));
    ASSERT_TRUE(eventually([&] { return m.sleepers() == clients.size(); }));
    m.release_holds(0, 1);
    for (auto& wait : waits) {
        wait->join();
        EXPECT_EQ(wait->record.status, 0u);
        EXPECT_EQ(wait->record.wait_status, KX7350_DR_SYNC_WAIT_STATUS_OCCURRED);
        EXPECT_EQ(wait->record.occurred_count, KX7350_DR_SYNC_MAX_EVENTS);
    }
    EXPECT_EQ(m.sleepers(), 0u);
}

TEST(Sync, ChargedWaitingOfAnEventReachesItsCap) {
    BoardUpMachine m({.timeout_ms = 300});
    Client client(m, 0, m.open());
    const uint32_t held = m.issue(0, 0, {hold_until(1)});
    // Each sleep of 100 ms that ends without the event charges it 100 ms.
    for (uint32_t call = 1; call <= 2; ++call) {
        Kx7350_dr_sync record = sync_record({held}, kAll, 100);
        EXPECT_EQ(client.request(KX7350_DR_IOCTL_SYNC, &record), 0);
        EXPECT_EQ(record.status, 0u);
        EXPECT_EQ(record.wait_status, KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT);
        EXPECT_EQ(m.slot(held).timeout_count, call * 100 * KX7350_SYNC_COUNT_PER_MS);
    }
    Kx7350_dr_sync record = sync_record({held}, kAll, 100);
    EXPECT_EQ(client.request(KX7350_DR_IOCTL_SYNC, &record), 0);
    EXPECT_EQ(record.status, KX7350_DR_ERR_HW_HANG);
    EXPECT_EQ(m.slot(held).failed, 1);
    auto lines = log_messages(m.log());
    EXPECT_EQ(count_containing(lines, "reached 150000 count"), 1u);
    EXPECT_EQ(count_containing(lines, "Resetting the hardware."), 1u);
}

// A board that drops off the bus while a client sleeps on its event reads all ones in every
// queue position. That is no progress: the sleep that timed out is not tried again, and the hang
// is found, and the board reset, after one time-out.
TEST(Sync, ABoardGoneFromTheBusHasNotProgressed) {
    BoardUpMachine m({.timeout_ms = 300});
    const uint32_t open = m.open();
    Client client(m, 0, open);
    const uint32_t held = m.issue(0, 0, {hold_until(1)});
    AsyncSync waiting(client, sync_record({held}, kAll, -1));
    // Asleep: the queue positions it compares after the sleep have been read.
    ASSERT_TRUE(blocked_on(&m.device()->per_open[open].wait_event));
    m.board(0).kill();
    waiting.join();
    EXPECT_EQ(waiting.record.status, KX7350_DR_ERR_HW_HANG);
    EXPECT_EQ(waiting.record.wait_status, KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT);
    auto lines = log_messages(m.log());
    EXPECT_EQ(count_containing(lines, "Request to go to sleep for -1 msec is being changed."), 1u);
    EXPECT_EQ(count_containing(lines, "queues are progressing"), 0u);
    EXPECT_EQ(count_containing(lines, "Resetting the hardware."), 1u);
}

// A sleep that finds no progress lets the board go before it resets it: here another client's
// full reset lands meanwhile and fails the event. That reset has answered the wait (4); the board
// is not reset a second time.
TEST(Sync, AFullResetAfterTheLastLookIsNotFollowedByAnother) {
    BoardUpMachine m({.timeout_ms = 300});
    const uint32_t open = m.open();
    Client client(m, 0, open);
    Client other(m, 0, m.open());
    const uint32_t held = m.issue(0, 0, {hold_until(1)});
    Kx7350_dr_sync record = sync_record({held}, kAll, -1);
    {
        AsyncSync waiting(client, record);
        ASSERT_TRUE(blocked_on(&m.device()->per_open[open].wait_event));
        // The first to take the board after the sleep is the request, to take back its registration.
        platform::FastMutexGate gate(&m.device()->per_device_mutex.lock);
        ASSERT_TRUE(gate.wait_arrival(std::chrono::seconds(10)));
        Kx7350_dr_hw_reset full{0xEEEE, 0, 1, 0, 0, 0};
        EXPECT_EQ(other.request(KX7350_DR_IOCTL_HW_RESET, &full), 0);
        EXPECT_EQ(full.status, 0u);
        gate.open();
        waiting.join();
        record = waiting.record;
    }
    EXPECT_EQ(record.status, KX7350_DR_ERR_HW_HANG);
    EXPECT_EQ(record.wait_status, KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT);
    EXPECT_EQ(m.slot(held).failed, 1);
    EXPECT_EQ(count_containing(log_messages(m.log()), "Resetting the hardware."), 0u);
}

}  // namespace

namespace {

using namespace kx7350_test;

// A client of board 0 waits for an event of board 1, which is then its home board, and board 1
// is stopped (or removed) by Plug and Play while the client sleeps: no handle of the client is
// open on board 1, so nothing holds the stop back. The client must answer at once (4 when an
// event of board 1 it waited for failed, 7 when board 1 only left), without touching what the
// stop released, and the stop must end. Run in a child process: a fault
// fails the test instead of taking the suite down, and a wait that never ends is cut short.
struct SyncHomeGoneCase {
    const char* name;
    bool remove;
    uint32_t cap_ms;  // 0: the event's class has no cap and the client waits without a bound
    // What else the client waits for, listed first: nothing, or a live event of its own board
    // (all mode: the wait cannot end by the leaving board's event alone), or a finished event
    // of the leaving board with the live one of its own board last (the leaving board is not
    // the home board and holds no registration).
    enum { kAlone, kAlsoOwn, kFinishedThere } other = kAlone;
};

class SyncHomeGone : public ::testing::TestWithParam<SyncHomeGoneCase> {
protected:
    // Ends a test's child process with `code`, saying why.
    [[noreturn]] static void fail(int code, const char* why) { kx7350_test::end_child(code, why); }
    static void run(const SyncHomeGoneCase& c) {
        BoardUpMachine m({.boards = 2, .timeout_ms = c.cap_ms});
        Client client(m, 0, m.open(0));
        std::vector<uint32_t> ids;
        uint32_t expected_status = KX7350_DR_ERR_HW_HANG;
        uint32_t expected_occurred = 1;
        if (c.other == SyncHomeGoneCase::kFinishedThere) {
            const uint32_t finished = m.issue(1, 1, {});
            if (!eventually([&] { return m.retired(finished); })) fail(9, "board 1 did not finish an event");
            ids = {finished, m.issue(0, 0, {hold_until(1)})};
            expected_status = KX7350_DR_ERR_BAD_ID;  // nothing of board 1 failed: it left
            expected_occurred = 1;                   // the finished event
        } else {
            if (c.other == SyncHomeGoneCase::kAlsoOwn) ids.push_back(m.issue(0, 0, {hold_until(1)}));
            ids.push_back(m.issue(1, 1, {hold_until(1)}));
        }
        AsyncSync s(client, sync_record(ids, kAll, -1));
        if (!eventually([&] { return m.sleepers() == 1; })) fail(2, "the client never slept");
        std::atomic<bool> gone{false};
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        std::thread plug_and_play([&] {
            status = c.remove ? m.machine.remove_board(1) : m.machine.stop_board(1);
            gone = true;
        });
        if (!eventually([&] { return gone.load() && s.done.load(); }, std::chrono::seconds(20)))
            fail(3, gone ? "the client still sleeps" : "the board never left");
        plug_and_play.join();
        s.join();
        if (status != STATUS_SUCCESS) fail(4, "Plug and Play failed");
        if (s.result != 0 || s.record.status != expected_status) fail(5, "the client's answer is wrong");
        if (s.record.occurred_count != expected_occurred) fail(6, "the events were not reported");
        for (size_t i = 0; i < ids.size(); ++i)
            if (s.record.events[i].occurred != (kx7350_event_id_board(ids[i]) == 1 ? 1u : 0u))
                fail(6, "an event was reported wrongly");
        if (m.sleepers() != 0) fail(7, "the open stayed on the sleeper list");
        // Board 0 works on.
        m.release_holds(0, 1);
        const uint32_t after = m.issue(0, 0, {});
        if (!eventually([&] { return m.retired(after); })) fail(8, "board 0 stopped working");
        if (kx7350_test::report_breakpoint_hits()) fail(10, "the driver asked the kernel debugger to stop");
        std::fflush(stderr);
        std::_Exit(0);
    }
};

TEST_P(SyncHomeGone, SleeperOfAnotherBoardAnswersAndTheBoardLeaves) {
    kx7350_test::in_child_process([&] { run(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Sync, SyncHomeGone,
                         ::testing::Values(SyncHomeGoneCase{"Stopped", false, 300},
                                           SyncHomeGoneCase{"StoppedUncapped", false, 0},
                                           SyncHomeGoneCase{"Removed", true, 300},
                                           SyncHomeGoneCase{"RemovedUncapped", true, 0},
                                           SyncHomeGoneCase{"StoppedWithOwn", false, 0, SyncHomeGoneCase::kAlsoOwn},
                                           SyncHomeGoneCase{"RemovedWithOwn", true, 0, SyncHomeGoneCase::kAlsoOwn},
                                           SyncHomeGoneCase{"StoppedFinished", false, 0,
                                                            SyncHomeGoneCase::kFinishedThere},
                                           SyncHomeGoneCase{"RemovedFinished", true, 0,
                                                            SyncHomeGoneCase::kFinishedThere}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
