// Giving regions of board memory back to the free space: the release of one stale buffer, the
// purge of a run of free and stale regions for a request, and the freeing of stale buffers from
// the bottom. None moves bytes between the counters: stale buffers already count as free. All run
// under the board's per_device_mutex, held by the caller; per_open_index only names the caller in
// trace lines.
#pragma once

#include <cstdint>

#include "hwmem/hwmem_record.h"

struct per_device;

// Releases a stale buffer's identifier and turns its region free, joined with free neighbours
// (the lowest and the highest region are never joined with each other). Answers 0.
int kx7350_hwmem_free(per_device* pdev, uint32_t per_open_index, buffer_record* record);

// Makes one free region that holds size_needed bytes at `alignment` (raised to 1024) out of the
// first run of free regions and stale buffers that is large enough, scanning like placement does.
// The stale buffers of the run lose their identifiers. 0, or 10 with nothing changed.
int kx7350_hwmem_purge(per_device* pdev, uint32_t per_open_index, uint32_t size_needed, uint32_t alignment);

// Frees up to number_to_free stale buffers, lowest address first; the count freed goes to
// *number_freed.
void kx7350_hwmem_free_some_buffers(per_device* pdev, uint32_t per_open_index, int32_t number_to_free,
                                    int32_t* number_freed);
