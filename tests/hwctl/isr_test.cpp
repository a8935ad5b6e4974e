// The interrupt path: the interrupt routine's ring and DPCs, the interrupt work, the service
// thread with its stop handshake, and the whole completion loop on a model board.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "board_up_machine.h"
#include "hwctl/isr.h"
#include "queue_machine.h"

namespace {

using namespace kx7350_test;

// ---- The interrupt routine and its ring (register window of test memory) ----

struct RingBoard : QueueMachine {
    RingBoard() : QueueMachine(QueueMachineOptions{}) {
        for (KDPC& dpc : device()->dpc) KeInitializeDpc(&dpc, kx7350_isr_dpc, device());
        device()->interrupt_mask = KX7350_INT_MASK_DEFAULT;
    }
    // One interrupt with `bits` raised; answers whether the routine claimed it.
    bool interrupt(uint32_t bits) {
        registers[InterruptStatus / 4] = bits;
        bool claimed = kx7350_isr_hw(nullptr, device()) == TRUE;
        KeFlushQueuedDpcs();
        return claimed;
    }
    uint32_t wakeups() { return static_cast<uint32_t>(KeReadStateSemaphore(&device()->isr_sw_wakeup.semaphore)); }
};

TEST(InterruptRoutine, StatusWithoutAServicedBitIsNotClaimedNorAcknowledged) {
    RingBoard b;
    b.device()->interrupt_mask = 0;  // as after a reset with interrupts disabled
    EXPECT_FALSE(b.interrupt(KX7350_INT_QUEUE_EVENT));
    b.device()->interrupt_mask = KX7350_INT_MASK_DEFAULT;
    EXPECT_FALSE(b.interrupt(0x00000080));  // a source outside the mask
    EXPECT_EQ(b.registers[InterruptStatus / 4], 0x80u);  // nothing written back
    EXPECT_EQ(b.device()->isr_data_queue_write, 0u);
    EXPECT_EQ(b.device()->isr_data_queue[0], 0u);
    EXPECT_EQ(b.wakeups(), 0u);
}

TEST(InterruptRoutine, HandsEachWordOverWithOneDpcAndMergesWhenTheRingIsFull) {
    RingBoard b;
    per_device* pdev = b.device();
    for (uint32_t k = 0; k < 31; ++k) {
        ASSERT_TRUE(b.interrupt(KX7350_INT_QUEUE_EVENT | 0x00000001));
        EXPECT_EQ(b.registers[InterruptStatus / 4], KX7350_INT_QUEUE_EVENT | 0x00000001u);  // acknowledged
    }
    EXPECT_EQ(pdev->isr_data_queue_write, 31u);
    EXPECT_EQ(b.wakeups(), 31u);
    EXPECT_EQ(pdev->dpc_index, 31u);

    // Full: the bits go into the word being filled, are acknowledged, and no DPC is queued.
    EXPECT_TRUE(b.interrupt(KX7350_INT_QUEUE_EVENT << 2));
    EXPECT_TRUE(b.interrupt(KX7350_INT_PCI_ERROR));
    EXPECT_EQ(pdev->isr_data_queue_write, 31u);
    EXPECT_EQ(pdev->isr_data_queue[31], (KX7350_INT_QUEUE_EVENT << 2) | KX7350_INT_PCI_ERROR);
    EXPECT_EQ(b.wakeups(), 31u);

    // Once the thread has taken a word, the next interrupt hands the merged word over.
    pdev->isr_data_queue_read = 1;
    EXPECT_TRUE(b.interrupt(KX7350_INT_BIT31));
    EXPECT_EQ(pdev->isr_data_queue_write, 0u);
    EXPECT_EQ(pdev->isr_data_queue[31], (KX7350_INT_QUEUE_EVENT << 2) | KX7350_INT_PCI_ERROR | KX7350_INT_BIT31);
    EXPECT_EQ(pdev->isr_data_queue[0], 0u);
    EXPECT_EQ(b.wakeups(), 32u);
    EXPECT_EQ(pdev->dpc_index, 0u);
}

// ---- The interrupt work (register window of test memory) ----

struct WorkBoard : QueueMachine {
    explicit WorkBoard(uint8_t revision) : QueueMachine(QueueMachineOptions{.pci_revision = revision}) {}

    // Makes every issued event of the class complete as far as the board is concerned.
    void complete(uint32_t event_class) {
        cqueue* cq = queue(device()->queue_map[event_class]);
        registers[(DmaInScratch + cq->register_offset) / 4] = cq->scratch_level;
    }
    void work(uint32_t status) { kx7350_isr_do_the_work(device(), status); }

    // Classes whose events were reported finished, in order ('L', 'R', 'U').
    std::string finished() {
        std::string order;
        for (const std::string& line : messages(log())) {
            if (line.find("Finished load event") != std::string::npos) order += 'L';
            if (line.find("Finished render event") != std::string::npos) order += 'R';
            if (line.find("Finished unload event") != std::string::npos) order += 'U';
        }
        return order;
    }
};

struct RouteCase {
    uint8_t revision;
    uint32_t status;
    const char* finished;
};

class InterruptWorkRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(InterruptWorkRoutes, QueueEventBitsRetireTheClassesOfTheirQueueInClassOrder) {
    const RouteCase& c = GetParam();
    WorkBoard b(c.revision);
    for (uint32_t k : {2u, 1u, 0u}) {
        ASSERT_EQ(b.issue(k, {}).status, 0u);
        b.complete(k);
    }
    b.work(c.status);
    EXPECT_EQ(b.finished(), c.finished);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, InterruptWorkRoutes,
    ::testing::Values(RouteCase{2, 0x00050000, "LRU"}, RouteCase{1, 0x00050000, "LRU"},
                      // revision 2: queue 0 carries load and unload, queue 2 render
                      RouteCase{2, 0x00010000, "LU"}, RouteCase{2, 0x00040000, "R"},
                      // early boards: queue 0 carries load and render, queue 2 unload
                      RouteCase{1, 0x00010000, "LR"}, RouteCase{1, 0x00040000, "U"},
                      // the render queue of the hardware is never given work
                      RouteCase{2, 0x00020000, ""}));

TEST(InterruptWork, AWordWithOnlyTheUnusedQueueBitIsOnlyLogged) {
    WorkBoard b(2);
    b.work(0x00020000);
    auto lines = messages(b.log());
    EXPECT_EQ(count_containing(lines, "Servicing interrupt_status 0x00020000"), 1u);
    EXPECT_EQ(count_containing(lines, "direction =="), 0u);
    EXPECT_EQ(count_containing(lines, "ERROR"), 0u);
}

TEST(InterruptWork, ErrorWordRetiresWhatCompletedBeforeResettingTheBoard) {
    WorkBoard b(2);
    auto done = b.issue(0, {});
    b.complete(0);
    auto pending = b.issue(0, {});
    // A sync error on queue 2 and a command error, with queue 0's event bit: one dump each, the
    // completed load retired as completed, then one reset that fails the rest.
    b.work(KX7350_INT_SYNC_ERROR << 2 | KX7350_INT_COMMAND_ERROR | KX7350_INT_QUEUE_EVENT);
    EXPECT_FALSE(b.slot_of(done.event_id).in_use);
    EXPECT_EQ(b.slot_of(done.event_id).failed, 0);
    EXPECT_FALSE(b.slot_of(pending.event_id).in_use);
    EXPECT_EQ(b.slot_of(pending.event_id).failed, 1);
    auto lines = messages(b.log());
    EXPECT_EQ(count_containing(lines, "**** Bad Interrupt_status 0x00011400 ****"), 1u);
    EXPECT_EQ(count_containing(lines, "Command Queue 2 Sync Error interrupt (non-synchable register specified)"), 1u);
    EXPECT_EQ(count_containing(lines, "Command Queue 0 Command Error interrupt (bad opcode)"), 1u);
    EXPECT_EQ(count_containing(lines, "HWStatus = 0x00000000, not render hang."), 1u);  // one full reset
    EXPECT_EQ(b.queue(0)->events_pending, 0u);
}

TEST(InterruptWork, PortMapAndDmaPioErrorsAreOnlyLogged) {
    WorkBoard b(2);
    auto pending = b.issue(0, {});
    b.work(KX7350_INT_PORT_MAP_ERROR | KX7350_INT_DMA_PIO);
    auto lines = messages(b.log());
    EXPECT_EQ(count_containing(lines, "Port Map Error interrupt"), 1u);
    EXPECT_EQ(count_containing(lines, "DMA - PIO interrupt"), 1u);
    EXPECT_EQ(count_containing(lines, "not render hang"), 0u);
    EXPECT_TRUE(b.slot_of(pending.event_id).in_use);
}

TEST(InterruptWork, InterruptWaitClientsAreWokenOnceTheirBitsHaveAllBeenSeen) {
    WorkBoard b(2);
    per_device* pdev = b.device();
    per_open* any = b.po(1);
    per_open* both = b.po(2);
    // The interrupt-wait diagnostic links its opens into a circular list.
    any->interrupt_wait_mask = 0;
    both->interrupt_wait_mask = 0x10000 | 0x40000;
    for (per_open* po : {any, both}) {
        po->interrupt_waiting = 1;
        po->wait_mode = 0;
        KeClearEvent(&po->wait_event);
    }
    any->list_next = any->list_prev = both;
    both->list_next = both->list_prev = any;
    pdev->interrupt_wait_list = any;

    b.work(0x10000);
    EXPECT_EQ(KeReadStateEvent(&any->wait_event), 1);
    EXPECT_EQ(any->interrupt_waiting, 0);
    EXPECT_EQ(KeReadStateEvent(&both->wait_event), 0);
    EXPECT_EQ(both->wait_mode, 0x10000u);
    b.work(0x40000);
    EXPECT_EQ(KeReadStateEvent(&both->wait_event), 1);
    EXPECT_EQ(both->wait_mode, 0x50000u);
    EXPECT_EQ(pdev->interrupt_wait_list, any);  // the requests take themselves off
    pdev->interrupt_wait_list = nullptr;
}

// ---- On a model board: the whole loop and the service thread ----

TEST(InterruptPath, CompletedWorkRetiresThroughInterruptDpcAndServiceThread) {
    BoardUpMachine m;
    const uint32_t load = m.issue(0, 0, {});
    const uint32_t render = m.issue(0, 1, {});
    const uint32_t unload = m.issue(0, 2, {});
    EXPECT_TRUE(eventually([&] { return m.retired(load) && m.retired(render) && m.retired(unload); }));
    for (uint32_t id : {load, render, unload}) EXPECT_EQ(m.slot(id).failed, 0);
    per_device* pdev = m.device();
    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    EXPECT_EQ(pdev->timers.retired_count[0] + pdev->timers.retired_count[1] + pdev->timers.retired_count[2], 3u);
    EXPECT_EQ(pdev->cqueue[0].events_pending + pdev->cqueue[2].events_pending, 0u);
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    // The thread counts its wake-up after the work, outside the board mutex: read it once the
    // thread has ended.
    kx7350_isr_sw_stop(pdev);
    EXPECT_GE(pdev->timers.interrupt_count, 1u);
    EXPECT_GE(count_containing(log_messages(m.log()), "Servicing interrupt_status"), 1u);
}

// Clients that sleep for room on the render queue and on the transfer queue are woken by the
// retirement the interrupt path runs once the board completes work.
TEST(InterruptPath, RetirementWakesClientsSleepingForRoomOnRenderAndTransferQueues) {
    BoardUpMachine m;
    per_device* pdev = m.device();
    const uint32_t classes[] = {1, 0};  // render, load
    std::vector<std::thread> clients;
    std::atomic<uint32_t> issued[2] = {KX7350_EVENT_ID_NONE, KX7350_EVENT_ID_NONE};
    for (uint32_t c = 0; c < 2; ++c) {
        const uint32_t event_class = classes[c];
        const uint32_t q = pdev->queue_map[event_class];
        m.board().hang_queue(q);
        for (int k = 0; k < 127; ++k) m.issue(0, event_class, {});  // the ring is full
        const uint32_t open = m.open();
        platform::Process* process = m.opened(0, open)->process;
        clients.emplace_back([&, c, event_class, open, process] {
            platform::Process::Scope scope(*process);
            issued[c] = m.issue(0, event_class, {}, open);
        });
        ASSERT_TRUE(blocked_on(&pdev->per_open[open].wait_event)) << "class " << event_class;
    }
    for (uint32_t event_class : classes) m.board().release_queue(pdev->queue_map[event_class]);
    for (std::thread& client : clients) client.join();
    for (uint32_t c = 0; c < 2; ++c) {
        ASSERT_NE(issued[c].load(), KX7350_EVENT_ID_NONE) << "class " << classes[c];
        EXPECT_TRUE(eventually([&] { return m.retired(issued[c]); })) << "class " << classes[c];
        EXPECT_EQ(m.slot(issued[c]).failed, 0);
    }
}

TEST(InterruptPath, InjectedErrorInterruptFailsPendingWorkWithAFullReset) {
    BoardUpMachine m;
    const uint32_t done = m.issue(0, 0, {});
    ASSERT_TRUE(eventually([&] { return m.retired(done); }));
    const uint32_t held = m.issue(0, 0, {hold_until(1)});
    m.board().raise_interrupt(KX7350_INT_COMMAND_ERROR);
    EXPECT_TRUE(eventually([&] { return m.retired(held); }));
    EXPECT_EQ(m.slot(held).failed, 1);
    EXPECT_EQ(m.slot(done).failed, 0);
    EXPECT_EQ(count_containing(log_messages(m.log()), "Command Queue 0 Command Error interrupt (bad opcode)"), 1u);
    // The board runs again: new work completes.
    const uint32_t after = m.issue(0, 0, {});
    EXPECT_TRUE(eventually([&] { return m.retired(after); }));
    EXPECT_EQ(m.slot(after).failed, 0);
}

TEST(ServiceThread, StopWhileItSleepsEndsItWithState3) {
    BoardUpMachine m;
    per_device* pdev = m.device();
    IoDisconnectInterrupt(pdev->interrupt_object);
    pdev->interrupt_connected = 0;
    kx7350_isr_sw_stop(pdev);
    EXPECT_EQ(pdev->isr_sw_state, 3u);
    EXPECT_EQ(pdev->isr_sw_thread, nullptr);
    EXPECT_EQ(KeReadStateSemaphore(&pdev->isr_sw_exit.semaphore), 0);  // released once, taken once
    EXPECT_EQ(m.machine.kernel().threads->running(), 0u);
}

TEST(ServiceThread, StopWhileItWorksWaitsPastItsTimeoutForTheWordToFinish) {
    BoardUpMachine m;
    per_device* pdev = m.device();
    // The board mutex, held by another thread, keeps the service thread inside its work on a word.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        platform::Machine::KernelThread kt(m.machine);
        MUTEX_ENTER(nullptr, pdev->per_device_mutex);
        held.set_value();
        release.get_future().wait();
        MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    });
    held.get_future().wait();
    m.board().raise_interrupt(KX7350_INT_BIT31);
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&pdev->isr_data_queue_read, __ATOMIC_ACQUIRE) == 1; }));
    IoDisconnectInterrupt(pdev->interrupt_object);
    pdev->interrupt_connected = 0;
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        platform::Machine::KernelThread kt(m.machine);
        kx7350_isr_sw_stop(pdev);
        stopped = true;
    });
    // Past the stop's 1000 ms wait, the stop still waits for the thread.
    EXPECT_TRUE(eventually([&] { return count_containing(log_messages(m.log()), "-> TIMEOUT") == 1; }));
    ASSERT_TRUE(blocked_on(&pdev->isr_sw_exit.semaphore));  // the wait with no limit
    EXPECT_FALSE(stopped);
    release.set_value();
    holder.join();
    stopper.join();
    EXPECT_EQ(pdev->isr_sw_state, 2u);  // ended after its word, without setting state 3
    EXPECT_EQ(m.machine.kernel().threads->running(), 0u);
    // The fixture's stop then releases the board record at once: a late use would be caught.
}

}  // namespace
