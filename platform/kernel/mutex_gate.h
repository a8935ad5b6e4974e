// A test's stopping point on one fast mutex: the first thread that comes to acquire it after the
// gate is set up waits at the gate (ExAcquireFastMutex calls arrive), before it acquires and at
// the IRQL it came with, until the test opens the gate.
#pragma once

#include "platform/kernel/executive.h"
#include "platform/kernel/stopping_gate.h"

namespace platform {

using FastMutexGate = StoppingGate<const FAST_MUTEX*>;

}  // namespace platform
