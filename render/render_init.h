// The render event table at board start, and forgetting what the last renders loaded.
#pragma once

struct per_device;
struct kx7350_reset_steps;

// Sets up the render event table: every slot free, generation 1. Answers 0.
int kx7350_render_data_structure_init(per_device* pdev);
// Empties the render cache, so that the next render loads its lookup tables again.
// Takes no lock: callers hold per_device_mutex, or run before the board has started, when no
// request can reach it. Answers 0.
int kx7350_render_clear_cache(per_device* pdev);

// Driver entry: the render steps of the resets (core/reset_steps.h): retiring renders and
// emptying the render cache.
void kx7350_render_fill_reset_steps(kx7350_reset_steps* steps);
