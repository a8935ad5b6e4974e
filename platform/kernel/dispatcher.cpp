// Dispatcher objects and waits: events, semaphores, fast mutexes, and waits for one, any or all.
//
// Each object keeps a queue of the waits on it. The queues are guarded by a small table of locks
// chosen by the object's address (a wait on several objects takes their locks in table order);
// signal states are atomic words. A set, release or signal walks only its own object's queue and
// wakes the waits it satisfies, handing the signal to the waiter; a wait for all is only woken
// when every one of its objects reads signalled, and then takes all the signals under all their
// locks or queues again. A waiting thread sleeps on a parking spot of its own.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "dispatcher.h"
#include "kernel_state.h"
#include "mutex_gate.h"

namespace {

constexpr int32_t kTypeNotificationEvent = 1;
constexpr int32_t kTypeSynchronizationEvent = 2;
constexpr int32_t kTypeSemaphore = 5;
constexpr int32_t kTypeFastMutex = 6;

// A wait's outcome while it is queued: still waiting, satisfied by the object at an index, gone
// (timed out), or to re-test its objects (a wait for all whose objects all read signalled).
constexpr int32_t kWaiting = -1;
constexpr int32_t kTimedOut = -2;
constexpr int32_t kRecheck = -3;
constexpr int32_t kHalted = -4;  // its machine crashed: the thread goes no further

thread_local char t_thread_token;  // its address identifies the thread

[[noreturn]] void bug(const char* what) {
    std::fprintf(stderr, "stand-in kernel: %s\n", what);
    std::abort();
}

std::atomic_ref<int32_t> state_of(DISPATCHER_HEADER* header) { return std::atomic_ref<int32_t>(header->SignalState); }
std::atomic_ref<int32_t> count_of(DISPATCHER_HEADER* header) { return std::atomic_ref<int32_t>(header->WaitCount); }

thread_local std::size_t t_wakeups = 0;  // permits this thread has taken

// Where a waiting thread sleeps. Every change of a queued wait's outcome by another thread is
// followed by exactly one unpark, and the waiter takes that permit before it returns: so the
// waker is through with the wait before the waiter's stack goes.
class Parker {
public:
    void unpark() {
        std::lock_guard lock(mutex_);
        ++permits_;
        changed_.notify_one();
    }
    // False when the deadline passed first.
    bool park(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
        std::unique_lock lock(mutex_);
        auto has_permit = [&] { return permits_ > 0; };
        if (!deadline)
            changed_.wait(lock, has_permit);
        else if (!changed_.wait_until(lock, *deadline, has_permit))
            return false;
        --permits_;
        ++t_wakeups;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int permits_ = 0;
};

thread_local Parker t_parker;

struct WaitContext;

// One object of a wait, queued on that object. Filled in by the wait (only as many as it has).
struct WaitBlock {
    WaitBlock* next;
    WaitBlock* prev;
    DISPATCHER_HEADER* object;
    WaitContext* context;
    int32_t index;
    bool queued;
};

struct WaitContext {
    std::atomic<int32_t> outcome{kWaiting};
    Parker* parker = &t_parker;
    bool all = false;
    WaitBlock* blocks = nullptr;
    uint32_t count = 0;
};

// ---- Waits of crashed machines ----
// The waits that sleep, with their machine, so that a crash can end every wait of its machine and
// no other. Only a wait that has to sleep registers; one satisfied at once never comes here.
std::mutex g_sleepers_mutex;
std::unordered_multimap<platform::Kernel*, WaitContext*> g_sleepers;

// Ends the calling thread where it waits in a machine that has crashed.
[[noreturn]] void end_halted() {
    KfLowerIrql(PASSIVE_LEVEL);
    platform::end_halted_thread();
}

// Registers a sleeping wait for its lifetime; false when its machine has already crashed.
class Sleeper {
public:
    explicit Sleeper(WaitContext* context) : kernel_(platform::current_kernel_or_null()), context_(context) {
        if (!kernel_) return;
        std::lock_guard lock(g_sleepers_mutex);
        halted_ = kernel_->halted.load();
        if (!halted_) entry_ = g_sleepers.emplace(kernel_, context_);
    }
    ~Sleeper() {
        if (!kernel_ || halted_) return;
        std::lock_guard lock(g_sleepers_mutex);
        g_sleepers.erase(entry_);
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    bool halted() const { return halted_; }
    bool machine_halted() const { return kernel_ && kernel_->halted.load(); }

private:
    platform::Kernel* kernel_;
    WaitContext* context_;
    bool halted_ = false;
    std::unordered_multimap<platform::Kernel*, WaitContext*>::iterator entry_;
};

// ---- The lock table ----
constexpr std::size_t kLocks = 256;
struct alignas(64) PaddedMutex {
    std::mutex mutex;
};
PaddedMutex g_locks[kLocks];

std::size_t lock_index(const void* object) {
    auto address = reinterpret_cast<uintptr_t>(object);
    return static_cast<std::size_t>((address >> 4) * 0x9E3779B97F4A7C15ull >> 56) % kLocks;
}

std::mutex& lock_of(const void* object) { return g_locks[lock_index(object)].mutex; }

// The locks of several objects, each once, in table order.
class ObjectLocks {
public:
    ObjectLocks(DISPATCHER_HEADER* const* objects, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) indexes_[i] = lock_index(objects[i]);
        std::sort(indexes_.begin(), indexes_.begin() + count);
        count_ = static_cast<uint32_t>(std::unique(indexes_.begin(), indexes_.begin() + count) - indexes_.begin());
        lock();
    }
    ~ObjectLocks() {
        if (held_) unlock();
    }
    void lock() {
        for (uint32_t i = 0; i < count_; ++i) g_locks[indexes_[i]].mutex.lock();
        held_ = true;
    }
    void unlock() {
        for (uint32_t i = count_; i > 0; --i) g_locks[indexes_[i - 1]].mutex.unlock();
        held_ = false;
    }

private:
    std::array<std::size_t, MAXIMUM_WAIT_OBJECTS> indexes_;
    uint32_t count_ = 0;
    bool held_ = false;
};

// ---- Queues (object's lock held) ----
void enqueue(WaitBlock* block) {
    auto** head = reinterpret_cast<WaitBlock**>(&block->object->WaitListHead);
    if (!*head) {
        block->next = block->prev = block;
        *head = block;
    } else {
        WaitBlock* last = (*head)->prev;
        block->prev = last;
        block->next = *head;
        last->next = block;
        (*head)->prev = block;
    }
    block->queued = true;
    count_of(block->object).fetch_add(1);
}

void dequeue(WaitBlock* block) {
    if (!block->queued) return;
    auto** head = reinterpret_cast<WaitBlock**>(&block->object->WaitListHead);
    if (block->next == block) {
        *head = nullptr;
    } else {
        block->prev->next = block->next;
        block->next->prev = block->prev;
        if (*head == block) *head = block->next;
    }
    block->queued = false;
    count_of(block->object).fetch_sub(1);
}

// ---- Signal states ----
void check_type(const DISPATCHER_HEADER* header) {
    switch (header->Type) {
        case kTypeNotificationEvent:
        case kTypeSynchronizationEvent:
        case kTypeSemaphore:
        case kTypeFastMutex:
            return;
        default:
            bug("wait on an object that was never initialised");
    }
}

bool signalled(DISPATCHER_HEADER* header) { return state_of(header).load() > 0; }

// Takes the object's signal for one wait when it has one. Events and semaphores change only under
// their object's lock; a fast mutex is also taken without it, hence the exchange.
bool take_signal(DISPATCHER_HEADER* header) {
    auto state = state_of(header);
    switch (header->Type) {
        case kTypeNotificationEvent:
            return state.load() != 0;
        case kTypeSynchronizationEvent:
        case kTypeFastMutex: {
            int32_t expected = 1;
            return state.compare_exchange_strong(expected, 0);
        }
        case kTypeSemaphore: {
            int32_t count = state.load();
            while (count > 0)
                if (state.compare_exchange_weak(count, count - 1)) return true;
            return false;
        }
        default:
            bug("wait on an object that was never initialised");
    }
}

// Gives back a signal taken for a wait that had already ended another way.
void return_signal(DISPATCHER_HEADER* header) {
    if (header->Type == kTypeNotificationEvent) return;
    if (header->Type == kTypeSemaphore)
        state_of(header).fetch_add(1);
    else
        state_of(header).store(1);
}

bool all_signalled(const WaitContext& context) {
    for (uint32_t i = 0; i < context.count; ++i)
        if (!signalled(context.blocks[i].object)) return false;
    return true;
}

// Takes every object's signal of a wait for all; all locks held and all objects signalled.
void take_all(WaitContext& context) {
    for (uint32_t i = 0; i < context.count; ++i) take_signal(context.blocks[i].object);
}

// Wakes the waits on `header` that its signal satisfies, oldest first; the object's lock held.
// A wait for one object gets the signal handed over; a wait for all is told to re-test when all of
// its objects read signalled.
void satisfy_waits(DISPATCHER_HEADER* header) {
    auto* block = static_cast<WaitBlock*>(header->WaitListHead);
    // Only the block at hand may leave the queue during the walk.
    for (int32_t left = count_of(header).load(); left > 0 && signalled(header); --left) {
        WaitBlock* next = block->next;
        WaitContext* context = block->context;
        int32_t expected = kWaiting;
        if (context->outcome.load() != kWaiting) {
            // Ended another way; it leaves the queue itself.
        } else if (context->all) {
            if (all_signalled(*context) && context->outcome.compare_exchange_strong(expected, kRecheck))
                context->parker->unpark();
        } else if (take_signal(header)) {
            if (context->outcome.compare_exchange_strong(expected, block->index)) {
                dequeue(block);
                context->parker->unpark();
            } else {
                return_signal(header);
            }
        }
        block = next;
    }
}

// ---- Waiting ----
std::optional<std::chrono::steady_clock::time_point> deadline_of(const LARGE_INTEGER* timeout) {
    if (!timeout) return std::nullopt;
    int64_t quad = timeout->QuadPart;
    if (quad <= 0) return std::chrono::steady_clock::now() + std::chrono::nanoseconds(-quad * 100);
    // A positive time is an absolute system time (100 ns units since 1601), most often past.
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(quad > now.QuadPart ? (quad - now.QuadPart) * 100 : 0);
}

// Satisfies the wait at once when it can; the objects' locks held. Answers the index of the
// object, 0 for a wait for all, or kWaiting.
int32_t try_now(WaitContext& context) {
    if (context.all) {
        if (!all_signalled(context)) return kWaiting;
        take_all(context);
        return 0;
    }
    for (uint32_t i = 0; i < context.count; ++i)
        if (take_signal(context.blocks[i].object)) return static_cast<int32_t>(i);
    return kWaiting;
}

void dequeue_all(WaitContext& context) {
    for (uint32_t i = 0; i < context.count; ++i) dequeue(&context.blocks[i]);
}

// Waits for one, any or all of `count` objects: the index of the object that satisfied the wait
// (0 for a wait for all), or kTimedOut.
int32_t wait_for(DISPATCHER_HEADER* const* objects, uint32_t count, bool all, const LARGE_INTEGER* timeout) {
    std::array<WaitBlock, MAXIMUM_WAIT_OBJECTS> blocks;
    WaitContext context;
    context.all = all;
    context.blocks = blocks.data();
    context.count = count;
    for (uint32_t i = 0; i < count; ++i)
        blocks[i] = WaitBlock{nullptr, nullptr, objects[i], &context, static_cast<int32_t>(i), false};
    auto deadline = deadline_of(timeout);
    bool polls = timeout && timeout->QuadPart == 0;

    ObjectLocks locks(objects, count);
    for (uint32_t i = 0; i < count; ++i) check_type(objects[i]);
    // Queued before the first try: a fast mutex is released without its lock, and its release
    // looks for queued waits only after it has freed the mutex.
    for (uint32_t i = 0; i < count; ++i) enqueue(&blocks[i]);
    int32_t now = try_now(context);
    if (now != kWaiting || polls) {
        dequeue_all(context);
        return now == kWaiting ? kTimedOut : now;
    }
    Sleeper sleeper(&context);
    if (sleeper.halted()) {
        dequeue_all(context);
        locks.unlock();
        end_halted();
    }
    locks.unlock();

    for (;;) {
        if (!context.parker->park(deadline)) {
            int32_t expected = kWaiting;
            if (context.outcome.compare_exchange_strong(expected, kTimedOut)) {
                locks.lock();
                dequeue_all(context);
                return kTimedOut;
            }
            // Satisfied (or told to re-test) just now: its waker's permit comes at once.
            context.parker->park(std::nullopt);
            deadline = std::chrono::steady_clock::now();
        }
        int32_t outcome = context.outcome.load();
        locks.lock();
        if (outcome == kHalted) {
            dequeue_all(context);
            locks.unlock();
            end_halted();
        }
        if (outcome >= 0) {
            dequeue_all(context);
            return outcome;
        }
        // A wait for all whose objects all read signalled: take them all, or queue on.
        if (all_signalled(context)) {
            take_all(context);
            dequeue_all(context);
            return 0;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            dequeue_all(context);
            return kTimedOut;
        }
        context.outcome.store(kWaiting);
        // A crash that came while this wait re-tested found no waiting outcome to change.
        if (sleeper.machine_halted()) {
            dequeue_all(context);
            locks.unlock();
            end_halted();
        }
        locks.unlock();
    }
}

void initialise(DISPATCHER_HEADER* header, int32_t type, int32_t state) {
    std::lock_guard lock(lock_of(header));
    header->Type = type;
    state_of(header).store(state);
    count_of(header).store(0);
    header->WaitListHead = nullptr;
}

// Changes the state under the object's lock and wakes what the new state satisfies; answers the
// previous state.
template <typename Change>
int32_t signal(DISPATCHER_HEADER* header, Change change) {
    std::lock_guard lock(lock_of(header));
    int32_t previous = state_of(header).load();
    change(previous);
    if (signalled(header)) satisfy_waits(header);
    return previous;
}

}  // namespace

std::size_t platform::threads_waiting_on(const DISPATCHER_HEADER* object) {
    return static_cast<std::size_t>(std::atomic_ref<int32_t>(const_cast<DISPATCHER_HEADER*>(object)->WaitCount).load());
}

std::size_t platform::wakeups_of_this_thread() { return t_wakeups; }

// ---- Events and semaphores ----
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
    initialise(&event->Header, type == NotificationEvent ? kTypeNotificationEvent : kTypeSynchronizationEvent,
               state ? 1 : 0);
}

int32_t KeSetEvent(KEVENT* event, int32_t, BOOLEAN) {
    return signal(&event->Header, [&](int32_t) { state_of(&event->Header).store(1); });
}

void KeClearEvent(KEVENT* event) { KeResetEvent(event); }

int32_t KeResetEvent(KEVENT* event) {
    std::lock_guard lock(lock_of(&event->Header));
    return state_of(&event->Header).exchange(0);
}

int32_t KeReadStateEvent(const KEVENT* event) { return state_of(const_cast<DISPATCHER_HEADER*>(&event->Header)).load(); }

void KeInitializeSemaphore(KSEMAPHORE* semaphore, int32_t count, int32_t limit) {
    semaphore->Limit = limit;
    initialise(&semaphore->Header, kTypeSemaphore, count);
}

int32_t KeReleaseSemaphore(KSEMAPHORE* semaphore, int32_t, int32_t adjustment, BOOLEAN) {
    return signal(&semaphore->Header, [&](int32_t previous) {
        if (adjustment < 1 || previous + static_cast<int64_t>(adjustment) > semaphore->Limit) {
            std::fprintf(stderr, "stand-in kernel: semaphore limit exceeded (count %d, limit %d, +%d)\n", previous,
                         semaphore->Limit, adjustment);
            std::abort();
        }
        state_of(&semaphore->Header).store(previous + adjustment);
    });
}

int32_t KeReadStateSemaphore(const KSEMAPHORE* semaphore) {
    return state_of(const_cast<DISPATCHER_HEADER*>(&semaphore->Header)).load();
}

NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* timeout) {
    bool polls = timeout && timeout->QuadPart == 0;
    if (!polls && KeGetCurrentIrql() > APC_LEVEL) bug("KeWaitForSingleObject with a wait above APC_LEVEL");
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    return wait_for(&header, 1, false, timeout) == kTimedOut ? STATUS_TIMEOUT : STATUS_SUCCESS;
}

NTSTATUS KeWaitForMultipleObjects(uint32_t count, void* objects[], WAIT_TYPE type, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, LARGE_INTEGER* timeout, KWAIT_BLOCK*) {
    bool polls = timeout && timeout->QuadPart == 0;
    if (!polls && KeGetCurrentIrql() > APC_LEVEL) bug("KeWaitForMultipleObjects with a wait above APC_LEVEL");
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) bug("KeWaitForMultipleObjects with no or too many objects");
    std::array<DISPATCHER_HEADER*, MAXIMUM_WAIT_OBJECTS> headers;
    for (uint32_t i = 0; i < count; ++i) {
        headers[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
        if (type == WaitAll)
            for (uint32_t j = 0; j < i; ++j)
                if (headers[j] == headers[i]) bug("KeWaitForMultipleObjects names an object twice in a wait for all");
    }
    int32_t outcome = wait_for(headers.data(), count, type == WaitAll, timeout);
    return outcome == kTimedOut ? STATUS_TIMEOUT : STATUS_WAIT_0 + outcome;
}

// ---- Fast mutexes ----
void ExInitializeFastMutex(FAST_MUTEX* mutex) {
    std::atomic_ref<void*>(mutex->Owner).store(nullptr, std::memory_order_relaxed);
    mutex->OldIrql = PASSIVE_LEVEL;
    initialise(&mutex->Gate, kTypeFastMutex, 1);
}

namespace {

// The holder's records, once the mutex is taken.
void take_ownership(FAST_MUTEX* mutex, KIRQL old) {
    std::atomic_ref<void*>(mutex->Owner).store(&t_thread_token, std::memory_order_relaxed);
    mutex->OldIrql = old;
}

}  // namespace

void ExAcquireFastMutex(FAST_MUTEX* mutex) {
    if (KeGetCurrentIrql() > APC_LEVEL) bug("ExAcquireFastMutex above APC_LEVEL");
    platform::FastMutexGate::arrive(mutex);
    if (std::atomic_ref<void*>(mutex->Owner).load(std::memory_order_relaxed) == &t_thread_token)
        bug("fast mutex acquired twice by one thread");
    KIRQL old = KfRaiseIrql(APC_LEVEL);
    int32_t expected = 1;
    if (!state_of(&mutex->Gate).compare_exchange_strong(expected, 0)) {
        DISPATCHER_HEADER* gate = &mutex->Gate;
        wait_for(&gate, 1, false, nullptr);
    }
    take_ownership(mutex, old);
}

BOOLEAN ExTryToAcquireFastMutex(FAST_MUTEX* mutex) {
    if (KeGetCurrentIrql() > APC_LEVEL) bug("ExTryToAcquireFastMutex above APC_LEVEL");
    int32_t expected = 1;
    if (!state_of(&mutex->Gate).compare_exchange_strong(expected, 0)) return FALSE;
    take_ownership(mutex, KfRaiseIrql(APC_LEVEL));
    return TRUE;
}

void ExReleaseFastMutex(FAST_MUTEX* mutex) {
    if (state_of(&mutex->Gate).load() != 0 ||
        std::atomic_ref<void*>(mutex->Owner).load(std::memory_order_relaxed) != &t_thread_token)
        bug("fast mutex released by a thread that does not own it");
    KIRQL old = mutex->OldIrql;
    std::atomic_ref<void*>(mutex->Owner).store(nullptr, std::memory_order_relaxed);
    state_of(&mutex->Gate).store(1);
    // A waiter counts itself before it tries the mutex under the lock: either it takes the mutex
    // there, or this release sees it counted and hands the mutex over.
    if (count_of(&mutex->Gate).load() != 0) {
        std::lock_guard lock(lock_of(&mutex->Gate));
        satisfy_waits(&mutex->Gate);
    }
    KfLowerIrql(old);
}

void platform::halt_kernel(Kernel& kernel) {
    std::lock_guard lock(g_sleepers_mutex);
    kernel.halted = true;
    auto [first, last] = g_sleepers.equal_range(&kernel);
    for (auto it = first; it != last; ++it) {
        WaitContext* context = it->second;
        int32_t expected = kWaiting;
        // A wait already satisfied keeps its outcome: its thread returns into the driver and ends
        // at its next wait.
        if (context->outcome.compare_exchange_strong(expected, kHalted)) context->parker->unpark();
    }
}
