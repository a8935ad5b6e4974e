// Dispatcher objects and waits: events, semaphores, fast mutexes, and waits for one, any or all.
//
// Each object keeps a queue of the waits on it. The queues are guarded by a small table of locks
// chosen by the object's address (a wait on several objects takes their locks in table order);
// signal states are atomic words. A set, release or signal walks only its own object's queue and
// wakes the waits it can satisfy. An event hands its signal to the wait it wakes. A semaphore or
// a fast mutex hands nothing over: it wakes as many waits as it has counts to give (not counting
// waits woken already that have not tried yet), and each woken wait competes for the count again
// with whoever else comes, so that a free mutex is not owned by a thread that is still asleep;
// only a wait that has lost that race for a millisecond is handed the count, so that none starves.
// A wait for all is only woken when every one of its objects reads signalled, and then takes all
// the signals under all their locks or queues again. A waiting thread sleeps on a parking spot of
// its own; wakers collect the spots under the object's lock and wake them after releasing it.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <optional>
#include <sys/syscall.h>
#include <unistd.h>

#include "dispatcher.h"
#include "dpc_queue.h"
#include "kernel_state.h"
#include "mutex_gate.h"

namespace {

constexpr int32_t kTypeNotificationEvent = 1;
constexpr int32_t kTypeSynchronizationEvent = 2;
constexpr int32_t kTypeSemaphore = 5;
constexpr int32_t kTypeFastMutex = 6;

// A wait's outcome while it is queued: still waiting, satisfied by the object at an index, gone
// (timed out), or to re-test its objects (woken by a semaphore or fast mutex to compete for it, or
// a wait for all whose objects all read signalled).
constexpr int32_t kWaiting = -1;
constexpr int32_t kTimedOut = -2;
constexpr int32_t kRecheck = -3;
constexpr int32_t kHalted = -4;  // its machine crashed: the thread goes no further

// Polls of a free fast mutex or semaphore count before a wait queues and sleeps: a holder that
// is about to let go costs far less than a sleep and a wake-up. A fast mutex is polled by one
// thread at a time, and only while no wait sleeps on it: every poller pulls the mutex's line
// away from its holder, so that with many threads on one mutex each hand-over cost several line
// transfers (eight client processes on one board reached two thirds of one process's throughput
// with every thread polling); with the others asleep, the thread at work keeps the mutex and
// its line. A semaphore is most often given by another thread's work that takes longer.
constexpr int kMutexSpinPolls = 50;
constexpr int kSemaphoreSpinPolls = 20;
// A wait that has lost the race for a fast mutex or a semaphore this long is handed the signal
// outright at a release, so that threads that come and go quickly cannot starve it; at most one
// such hand-over per lock of the table in that time, so that their cost stays small.
constexpr int64_t kHandOverAfterNs = 1000000;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

thread_local char t_thread_token;  // its address identifies the thread

[[noreturn]] void bug(const char* what) {
    std::fprintf(stderr, "stand-in kernel: %s\n", what);
    std::abort();
}

std::atomic_ref<int32_t> state_of(DISPATCHER_HEADER* header) { return std::atomic_ref<int32_t>(header->SignalState); }
std::atomic_ref<int32_t> count_of(DISPATCHER_HEADER* header) { return std::atomic_ref<int32_t>(header->WaitCount); }
std::atomic_ref<int32_t> woken_of(DISPATCHER_HEADER* header) { return std::atomic_ref<int32_t>(header->Woken); }

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

thread_local std::size_t t_wakeups = 0;  // permits this thread has taken

// Where a waiting thread sleeps. Every change of a queued wait's outcome by another thread is
// followed by exactly one unpark, and the waiter takes that permit before it returns: so the
// waker is through with the wait before the waiter's stack goes. The permit count is the futex
// word: an unpark is one atomic add and one wake call, with no lock the woken thread must then
// wait for. (The wake call may come after the permit was taken; a stray wake of a spot is
// harmless, for every sleep here re-tests its permit.)
class Parker {
public:
    void unpark() {
        permits_.fetch_add(1, std::memory_order_release);
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&permits_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    // False when the deadline passed first.
    bool park(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
        for (;;) {
            uint32_t permits = permits_.load(std::memory_order_acquire);
            if (permits > 0) {
                permits_.fetch_sub(1, std::memory_order_acq_rel);
                ++t_wakeups;
                return true;
            }
            timespec relative{};
            timespec* timeout = nullptr;
            if (deadline) {
                auto left = *deadline - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero()) return false;
                auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                relative.tv_sec = static_cast<time_t>(ns / 1000000000);
                relative.tv_nsec = static_cast<long>(ns % 1000000000);
                timeout = &relative;
            }
            ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&permits_), FUTEX_WAIT_PRIVATE, 0u, timeout, nullptr, 0);
        }
    }

private:
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    std::atomic<uint32_t> permits_{0};
};

thread_local Parker t_parker;

// The parking spots a signal has woken, unparked once the object's lock is released. A signal
// that wakes more threads than fit wakes the rest under the lock.
class Wakes {
public:
    Wakes() = default;
    Wakes(const Wakes&) = delete;
    Wakes& operator=(const Wakes&) = delete;
    ~Wakes() { unpark_all(); }
    void add(Parker* parker) {
        if (count_ == spots_.size())
            parker->unpark();
        else
            spots_[count_++] = parker;
    }
    void unpark_all() {
        for (std::size_t i = 0; i < count_; ++i) spots_[i]->unpark();
        count_ = 0;
    }

private:
    std::array<Parker*, 32> spots_{};
    std::size_t count_ = 0;
};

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
    int64_t since_ns = 0;  // when it went to sleep (steady clock)
    // Links in the machine's list of sleeping waits.
    WaitContext* next_sleeper = nullptr;
    WaitContext* prev_sleeper = nullptr;
};

// ---- Waits of crashed machines ----
// The waits that sleep, listed with their machine, so that a crash can end every wait of its
// machine and no other. Only a wait that has to sleep registers; one satisfied at once never
// comes here.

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
        std::lock_guard lock(kernel_->sleepers_mutex);
        halted_ = kernel_->halted.load();
        if (halted_) return;
        auto* head = static_cast<WaitContext*>(kernel_->sleepers);
        context_->next_sleeper = head;
        context_->prev_sleeper = nullptr;
        if (head) head->prev_sleeper = context_;
        kernel_->sleepers = context_;
    }
    ~Sleeper() {
        if (!kernel_ || halted_) return;
        std::lock_guard lock(kernel_->sleepers_mutex);
        if (context_->prev_sleeper)
            context_->prev_sleeper->next_sleeper = context_->next_sleeper;
        else
            kernel_->sleepers = context_->next_sleeper;
        if (context_->next_sleeper) context_->next_sleeper->prev_sleeper = context_->prev_sleeper;
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    bool halted() const { return halted_; }
    bool machine_halted() const { return kernel_ && kernel_->halted.load(); }

private:
    platform::Kernel* kernel_;
    WaitContext* context_;
    bool halted_ = false;
};

// ---- The lock table ----
constexpr std::size_t kLocks = 256;
struct alignas(64) PaddedMutex {
    std::mutex mutex;
    int64_t hand_over_from_ns = 0;  // no hand-over to a waiter before (guarded by the mutex)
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

// Objects whose waiters compete for the signal instead of being handed it.
bool competes(const DISPATCHER_HEADER* header) {
    return header->Type == kTypeSemaphore || header->Type == kTypeFastMutex;
}

bool signalled(DISPATCHER_HEADER* header) { return state_of(header).load() > 0; }

// Takes the object's signal for one wait when it has one. Events change only under their
// object's lock; fast mutexes and semaphores are also taken without it, hence the exchanges.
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

// Wakes the waits on `header` that its signal can satisfy, oldest first; the object's lock held.
// An event hands its signal to a wait for one object; a semaphore or a fast mutex wakes as many
// waits as it has counts that no woken wait is about to try for, to compete for them. A wait for
// all is told to re-test when all of its objects read signalled.
void satisfy_waits(DISPATCHER_HEADER* header, Wakes& wakes) {
    auto* first = static_cast<WaitBlock*>(header->WaitListHead);
    const int32_t queued = count_of(header).load();
    if (competes(header)) {
        int32_t budget = state_of(header).load();
        WaitBlock* block = first;
        for (int32_t left = queued; left > 0; --left, block = block->next)
            if (block->context->outcome.load() == kRecheck) --budget;
        const int64_t now = now_ns();
        int64_t& hand_over_from = g_locks[lock_index(header)].hand_over_from_ns;
        block = first;
        // Only the block at hand may leave the queue during the walk.
        for (int32_t left = queued; left > 0 && budget > 0; --left) {
            WaitBlock* next = block->next;
            WaitContext* context = block->context;
            int32_t expected = kWaiting;
            if (context->outcome.load() != kWaiting || (context->all && !all_signalled(*context))) {
                // Woken already, ended another way, or waiting for more than this object.
            } else if (!context->all && now - context->since_ns >= kHandOverAfterNs && now >= hand_over_from) {
                if (take_signal(header)) {
                    if (context->outcome.compare_exchange_strong(expected, block->index)) {
                        dequeue(block);
                        wakes.add(context->parker);
                        --budget;
                        hand_over_from = now + kHandOverAfterNs;
                    } else {
                        return_signal(header);
                    }
                }
            } else if (context->outcome.compare_exchange_strong(expected, kRecheck)) {
                if (header->Type == kTypeFastMutex) woken_of(header).fetch_add(1);
                wakes.add(context->parker);
                --budget;
            }
            block = next;
        }
        return;
    }
    WaitBlock* block = first;
    // Only the block at hand may leave the queue during the walk.
    for (int32_t left = queued; left > 0 && signalled(header); --left) {
        WaitBlock* next = block->next;
        WaitContext* context = block->context;
        int32_t expected = kWaiting;
        if (context->outcome.load() != kWaiting) {
            // Ended another way, or woken already; it leaves the queue itself.
        } else if (context->all) {
            if (all_signalled(*context) && context->outcome.compare_exchange_strong(expected, kRecheck))
                wakes.add(context->parker);
        } else if (take_signal(header)) {
            if (context->outcome.compare_exchange_strong(expected, block->index)) {
                dequeue(block);
                wakes.add(context->parker);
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

// A woken wait that re-tested may have been counted by its objects as about to take a signal it
// did not take (it took another object's, gave up, or queues on): whatever it left is offered to
// the other waits. All of its objects' locks held.
void pass_on(WaitContext& context, Wakes& wakes) {
    for (uint32_t i = 0; i < context.count; ++i) {
        DISPATCHER_HEADER* object = context.blocks[i].object;
        if (signalled(object) && count_of(object).load() != 0) satisfy_waits(object, wakes);
    }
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
    context.since_ns = now_ns();
    Sleeper sleeper(&context);
    if (sleeper.halted()) {
        dequeue_all(context);
        locks.unlock();
        end_halted();
    }
    locks.unlock();
    // DPCs this thread keeps for later must not wait for its sleep.
    platform::hand_over_deferred_dpcs();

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
        Wakes wakes;  // unparked after the locks are released (declared first, destroyed last)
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
        // Told to re-test: take what can be taken now, or queue on. A fast mutex (the only object
        // of its wait) counts the re-test done before it is tried, so that a release that found
        // it pending and woke nobody is seen by this try.
        if (count == 1 && objects[0]->Type == kTypeFastMutex) woken_of(objects[0]).fetch_sub(1);
        int32_t taken = try_now(context);
        if (taken != kWaiting) {
            dequeue_all(context);
            pass_on(context, wakes);
            locks.unlock();
            return taken;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            dequeue_all(context);
            pass_on(context, wakes);
            locks.unlock();
            return kTimedOut;
        }
        context.outcome.store(kWaiting);
        pass_on(context, wakes);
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
    header->Spinners = 0;
    header->Woken = 0;
    header->WaitListHead = nullptr;
}

// Changes the state under the object's lock and wakes what the new state satisfies once the lock
// is released; answers the previous state.
template <typename Change>
int32_t signal(DISPATCHER_HEADER* header, Change change) {
    Wakes wakes;
    std::lock_guard lock(lock_of(header));
    int32_t previous = change();
    if (signalled(header) && count_of(header).load() != 0) satisfy_waits(header, wakes);
    return previous;
}

bool poll_for_signal(DISPATCHER_HEADER* header, int polls) {
    for (int i = 0; i < polls; ++i) {
        cpu_relax();
        if (state_of(header).load(std::memory_order_relaxed) > 0 && take_signal(header)) return true;
    }
    return false;
}

// Polls a fast mutex or a semaphore for a short while before its wait queues; true when the
// signal was taken. A fast mutex is polled only by the first thread to find it taken while no
// wait sleeps on it; the others go straight to their waits.
bool spin_take(DISPATCHER_HEADER* header) {
    if (header->Type != kTypeFastMutex) return poll_for_signal(header, kSemaphoreSpinPolls);
    std::atomic_ref<int32_t> spinners(header->Spinners);
    int32_t none = 0;
    if (count_of(header).load(std::memory_order_relaxed) != 0 || spinners.load(std::memory_order_relaxed) != 0 ||
        !spinners.compare_exchange_strong(none, 1))
        return false;
    const bool taken = poll_for_signal(header, kMutexSpinPolls);
    spinners.store(0, std::memory_order_release);
    return taken;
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
    return signal(&event->Header, [&] { return state_of(&event->Header).exchange(1); });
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
    return signal(&semaphore->Header, [&] {
        // A waiter may take a count without the lock (while it spins): hence the exchange.
        auto state = state_of(&semaphore->Header);
        int32_t previous = state.load();
        do {
            if (adjustment < 1 || previous + static_cast<int64_t>(adjustment) > semaphore->Limit) {
                std::fprintf(stderr, "stand-in kernel: semaphore limit exceeded (count %d, limit %d, +%d)\n",
                             previous, semaphore->Limit, adjustment);
                std::abort();
            }
        } while (!state.compare_exchange_weak(previous, previous + adjustment));
        return previous;
    });
}

int32_t KeReadStateSemaphore(const KSEMAPHORE* semaphore) {
    return state_of(const_cast<DISPATCHER_HEADER*>(&semaphore->Header)).load();
}

NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, LARGE_INTEGER* timeout) {
    bool polls = timeout && timeout->QuadPart == 0;
    if (!polls && KeGetCurrentIrql() > APC_LEVEL) bug("KeWaitForSingleObject with a wait above APC_LEVEL");
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    if (!polls && header->Type == kTypeSemaphore && spin_take(header)) return STATUS_SUCCESS;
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
    DISPATCHER_HEADER* gate = &mutex->Gate;
    if (!take_signal(gate) && !spin_take(gate)) wait_for(&gate, 1, false, nullptr);
    take_ownership(mutex, old);
}

BOOLEAN ExTryToAcquireFastMutex(FAST_MUTEX* mutex) {
    if (KeGetCurrentIrql() > APC_LEVEL) bug("ExTryToAcquireFastMutex above APC_LEVEL");
    int32_t expected = 1;
    if (!state_of(&mutex->Gate).compare_exchange_strong(expected, 0)) return FALSE;
    take_ownership(mutex, KfRaiseIrql(APC_LEVEL));
    return TRUE;
}

BOOLEAN ExIsFastMutexOwnedByCurrentThread(const FAST_MUTEX* mutex) {
    return std::atomic_ref<void*>(const_cast<FAST_MUTEX*>(mutex)->Owner).load(std::memory_order_relaxed) ==
           &t_thread_token;
}

void ExReleaseFastMutex(FAST_MUTEX* mutex) {
    if (state_of(&mutex->Gate).load() != 0 ||
        std::atomic_ref<void*>(mutex->Owner).load(std::memory_order_relaxed) != &t_thread_token)
        bug("fast mutex released by a thread that does not own it");
    KIRQL old = mutex->OldIrql;
    std::atomic_ref<void*>(mutex->Owner).store(nullptr, std::memory_order_relaxed);
    state_of(&mutex->Gate).store(1);
    // A waiter counts itself before it tries the mutex under the lock: either it takes the mutex
    // there, or this release sees it counted and wakes a waiter to try again. While a waiter
    // already woken has yet to try, it will find the mutex free (or its next holder will wake
    // one): the release then leaves the waits alone, as the walk of them would.
    if (count_of(&mutex->Gate).load() != 0 && woken_of(&mutex->Gate).load() == 0) {
        Wakes wakes;
        std::lock_guard lock(lock_of(&mutex->Gate));
        satisfy_waits(&mutex->Gate, wakes);
    }
    KfLowerIrql(old);
}

void platform::halt_kernel(Kernel& kernel) {
    std::lock_guard lock(kernel.sleepers_mutex);
    kernel.halted = true;
    for (auto* context = static_cast<WaitContext*>(kernel.sleepers); context; context = context->next_sleeper) {
        int32_t expected = kWaiting;
        // A wait already satisfied keeps its outcome: its thread returns into the driver and ends
        // at its next wait.
        if (context->outcome.compare_exchange_strong(expected, kHalted)) context->parker->unpark();
    }
}
