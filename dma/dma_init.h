// The load and unload event tables at board start and stop.
#pragma once

struct per_device;
struct kx7350_reset_steps;

// Sets up the load table, then the unload table: every slot free, generation 1. Answers 0.
int kx7350_load_data_structure_init(per_device* pdev);
// The tables are part of the board record; the transfers still queued when the board stopped
// give back what they held of the host (kx7350_DMA_release_at_stop). Answers 0.
int kx7350_load_data_structure_cleanup(per_device* pdev);

// Driver entry: the transfers' and the peer board's steps of the resets (core/reset_steps.h):
// retiring loads and unloads, the peer parts of a full reset and of a reset request, and the
// settling of a peer part left owed.
void kx7350_DMA_fill_reset_steps(kx7350_reset_steps* steps);
