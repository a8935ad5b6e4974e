// The kernel-side record of one load or unload: the client's record, then what the set-up of
// both ends resolves, the stream builder's chunk header and what the transfer holds.
#pragma once

#include <cstdint>

#include "dma/dma_holds.h"
#include "include/kx7350_ioctl.h"

struct buffer_record;
struct hostmem_buffer_record;

// Header words: two slots for wait words, the prologue (at most 6 words), the register-load
// word and the six array register values.
constexpr uint32_t KX7350_DMA_WAIT_SLOTS = 2;
constexpr uint32_t KX7350_DMA_HEADER_WORDS = 15;

struct dma_request {
    Kx7350_dr_buffer_load client;  // the 112 bytes read; host_size.x and host_origin.x may be rescaled
    // Host or temporary buffer, or a board-to-board segment's transient record of the portal;
    // nullptr for locked client pages.
    struct hostmem_buffer_record* host_record;
    struct buffer_record* buffer_record;        // the board buffer
    uint32_t same_layout;        // host elements laid out as the board's: no alignment, same width
    uint32_t rows_contiguous;    // rows of the block follow each other in host memory
    uint32_t planes_contiguous;  // planes of the block follow each other in host memory
    uint32_t host_length;        // bytes of the host list
    int32_t size[3];             // extents of the block (x in bytes after a byte rescale)
    uint32_t host_element_bytes;
    uint32_t row_pitch;
    uint32_t plane_pitch;
    uint32_t start;              // offset of the block's first byte in the host array
    uint32_t span;               // bytes from the block's first byte to one past its last
    uint32_t user_row_pitch;     // the client array's pitches, kept when the block is packed
    uint32_t user_plane_pitch;
    uint64_t header[KX7350_DMA_HEADER_WORDS];
    dma_holds holds;             // what the transfer holds, from when to when (dma_holds.h)
};
