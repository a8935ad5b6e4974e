// The DMA command stream builder: one resolved transfer becomes one or more command blocks on the board's
// load or unload queue, with its event.
#pragma once

#include <cstdint>

struct per_device;
struct dma_request;

// Queues the transfer of `request` (resolved by both set-ups) with tag KX7350_EVENT_ID_LOAD_TAG
// or KX7350_EVENT_ID_UNLOAD_TAG, counts it on the board buffer and stores its event ID in
// request->client.event_id. The event then owns what the transfer holds (request->holds, see
// dma_holds.h) until retirement. On a failure nothing stays counted or queued and the request's
// holds are given back; a failure after chunks were queued, with the queue not reset, leaves a
// closing block with an event (its ID not returned) that holds all of it until it retires. A
// reset of the queue while the transfer sleeps between chunks ends it with 4. While the chunks
// are being queued the board buffer is not moved or resized and no portal can be mapped on the
// board. mutex_held: the caller holds the board's per_device_mutex. Statuses: 0; 39 portals
// mapped; 2 a 16th pending transfer of the direction on the board buffer; 7 the board buffer
// went away; the queue's (36, 4, 5); 4 the queue was reset under the transfer; the addressing's
// (30, 38, 28); 28 or 37 for a bad wait or render ID; 36 no free event slot or a single block
// that crosses more host-list entries than one command block can hold pairs for.
uint32_t kx7350_DMA_buffer_move(per_device* pdev, uint32_t per_open_index, uint32_t tag, dma_request* request,
                                uint32_t mutex_held);
