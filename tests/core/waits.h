// Waiting in tests for what another thread does, without sleeping and hoping: a condition polled
// for a generous while, and a thread reported asleep on a kernel object by the stand-in kernel.
#pragma once

#include <chrono>
#include <thread>

#include "platform/kernel/dispatcher.h"

namespace kx7350_test {

// Polls `done` for a generous while; true once it holds.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
