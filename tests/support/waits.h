// Waiting in tests for what another thread does, without sleeping and hoping: a condition polled
// for a generous while, and a thread reported asleep on a kernel object by the stand-in kernel.
// Every test waits this way: a deadline loop of its own would only repeat this one.
#pragma once

#include <chrono>
#include <thread>

#include "platform/kernel/dispatcher.h"

namespace kx7350_test {

// The pause between two looks at a condition where the test need not act the moment it holds.
inline constexpr std::chrono::microseconds kPollPause = std::chrono::milliseconds(1);
// No pause: the condition is looked at again at once (the processor yielded in between), where
// the test has to act while what it waits for is still under way.
inline constexpr std::chrono::microseconds kAtOnce{0};

// Polls `done` for a generous while (`limit`), `pause` apart; true once it holds.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                std::chrono::microseconds pause = kPollPause) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        if (pause == kAtOnce)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(pause);
    }
    return done();
}

// True once a thread is queued in a wait on `object`: a signal given after this returns reaches it.
inline bool blocked_on(const DISPATCHER_HEADER* object) {
    return eventually([object] { return platform::threads_waiting_on(object) > 0; });
}
inline bool blocked_on(const KEVENT* event) { return blocked_on(&event->Header); }
inline bool blocked_on(const KSEMAPHORE* semaphore) { return blocked_on(&semaphore->Header); }
inline bool blocked_on(const FAST_MUTEX* mutex) { return blocked_on(&mutex->Gate); }

}  // namespace kx7350_test
