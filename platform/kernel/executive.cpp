// Executive services: interrupt levels, dispatcher objects, fast mutexes, spin locks, time.
#include "executive.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "kernel_state.h"

namespace {

// One dispatcher lock for every waitable object of the process, as the kernel's dispatcher
// database lock; every change of a signal state wakes all waiters, who re-test their object.
std::mutex g_dispatcher;
std::condition_variable g_dispatcher_changed;

thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local char t_thread_token;  // its address identifies the thread

constexpr int32_t kTypeNotificationEvent = 1;
constexpr int32_t kTypeSynchronizationEvent = 2;
constexpr int32_t kTypeSemaphore = 5;

[[noreturn]] void bug(const char* what) {
    std::fprintf(stderr, "stand-in kernel: %s\n", what);
    std::abort();
}

// Tests the object and consumes the signal when the wait is satisfied. Dispatcher lock held.
bool try_satisfy(DISPATCHER_HEADER* header) {
    switch (header->Type) {
        case kTypeNotificationEvent:
            return header->SignalState != 0;
        case kTypeSynchronizationEvent:
            if (header->SignalState == 0) return false;
            header->SignalState = 0;
            return true;
        case kTypeSemaphore:
            if (header->SignalState <= 0) return false;
            --header->SignalState;
            return true;
        default:
            bug("wait on an object that was never initialised");
    }
}

// True for a thread of a machine that has crashed. Dispatcher lock held.
bool halted() {
    platform::Kernel* kernel = platform::current_kernel_or_null();
    return kernel && kernel->halted.load();
}

// A waiting thread of a crashed machine goes no further.
[[noreturn]] void end_halted(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    t_irql = PASSIVE_LEVEL;
    platform::end_halted_thread();
}

// A negative time is an interval in 100 ns units; a positive one an absolute system time
// (100 ns units since 1601), which is most often already past.
std::chrono::nanoseconds relative_100ns(int64_t quad) {
    if (quad <= 0) return std::chrono::nanoseconds(-quad * 100);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return std::chrono::nanoseconds(quad > now.QuadPart ? (quad - now.QuadPart) * 100 : 0);
}

}  // namespace

// ---- IRQL ----
KIRQL KeGetCurrentIrql() { return t_irql; }

KIRQL KfRaiseIrql(KIRQL new_irql) {
    KIRQL old = t_irql;
    if (new_irql < old) bug("KfRaiseIrql to a lower level");
    t_irql = new_irql;
    return old;
}

void KfLowerIrql(KIRQL new_irql) {
    if (new_irql > t_irql) bug("KfLowerIrql to a higher level");
    t_irql = new_irql;
}

// ---- Events and semaphores ----
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
    std::lock_guard lock(g_dispatcher);
    event->Header.Type = type == NotificationEvent ? kTypeNotificationEvent : kTypeSynchronizationEvent;
    event->Header.SignalState = state ? 1 : 0;
}

int32_t KeSetEvent(KEVENT* event, int32_t, BOOLEAN) {
    int32_t previous;
    {
        std::lock_guard lock(g_dispatcher);
        previous = event->Header.SignalState;
        event->Header.SignalState = 1;
    }
    g_dispatcher_changed.notify_all();
    return previous;
}

void KeClearEvent(KEVENT* event) {
    std::lock_guard lock(g_dispatcher);
    event->Header.SignalState = 0;
}

int32_t KeResetEvent(KEVENT* event) {
    std::lock_guard lock(g_dispatcher);
    int32_t previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

int32_t KeReadStateEvent(const KEVENT* event) {
    std::lock_guard lock(g_dispatcher);
    return event->Header.SignalState;
}

void KeInitializeSemaphore(KSEMAPHORE* semaphore, int32_t count, int32_t limit) {
    std::lock_guard lock(g_dispatcher);
    semaphore->Header.Type = kTypeSemaphore;
    semaphore->Header.SignalState = count;
    semaphore->Limit = limit;
}

int32_t KeReleaseSemaphore(KSEMAPHORE* semaphore, int32_t, int32_t adjustment, BOOLEAN) {
    int32_t previous;
    {
        std::lock_guard lock(g_dispatcher);
        previous = semaphore->Header.SignalState;
        if (adjustment < 1 || previous + static_cast<int64_t>(adjustment) > semaphore->Limit) {
            std::fprintf(stderr, "stand-in kernel: semaphore limit exceeded (count %d, limit %d, +%d)\n",
                         previous, semaphore->Limit, adjustment);
            std::abort();
        }
        semaphore->Header.SignalState = previous + adjustment;
    }
    g_dispatcher_changed.notify_all();
    return previous;
}

int32_t KeReadStateSemaphore(const KSEMAPHORE* semaphore) {
    std::lock_guard lock(g_dispatcher);
    return semaphore->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               LARGE_INTEGER* timeout) {
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    bool polls = timeout && timeout->QuadPart == 0;
    if (!polls && t_irql > APC_LEVEL) bug("KeWaitForSingleObject with a wait above APC_LEVEL");
    std::unique_lock lock(g_dispatcher);
    if (!timeout) {
        g_dispatcher_changed.wait(lock, [&] { return halted() || try_satisfy(header); });
        if (halted()) end_halted(lock);
        return STATUS_SUCCESS;
    }
    auto deadline = std::chrono::steady_clock::now() + relative_100ns(timeout->QuadPart);
    bool satisfied = g_dispatcher_changed.wait_until(lock, deadline, [&] { return halted() || try_satisfy(header); });
    if (halted()) end_halted(lock);
    return satisfied ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* interval) {
    if (t_irql > APC_LEVEL) bug("KeDelayExecutionThread above APC_LEVEL");
    std::this_thread::sleep_for(relative_100ns(interval->QuadPart));
    return STATUS_SUCCESS;
}

void platform::halt_kernel(Kernel& kernel) {
    {
        std::lock_guard lock(g_dispatcher);
        kernel.halted = true;
    }
    g_dispatcher_changed.notify_all();
}

// ---- Fast mutexes ----
void ExInitializeFastMutex(FAST_MUTEX* mutex) {
    std::lock_guard lock(g_dispatcher);
    mutex->Count = 1;
    mutex->Spare = 0;
    mutex->Owner = nullptr;
    mutex->OldIrql = PASSIVE_LEVEL;
}

void ExAcquireFastMutex(FAST_MUTEX* mutex) {
    if (t_irql > APC_LEVEL) bug("ExAcquireFastMutex above APC_LEVEL");
    KIRQL old = KfRaiseIrql(APC_LEVEL);
    std::unique_lock lock(g_dispatcher);
    if (mutex->Owner == &t_thread_token) bug("fast mutex acquired twice by one thread");
    g_dispatcher_changed.wait(lock, [&] { return halted() || mutex->Count == 1; });
    if (halted()) end_halted(lock);
    mutex->Count = 0;
    mutex->Owner = &t_thread_token;
    mutex->OldIrql = old;
}

BOOLEAN ExTryToAcquireFastMutex(FAST_MUTEX* mutex) {
    if (t_irql > APC_LEVEL) bug("ExTryToAcquireFastMutex above APC_LEVEL");
    KIRQL old = KfRaiseIrql(APC_LEVEL);
    std::lock_guard lock(g_dispatcher);
    if (mutex->Count != 1) {
        t_irql = old;
        return FALSE;
    }
    mutex->Count = 0;
    mutex->Owner = &t_thread_token;
    mutex->OldIrql = old;
    return TRUE;
}

void ExReleaseFastMutex(FAST_MUTEX* mutex) {
    KIRQL old;
    {
        std::lock_guard lock(g_dispatcher);
        if (mutex->Count != 0 || mutex->Owner != &t_thread_token)
            bug("fast mutex released by a thread that does not own it");
        old = mutex->OldIrql;
        mutex->Owner = nullptr;
        mutex->Count = 1;
    }
    g_dispatcher_changed.notify_all();
    KfLowerIrql(old);
}

// ---- Spin locks ----
void KeInitializeSpinLock(KSPIN_LOCK* lock) { std::atomic_ref<KSPIN_LOCK>(*lock).store(0); }

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
    std::atomic_ref<KSPIN_LOCK> word(*lock);
    KSPIN_LOCK expected = 0;
    while (!word.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        std::this_thread::yield();
    }
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) {
    std::atomic_ref<KSPIN_LOCK>(*lock).store(0, std::memory_order_release);
}

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* old_irql) {
    *old_irql = KfRaiseIrql(t_irql > DISPATCH_LEVEL ? t_irql : DISPATCH_LEVEL);
    KeAcquireSpinLockAtDpcLevel(lock);
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL old_irql) {
    KeReleaseSpinLockFromDpcLevel(lock);
    KfLowerIrql(old_irql);
}

// ---- Interlocked ----
int32_t InterlockedIncrement(volatile int32_t* value) {
    return std::atomic_ref<int32_t>(*const_cast<int32_t*>(value)).fetch_add(1) + 1;
}
int32_t InterlockedDecrement(volatile int32_t* value) {
    return std::atomic_ref<int32_t>(*const_cast<int32_t*>(value)).fetch_sub(1) - 1;
}
int32_t InterlockedExchange(volatile int32_t* target, int32_t value) {
    return std::atomic_ref<int32_t>(*const_cast<int32_t*>(target)).exchange(value);
}

// ---- Time ----
void KeStallExecutionProcessor(uint32_t microseconds) {
    double scale = platform::current_kernel().config().stall_scale;
    auto span = std::chrono::nanoseconds(static_cast<int64_t>(microseconds * 1000.0 * scale));
    auto until = std::chrono::steady_clock::now() + span;
    if (span > std::chrono::microseconds(200)) {
        std::this_thread::sleep_until(until);
        return;
    }
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

uint64_t ReadTimeStampCounter() {
    platform::Kernel& kernel = platform::current_kernel();
    uint64_t mhz = kernel.config().processor_mhz ? kernel.config().processor_mhz : 1000;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                   kernel.boot_time())
                  .count();
    // Starts well above zero so that differences of two readings are never taken from 0.
    return 1000000 + static_cast<uint64_t>(ns) * mhz / 1000;
}

namespace {
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
}

void KeQuerySystemTime(LARGE_INTEGER* time) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
    time->QuadPart = ticks + kSecondsFrom1601To1970 * 10000000LL;
}

void ExSystemTimeToLocalTime(const LARGE_INTEGER* system_time, LARGE_INTEGER* local_time) {
    time_t seconds = static_cast<time_t>(system_time->QuadPart / 10000000LL - kSecondsFrom1601To1970);
    struct tm local {};
    localtime_r(&seconds, &local);
    local_time->QuadPart = system_time->QuadPart + static_cast<int64_t>(local.tm_gmtoff) * 10000000LL;
}

void RtlTimeToTimeFields(const LARGE_INTEGER* time, TIME_FIELDS* fields) {
    int64_t ticks = time->QuadPart;
    time_t seconds = static_cast<time_t>(ticks / 10000000LL - kSecondsFrom1601To1970);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    fields->Year = static_cast<int16_t>(parts.tm_year + 1900);
    fields->Month = static_cast<int16_t>(parts.tm_mon + 1);
    fields->Day = static_cast<int16_t>(parts.tm_mday);
    fields->Hour = static_cast<int16_t>(parts.tm_hour);
    fields->Minute = static_cast<int16_t>(parts.tm_min);
    fields->Second = static_cast<int16_t>(parts.tm_sec);
    fields->Milliseconds = static_cast<int16_t>((ticks / 10000) % 1000);
    fields->Weekday = static_cast<int16_t>(parts.tm_wday);
}

// ---- Processors ----
uint32_t KeQueryActiveProcessorCount() { return platform::current_kernel().config().processor_count; }

uint32_t KeGetCurrentProcessorNumber() {
    static std::atomic<uint32_t> next{0};
    thread_local uint32_t number = next.fetch_add(1);
    return number % KeQueryActiveProcessorCount();
}

// ---- Debugger ----
uint32_t DbgPrint(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    platform::current_kernel().debugger_print(buffer);
    return 0;
}

void KeBugCheckEx(uint32_t code, uintptr_t p1, uintptr_t p2, uintptr_t p3, uintptr_t p4) {
    std::fprintf(stderr, "stand-in kernel: bug check 0x%X (%zx, %zx, %zx, %zx)\n", code,
                 static_cast<size_t>(p1), static_cast<size_t>(p2), static_cast<size_t>(p3),
                 static_cast<size_t>(p4));
    std::abort();
}
