// Kernel mappings: views of a host buffer in the process of an open other than its owner. Each
// holds one mapping entry of kind 2 on the board the request came through, one slot of the
// driver-wide kernel_mappings table and one step of the buffer's map_count; while map_count is not
// 0 a free of the buffer stays pending, and the unmapping that brings it to 0 completes it.
//
// Map IDs have the layout of host buffer IDs (board, per-open index, entry index). The owner's
// map request answers with its host buffer ID and records nothing, so an owner's ID can equal
// the map ID of a kernel mapping the same open made on the entry of that index; an unmap request
// looks only at kernel_mappings and then removes that kernel mapping. Otherwise unmapping an
// owner's ID answers 23 and changes nothing: the owner's view goes with the free.
//
// Both routines run with the board's per_device_mutex and per_host_mutex held, in the process
// whose address space they change, and work on a board marked failed.
#pragma once

#include <cstdint>

struct per_device;
struct Kx7350_dr_kernel_buffer_map;

// Maps record->host_buffer_id into the calling process; fills map_id, uva and size as the
// outcome says, and answers the status also stored in record->status: 0; 7 bad ID; 24 the
// buffer's rights lack READ, WRITE or SHARE; 25 free pending; 2 the buffer already has 15
// kernel mappings; 22 kernel_mappings full; 21 no free mapping entry on the board; 7 or 15 the
// view could not be made.
int kx7350_kernel_buffer_map(per_device* pdev, uint32_t per_open_index, Kx7350_dr_kernel_buffer_map* record);

// Removes the kernel mapping `map_id` of the caller's open on this board: its view, its entry
// and its map_count step, then completes a pending free. Leaves the kernel_mappings slot to the
// caller. 0; 7 bad or stale map ID (or another board's); 8 another open's; 20 not a host-buffer
// mapping; 15 the view could not be removed (nothing changed); or the pending free's status.
int kx7350_kernel_buffer_unmap(per_device* pdev, uint32_t per_open_index, uint32_t map_id);
