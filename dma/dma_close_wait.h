// The first step of a close: waiting for the open's transfers that hold its locked pages.
#pragma once

#include <cstdint>

struct per_device;

// When the closing open still has transfers holding locked pages, waits until the newest such
// load and unload have retired (all earlier ones of each table retire before them), for the
// load timeout, else the unload timeout, else 10 s. When they do not retire in time the board is
// reset, which retires every pending event as failed and unlocks their pages. Entered and left
// with the open's per_open_mutex, per_device_mutex and per_host_mutex held. Answers 0.
int kx7350_DMA_per_open_cleanup(per_device* pdev, uint32_t per_open_index);
