// A test's stopping point on one fast mutex: the first thread that comes to acquire it after the
// gate is set up waits at the gate, before it acquires and at the IRQL it came with, until the
// test opens the gate. Tests use it to hold a driver routine at a known point between two of its
// locked steps, with no timing involved. One gate at a time per process.
#pragma once

#include <chrono>

#include "platform/kernel/executive.h"

namespace platform {

class FastMutexGate {
  public:
    explicit FastMutexGate(const FAST_MUTEX* mutex);
    // Opens the gate when it is still closed and waits for a held thread to leave it.
    ~FastMutexGate();
    FastMutexGate(const FastMutexGate&) = delete;
    FastMutexGate& operator=(const FastMutexGate&) = delete;

    // Waits until a thread is held at the gate; false when none came within `timeout`.
    bool wait_arrival(std::chrono::milliseconds timeout);
    // Lets the held thread (and every later one) go on to acquire the mutex.
    void open();

    // Called by ExAcquireFastMutex before it acquires `mutex`.
    static void arrive(const FAST_MUTEX* mutex);

  private:
    const FAST_MUTEX* mutex_;
    bool arrived_ = false;
    bool opened_ = false;
    bool departed_ = false;
};

}  // namespace platform
