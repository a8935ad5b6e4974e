// Retirement of load and unload events: a table walked from its oldest slot, each transfer the
// hardware has completed (or, in a reset, every issued one, as failed) retired in issue order,
// and what the transfer held released.
#pragma once

#include <cstdint>

struct per_device;

// `tag` KX7350_EVENT_ID_LOAD_TAG selects the load table and queue, any other the unload ones.
// fail 0 retires what the queue's Scratch register shows completed; fail 1 retires every issued
// event of the class, marked failed. For each retired event: what its transfer handed over
// (dma_holds.h) is given back, the slot freed, the timing statistics fed, and sync clients
// sleeping on it told. With fail 0, clients waiting for room in the queue are woken when at least
// one event retired. The caller holds per_device_mutex and not per_host_mutex.
void kx7350_DMA_update_events(per_device* pdev, uint32_t per_open_index, uint32_t fail, uint32_t tag);

// The board stop: its reset threw away every transfer still queued. What they held of the host
// (dma_holds.h) is given back and their events retire as failed; the board buffers go with the
// board's records. Takes
// per_device_mutex and per_host_mutex itself; nothing else may run on the board.
void kx7350_DMA_release_at_stop(per_device* pdev);
