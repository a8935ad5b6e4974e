// The pass loop of the DMA command stream builder: a transfer of several blocks at one pitch
// becomes the fewest pairs that stay inside their host-list entries, in as many chunks (command
// blocks) as its budget needs.
#pragma once

#include <cstdint>

struct per_device;
struct dma_request;
struct event_table;
struct sg_list;

// One transfer's open chunk and what every further chunk repeats.
struct dma_chunk {
    per_device* pdev;
    uint32_t per_open_index;
    uint32_t queue;
    event_table* table;        // the direction's: its slot at `next` must be free before a first commit
    uint64_t* block;           // the chunk being written: header, then the DMA part
    uint32_t header_words;     // header words at the start of `block`
    uint64_t* dma;             // the DMA word of the chunk, then its pairs
    uint32_t words;            // DMA word and pair words written (0: none yet)
    uint32_t budget;           // DMA word, pairs and terminator of one chunk
    uint32_t reservation;      // words reserved for every chunk
    uint64_t dma_opcode;       // the DMA word without its count field
    const uint64_t* repeat;    // header of later chunks: prologue, register load and values
    uint32_t repeat_words;
    uint64_t* range_min_slot;  // RangeMin inside `repeat`
    uint32_t committed;        // chunks committed without the event
    // Called once, before the first chunk is committed: the transfer holds its board buffer from
    // then on, across every sleep for room, and notes the queue's reset generation. Non-zero
    // refuses the transfer.
    uint32_t (*hold)(void* context);
    // Called after the reservation of each later chunk, which may have slept with the board let
    // go: non-zero (4 when the queue was reset meanwhile) ends the transfer.
    uint32_t (*after_wait)(void* context);
    void* context;
};

// Pass loop over `count` blocks of `length` bytes `pitch` apart from host offset `start`: blocks
// are rows of the board region (advancing RangeMin y, wrapping into the next plane) when `rows`,
// else planes. The request's range_min advances with the blocks sent. Returns 0 with the last
// chunk open (its DMA part written, without terminator), or the failing status.
uint32_t kx7350_DMA_passes(dma_chunk* chunk, dma_request* request, const sg_list* list, uint32_t start,
                           uint32_t length, uint32_t pitch, uint32_t count, bool rows);
