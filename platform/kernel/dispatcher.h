// Inspection of the stand-in's dispatcher objects, for tests: how many threads wait on an object
// now, and how often the calling thread has been woken in its waits. Internal to the platform.
#pragma once

#include <cstddef>

#include "executive.h"

namespace platform {

// Threads queued on an event, a semaphore or a fast mutex (`&mutex.Gate`), including any whose
// wait has just been satisfied and that have not left the queue yet.
std::size_t threads_waiting_on(const DISPATCHER_HEADER* object);

// Times the calling thread has been woken while it waited on dispatcher objects: once per
// satisfied wait that had to sleep, plus once per re-test of a wait for all.
std::size_t wakeups_of_this_thread();

}  // namespace platform
