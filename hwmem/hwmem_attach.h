// Sharing board buffers between the opens of a board: attach takes a lock, detach gives one
// back, free drops every lock of an open and releases the buffer once nothing holds or uses it.
// The callers of the three routines hold the board's per_device_mutex; the requests take it.
#pragma once

#include <cstdint>

struct per_device;
struct Kx7350_dr_buffer_attach;

// Attach: a lock for the open on the buffer the record's buffer_id names (any open that knows a
// valid identifier may attach); on success the record receives the buffer's permission bits and
// padded description. The status (0, 7, or 2 at an open's 256th lock) is stored in the record
// and answered. The caller holds per_device_mutex.
int kx7350_hwmem_buffer_lock(per_device* pdev, uint32_t per_open_index, Kx7350_dr_buffer_attach* buffer_lock);
// Detach: one lock of the open given back; the buffer stays valid, stale once its last lock goes.
// 0, 7, or 23 when the open holds no lock on it. The caller holds per_device_mutex.
int kx7350_hwmem_buffer_unlock(per_device* pdev, uint32_t per_open_index, uint32_t buffer_id);
// Drops every lock of the open on the buffer in `slot` (a slot in use; nothing is validated),
// then releases the buffer when it is unlocked and idle, or marks it for freeing later. Answers 0.
// The caller holds per_device_mutex.
int kx7350_hwmem_buffer_free(per_device* pdev, uint32_t per_open_index, uint32_t slot);

// KX7350_DR_IOCTL_BUFFER_ATTACH and _DETACH: 0, or 13 when the record cannot be copied.
int kx7350_ioctl_buffer_attach(per_device* pdev, uint32_t per_open_index, uintptr_t user);
int kx7350_ioctl_buffer_detach(per_device* pdev, uint32_t per_open_index, uintptr_t user);
