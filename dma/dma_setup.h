// Set-up of both ends of a load or unload, before the stream builder turns it into commands.
#pragma once

#include <cstdint>

struct per_device;
struct dma_request;

// Board side: the buffer named by buffer_id must be valid, attached by the caller (unless the
// driver itself asks) and grant `permission` (6 for a load, 5 for an unload) to a non-owner and
// through a live portal mapping. Sets buffer_record. 0, 6 (board failed), 7, 23 or 8.
uint32_t kx7350_DMA_setup_hw(per_device* pdev, uint32_t per_open_index, uint32_t permission, dma_request* request);

// Host side: checks the host array's geometry, computes pitches and offsets, and resolves where
// the host bytes are: a host buffer (rights `permission`, 5 for a load, 6 for an unload), the
// client's pages locked in place (for reading by a load, for writing by an unload), or a
// temporary buffer of this open that holds the block packed. Needs buffer_record set and
// nothing held. Geometry is refused (28) before anything is locked or allocated, and so is a host
// array in the client's memory that leaves its user space. A host or temporary buffer is held
// from here on (its count of the direction raised; 2 when it already counts 15) and gets a list
// of its own for this transfer. What it takes is in request->holds (dma_holds.h), on a failure
// too, for the request's release. 0, or 7, 24, 25, 28, 29, 15, 11, 12, 2.
uint32_t kx7350_DMA_setup_host(per_device* pdev, uint32_t per_open_index, uint32_t permission,
                               dma_request* request);
