// Board memory after a full reset of the board.
#pragma once

struct per_device;

// After a full reset no queued copy can reach board memory any more: damaged buffers lose the
// driver's lock (hwmem_damage.h), then every held region that no portal mapping shows is released
// (hwmem_held.h). Regions still shown by a portal go at their last unmap. The caller holds
// per_device_mutex.
void kx7350_hwmem_reset_release(per_device* pdev);
