// The load and unload requests.
#pragma once

#include <cstdint>

struct per_device;

// KX7350_DR_IOCTL_BUFFER_LOAD and KX7350_DR_IOCTL_BUFFER_UNLOAD: read the 112-byte record, set
// up both ends, fill or empty a temporary buffer where the client's array is sparse, queue the
// transfer and write status and event_id back. 0, or 13 when the record cannot be read or
// written back.
int kx7350_ioctl_DMA_load(per_device* pdev, uint32_t per_open_index, uintptr_t user);
int kx7350_ioctl_DMA_unload(per_device* pdev, uint32_t per_open_index, uintptr_t user);
