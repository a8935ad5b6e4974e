// Inspection of the stand-in's dispatcher objects, for tests: how many threads wait on an object
// now. Internal to the platform.
#pragma once

#include <cstddef>

#include "executive.h"

namespace platform {

// Threads queued on an event, a semaphore or a fast mutex (`&mutex.Gate`), including any whose
// wait has just been satisfied and that have not left the queue yet.
std::size_t threads_waiting_on(const DISPATCHER_HEADER* object);

}  // namespace platform
