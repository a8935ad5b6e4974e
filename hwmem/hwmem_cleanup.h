// What the close of a handle takes back of its board's memory.
#pragma once

#include <cstdint>

struct per_device;

// Removes the portal mappings the closing open (0 to 15) made, then drops every lock it still
// holds, releasing what nothing else holds or uses, then gives back its portal mapping entries
// that no live mapping named (host-buffer entries are left to their own cleanup). It clears its
// ownership and first-mapper marks on the buffers that stay, so that a later open with the same
// index inherits no rights. The close holds the open's per_open_mutex, the
// board's per_device_mutex and per_host_mutex.
void kx7350_hwmem_per_open_cleanup(per_device* pdev, uint32_t per_open_index);
