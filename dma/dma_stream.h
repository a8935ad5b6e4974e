// The DMA command stream builder: one resolved transfer becomes one or more command blocks on the board's
// load or unload queue, with its event.
#pragma once

#include <cstdint>

struct per_device;
struct dma_request;

// Queues the transfer of `request` (resolved by both set-ups) with tag KX7350_EVENT_ID_LOAD_TAG
// or KX7350_EVENT_ID_UNLOAD_TAG, counts it on the board buffer and the host buffer and stores
// its event ID in request->client.event_id. The event then owns the locked pages, the temporary
// buffer of a load and the counts until retirement. On a failure before any chunk is queued,
// or after a reset emptied the queue (4), nothing stays counted or queued and pages locked for
// the transfer are unlocked again; a failure after chunks were queued leaves a closing block
// with an event (its ID not returned) that holds all of it until it retires. While the chunks
// are being queued the board buffer is not moved or resized. mutex_held: the caller holds the
// board's per_device_mutex. Statuses: 0; 39 portals mapped; 2 a 16th pending transfer of the
// direction on either buffer; 7 the board buffer went away; the queue's (36, 4, 5); the
// addressing's (30, 38, 28); 28 or 37 for a bad wait or render ID; 36 no free event slot or a
// single block that crosses more host-list entries than one command block can hold pairs for.
uint32_t kx7350_DMA_buffer_move(per_device* pdev, uint32_t per_open_index, uint32_t tag, dma_request* request,
                                uint32_t mutex_held);
