// Buffer resize: new rights for the other opens, or new extents of a three-dimensional buffer
// under the same identifier with its contents copied on the board.
#pragma once

#include <cstdint>

struct per_device;
struct Kx7350_dr_buffer_attach;

// Resizes the buffer the record's buffer_id names for the open: only its rights when the shape is
// unchanged, else a new buffer is allocated, the common sub-volume copied into it, and the two
// exchange their identifier slots so that the identifier, its owner's rights and every open's
// locks carry over to the new region. The shape compared is the one the client reads back (extents
// in elements). Stores the status in the record and answers it: 0; 7; 8 (no RESIZE right, or
// mapped by another open); 4 (the buffer is damaged); 30 (other element size, new extents for a
// buffer or request not three-dimensional, an extent too wide for the array registers); 37 (new
// extents while a transfer of the buffer is queued in chunks or a board-to-board copy is in
// progress: try again); the allocation's status; the copy's; 2 when the copy did not complete.
// buffer_id always comes back as given. The caller holds per_device_mutex.
int kx7350_hwmem_buffer_resize(per_device* pdev, uint32_t per_open_index, Kx7350_dr_buffer_attach* buffer_lock);

// KX7350_DR_IOCTL_BUFFER_RESIZE: 0, or 13 when the record cannot be copied.
int kx7350_ioctl_buffer_resize(per_device* pdev, uint32_t per_open_index, uintptr_t user);
