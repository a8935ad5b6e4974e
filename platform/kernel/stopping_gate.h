// A test's stopping point inside a kernel service: the first thread that comes to the point with
// the gate's key after the gate is set up waits there until the test opens the gate. Tests use it
// to hold a driver routine at a known step (before a mutex is acquired, before client pages are
// looked at and locked) and change the world meanwhile, with no timing involved. One gate at a
// time per kind of key and process; the services pass the point with one atomic load while no
// gate is set.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {

template <typename Key>
class StoppingGate {
  public:
    explicit StoppingGate(Key key) : key_(key) {
        Shared& s = shared();
        std::lock_guard lock(s.lock);
        if (s.gate) {
            std::fprintf(stderr, "a second stopping gate of one kind while one is set\n");
            std::abort();
        }
        s.gate = this;
        s.armed.store(true, std::memory_order_release);
    }
    // Opens the gate when it is still closed and waits for a held thread to leave it.
    ~StoppingGate() {
        Shared& s = shared();
        std::unique_lock lock(s.lock);
        opened_ = true;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return !arrived_ || departed_; });
        s.gate = nullptr;
        s.armed.store(false, std::memory_order_release);
    }
    StoppingGate(const StoppingGate&) = delete;
    StoppingGate& operator=(const StoppingGate&) = delete;

    // Waits until a thread is held at the gate; false when none came within `timeout`.
    bool wait_arrival(std::chrono::milliseconds timeout) {
        Shared& s = shared();
        std::unique_lock lock(s.lock);
        return s.changed.wait_for(lock, timeout, [&] { return arrived_; });
    }
    // Lets the held thread (and every later one) go on.
    void open() {
        Shared& s = shared();
        std::lock_guard lock(s.lock);
        opened_ = true;
        s.changed.notify_all();
    }

    // Called by the service at its stopping point with the key it is about to use.
    static void arrive(Key key) {
        Shared& s = shared();
        if (!s.armed.load(std::memory_order_acquire)) return;
        std::unique_lock lock(s.lock);
        StoppingGate* gate = s.gate;
        if (!gate || gate->key_ != key || gate->arrived_) return;
        gate->arrived_ = true;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return gate->opened_; });
        gate->departed_ = true;
        s.changed.notify_all();
    }

  private:
    struct Shared {
        std::atomic<bool> armed{false};
        std::mutex lock;
        std::condition_variable changed;
        StoppingGate* gate = nullptr;
    };
    static Shared& shared() {
        static Shared s;
        return s;
    }

    Key key_;
    bool arrived_ = false;
    bool opened_ = false;
    bool departed_ = false;
};

}  // namespace platform
