// Mapping a board buffer, or a box of it, into the calling process through a portal.
#pragma once

#include <cstdint>

struct per_device;
struct buffer_record;
struct Kx7350_dr_buffer_map;

// Validates the request, takes a mapping entry and a port, programs the port and maps its window
// into the caller. Answers the status and fills the record's map_id, uva and size (map_id all
// ones and uva 0 on failure). Called and returning with per_device_mutex held; lets it go while
// the view is made, after the mapping's slot, entry, port and the buffer's mapping state are
// already held, and undoes all of them when the view cannot be made.
int kx7350_hwmem_buffer_map(per_device* pdev, uint32_t per_open_index, Kx7350_dr_buffer_map* request);

// One mapping of the buffer gone: its count one lower, and after the last one the buffer is
// unmapped again (movable, mappable by any open with any access).
void kx7350_hwmem_mapping_drop(buffer_record* record);

// KX7350_DR_IOCTL_BUFFER_MAP: 0, or 13 when the record cannot be copied.
int kx7350_ioctl_buffer_map(per_device* pdev, uint32_t per_open_index, uintptr_t user);
