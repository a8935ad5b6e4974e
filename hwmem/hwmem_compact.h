// Compaction of board memory: the allocator's last resort after placement and purge.
#pragma once

#include <cstdint>

struct per_device;

// Not available yet: answers KX7350_DR_ERR_NO_COMPACT (34) and moves nothing, so the allocator
// goes on with its second placement. The caller holds per_device_mutex.
int kx7350_hwmem_compact(per_device* pdev, uint32_t per_open_index);
