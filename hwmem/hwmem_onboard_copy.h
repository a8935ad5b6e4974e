// On-board copies, from one place in a board's memory to another of the same board, run by the
// board's render pipeline: each piece of a copy is one command block on the render-work queue
// that reads the source as a volume, writes the destination as image array 0, and holds the
// queue until the board has finished it. (Copies between the two boards of a pair are the
// board-to-board transfers.)
#pragma once

#include <cstdint>

struct per_device;
struct buffer_record;

constexpr uint32_t KX7350_COPY_BLOCK_QWORDS = 107;  // command words of one copy block
constexpr uint32_t KX7350_COPY_ALIGNMENT = 512;     // source and destination boundary

// One piece of a copy: extents (each at least 1), the element size code written into the block
// (0, 1 or 3) and the packed array sizes of the source and the destination.
struct kx7350_copy_chunk {
    uint32_t x, y, z;
    uint32_t element_code;
    uint64_t source_size;       // packed (x - 1, y - 1, z - 1) of the source array
    uint64_t destination_size;  // the same of the destination array
};

// The pipeline copies elements of codes 0, 1 and 3 (1, 2 and 4 bytes) as such; elements of the
// other codes go through it as bytes.
bool kx7350_copy_as_elements(uint32_t element_code);
// The x extent of `width` elements of code `element_code` in the units a record-mode copy
// addresses: elements, or bytes for the codes copied as bytes.
uint64_t kx7350_copy_width(uint32_t element_code, uint64_t width);

// The next byte-mode piece of a copy of `rounded_bytes` bytes (a non-zero multiple of 512): fills
// the chunk (8-bit elements, fixed shapes) and answers the bytes it covers.
uint64_t kx7350_copy_byte_chunk(uint64_t rounded_bytes, kx7350_copy_chunk* c);
// The single piece of a record-mode copy: the common sub-volume of the two buffers' padded arrays.
// Elements of codes other than 0, 1 and 3 are copied as bytes, the x extents scaled by the
// element bytes. False when a scaled extent is above 65536.
bool kx7350_copy_record_chunk(const buffer_record* src, const buffer_record* dst, kx7350_copy_chunk* c);

// Writes the 107 command words of one copy block at `block`. Pure; no lock.
void kx7350_copy_block_build(uint64_t* block, uint64_t source, uint64_t destination, const kx7350_copy_chunk& c);

// Queues the copy of `byte_count` bytes (rounded up to 512) from source to destination, or, with
// byte count 0, of the whole buffer `src_rec` into `dst_rec`: element by element over the common
// sub-volume for three-dimensional buffers, else over the source's padded bytes. Blocks are queued
// without events; the caller waits for them itself. Answers 0 (all queued, or source equals
// destination), KX7350_DR_ERR_FAILED (misaligned address, records of different element sizes or
// dimensions, an empty or too wide volume), or the status of the queue reservation or submission;
// blocks queued before a failure stay queued. The caller holds per_device_mutex and drains the
// board: a wait for queue room lets the mutex go (kx7350_cqueue_free_space_draining); the records
// are read before it.
int kx7350_copy_hw_memory(per_device* pdev, uint32_t per_open_index, uint64_t source, uint64_t destination,
                          const buffer_record* src_rec, const buffer_record* dst_rec, uint32_t byte_count);
