// Open and close of a board's device, and the per-open slots they claim and release.
#pragma once

struct per_device;

// Every slot free, with its own index and the board as its owner; no handle open. Runs first
// at every board start. Answers 0.
int kx7350_open_data_structure_init(per_device* pdev);
