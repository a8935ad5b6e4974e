/*
 * Holds at most one stopping gate for the whole process, in globals guarded by g_lock and
 * signalled on the single g_changed. The constructor registers the gate and arms the flag; arrive
 * parks the first thread that comes for the gate's mutex until open() or the destructor sets
 * opened_; wait_arrival lets the test see that a thread is parked; the destructor opens the gate
 * and waits for a parked thread to leave before it unregisters the gate.
 */
#include "platform/kernel/mutex_gate.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

// Stored with release after g_gate is set, so an acquisition that reads true finds the gate under
// g_lock, and one that reads false skips the lock entirely.
std::atomic<bool> g_armed{false};  // the fast path of every acquisition while no gate is set
std::mutex g_lock;
std::condition_variable g_changed;
FastMutexGate* g_gate = nullptr;

}  // namespace

FastMutexGate::FastMutexGate(const FAST_MUTEX* mutex) : mutex_(mutex) {
    std::lock_guard lock(g_lock);
    if (g_gate) {
        std::fprintf(stderr, "a second fast-mutex gate while one is set\n");
        std::abort();
    }
    g_gate = this;
    g_armed.store(true, std::memory_order_release);
}

FastMutexGate::~FastMutexGate() {
    std::unique_lock lock(g_lock);
    opened_ = true;
    g_changed.notify_all();
    // A thread that arrived must have left arrive before the gate goes away, or it would touch a
    // destroyed gate's fields.
    g_changed.wait(lock, [&] { return !arrived_ || departed_; });
    g_gate = nullptr;
    g_armed.store(false, std::memory_order_release);
}

bool FastMutexGate::wait_arrival(std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_lock);
    return g_changed.wait_for(lock, timeout, [&] { return arrived_; });
}

void FastMutexGate::open() {
    std::lock_guard lock(g_lock);
    opened_ = true;
    g_changed.notify_all();
}

void FastMutexGate::arrive(const FAST_MUTEX* mutex) {
    if (!g_armed.load(std::memory_order_acquire)) return;
    std::unique_lock lock(g_lock);
    FastMutexGate* gate = g_gate;
    // Only the first arrival for the gate's own mutex stops; every later or unrelated acquisition
    // passes straight through.
    if (!gate || gate->mutex_ != mutex || gate->arrived_) return;
    gate->arrived_ = true;
    g_changed.notify_all();
    g_changed.wait(lock, [&] { return gate->opened_; });
    gate->departed_ = true;
    g_changed.notify_all();
}

}  // namespace platform
