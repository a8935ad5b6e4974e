// Locking a range of memory so that its pages stay at fixed physical addresses while the board
// moves data to or from them.
#pragma once

#include <cstdint>

#include "platform/kernel/kernel.h"

// Locks `length` bytes from `address` for `access` and answers their MDL, or nullptr. `mode` is
// UserMode for a range a client named (only the client's own memory can be locked, and only
// writable memory for write access), KernelMode for memory the driver allocated itself. The
// caller owns the MDL and releases it with MmUnlockPages, then IoFreeMdl. A failed probe writes
// the raw line "MmProbeAndLockPages() failed" to the trace-log file.
MDL* kx7350_dki_lock_user_pages(uintptr_t address, uint32_t length, KPROCESSOR_MODE mode,
                                LOCK_OPERATION access = IoWriteAccess);
