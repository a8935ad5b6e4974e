// The window-mapping diagnostic: the board's whole register window and whole memory window
// mapped, writable and uncached, into the calling process. Each view holds one of the board's
// mapping entries until its handle closes; the close removes the views and gives the entries
// back.
#pragma once

#include <cstdint>

struct per_device;

// Answers 0, or 13 when the record cannot be copied in or back; the outcome is in the record.
int kx7350_ioctl_diag_hw_map(per_device* pdev, uint32_t per_open_index, uintptr_t user);

// At the close of a handle, under per_device_mutex and in the handle's process: removes the
// window views the handle made, then gives back their mapping entries.
void kx7350_diag_hw_map_per_open_cleanup(per_device* pdev, uint32_t per_open_index);
