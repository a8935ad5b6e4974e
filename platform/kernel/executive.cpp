// Executive services: interrupt levels, spin locks, interlocked operations, time, processors and
// the debugger. Dispatcher objects and waits are in dispatcher.cpp.
#include "executive.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "breakpoint_hits.h"
#include "cycle_clock.h"
#include "dpc_queue.h"
#include "kernel_state.h"

namespace {

thread_local KIRQL t_irql = PASSIVE_LEVEL;

[[noreturn]] void bug(const char* what) {
    std::fprintf(stderr, "stand-in kernel: %s\n", what);
    std::abort();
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
    bool to_passive = new_irql == PASSIVE_LEVEL && t_irql != PASSIVE_LEVEL;
    t_irql = new_irql;
    // DPCs queued by an interrupt this thread served while it held a fast mutex run now.
    if (to_passive) platform::run_deferred_dpcs();
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* interval) {
    if (t_irql > APC_LEVEL) bug("KeDelayExecutionThread above APC_LEVEL");
    platform::hand_over_deferred_dpcs();
    std::this_thread::sleep_for(relative_100ns(interval->QuadPart));
    return STATUS_SUCCESS;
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
    // A stalling thread may be waiting for work its deferred DPCs would start.
    platform::hand_over_deferred_dpcs();
    // The driver asks for a busy wait: stalls below a millisecond spin, for they would oversleep
    // by far more than they last; from a millisecond on they give the processor up.
    if (span >= std::chrono::milliseconds(1)) {
        std::this_thread::sleep_until(until);
        return;
    }
    while (std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

uint64_t ReadTimeStampCounter() {
    const platform::Kernel& kernel = platform::current_kernel();
    int64_t ns = platform::cycle_clock_ns() - kernel.boot_ns();
    // Starts well above zero so that differences of two readings are never taken from 0.
    return 1000000 + static_cast<uint64_t>(ns) * kernel.tsc_mhz() / 1000;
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

void RtlAssert(const char* failed_assertion, const char* file_name, uint32_t line_number, const char* message) {
    platform::record_breakpoint_hit(failed_assertion, file_name, line_number, message);
}

void KeBugCheckEx(uint32_t code, uintptr_t p1, uintptr_t p2, uintptr_t p3, uintptr_t p4) {
    std::fprintf(stderr, "stand-in kernel: bug check 0x%X (%zx, %zx, %zx, %zx)\n", code,
                 static_cast<size_t>(p1), static_cast<size_t>(p2), static_cast<size_t>(p3),
                 static_cast<size_t>(p4));
    std::abort();
}
