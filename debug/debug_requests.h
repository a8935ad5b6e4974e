// The debug dump requests: a command-queue dump into the trace log, and the timing statistics
// (restart, or their text copied to the client). Both use Kx7350_debug_data.
#pragma once

#include <cstdint>

struct per_device;

// KX7350_DR_IOCTL_DEBUG_CQUEUE_DUMP: 32 bytes in, 12 back. 0, or 13 when the record cannot be
// copied in or back.
int kx7350_ioctl_debug_cqueue_dump(per_device* pdev, uint32_t per_open_index, uintptr_t user);
// KX7350_DR_IOCTL_DEBUG_MISC_DUMP: 28 bytes in, 12 back, and the text into the client's
// 2000-byte buffer when one is named. 0 or 13.
int kx7350_ioctl_debug_misc_dump(per_device* pdev, uint32_t per_open_index, uintptr_t user);
