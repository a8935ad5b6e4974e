// Ordered, timed mutexes, the interrupt path's semaphores, and their set-up per driver, board
// and open.
#include "core/locks.h"

#include "core/low32.h"
#include "core/records.h"

// The set-up routines log through KX7350_LOG under this module. The mutex and semaphore routines
// log at the site their caller passes in.
KX7350_TRACE_MODULE(KX7350_MODULE_ENTRY);

namespace {

// Trace lines of the macros belong to the routine that used them.
#define KX7350_SITE_LOG(site, level, format, ...)                                    \
    do {                                                                             \
        if (kx7350_log_enabled((site).shift, (level)))                               \
            kx7350_log_emit((site), (level), format __VA_OPT__(, ) __VA_ARGS__);     \
    } while (0)

// A breach: its error line, then the debugger's stop at the macro's use, which no trace mask
// holds back. `rule` says what the caller's mutex should have been.
#define KX7350_LOCK_BREACH(site, at, rule, format, ...)                                \
    do {                                                                             \
        KX7350_SITE_LOG(site, LOG_ERROR, format, __VA_ARGS__);                       \
        char message[KX7350_LOG_LINE_SIZE];                                          \
        kx7350_format_to_buffer(message, sizeof message, format, __VA_ARGS__);       \
        RtlAssert(rule, (at).file, (at).line, message);                              \
    } while (0)

// The id serves as a bit mask in an open's held set. The statistics start from zero, and
// initialized marks the record as set up; the init routines test that flag before rebuilding.
void mutex_record_init(mutex_record* m, uint32_t id) {
    ExInitializeFastMutex(&m->lock);
    m->initialized = 1;
    m->id = id;
    m->acquired_at = 0;
    m->held_total = 0;
    m->wait_total = 0;
    m->count = 0;
}

// Starts with a count of zero, so the first take waits for a give; KX7350_SEMAPHORE_LIMIT caps the
// count.
void semaphore_record_init(semaphore_record* s) {
    KeInitializeSemaphore(&s->semaphore, 0, KX7350_SEMAPHORE_LIMIT);
    s->initialized = 1;
}

}  // namespace

void kx7350_mutex_enter(const kx7350_log_site& site, const kx7350_lock_site& at, per_open* po, mutex_record* m) {
    KX7350_SITE_LOG(site, LOG_TRACE, "above MUTEX_ENTER(0x%08X:0x%02X)\n", kx7350_low32(m), m->id);
    if (po) {
        // The held set is checked before waiting. Taking a mutex whose bit is already set, or one
        // whose id is below a held one, is a breach. Holding 0x04 and taking 0x02 is out of order,
        // since 0x04 > 0x02; holding 0x02 and taking 0x04 passes.
        if (po->held_mutexes & m->id)
            KX7350_LOCK_BREACH(site, at, "not held yet",
                               "Attempting to take mutex we already hold. Taking 0x%08X, have 0x%08X\n", m->id,
                               po->held_mutexes);
        else if (po->held_mutexes > m->id)
            KX7350_LOCK_BREACH(site, at, "taken in increasing id",
                               "Attempting to take mutex out of order. Taking 0x%08X, have 0x%08X\n", m->id,
                               po->held_mutexes);
        // A breach only reports, so the bit is still set and the mutex is still taken. The bit
        // goes in before the acquire, so the set already names the mutex while the thread waits
        // for it.
        po->held_mutexes |= m->id;
    }
    // Counter readings around the acquire feed wait_total. acquired_at is stamped only once the
    // mutex is owned, so it belongs to the holder and is where held_total starts.
    uint64_t before = ReadTimeStampCounter();
    ExAcquireFastMutex(&m->lock);
    uint64_t after = ReadTimeStampCounter();
    m->acquired_at = after;
    m->wait_total += kx7350_cycles_between(before, after);
    m->count += 1;
    KX7350_SITE_LOG(site, LOG_TRACE, "below MUTEX_ENTER(0x%08X:0x%02X)\n", kx7350_low32(m), m->id);
}

void kx7350_mutex_exit(const kx7350_log_site& site, const kx7350_lock_site& at, per_open* po, mutex_record* m) {
    KX7350_SITE_LOG(site, LOG_TRACE, "above MUTEX_EXIT(0x%08X:0x%02X)\n", kx7350_low32(m), m->id);
    if (po) {
        // Release runs in the reverse order of taking. Once the mutex's own bit is removed, any
        // remaining held bit above its id is a breach. Holding 0x06 and releasing 0x02 leaves 0x04
        // > 0x02, so 0x04 must go first.
        if (!(po->held_mutexes & m->id))
            KX7350_LOCK_BREACH(site, at, "held",
                               "Attempting to release mutex we don't hold. Releasing 0x%08X, have 0x%08X\n", m->id,
                               po->held_mutexes);
        else if ((po->held_mutexes & ~m->id) > m->id)
            KX7350_LOCK_BREACH(site, at, "released in decreasing id",
                               "Attempting to release mutex out of order. Releasing 0x%08X, have 0x%08X\n", m->id,
                               po->held_mutexes);
        po->held_mutexes &= ~m->id;
    }
    // Accounted before the release, because the next owner overwrites acquired_at.
    m->held_total += kx7350_cycles_between(m->acquired_at, ReadTimeStampCounter());
    ExReleaseFastMutex(&m->lock);
    KX7350_SITE_LOG(site, LOG_TRACE, "below MUTEX_EXIT(0x%08X:0x%02X)\n", kx7350_low32(m), m->id);
}

// Checks only; nothing is taken or changed. po only supplies the held set printed in the breach
// line.
void kx7350_mutex_require(const kx7350_log_site& site, const kx7350_lock_site& at, const per_open* po,
                          const mutex_record* m) {
    // The owner, not the held set: that set has one bit for every board's per_device_mutex, and
    // the driver's own work keeps none.
    if (!ExIsFastMutexOwnedByCurrentThread(&m->lock))
        KX7350_LOCK_BREACH(site, at, "held", "Required mutex not held. Require 0x%08X, have 0x%08X\n", m->id,
                           po ? po->held_mutexes : 0u);
}

void kx7350_mutex_forbid(const kx7350_log_site& site, const kx7350_lock_site& at, const per_open* po,
                         const mutex_record* m) {
    if (ExIsFastMutexOwnedByCurrentThread(&m->lock))
        KX7350_LOCK_BREACH(site, at, "not held", "Forbidden mutex held. Forbid 0x%08X, have 0x%08X\n", m->id,
                           po ? po->held_mutexes : 0u);
}

void kx7350_semaphore_give(const kx7350_log_site& site, semaphore_record* s) {
    KX7350_SITE_LOG(site, LOG_DETAIL, "above SEMAPHORE_GIVE(0x%08X) (count 0x%08X of 0x%08X)\n",
                    kx7350_low32(&s->semaphore), KeReadStateSemaphore(&s->semaphore), KX7350_SEMAPHORE_LIMIT);
    // Raises the count by one, with priority boost 2 and no wait to follow, so each give lets one
    // taker through.
    KeReleaseSemaphore(&s->semaphore, 2, 1, FALSE);
    KX7350_SITE_LOG(site, LOG_DETAIL, "below SEMAPHORE_GIVE(0x%08X) (count 0x%08X of 0x%08X)\n",
                    kx7350_low32(&s->semaphore), KeReadStateSemaphore(&s->semaphore), KX7350_SEMAPHORE_LIMIT);
}

NTSTATUS kx7350_semaphore_take(const kx7350_log_site& site, semaphore_record* s, int32_t ms) {
    KX7350_SITE_LOG(site, LOG_DETAIL, "above SEMAPHORE_TAKE(0x%08X), _timeout = %d (count 0x%08X of 0x%08X)\n",
                    kx7350_low32(&s->semaphore), ms, KeReadStateSemaphore(&s->semaphore), KX7350_SEMAPHORE_LIMIT);
    LARGE_INTEGER timeout;
    // A relative wait in 100-nanosecond units, hence negative: 50 ms gives -500000. For -1 the
    // value is built but unused, since the wait gets no limit.
    timeout.QuadPart = -static_cast<int64_t>(ms) * 10000;
    NTSTATUS status =
        KeWaitForSingleObject(&s->semaphore, UserRequest, KernelMode, FALSE, ms == -1 ? nullptr : &timeout);
    if (status == STATUS_TIMEOUT)
        KX7350_SITE_LOG(site, LOG_DETAIL, "below SEMAPHORE_TAKE(0x%08X) -> TIMEOUT (count 0x%08X of 0x%08X)\n",
                        kx7350_low32(&s->semaphore), KeReadStateSemaphore(&s->semaphore), KX7350_SEMAPHORE_LIMIT);
    else
        KX7350_SITE_LOG(site, LOG_DETAIL, "below SEMAPHORE_TAKE(0x%08X) -> SUCCESS (count 0x%08X of 0x%08X)\n",
                        kx7350_low32(&s->semaphore), KeReadStateSemaphore(&s->semaphore), KX7350_SEMAPHORE_LIMIT);
    // Returned unchanged, so the caller sees STATUS_TIMEOUT when the limit ran out.
    return status;
}

int kx7350_per_host_lock_init() {
    per_host* host = kx7350_host();
    // Each mutex is rebuilt only while its initialized flag is not 1, so a later call leaves a
    // mutex in use alone.
    if (host->log_mutex.initialized != 1) mutex_record_init(&host->log_mutex, KX7350_MUTEX_LOG);
    if (host->per_host_mutex.initialized != 1) mutex_record_init(&host->per_host_mutex, KX7350_MUTEX_PER_HOST);
    if (host->bus_reset_mutex.initialized != 1)
        mutex_record_init(&host->bus_reset_mutex, KX7350_MUTEX_BUS_RESET);
    // Unlike the mutexes, the spin lock and the event are set up again on every call.
    KeInitializeSpinLock(&host->pci_config_lock);
    // No pulse of a bridge's bus is under way before the first board starts.
    KeInitializeEvent(&host->pulses_settled, NotificationEvent, TRUE);
    return 0;
}

int kx7350_per_host_lock_cleanup() {
    per_host* host = kx7350_host();
    // Only the flags are cleared, so the next lock_init rebuilds each mutex; nothing is released
    // here.
    host->log_mutex.initialized = 0;
    host->per_host_mutex.initialized = 0;
    host->bus_reset_mutex.initialized = 0;
    return 0;
}

int kx7350_per_device_lock_init(per_device* pdev) {
    // Same rule as for the driver-wide set: each mutex and semaphore is built only while its flag
    // is not 1.
    if (pdev->per_device_mutex.initialized != 1) {
        mutex_record_init(&pdev->per_device_mutex, KX7350_MUTEX_PER_DEVICE);
        KX7350_LOG(LOG_DETAIL, "Initialized mutex per_device_mutex (0x%08X:0x%02X)\n",
                   kx7350_low32(&pdev->per_device_mutex.lock), pdev->per_device_mutex.id);
    }
    if (pdev->counter_mutex.initialized != 1) {
        mutex_record_init(&pdev->counter_mutex, KX7350_MUTEX_COUNTER);
        KX7350_LOG(LOG_DETAIL, "Initialized mutex counter_mutex (0x%08X:0x%02X)\n",
                   kx7350_low32(&pdev->counter_mutex.lock), pdev->counter_mutex.id);
    }
    if (pdev->isr_sw_wakeup.initialized != 1) semaphore_record_init(&pdev->isr_sw_wakeup);
    if (pdev->isr_sw_exit.initialized != 1) semaphore_record_init(&pdev->isr_sw_exit);
    return 0;
}

int kx7350_per_device_lock_cleanup(per_device* pdev) {
    pdev->per_device_mutex.initialized = 0;
    pdev->counter_mutex.initialized = 0;
    pdev->isr_sw_wakeup.initialized = 0;
    pdev->isr_sw_exit.initialized = 0;
    return 0;
}

int kx7350_per_open_lock_init(per_device* pdev) {
    for (uint32_t index = 0; index < KX7350_MAX_OPENS; ++index) {
        per_open* po = &pdev->per_open[index];
        // The per_open_mutex flag stands for the whole slot. The ioctl mutex and the wait event
        // are set up only together with it. Cleanup clears only that flag, so the next init
        // rebuilds all three.
        if (po->per_open_mutex.initialized == 1) continue;
        mutex_record_init(&po->per_open_mutex, KX7350_MUTEX_PER_OPEN);
        KX7350_LOG(LOG_DETAIL, "Initialized mutex per_open_mutex (0x%08X:0x%02X) for device 0x%0X open %d\n",
                   kx7350_low32(&po->per_open_mutex.lock), po->per_open_mutex.id, kx7350_low32(pdev), index);
        mutex_record_init(&po->per_open_ioctl_mutex, KX7350_MUTEX_PER_OPEN_IOCTL);
        KX7350_LOG(LOG_DETAIL, "Initialized mutex per_open_ioctl_mutex (0x%08X:0x%02X) for device 0x%0X open %d\n",
                   kx7350_low32(&po->per_open_ioctl_mutex.lock), po->per_open_ioctl_mutex.id, kx7350_low32(pdev),
                   index);
        // An auto-reset event that starts unsignaled: each satisfied wait resets it, so one signal
        // wakes one waiter.
        KeInitializeEvent(&po->wait_event, SynchronizationEvent, FALSE);
    }
    return 0;
}

int kx7350_per_open_lock_cleanup(per_device* pdev) {
    for (uint32_t index = 0; index < KX7350_MAX_OPENS; ++index)
        if (pdev->per_open[index].per_open_mutex.initialized == 1) pdev->per_open[index].per_open_mutex.initialized = 0;
    return 0;
}
