// Buffer allocation and the allocate request.
#pragma once

#include <cstdint>

struct per_device;
struct buffer_info;
struct Kx7350_dr_buffer_attach;

// The lowest identifier slot not in use, marked in use (nothing else written), or nullptr.
buffer_info* kx7350_hwmem_slot_reserve(per_device* pdev);

// A new buffer for open `o` (0 to 15, or 99 for the driver) with the array the record describes:
// an identifier slot, a record, the padded size, and a place found by placement, then purge and
// compaction, then placement once more. On 0 the record holds the identifier and the padded
// description, and the buffer is owned and locked once by `o`; on failure only the status is
// written and nothing stays reserved. The status is also stored in the record. The caller holds
// per_device_mutex.
int kx7350_hwmem_buffer_allocate(per_device* pdev, uint32_t per_open_index, Kx7350_dr_buffer_attach* buffer_lock,
                                 uint32_t alignment);

// KX7350_DR_IOCTL_BUFFER_ALLOC: 0, or 13 when the record cannot be copied.
int kx7350_ioctl_buffer_alloc(per_device* pdev, uint32_t per_open_index, uintptr_t user);
