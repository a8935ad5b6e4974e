// The software-state and register dumps run by the dump switch before a board reset. Their
// lines go out whatever the trace mask. The caller holds the board's per_device_mutex.
#pragma once

#include <cstdint>

struct per_device;

// Board-memory use and the three command queues with their pending events. Answers the
// queue snapshot's result (0).
int kx7350_debug_dump_sw(per_device* pdev, uint32_t per_open_index);
// Every named register of the queue, DMA and control area (offsets 0x100 to 0x3FF), in the
// register table's order. Answers 0.
int kx7350_debug_dump_hw(per_device* pdev, uint32_t per_open_index);
