// Deferred procedure calls of the stand-in kernel. Each machine runs its queued DPCs, one at a
// time and in the order they were queued, at DISPATCH_LEVEL: on a DPC thread of its own, or in a
// thread that has served an interrupt in place, once that thread's IRQL is back at PASSIVE_LEVEL.
#pragma once

#include "executive.h"
#include "io_types.h"
#include "types.h"

// Binds `dpc` to `routine` and `context`; the DPC is not queued afterwards. Re-initialising a
// queued DPC is a bug.
void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context);

// Queues `dpc` with two arguments for its routine. FALSE, and nothing changes, when the DPC is
// already queued and has not started; a DPC may queue itself again once its routine runs. Any
// IRQL. Queuing a DPC that was never initialised stops the machine.
BOOLEAN KeInsertQueueDpc(KDPC* dpc, void* system_argument1, void* system_argument2);

// Returns once every DPC queued before the call has run. PASSIVE_LEVEL only.
void KeFlushQueuedDpcs();
