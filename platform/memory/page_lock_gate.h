// A test's stopping point on the locking of client pages: the first thread that comes to lock a
// range of user memory starting at the gate's address after the gate is set up waits there
// (MmProbeAndLockPages calls arrive), before it looks at the pages, until the test opens the gate.
// Tests change a client's address space there, between a driver routine's look at the pages and
// their lock.
#pragma once

#include <cstdint>

#include "platform/kernel/stopping_gate.h"

namespace platform {

using PageLockGate = StoppingGate<uint64_t>;

}  // namespace platform
