// The bookkeeping shared by the retirement walks of every event class.
#pragma once

#include <cstdint>

struct per_device;
struct event_table;
struct cqueue;

// Retires the oldest slot of `table` once its class's walk has released what the work held:
// frees the slot with its outcome, adds its life and execution times to the board's statistics,
// tells a client sleeping in sync, and moves the queue's pending count and the table's oldest
// slot on. `fail` marks the event failed (a reset retires everything as failed).
void kx7350_event_retire(per_device* pdev, uint32_t per_open_index, event_table* table, cqueue* cq,
                         uint32_t event_class, uint32_t fail);
