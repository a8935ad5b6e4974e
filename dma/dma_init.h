// The load and unload event tables at board start and stop.
#pragma once

struct per_device;

// Sets up the load table, then the unload table: every slot free, generation 1. Answers 0.
int kx7350_load_data_structure_init(per_device* pdev);
// The tables are part of the board record; the transfers still queued when the board stopped
// give back what they held of the host (kx7350_DMA_release_at_stop). Answers 0.
int kx7350_load_data_structure_cleanup(per_device* pdev);
