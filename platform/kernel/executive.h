// Executive services of the stand-in kernel: interrupt levels, dispatcher objects (events,
// semaphores), fast mutexes, spin locks, waits, stalls, the time-stamp counter, system time,
// processor numbers and the debugger print.
//
// Dispatcher objects are plain records so that they can live inside zero-filled driver records
// (initialise them before use). Each keeps the queue of its own waits.
#pragma once

#include "types.h"

// ---- Interrupt request level (per thread) ----
KIRQL KeGetCurrentIrql();
KIRQL KfRaiseIrql(KIRQL new_irql);  // returns the previous level; raising below it is a bug
void KfLowerIrql(KIRQL new_irql);   // lowering above the current level is a bug

// ---- Dispatcher objects ----
enum EVENT_TYPE : int32_t { NotificationEvent = 0, SynchronizationEvent = 1 };

// Every waitable object starts with this header. Each object keeps its own queue of the waits on
// it, so that a set, release or signal wakes only the threads that it can satisfy.
struct DISPATCHER_HEADER {
    int32_t Type;         // 0 unset, 1 notification event, 2 synchronisation event, 5 semaphore,
                          // 6 fast mutex
    int32_t SignalState;  // event: 0/1; semaphore: current count; fast mutex: 1 free, 0 owned
    int32_t WaitCount;    // waits queued on the object
    int32_t Spinners;     // fast mutex: 1 while a thread polls it before its wait
    int32_t Woken;        // fast mutex: waits told to try it again that have not yet
    void* WaitListHead;   // the stand-in's queue of those waits, oldest first
};

struct KEVENT {
    DISPATCHER_HEADER Header;
};

struct KSEMAPHORE {
    DISPATCHER_HEADER Header;
    int32_t Limit;
};

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
int32_t KeSetEvent(KEVENT* event, int32_t increment, BOOLEAN wait);  // previous state
void KeClearEvent(KEVENT* event);
int32_t KeResetEvent(KEVENT* event);  // previous state
int32_t KeReadStateEvent(const KEVENT* event);

void KeInitializeSemaphore(KSEMAPHORE* semaphore, int32_t count, int32_t limit);
// Raises the count by `adjustment`; going over the limit is a loud failure (bug check), as in the
// kernel this stands in for. Returns the previous count.
int32_t KeReleaseSemaphore(KSEMAPHORE* semaphore, int32_t increment, int32_t adjustment,
                           BOOLEAN wait);
int32_t KeReadStateSemaphore(const KSEMAPHORE* semaphore);

enum KWAIT_REASON : int32_t { Executive = 0, UserRequest = 6 };
enum WAIT_TYPE : int32_t { WaitAll = 0, WaitAny = 1 };

// Waits for an event or a semaphore. `timeout` is relative when negative, in 100 ns units, and an
// absolute system time when positive; nullptr waits for ever; a zero timeout polls. Answers
// STATUS_SUCCESS or STATUS_TIMEOUT. Waiting with a non-zero timeout above APC_LEVEL is a bug.
// The stand-in delivers no alerts or APCs: an alertable wait ends like any other.
NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, LARGE_INTEGER* timeout);

constexpr uint32_t MAXIMUM_WAIT_OBJECTS = 64;
struct KWAIT_BLOCK;  // the stand-in keeps its wait blocks itself; the array may be nullptr

// Waits for any one (STATUS_WAIT_0 + its index) or all (STATUS_WAIT_0) of `count` objects, with
// the timeouts of KeWaitForSingleObject. A wait for all takes every object's signal at once, and
// only when all of them are signalled. More than MAXIMUM_WAIT_OBJECTS objects, none, or an object
// named twice in a wait for all is a bug.
NTSTATUS KeWaitForMultipleObjects(uint32_t count, void* objects[], WAIT_TYPE type, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, LARGE_INTEGER* timeout,
                                  KWAIT_BLOCK* wait_block_array);

// Sleeps the calling thread for a relative interval (negative, 100 ns units).
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, LARGE_INTEGER* interval);

// ---- Fast mutexes (not recursive; raise the holder to APC_LEVEL) ----
// On a cache line of its own: the threads that poll or queue on it do not pull the holder's
// records, which follow it, away from the holder.
struct alignas(64) FAST_MUTEX {
    DISPATCHER_HEADER Gate;  // SignalState 1 free, 0 owned; waiters queue here, first come first served
    void* Owner;             // owning thread's token
    KIRQL OldIrql;
};

void ExInitializeFastMutex(FAST_MUTEX* mutex);
void ExAcquireFastMutex(FAST_MUTEX* mutex);
void ExReleaseFastMutex(FAST_MUTEX* mutex);
BOOLEAN ExTryToAcquireFastMutex(FAST_MUTEX* mutex);
// Whether the calling thread owns the mutex: what a checked build asserts of a mutex its caller
// must hold (the owner field itself changes under other threads as they take the mutex). Any IRQL.
BOOLEAN ExIsFastMutexOwnedByCurrentThread(const FAST_MUTEX* mutex);

// ---- Spin locks ----
using KSPIN_LOCK = uintptr_t;
void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* old_irql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL old_irql);
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);

// ---- Interlocked operations ----
int32_t InterlockedIncrement(volatile int32_t* value);
int32_t InterlockedDecrement(volatile int32_t* value);
int32_t InterlockedExchange(volatile int32_t* target, int32_t value);

// ---- Time ----
// Busy wait. The stand-in scales the real stall by the machine's stall scale, so that bounded
// polling loops end quickly in tests; callers must rely on the count of polls only. A stall of a
// millisecond or more gives the processor up for its length instead of spinning.
void KeStallExecutionProcessor(uint32_t microseconds);

// The processor's time-stamp counter, ticking at the machine's processor speed (a nominal
// 1000 MHz when the machine reports none). Always positive as a signed number.
uint64_t ReadTimeStampCounter();

// System time in 100 ns units since 1601-01-01 (UTC), and its local-time twin.
void KeQuerySystemTime(LARGE_INTEGER* time);
void ExSystemTimeToLocalTime(const LARGE_INTEGER* system_time, LARGE_INTEGER* local_time);

struct TIME_FIELDS {
    int16_t Year;
    int16_t Month;
    int16_t Day;
    int16_t Hour;
    int16_t Minute;
    int16_t Second;
    int16_t Milliseconds;
    int16_t Weekday;
};
void RtlTimeToTimeFields(const LARGE_INTEGER* time, TIME_FIELDS* fields);

// ---- Processors ----
uint32_t KeQueryActiveProcessorCount();  // the machine's processor count
uint32_t KeGetCurrentProcessorNumber();  // stable per thread, below the count

// ---- Kernel debugger ----
// Formats one message (printf style) into the machine's debugger output.
uint32_t DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A checked build's failed assertion: the kernel debugger stops the machine at `file_name` and
// `line_number` with `message`. The stand-in has no debugger to stop in: it records the stop for
// the whole process (platform/kernel/breakpoint_hits.h) and returns, so the caller goes on.
void RtlAssert(const char* failed_assertion, const char* file_name, uint32_t line_number, const char* message);

// ---- Bug check: stops the machine loudly (the process aborts with the reason). ----
[[noreturn]] void KeBugCheckEx(uint32_t code, uintptr_t p1, uintptr_t p2, uintptr_t p3,
                               uintptr_t p4);
