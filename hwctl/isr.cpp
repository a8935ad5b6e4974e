// The interrupt path: interrupt routine, DPC, service thread and the interrupt work.
#include "hwctl/isr.h"

#include <initializer_list>

#include "core/records.h"
#include "debug/debug_dump.h"
#include "hwctl/big_reset.h"
#include "hwctl/registers.h"

KX7350_TRACE_MODULE(KX7350_MODULE_ISR);

namespace {

constexpr int32_t kWakeBoost = 2;
constexpr KPRIORITY kServicePriority = 31;
constexpr int32_t kStopWaitMs = 1000;

constexpr uint32_t kRunState = 1;
constexpr uint32_t kStopRequested = 2;
constexpr uint32_t kStopped = 3;

// The ring's indexes are shared by one writer and one reader without a lock: each side
// publishes its index with a release store and reads the other's with an acquire load, so the
// word behind an index is complete before the index moves past it.
uint32_t load_acquire(const uint32_t* index) { return __atomic_load_n(index, __ATOMIC_ACQUIRE); }
void store_release(uint32_t* index, uint32_t value) { __atomic_store_n(index, value, __ATOMIC_RELEASE); }

uint32_t low32(const void* address) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)); }

// The time-stamp at which the calling service thread woke for the word it now works on; 0 on
// any other thread. The interrupt work counts the wake-up under the board mutex it already holds,
// where the statistics are read and cleared, so that the thread takes the mutex once per word.
thread_local uint64_t t_wake_started = 0;

// Adds one wake-up of the service thread, begun at `started`, to the board's statistics; the
// caller holds the board mutex.
void count_wake_up(per_device* pdev, uint64_t started) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    pdev->timers.interrupt_time += kx7350_cycles_between(started, ReadTimeStampCounter());
    pdev->timers.interrupt_count += 1;
}


// Wakes the diagnostic clients whose wanted interrupt bits have now all been seen. The list is
// circular and walked once; a woken client stays on it until its own request takes it off.
void kx7350_isr_wake_interrupt_waiters(per_device* pdev, uint32_t status) {
    per_open* const head = pdev->interrupt_wait_list;
    per_open* po = head;
    while (po) {
        if (po->interrupt_waiting) {
            po->wait_mode |= status;
            if ((po->wait_mode & po->interrupt_wait_mask) == po->interrupt_wait_mask) {
                po->interrupt_waiting = 0;
                KX7350_LOG(LOG_INFO, "waking up interrupt_wait client.\n");
                KeSetEvent(&po->wait_event, kWakeBoost, FALSE);
            }
        }
        po = po->list_next;
        if (po == head) break;
    }
}

}  // namespace

BOOLEAN kx7350_isr_hw(KINTERRUPT*, void* context) {
    auto* pdev = static_cast<per_device*>(context);
    KX7350_ISR_LOG(LOG_TRACE, "ENTER\n");
    const uint32_t w = pdev->isr_data_queue_write;  // written only here
    const uint32_t raised = kx7350_register_read32(pdev, InterruptStatus);
    const uint32_t s = raised & __atomic_load_n(&pdev->interrupt_mask, __ATOMIC_RELAXED);
    // All ones is what a read that reaches no board answers (a board gone or its window turned
    // off): nothing written back would clear its line, and claiming it would only be asked again
    // and again. Left unclaimed, like a source of another device.
    if (s == 0 || raised == 0xFFFFFFFFu) {
        // Another device on the shared line, or a source this board does not service.
        KX7350_ISR_LOG(LOG_TRACE, "EXIT\n");
        return FALSE;
    }
    // Atomic: while the ring is full, the service thread may take this word's bits itself.
    __atomic_fetch_or(&pdev->isr_data_queue[w], s, __ATOMIC_RELAXED);
    const uint32_t n = (w + 1) % KX7350_ISR_DATA_QUEUE_SIZE;
    bool handed_over = false;
    if (n != load_acquire(&pdev->isr_data_queue_read)) {
        pdev->isr_data_queue[n] = 0;
        store_release(&pdev->isr_data_queue_write, n);
        handed_over = true;
    }
    // Acknowledge exactly the bits taken; a full ring keeps them in the word being filled, to go
    // with the next interrupt that finds room or to be taken by the service thread once the ring
    // has run empty.
    kx7350_register_write32(pdev, InterruptStatus, s);
    // One wake-up of the thread for each word handed over and for no other, each through a DPC.
    // A DPC still queued since its last turn (its processor has not come down to run it while 32
    // words went by) is not queued again: it gives this word's wake-up too when it runs.
    if (handed_over) {
        if (!KeInsertQueueDpc(&pdev->dpc[pdev->dpc_index], nullptr, nullptr))
            __atomic_add_fetch(&pdev->dpc_wakeups_owed, 1u, __ATOMIC_RELEASE);
        pdev->dpc_index = (pdev->dpc_index + 1) % KX7350_DPC_COUNT;
    }
    KX7350_ISR_LOG(LOG_TRACE, "EXIT\n");
    return TRUE;
}

void kx7350_isr_dpc(KDPC*, void* context, void*, void*) {
    auto* pdev = static_cast<per_device*>(context);
    if (!pdev) return;
    KSEMAPHORE* wakeup = &pdev->isr_sw_wakeup.semaphore;
    KX7350_ISR_LOG(LOG_DETAIL, "above SEMAPHORE_GIVE(0x%08X) (count 0x%08X of 0x%08X)\n", low32(wakeup),
                   KeReadStateSemaphore(wakeup), KX7350_SEMAPHORE_LIMIT);
    // Its own word's wake-up, and those of words whose DPC was found still queued.
    const uint32_t owed = __atomic_exchange_n(&pdev->dpc_wakeups_owed, 0u, __ATOMIC_ACQUIRE);
    KeReleaseSemaphore(wakeup, kWakeBoost, static_cast<int32_t>(1 + owed), FALSE);
}

void kx7350_isr_sw(void* context) {
    auto* pdev = static_cast<per_device*>(context);
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    KeSetPriorityThread(KeGetCurrentThread(), kServicePriority);
    KSEMAPHORE* wakeup = &pdev->isr_sw_wakeup.semaphore;
    for (;;) {
        if (__atomic_load_n(&pdev->isr_sw_state, __ATOMIC_ACQUIRE) == kRunState) {
            KX7350_ISR_LOG(LOG_DETAIL, "above SEMAPHORE_TAKE(0x%08X), _timeout = %d\n", low32(wakeup), -1);
            NTSTATUS waited = KeWaitForSingleObject(wakeup, Executive, KernelMode, FALSE, nullptr);
            if (waited == STATUS_TIMEOUT)
                KX7350_ISR_LOG(LOG_DETAIL, "below SEMAPHORE_TAKE(0x%08X) -> TIMEOUT\n", low32(wakeup));
            else
                KX7350_ISR_LOG(LOG_DETAIL, "below SEMAPHORE_TAKE(0x%08X) -> SUCCESS\n", low32(wakeup));
        }
        uint32_t expected = kStopRequested;
        if (__atomic_compare_exchange_n(&pdev->isr_sw_state, &expected, kStopped, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            break;
        const uint64_t started = ReadTimeStampCounter();
        const uint32_t r = pdev->isr_data_queue_read;  // written only here
        const bool no_word = r == load_acquire(&pdev->isr_data_queue_write);
        // A wake-up that finds no word is the one given for owed work (isr.h): the next giver may
        // give again. Cleared before the look, so that work owed after it has a wake-up to come.
        if (no_word) __atomic_exchange_n(&pdev->owed_work_wakeup, 0u, __ATOMIC_ACQ_REL);
        // A full reset of the peer, or a pulse of the bus, may have left this board work.
        kx7350_host()->reset_steps.peer_settle_owed(pdev);

        if (no_word) {
            KX7350_LOG(LOG_DETAIL, "empty isr_data_queue\n");
            MUTEX_ENTER(nullptr, pdev->per_device_mutex);
            count_wake_up(pdev, started);
            MUTEX_EXIT(nullptr, pdev->per_device_mutex);
        } else {
            // Copied out before the index moves on: from then on the routine may reuse the slot.
            const uint32_t word = pdev->isr_data_queue[r];
            store_release(&pdev->isr_data_queue_read, (r + 1) % KX7350_ISR_DATA_QUEUE_SIZE);
            KX7350_LOG(LOG_DETAIL, "isr_data_queue index %d is %Xh\n", r, word);
            t_wake_started = started;  // the work counts this wake-up
            kx7350_isr_do_the_work(pdev, word);
        }
        // Bits that an interrupt left in the word being filled, because it found the ring full,
        // go with the next interrupt that finds room. Once the ring has run empty there may be
        // none (the last completion of a queue held full is such an interrupt): take them here.
        const uint32_t filling = load_acquire(&pdev->isr_data_queue_write);
        if (pdev->isr_data_queue_read == filling) {
            const uint32_t left = __atomic_exchange_n(&pdev->isr_data_queue[filling], 0u, __ATOMIC_ACQ_REL);
            if (left != 0) {
                KX7350_LOG(LOG_DETAIL, "isr_data_queue index %d kept %Xh past a full ring\n", filling, left);
                kx7350_isr_do_the_work(pdev, left);
            }
        }

        // A stop that came while a word was worked on ends the thread now, leaving state 2.
        if (__atomic_load_n(&pdev->isr_sw_state, __ATOMIC_ACQUIRE) != kRunState) break;
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    SEMAPHORE_GIVE(pdev->isr_sw_exit);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

int kx7350_isr_do_the_work(per_device* pdev, uint32_t status) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    if (status & KX7350_INT_ERRORS)
        KX7350_LOG(LOG_ERROR, "**** Bad Interrupt_status 0x%08X ****\n", status);
    else
        KX7350_LOG(LOG_INFO, "Servicing interrupt_status 0x%08X\n", status);

    kx7350_isr_wake_interrupt_waiters(pdev, status);

    bool reset_needed = false;
    if (status & KX7350_INT_PCI_ERROR) {
        KX7350_LOG(LOG_ERROR, "****    PCI Error interrupt !    ****\n");
        reset_needed = true;
    }
    if (status & KX7350_INT_DMA_PIO) KX7350_LOG(LOG_ERROR, "DMA - PIO interrupt\n");
    if (status & KX7350_INT_PORT_MAP_ERROR) KX7350_LOG(LOG_ERROR, "Port Map Error interrupt\n");
    if (status & (KX7350_INT_SYNC_ERROR * 7)) {
        KX7350_LOG(LOG_ERROR, "Command Queue %d Sync Error interrupt (non-synchable register specified)\n",
                   (status >> 9) & 3);
        kx7350_debug_dump(pdev, KX7350_PRIVATE_OPEN);
        reset_needed = true;
    }
    if (status & (KX7350_INT_COMMAND_ERROR * 7)) {
        KX7350_LOG(LOG_ERROR, "Command Queue %d Command Error interrupt (bad opcode)\n", (status >> 13) & 3);
        kx7350_debug_dump(pdev, KX7350_PRIVATE_OPEN);
        reset_needed = true;
    }

    // Completed events retire before any reset, so that work finished ahead of an error is
    // reported as finished; always in the order load, render, unload.
    const bool queue0 = (status & (KX7350_INT_QUEUE_EVENT << KX7350_QUEUE_DMA_IN)) != 0;
    const bool queue2 = (status & (KX7350_INT_QUEUE_EVENT << KX7350_QUEUE_DMA_OUT)) != 0;
    auto signalled = [&](uint32_t event_class) {
        const uint32_t q = pdev->queue_map[event_class];
        return (queue0 && q == KX7350_QUEUE_DMA_IN) || (queue2 && q == KX7350_QUEUE_DMA_OUT);
    };
    const kx7350_reset_steps& steps = kx7350_host()->reset_steps;
    if (queue0) steps.retire_class[KX7350_EVENT_CLASS_LOAD](pdev, KX7350_PRIVATE_OPEN, 0);
    for (const uint32_t k : {KX7350_EVENT_CLASS_RENDER, KX7350_EVENT_CLASS_UNLOAD})
        if (signalled(k)) steps.retire_class[k](pdev, KX7350_PRIVATE_OPEN, 0);

    if (reset_needed) kx7350_big_reset(pdev, KX7350_PRIVATE_OPEN, 0);
    if (t_wake_started != 0) {
        count_wake_up(pdev, t_wake_started);
        t_wake_started = 0;
    }
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return 0;
}

void kx7350_isr_sw_wake_for_owed_work(per_device* pdev) {
    // Exchanged after the caller recorded the work: a thread that cleared the flag before this
    // looks at that work afterwards, or this giver sets the flag anew and gives.
    if (__atomic_exchange_n(&pdev->owed_work_wakeup, 1u, __ATOMIC_ACQ_REL) == 0) SEMAPHORE_GIVE(pdev->isr_sw_wakeup);
}

void kx7350_isr_sw_wakeup_recount(per_device* pdev) {
    KSEMAPHORE* wakeup = &pdev->isr_sw_wakeup.semaphore;
    // Taken one by one with a zero time-out, which never waits: nothing else gives or takes now.
    LARGE_INTEGER no_wait{};
    int32_t left = 0;
    while (KeWaitForSingleObject(wakeup, Executive, KernelMode, FALSE, &no_wait) == STATUS_SUCCESS)
        ++left;
    // Neither index moves now: no thread, no interrupt routine, no DPC queued.
    __atomic_store_n(&pdev->dpc_wakeups_owed, 0u, __ATOMIC_RELAXED);
    const uint32_t words =
        (pdev->isr_data_queue_write + KX7350_ISR_DATA_QUEUE_SIZE - pdev->isr_data_queue_read) %
        KX7350_ISR_DATA_QUEUE_SIZE;
    // The thread looks at owed peer work on every wake-up: a word's will do, else one of its own.
    const bool owed = __atomic_load_n(&pdev->peer_reset_owed, __ATOMIC_ACQUIRE) != 0;
    const int32_t wanted = words > 0 ? static_cast<int32_t>(words) : (owed ? 1 : 0);
    __atomic_store_n(&pdev->owed_work_wakeup, words == 0 && owed ? 1u : 0u, __ATOMIC_RELAXED);
    KX7350_LOG(LOG_DETAIL,
               "isr_sw_wakeup count %d set to %d (%d words handed over, peer work %s)\n", left,
               wanted, words, owed ? "owed" : "not owed");
    if (wanted > 0) KeReleaseSemaphore(wakeup, kWakeBoost, wanted, FALSE);
}

void kx7350_isr_sw_stop(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    if (pdev->isr_sw_thread) {
        __atomic_store_n(&pdev->isr_sw_state, kStopRequested, __ATOMIC_RELEASE);
        // Untaken when the thread ends without waiting again; the next start's recount drops it.
        SEMAPHORE_GIVE(pdev->isr_sw_wakeup);
        // The thread may still be finishing a word (a full reset can hold it for long); nothing it
        // uses may go before it has ended, so after the timeout line the stop waits on.
        if (SEMAPHORE_TAKE(pdev->isr_sw_exit, kStopWaitMs) == STATUS_TIMEOUT) SEMAPHORE_TAKE(pdev->isr_sw_exit, -1);
        // It writes its last line after the release: wait until it has really ended.
        ZwWaitForSingleObject(pdev->isr_sw_thread, FALSE, nullptr);
        ZwClose(pdev->isr_sw_thread);
        pdev->isr_sw_thread = nullptr;
    }
    // A DPC queued before the interrupt was disconnected still names this board.
    KeFlushQueuedDpcs();
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}
