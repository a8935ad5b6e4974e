/*
 * Implements one process-wide stopping gate on page locking. Constructing a PageLockGate arms it
 * for one user address, `arrive` makes the first thread that locks that address wait until the
 * gate is opened, and `wait_arrival` lets the test wait for that thread. The destructor opens the
 * gate and waits for an arrived thread to leave before disarming, so that thread never waits on a
 * destroyed gate.
 */
#include "platform/memory/page_lock_gate.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::atomic<bool> g_armed{false};  // the fast path of every lock while no gate is set
std::mutex g_lock;
std::condition_variable g_changed;
PageLockGate* g_gate = nullptr;

}  // namespace

PageLockGate::PageLockGate(uint64_t user_address) : address_(user_address) {
    std::lock_guard lock(g_lock);
    if (g_gate) {
        std::fprintf(stderr, "a second page-lock gate while one is set\n");
        std::abort();
    }
    g_gate = this;
    g_armed.store(true, std::memory_order_release);
}

PageLockGate::~PageLockGate() {
    std::unique_lock lock(g_lock);
    opened_ = true;
    g_changed.notify_all();
    g_changed.wait(lock, [&] { return !arrived_ || departed_; });
    g_gate = nullptr;
    g_armed.store(false, std::memory_order_release);
}

bool PageLockGate::wait_arrival(std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_lock);
    return g_changed.wait_for(lock, timeout, [&] { return arrived_; });
}

void PageLockGate::open() {
    std::lock_guard lock(g_lock);
    opened_ = true;
    g_changed.notify_all();
}

void PageLockGate::arrive(uint64_t user_address) {
    if (!g_armed.load(std::memory_order_acquire)) return;
    std::unique_lock lock(g_lock);
    PageLockGate* gate = g_gate;
    // Later arrivals at the same address, and arrivals at other addresses, pass straight through.
    if (!gate || gate->address_ != user_address || gate->arrived_) return;
    gate->arrived_ = true;
    g_changed.notify_all();
    g_changed.wait(lock, [&] { return gate->opened_; });
    gate->departed_ = true;
    g_changed.notify_all();
}

}  // namespace platform
