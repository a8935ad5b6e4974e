// The abort request: the redirection of an event's call pair, and the request's answers.
#include <gtest/gtest.h>

#include "board_up_machine.h"
#include "hwctl/abort.h"
#include "queue_machine.h"

namespace {

using namespace kx7350_test;

// ---- The redirection against the queue's position (register window of test memory) ----

struct NukeCase {
    uint32_t consumer;
    uint32_t producer;
    uint32_t ring_end;
    int result;
};

class NukeEvent : public ::testing::TestWithParam<NukeCase> {};

TEST_P(NukeEvent, RedirectsOnlyACallPairStillAheadOfTheQueue) {
    const NukeCase& c = GetParam();
    QueueMachine b(QueueMachineOptions{});
    cqueue* cq = b.queue(0);
    for (uint32_t k = 0; k < KX7350_CQUEUE_RING_SLOTS; ++k) cq->ring_kva[k] = 0x1000 + k;
    cq->producer = c.producer;
    b.registers[DmaInConsumer / 4] = c.consumer;
    event_slot slot{};
    slot.ring_end = c.ring_end;
    slot.incr_address = 0xABCD0008;
    b.lock();
    EXPECT_EQ(kx7350_cqueue_nuke_event(b.device(), KX7350_PRIVATE_OPEN, 0, &slot), c.result);
    b.unlock();
    for (uint32_t k = 0; k < KX7350_CQUEUE_RING_SLOTS; ++k) {
        const bool replaced = c.result == 0 && k == ((c.ring_end - 1) & 0xFF);
        EXPECT_EQ(cq->ring_kva[k], replaced ? 0xABCD0008u : 0x1000u + k) << "ring slot " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Positions, NukeEvent,
    ::testing::Values(NukeCase{10, 20, 12, 0}, NukeCase{11, 20, 12, KX7350_DR_ERR_EVENT_BUSY},
                      NukeCase{10, 20, 10, KX7350_DR_ERR_EVENT_DONE}, NukeCase{10, 20, 22, KX7350_DR_ERR_EVENT_DONE},
                      // the producer has wrapped
                      NukeCase{250, 4, 252, 0}, NukeCase{250, 4, 2, 0}, NukeCase{250, 4, 6, KX7350_DR_ERR_EVENT_DONE},
                      NukeCase{250, 4, 250, KX7350_DR_ERR_EVENT_DONE}, NukeCase{251, 4, 252, KX7350_DR_ERR_EVENT_BUSY}));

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
