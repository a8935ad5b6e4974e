// The abort request: the redirection of an event's call pair, and the request's answers.
#include "hwctl/abort.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "board_up_machine.h"
#include "queue_helpers.h"
#include "started_queues.h"

namespace {

using namespace kx7350_test;

// ---- The redirection against the queue's position ----

struct NukeCase {
    uint32_t consumer;
    uint32_t producer;
    uint32_t ring_end;
    int result;
};

// The load queue of a started board brought to a position: the board has started the block whose
// call pair ends at `consumer` and waits in it (Scratch3), the driver's producer stands at
// `producer`. An odd `consumer` stands between the two words of the pair after that block: the
// board has let the held block end and is stopped inside the next call pair. Every block carries
// an event; the latest event whose pair ends at each ring index is kept, so that a case can name
// an event by where its pair ends.
struct PositionedQueue : StartedQueues {
    static constexpr uint32_t kClass = 0;

    uint32_t q() { return device()->queue_map[kClass]; }
    uint32_t producer() {
        lock();
        const uint32_t p = queue(q())->producer;
        unlock();
        return p;
    }
    uint32_t consumer() {
        return board().register_value(consumer_register(q())) & KX7350_CQUEUE_RING_MASK;
    }
    uint32_t issue_event(const std::vector<uint64_t>& words) {
        const Issued issued = issue(kClass, words);
        EXPECT_EQ(issued.status, KX7350_DR_OK);
        ending_at[slot(issued.event_id).ring_end] = issued.event_id;
        return issued.event_id;
    }

    void stand(uint32_t at_consumer, uint32_t at_producer) {
        // A whole lap of the ring first, so that every ring index ends the pair of some event
        // the board has run. The events retire on the way: the table never runs out of slots.
        std::vector<uint32_t> ran;
        const uint32_t past_held = at_consumer & ~1u;
        const uint32_t before_held = (past_held - 2) & KX7350_CQUEUE_RING_MASK;
        while (ran.size() < KX7350_CQUEUE_RING_SLOTS / 2 || producer() != before_held) {
            ran.push_back(issue_event({}));
            if (ran.size() % 64 == 0) {
                ASSERT_TRUE(all_retired(ran));
            }
        }
        ASSERT_TRUE(all_retired(ran));
        held = issue_event({hold_until(1)});
        // The blocks ahead of the queue each count themselves in Scratch2 when they run.
        while (producer() != at_producer)
            ahead.push_back(issue_event({incr_reg_word(Scratch2, 1)}));
        ASSERT_TRUE(idle());
        ASSERT_EQ(consumer(), past_held);
        if (at_consumer != past_held) {
            board().hold_in_call_pair(q(), true);
            release_holds(0, 1);
            ASSERT_TRUE(idle());
            ASSERT_EQ(consumer(), at_consumer);
        }
    }

    // Lets the queue go on from where it stands.
    void go_on() {
        release_holds(0, 1);
        board().hold_in_call_pair(q(), false);
    }

    std::map<uint32_t, uint32_t> ending_at;  // ring end -> event
    uint32_t held = KX7350_EVENT_ID_NONE;
    std::vector<uint32_t> ahead;
};

class NukeEvent : public ::testing::TestWithParam<NukeCase> {};

TEST_P(NukeEvent, RedirectsOnlyACallPairStillAheadOfTheQueue) {
    const NukeCase& c = GetParam();
    PositionedQueue m;
    ASSERT_NO_FATAL_FAILURE(m.stand(c.consumer, c.producer));
    ASSERT_EQ(m.ending_at.count(c.ring_end), 1u);
    const uint32_t id = m.ending_at[c.ring_end];
    const uint32_t q = m.q();
    per_device* pdev = m.device();

    m.lock();
    cqueue* cq = m.queue(q);
    const std::vector<uint64_t> ring(cq->ring_kva, cq->ring_kva + KX7350_CQUEUE_RING_SLOTS);
    event_slot* slot = &pdev->event_table[PositionedQueue::kClass].slot[kx7350_event_id_slot(id)];
    EXPECT_EQ(slot->ring_end, c.ring_end);
    const uint64_t increment = slot->incr_address;
    // As the request does it: on the paused queue.
    EXPECT_EQ(kx7350_cqueue_pause(pdev, KX7350_PRIVATE_OPEN, q), KX7350_DR_OK);
    EXPECT_EQ(kx7350_cqueue_nuke_event(pdev, KX7350_PRIVATE_OPEN, q, slot), c.result);
    kx7350_cqueue_resume(pdev, KX7350_PRIVATE_OPEN, q);
    for (uint32_t k = 0; k < KX7350_CQUEUE_RING_SLOTS; ++k) {
        const bool replaced = c.result == 0 && k == ((c.ring_end - 1) & KX7350_CQUEUE_RING_MASK);
        EXPECT_EQ(cq->ring_kva[k], replaced ? increment : ring[k]) << "ring slot " << k;
    }
    m.unlock();

    // The queue goes on: every block ahead runs but a redirected one, and every event retires.
    m.go_on();
    ASSERT_TRUE(m.idle());
    EXPECT_EQ(m.reg(Scratch2), m.ahead.size() - (c.result == 0 ? 1 : 0));
    std::vector<uint32_t> pending = m.ahead;
    pending.push_back(m.held);
    EXPECT_TRUE(m.all_retired(pending));
    EXPECT_EQ(m.slot(id).failed, 0);
    EXPECT_EQ(m.board().guest_errors(), 0u);
}

std::string nuke_case_name(const ::testing::TestParamInfo<NukeCase>& info) {
    return "Consumer" + std::to_string(info.param.consumer) + "Producer" + std::to_string(info.param.producer) +
           "End" + std::to_string(info.param.ring_end);
}

INSTANTIATE_TEST_SUITE_P(Positions, NukeEvent,
                         ::testing::Values(NukeCase{10, 20, 12, 0},
                                           NukeCase{10, 20, 10, KX7350_DR_ERR_EVENT_DONE},
                                           NukeCase{10, 20, 22, KX7350_DR_ERR_EVENT_DONE},
                                           // the producer has wrapped
                                           NukeCase{250, 4, 252, 0}, NukeCase{250, 4, 2, 0},
                                           NukeCase{250, 4, 6, KX7350_DR_ERR_EVENT_DONE},
                                           NukeCase{250, 4, 250, KX7350_DR_ERR_EVENT_DONE}),
                         nuke_case_name);

// A board that fetches word by word may stand between the two words of a call pair: the call
// it is about to make cannot be redirected any more.
INSTANTIATE_TEST_SUITE_P(InsideAPair, NukeEvent,
                         ::testing::Values(NukeCase{11, 20, 12, KX7350_DR_ERR_EVENT_BUSY},
                                           NukeCase{251, 4, 252, KX7350_DR_ERR_EVENT_BUSY}),
                         nuke_case_name);

// ---- The request on a model board ----

uint32_t abort_event(Client& client, uint32_t event_id) {
    Kx7350_dr_abort record{0xEEEE, event_id};
    EXPECT_EQ(client.request(KX7350_DR_IOCTL_ABORT, &record), 0);
    EXPECT_EQ(record.event_id, event_id);  // written back unchanged
    return record.status;
}

TEST(Abort, AbortedEventSkipsItsWorkAndRetiresAsCompleted) {
    BoardUpMachine m;
    const uint32_t open = m.open();
    Client client(m, 0, open);
    const uint32_t ahead = m.issue(0, 0, {hold_until(1)}, open);
    // The aborted block would raise Scratch2; only its own increment runs.
    const uint32_t aborted = m.issue(0, 0, {incr_reg_word(Scratch2, 1)}, open);
    EXPECT_EQ(abort_event(client, aborted), 0u);
    EXPECT_EQ(abort_event(client, aborted), 0u);  // again before it retires: same redirection
    m.release_holds(0, 1);
    ASSERT_TRUE(eventually([&] { return m.retired(ahead) && m.retired(aborted); }));
    EXPECT_EQ(m.slot(aborted).failed, 0);
    EXPECT_EQ(kx7350_register_read32(m.device(), Scratch2), 0u);
    EXPECT_EQ(count_containing(log_messages(m.log()), "replacing subroutine call to"), 2u);
    // Once retired it is too late.
    EXPECT_EQ(abort_event(client, aborted), static_cast<uint32_t>(KX7350_DR_ERR_EVENT_DONE));
}

TEST(Abort, AnswersForEventsThatCannotBeAborted) {
    BoardUpMachine m({.boards = 2});
    const uint32_t open = m.open();
    const uint32_t stranger = m.open();
    Client client(m, 0, open);
    const uint32_t mine = m.issue(0, 0, {hold_until(1)}, open);
    const uint32_t theirs = m.issue(0, 0, {hold_until(1)}, stranger);
    const uint32_t elsewhere = m.issue(1, 0, {hold_until(1)});
    EXPECT_EQ(abort_event(client, theirs), static_cast<uint32_t>(KX7350_DR_ERR_PERMISSION));
    EXPECT_EQ(abort_event(client, elsewhere), static_cast<uint32_t>(KX7350_DR_ERR_BAD_ARG));
    EXPECT_EQ(abort_event(client, mine | KX7350_EVENT_ID_INVALID_TAG), static_cast<uint32_t>(KX7350_DR_ERR_BAD_ARG));
    EXPECT_EQ(abort_event(client, KX7350_EVENT_ID_NONE), static_cast<uint32_t>(KX7350_DR_ERR_BAD_ARG));
    auto lines = log_messages(m.log());
    EXPECT_EQ(count_containing(lines, "for different board."), 2u);
    EXPECT_EQ(count_containing(lines, "got garbage event ID"), 1u);
    EXPECT_TRUE(m.slot(theirs).in_use);

    // Failed by a reset: 4 while the slot still holds it.
    Kx7350_dr_hw_reset reset{0xEEEE, 0, 0, 1, 0, 0};
    EXPECT_EQ(client.request(KX7350_DR_IOCTL_HW_RESET, &reset), 0);
    EXPECT_EQ(reset.status, 0u);
    EXPECT_EQ(abort_event(client, mine), static_cast<uint32_t>(KX7350_DR_ERR_HW_HANG));
    m.release_holds(1, 1);
}

TEST(Abort, RecordThatCannotBeReadIsNotAnswered) {
    BoardUpMachine m;
    const uint32_t open = m.open();
    platform::Process& process = m.machine.create_process();
    platform::Process::Scope scope(process);
    EXPECT_EQ(kx7350_ioctl_do_the_work(m.device(), open, 0x1000, KX7350_DR_IOCTL_ABORT), KX7350_DR_ERR_COPY_FAULT);
    EXPECT_EQ(count_containing(log_messages(m.log()), "copyin of Kx7350_dr_abort failed, arg = 0X1000"), 1u);
}

}  // namespace
