// The board-to-board copy request: a region of a buffer on one board into a buffer on its peer
// board, sent by the source's DMA Out engine through the destination's reserved portal, in
// segments when the portal image of the region is larger than that portal.
#pragma once

#include <cstdint>

#include "include/kx7350_ioctl.h"

struct per_device;
struct dma_request;

// KX7350_DR_IOCTL_BUFFER_BOARD2BOARD on a handle of the source board: reads the 116-byte record,
// queues the entry handshake, the segments and the exit handshake, and writes the record back
// with status, event_id (the last segment's unload) and dest_event_id (the destination's load
// event, complete once everything has arrived). 0, or 13 when the record cannot be read or
// written back.
int kx7350_ioctl_DMA_board2board(per_device* pdev, uint32_t per_open_index, uintptr_t user);

// The source half of the record (render_id, wait_id, buffer_id, range) into the unload request.
uint32_t kx7350_b2b_setup_for_unload(per_device* source, uint32_t per_open_index, dma_request* request,
                                     const Kx7350_dr_buffer_board2board* record);
