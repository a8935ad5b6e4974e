// The interrupt-wait diagnostic through clients' handles: woken by the next serviced interrupt
// word (a queue's event, or a raised bit), several opens woken by one word, the time limits, and
// a bad register offset that writes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "diag_fixture.h"

namespace {

using namespace debug_test;

constexpr uint32_t kBit31 = KX7350_INT_BIT31;  // enabled, and nothing else happens for it

Kx7350_diag_interrupt_wait wait_record(uint32_t timeout, uint32_t offset = Scratch1, uint32_t value = 0x51) {
    return Kx7350_diag_interrupt_wait{0xDEAD, 0xEEEE, timeout, offset, value, 0xBAD0BAD0};
}

class InterruptWait : public DiagTest {
protected:
    // The opens on board 0's interrupt-wait list.
    unsigned waiters() { return listed(board0()->per_device_mutex, board0()->interrupt_wait_list); }

    // A wait on a thread of its own.
    struct Waiter {
        Waiter(const Open& o, Kx7350_diag_interrupt_wait record) : record(record) {
            thread = std::thread([this, o] {
                this->record = ask(o, KX7350_DR_IOCTL_DIAG_INTERRUPT_WAIT, this->record);
                done = true;
            });
        }
        ~Waiter() {
            if (thread.joinable()) thread.join();
        }
        Kx7350_diag_interrupt_wait record;
        std::atomic<bool> done{false};
        std::thread thread;
    };
};

TEST_F(InterruptWait, AQueueEventWakesEveryWaitingOpenWithTheSameBits) {
    boot_with(1);
    const Open second = open_client();
    Waiter a(first(), wait_record(20000));
    Waiter b(second, wait_record(20000, Scratch2, 0x52));
    ASSERT_TRUE(eventually([&] { return waiters() == 2; }));
    EXPECT_EQ(machine->board(0).register_value(Scratch1), 0x51u);
    EXPECT_EQ(machine->board(0).register_value(Scratch2), 0x52u);
    EXPECT_FALSE(a.done);

    ASSERT_NE(issue(0, {}, client_index()), KX7350_EVENT_ID_NONE);
    a.thread.join();
    b.thread.join();
    for (const Kx7350_diag_interrupt_wait* got : {&a.record, &b.record}) {
        EXPECT_EQ(got->status, 0u);
        EXPECT_EQ(got->wait_status, static_cast<uint32_t>(KX7350_DR_SYNC_WAIT_STATUS_OCCURRED));
        EXPECT_EQ(got->interrupt_status, KX7350_INT_QUEUE_EVENT << board0()->queue_map[0]);
    }
    EXPECT_EQ(waiters(), 0u);
    EXPECT_EQ(count_of(log(), "waking up interrupt_wait client."), 2u);
}

TEST_F(InterruptWait, TimeLimitsAndABadOffset) {
    boot_with(1);
    // Timeout 0 with nothing serviced: the limit ran out, and the bits passed in are not used.
    Kx7350_diag_interrupt_wait got = ask(first(), KX7350_DR_IOCTL_DIAG_INTERRUPT_WAIT, wait_record(0));
    EXPECT_EQ(got.status, 0u);
    EXPECT_EQ(got.wait_status, static_cast<uint32_t>(KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT));
    EXPECT_EQ(got.interrupt_status, 0u);
    // Nothing serviced within a short limit either.
    got = ask(first(), KX7350_DR_IOCTL_DIAG_INTERRUPT_WAIT, wait_record(50));
    EXPECT_EQ(got.wait_status, static_cast<uint32_t>(KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT));

    struct Row {
        uint32_t offset, status;
    };
    // An offset that is not a whole register's would make a 32-bit access the bus cannot carry.
    const Row rows[] = {{4096, KX7350_DR_ERR_RANGE}, {0xFFFFFFFC, KX7350_DR_ERR_RANGE}, {4092, 0},
                        {2, KX7350_DR_ERR_BAD_ARG},   {0x101, KX7350_DR_ERR_BAD_ARG}};
    const uint64_t guest_errors = machine->board(0).guest_errors();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.offset);
        machine->board(0).clear_accesses();
        machine->board(0).record_accesses(true);
        got = ask(first(), KX7350_DR_IOCTL_DIAG_INTERRUPT_WAIT, wait_record(0, row.offset, 0x77));
        machine->board(0).record_accesses(false);
        EXPECT_EQ(got.status, row.status);
        EXPECT_EQ(got.interrupt_status, 0u);
        EXPECT_EQ(got.timeout, 0u);
        EXPECT_EQ(got.offset, row.offset);
        bool wrote = false;
        for (const auto& access : machine->board(0).accesses()) wrote |= access.write;
        EXPECT_EQ(wrote, row.status == 0);
        if (row.status != 0) {
            EXPECT_EQ(got.wait_status, 0xEEEEu) << "as passed in";
        }
    }
    EXPECT_EQ(count_of(log(), "Bad register offset 4096"), 1u);
    EXPECT_EQ(count_of(log(), "Unaligned register address "), 2u);
    EXPECT_EQ(machine->board(0).guest_errors(), guest_errors)
        << ::testing::PrintToString(machine->board(0).guest_error_log());
    EXPECT_EQ(waiters(), 0u);
}

TEST_F(InterruptWait, AWaitWithoutLimitHoldsTheHandleUntilAWordIsServiced) {
    boot_with(1);
    Waiter forever(first(), wait_record(0xFFFFFFFF));
    ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
    // The handle's next request waits behind it.
    std::atomic<bool> configured{false};
    std::thread next([&] {
        Kx7350_dr_configuration record{};
        EXPECT_EQ(ask(first(), KX7350_DR_IOCTL_CONFIGURATION_GET, record).status, 0u);
        configured = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(forever.done);
    EXPECT_FALSE(configured);
    machine->board(0).raise_interrupt(kBit31);
    next.join();
    forever.thread.join();
    EXPECT_EQ(forever.record.wait_status, static_cast<uint32_t>(KX7350_DR_SYNC_WAIT_STATUS_OCCURRED));
    EXPECT_EQ(forever.record.interrupt_status, kBit31);
}

TEST_F(InterruptWait, AFailedBoardStillTakesTheWriteAndTheWaitEndsByItsLimit) {
    boot_with(1);
    fail_board(0);
    const Kx7350_diag_interrupt_wait got = ask(first(), KX7350_DR_IOCTL_DIAG_INTERRUPT_WAIT, wait_record(20));
    EXPECT_EQ(got.status, 0u);
    EXPECT_EQ(got.wait_status, static_cast<uint32_t>(KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT));
    EXPECT_EQ(got.interrupt_status, 0u);
    EXPECT_EQ(count_of(log(), "Going to sleep for 20 msec."), 1u);
}

}  // namespace
