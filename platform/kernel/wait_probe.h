// What the stand-in kernel's threads are blocked on: a hook for tests, which wait for "the thread
// is asleep on this object" instead of sleeping and hoping. Internal to the platform.
#pragma once

namespace platform {

// Threads now blocked in a wait on `object` (a KEVENT, KSEMAPHORE, KTHREAD or FAST_MUTEX). A
// wait counts from the moment it found its object not signalled, under the dispatcher lock that
// every signal takes, until it returns: once this reports a thread, a signal given afterwards is
// one that thread receives.
unsigned threads_blocked_on(const void* object);

// Counts the calling thread as blocked on `object` for its lifetime (the kernel's waits).
class BlockedWait {
public:
    explicit BlockedWait(const void* object);
    ~BlockedWait();
    BlockedWait(const BlockedWait&) = delete;
    BlockedWait& operator=(const BlockedWait&) = delete;

private:
    const void* object_;
};

}  // namespace platform
