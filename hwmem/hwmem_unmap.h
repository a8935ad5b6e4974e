// Removing a portal mapping of a board buffer.
#pragma once

#include <cstdint>

struct per_device;

// Removes the caller's portal mapping `map_id`: its view in the calling process, its entry, its
// slot among the board's live mappings, its count on the buffer (the last one makes the buffer
// unmapped and movable again), and its port, whose window is closed. A free of the buffer that
// waited for the mapping to go is completed. Answers 0; 7 or 8 for a map ID that names no
// mapping of the caller on this board, 20 for a host-buffer mapping (nothing changed); 5 when
// the system refused to remove the view (everything else released all the same). The caller
// holds per_device_mutex.
int kx7350_hwmem_buffer_unmap(per_device* pdev, uint32_t per_open_index, uint32_t map_id);

// KX7350_DR_IOCTL_BUFFER_UNMAP: 0, or 13 when the record cannot be copied.
int kx7350_ioctl_buffer_unmap(per_device* pdev, uint32_t per_open_index, uintptr_t user);
