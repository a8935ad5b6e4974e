// A test's stopping point on the locking of client pages: the first thread that comes to lock a
// range of user memory starting at the gate's address (MmProbeAndLockPages) after the gate is set
// up waits there, before it looks at the pages, until the test opens the gate. Tests use it to
// change a client's address space between a driver routine's look at the pages and its lock,
// with no timing involved. One gate at a time per process.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

class PageLockGate {
  public:
    explicit PageLockGate(uint64_t user_address);
    // Opens the gate when it is still closed and waits for a held thread to leave it.
    ~PageLockGate();
    PageLockGate(const PageLockGate&) = delete;
    PageLockGate& operator=(const PageLockGate&) = delete;

    // Waits until a thread is held at the gate; false when none came within `timeout`.
    bool wait_arrival(std::chrono::milliseconds timeout);
    // Lets the held thread (and every later one) go on to lock the pages.
    void open();

    // Called by MmProbeAndLockPages with the first byte of a user range it is to lock.
    static void arrive(uint64_t user_address);

  private:
    uint64_t address_;
    bool arrived_ = false;
    bool opened_ = false;
    bool departed_ = false;
};

}  // namespace platform
