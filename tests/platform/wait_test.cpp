// Wake-ups of the stand-in kernel's waits: a set, release or signal wakes only the waits it can
// satisfy, waits for any or all of several objects, timeouts, and machines that share a process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/kernel.h"
#include "platform/machine.h"
#include "tests/support/waits.h"

namespace {

using platform::Machine;
using platform::MachineConfig;
using platform::threads_waiting_on;
using platform::wakeups_of_this_thread;

// Waits (yielding, no sleeps) until `count` threads are queued on the object; generous deadline.
void await_waiters(const DISPATCHER_HEADER* object, std::size_t count) {
    ASSERT_TRUE(kx7350_test::eventually([&] { return threads_waiting_on(object) == count; },
                                        std::chrono::seconds(10), kx7350_test::kAtOnce))
        << "never " << count << " waiters";
}

// A thread of `machine` that waits once and records what its wait answered and how often it was
// woken on the way.
class Waiter {
public:
    Waiter(Machine& machine, std::function<NTSTATUS()> wait)
        : thread_([this, &machine, wait = std::move(wait)] {
              Machine::KernelThread kernel(machine);
              std::size_t before = wakeups_of_this_thread();
              status_ = wait();
              wakeups_ = wakeups_of_this_thread() - before;
              done_ = true;
          }) {}
    ~Waiter() {
        if (thread_.joinable()) thread_.join();
    }
    // Joins the thread: the wait's answer.
    NTSTATUS status() {
        thread_.join();
        return status_;
    }
    std::size_t wakeups() {
        if (thread_.joinable()) thread_.join();
        return wakeups_;
    }
    bool done() const { return done_; }

private:
    NTSTATUS status_ = -1;
    std::size_t wakeups_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

NTSTATUS wait_forever(void* object) { return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr); }

NTSTATUS wait_multiple(std::vector<void*> objects, WAIT_TYPE type, LARGE_INTEGER* timeout = nullptr) {
    return KeWaitForMultipleObjects(static_cast<uint32_t>(objects.size()), objects.data(), type, Executive,
                                    KernelMode, FALSE, timeout, nullptr);
}

LARGE_INTEGER relative_ms(int64_t ms) {
    LARGE_INTEGER t{};
    t.QuadPart = -ms * 10000;
    return t;
}

// A machine, with the test's thread working for it.
class KernelWaits : public ::testing::Test {
protected:
    Machine machine{MachineConfig{}};
    Machine::KernelThread kernel{machine};
};

// Busy work on the objects of one kind: every set or release finds a waiter of its own to wake.
constexpr int kRounds = 50;
struct Churn {
    const char* kind;
    std::function<void(Machine&)> run;
};

void churn_event(Machine& machine, EVENT_TYPE type) {
    Machine::KernelThread kt(machine);
    KEVENT event{};
    KeInitializeEvent(&event, type, FALSE);
    for (int round = 0; round < kRounds; ++round) {
        Waiter own(machine, [&] { return wait_forever(&event); });
        await_waiters(&event.Header, 1);
        KeSetEvent(&event, 0, FALSE);
        EXPECT_EQ(own.status(), STATUS_SUCCESS);
        KeClearEvent(&event);
    }
}

const Churn kChurns[] = {
    {"synchronization event", [](Machine& m) { churn_event(m, SynchronizationEvent); }},
    {"notification event", [](Machine& m) { churn_event(m, NotificationEvent); }},
    {"semaphore",
     [](Machine& machine) {
         Machine::KernelThread kt(machine);
         KSEMAPHORE semaphore{};
         KeInitializeSemaphore(&semaphore, 0, 4);
         for (int round = 0; round < kRounds; ++round) {
             Waiter own(machine, [&] { return wait_forever(&semaphore); });
             await_waiters(&semaphore.Header, 1);
             KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
             EXPECT_EQ(own.status(), STATUS_SUCCESS);
         }
     }},
    {"fast mutex",
     [](Machine& machine) {
         Machine::KernelThread kt(machine);
         FAST_MUTEX mutex{};
         ExInitializeFastMutex(&mutex);
         for (int round = 0; round < kRounds; ++round) {
             ExAcquireFastMutex(&mutex);
             Waiter own(machine, [&] {
                 ExAcquireFastMutex(&mutex);
                 ExReleaseFastMutex(&mutex);
                 return STATUS_SUCCESS;
             });
             await_waiters(&mutex.Gate, 1);
             ExReleaseFastMutex(&mutex);
             EXPECT_EQ(own.status(), STATUS_SUCCESS);
         }
     }},
};

// Threads waiting on an event, a semaphore and a wait for any of two more objects, all left
// alone, are woken exactly once: by their own object at the end, never by the churn of other
// objects (of their own machine or of another one in the same process).
TEST(KernelWaitsBystanders, ChurnOfOtherObjectsWakesNoBystander) {
    for (bool same_machine : {true, false}) {
        for (const Churn& churn : kChurns) {
            SCOPED_TRACE(std::string(churn.kind) + (same_machine ? ", same machine" : ", another machine"));
            Machine home(MachineConfig{});
            Machine other(MachineConfig{});
            Machine::KernelThread kt(home);
            KEVENT event{};
            KSEMAPHORE semaphore{};
            KEVENT first{};
            KEVENT second{};
            KeInitializeEvent(&event, SynchronizationEvent, FALSE);
            KeInitializeSemaphore(&semaphore, 0, 1);
            KeInitializeEvent(&first, NotificationEvent, FALSE);
            KeInitializeEvent(&second, SynchronizationEvent, FALSE);
            Waiter on_event(home, [&] { return wait_forever(&event); });
            Waiter on_semaphore(home, [&] { return wait_forever(&semaphore); });
            Waiter on_any(home, [&] { return wait_multiple({&first, &second}, WaitAny); });
            await_waiters(&event.Header, 1);
            await_waiters(&semaphore.Header, 1);
            await_waiters(&second.Header, 1);

            churn.run(same_machine ? home : other);

            EXPECT_FALSE(on_event.done() || on_semaphore.done() || on_any.done());
            KeSetEvent(&event, 0, FALSE);
            KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
            KeSetEvent(&second, 0, FALSE);
            EXPECT_EQ(on_event.status(), STATUS_SUCCESS);
            EXPECT_EQ(on_semaphore.status(), STATUS_SUCCESS);
            EXPECT_EQ(on_any.status(), STATUS_WAIT_0 + 1);
            EXPECT_EQ(on_event.wakeups(), 1u);
            EXPECT_EQ(on_semaphore.wakeups(), 1u);
            EXPECT_EQ(on_any.wakeups(), 1u);
            // Each wait took its signal and left every queue.
            EXPECT_EQ(KeReadStateEvent(&event), 0);
            EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
            EXPECT_EQ(KeReadStateEvent(&second), 0);
            EXPECT_EQ(threads_waiting_on(&first.Header), 0u);
        }
    }
}

// A release of n wakes n of the semaphore's waiters, a synchronization event one, a notification
// event all; each woken thread is woken once.
TEST_F(KernelWaits, SignalWakesAsManyWaitsAsItSatisfies) {
    KSEMAPHORE semaphore{};
    KeInitializeSemaphore(&semaphore, 0, 8);
    KEVENT sync{};
    KEVENT notification{};
    KeInitializeEvent(&sync, SynchronizationEvent, FALSE);
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (void* object : {static_cast<void*>(&semaphore), static_cast<void*>(&sync), static_cast<void*>(&notification)})
        for (int i = 0; i < 3; ++i)
            waiters.push_back(std::make_unique<Waiter>(machine, [object] { return wait_forever(object); }));
    await_waiters(&semaphore.Header, 3);
    await_waiters(&sync.Header, 3);
    await_waiters(&notification.Header, 3);

    KeReleaseSemaphore(&semaphore, 0, 2, FALSE);
    await_waiters(&semaphore.Header, 1);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
    KeSetEvent(&sync, 0, FALSE);
    await_waiters(&sync.Header, 2);
    EXPECT_EQ(KeReadStateEvent(&sync), 0);
    KeSetEvent(&notification, 0, FALSE);
    await_waiters(&notification.Header, 0);
    EXPECT_EQ(KeReadStateEvent(&notification), 1);

    KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
    KeSetEvent(&sync, 0, FALSE);
    KeSetEvent(&sync, 0, FALSE);
    for (auto& waiter : waiters) {
        EXPECT_EQ(waiter->status(), STATUS_SUCCESS);
        EXPECT_EQ(waiter->wakeups(), 1u);
    }
    EXPECT_EQ(KeReadStateEvent(&sync), 0);
    // A set that finds no waiter: the event keeps it.
    KeSetEvent(&sync, 0, FALSE);
    EXPECT_EQ(KeReadStateEvent(&sync), 1);
}

// A wait for all over an event, a semaphore and a notification event takes nothing and is not
// woken until every one is signalled, then takes all the signals at once; a wait for any takes
// only the signal of the object that ended it.
TEST_F(KernelWaits, WaitsForAnyAndAllOverMixedObjects) {
    KEVENT sync{};
    KSEMAPHORE semaphore{};
    KEVENT notification{};
    KeInitializeEvent(&sync, SynchronizationEvent, FALSE);
    KeInitializeSemaphore(&semaphore, 0, 2);
    KeInitializeEvent(&notification, NotificationEvent, FALSE);

    Waiter all(machine, [&] { return wait_multiple({&sync, &semaphore, &notification}, WaitAll); });
    await_waiters(&notification.Header, 1);
    KeSetEvent(&sync, 0, FALSE);
    KeReleaseSemaphore(&semaphore, 0, 2, FALSE);
    EXPECT_EQ(KeReadStateEvent(&sync), 1);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);
    EXPECT_FALSE(all.done());
    KeSetEvent(&notification, 0, FALSE);
    EXPECT_EQ(all.status(), STATUS_WAIT_0);
    EXPECT_EQ(all.wakeups(), 1u);
    EXPECT_EQ(KeReadStateEvent(&sync), 0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
    EXPECT_EQ(KeReadStateEvent(&notification), 1);

    // Satisfied at once, lowest index first among the signalled; only that signal is taken.
    KeSetEvent(&sync, 0, FALSE);
    EXPECT_EQ(wait_multiple({&semaphore, &sync}, WaitAny), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
    EXPECT_EQ(KeReadStateEvent(&sync), 1);

    KeResetEvent(&sync);
    Waiter any(machine, [&] { return wait_multiple({&sync, &semaphore}, WaitAny); });
    await_waiters(&semaphore.Header, 1);
    KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
    EXPECT_EQ(any.status(), STATUS_WAIT_0 + 1);
    EXPECT_EQ(threads_waiting_on(&sync.Header), 0u);
    KeSetEvent(&sync, 0, FALSE);
    EXPECT_EQ(KeReadStateEvent(&sync), 1);  // nobody took it

    // A poll of a wait for all with one object unsignalled takes nothing.
    KeResetEvent(&sync);
    KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
    LARGE_INTEGER poll{};
    EXPECT_EQ(wait_multiple({&semaphore, &sync, &notification}, WaitAll, &poll), STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
}

// Relative and absolute timeouts end the wait, leave the queue, and take no later signal.
TEST_F(KernelWaits, TimeoutsLeaveTheQueueAndTakeNothing) {
    KEVENT event{};
    KSEMAPHORE semaphore{};
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KeInitializeSemaphore(&semaphore, 0, 1);

    LARGE_INTEGER ten_ms = relative_ms(10);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &ten_ms), STATUS_TIMEOUT);
    LARGE_INTEGER soon{};
    KeQuerySystemTime(&soon);
    soon.QuadPart += 100000;  // 10 ms from now, absolute
    EXPECT_EQ(wait_multiple({&event, &semaphore}, WaitAny, &soon), STATUS_TIMEOUT);
    EXPECT_EQ(wait_multiple({&event, &semaphore}, WaitAll, &ten_ms), STATUS_TIMEOUT);
    EXPECT_EQ(threads_waiting_on(&event.Header), 0u);
    EXPECT_EQ(threads_waiting_on(&semaphore.Header), 0u);
    KeSetEvent(&event, 0, FALSE);
    KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);

    // A wait that has a timeout but is satisfied in time answers success.
    KeResetEvent(&event);
    Waiter timed(machine, [&] {
        LARGE_INTEGER minute = relative_ms(60000);
        return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &minute);
    });
    await_waiters(&event.Header, 1);
    KeSetEvent(&event, 0, FALSE);
    EXPECT_EQ(timed.status(), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

// Many threads hammer a few mutexes, events and a semaphore with short timeouts: no signal is
// lost or taken twice, whatever the interleaving of wakes and timeouts.
TEST_F(KernelWaits, SignalsAreNeitherLostNorDoubledUnderTimeouts) {
    KSEMAPHORE semaphore{};
    KeInitializeSemaphore(&semaphore, 0, 1000000);
    FAST_MUTEX mutex{};
    ExInitializeFastMutex(&mutex);
    constexpr int kTakers = 4;
    constexpr int kGives = 4000;
    std::atomic<int> taken{0};
    std::atomic<bool> giving{true};
    int guarded = 0;
    std::vector<std::thread> takers;
    for (int t = 0; t < kTakers; ++t)
        takers.emplace_back([&] {
            Machine::KernelThread inner(machine);
            LARGE_INTEGER short_wait = relative_ms(1);
            while (giving || KeReadStateSemaphore(&semaphore) > 0) {
                if (wait_multiple({&semaphore}, WaitAny, &short_wait) == STATUS_WAIT_0) {
                    ++taken;
                    ExAcquireFastMutex(&mutex);
                    ++guarded;
                    ExReleaseFastMutex(&mutex);
                }
            }
        });
    for (int i = 0; i < kGives; ++i) KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
    giving = false;
    for (auto& taker : takers) taker.join();
    EXPECT_EQ(taken.load(), kGives);
    EXPECT_EQ(guarded, kGives);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
    EXPECT_EQ(threads_waiting_on(&semaphore.Header), 0u);
    EXPECT_EQ(threads_waiting_on(&mutex.Gate), 0u);
}

// Threads take one fast mutex in turn, some holding it long enough for the others to sleep on it:
// every release that finds a woken waiter still on its way leaves the waits alone, so each woken
// waiter must try the mutex again and, when it loses, be woken by a later release. No thread may
// be left asleep on a free mutex, and no woken waiter may stay counted once all have gone.
TEST_F(KernelWaits, AFastMutexTakenInTurnByManyThreadsLeavesNoWaiterAsleep) {
    FAST_MUTEX mutex{};
    ExInitializeFastMutex(&mutex);
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    int guarded = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Machine::KernelThread inner(machine);
            for (int round = 0; round < kRounds; ++round) {
                ExAcquireFastMutex(&mutex);
                ++guarded;
                if ((round + t) % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
                ExReleaseFastMutex(&mutex);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(guarded, kThreads * kRounds);
    EXPECT_EQ(threads_waiting_on(&mutex.Gate), 0u);
    EXPECT_EQ(mutex.Gate.Woken, 0);
}

TEST(KernelWaitsDeathTest, WaitForAllNamingAnObjectTwiceStopsTheMachine) {
    EXPECT_DEATH(
        {
            Machine machine(MachineConfig{});
            Machine::KernelThread kt(machine);
            KEVENT event{};
            KeInitializeEvent(&event, NotificationEvent, TRUE);
            wait_multiple({&event, &event}, WaitAll);
        },
        "names an object twice");
}

}  // namespace
