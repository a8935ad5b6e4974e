// Board memory at the resets of the board: the release after a full reset, and board memory's
// reset steps.
#pragma once

struct per_device;
struct kx7350_reset_steps;

// After a full reset no queued copy can reach board memory any more: damaged buffers lose the
// driver's lock (hwmem_damage.h), then every held region that no portal mapping shows is released
// (hwmem_held.h). Regions still shown by a portal go at their last unmap. The caller holds
// per_device_mutex.
void kx7350_hwmem_release_held_regions(per_device* pdev);

// Driver entry: board memory's steps of the resets (core/reset_steps.h): releasing what was held
// for queued copies and writing the portals again.
// Here rather than with the pool's set-up, which the allocator calls.
void kx7350_hwmem_fill_reset_steps(kx7350_reset_steps* steps);
