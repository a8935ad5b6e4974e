// The kernel-side record of one load or unload: the client's record, then what the set-up of
// both ends resolves and the stream builder's chunk header.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/records.h"
#include "include/kx7350_ioctl.h"

struct buffer_record;
struct hostmem_buffer_record;
struct sg_list;

// Header words: two slots for wait words, the prologue (at most 6 words), the register-load
// word and the six array register values.
constexpr uint32_t KX7350_DMA_WAIT_SLOTS = 2;
constexpr uint32_t KX7350_DMA_HEADER_WORDS = 15;

// What a transfer holds, from when to when, and who gives it back:
// - Its count on the host buffer (the host record's load or unload count): taken by the host
//   set-up under per_host_mutex, once the buffer and the rights are checked, so that a free of
//   the buffer from then on is deferred; handed to the transfer's event at the last commit
//   (retirement lowers it and completes a deferred free), else given back by
//   kx7350_DMA_setup_release, which completes a free that was deferred meanwhile.
// - Its bus-address list: built by the set-up for this transfer alone (host_sg_list for a host
//   or temporary buffer, user_sg_list for the client's locked pages), so that no other transfer
//   and no free can release it; freed once the last chunk is committed (the pairs are in the
//   command blocks then) or when the transfer ends without an event. The list of a board-to-board
//   segment's transient record (not in the host-buffer table) is its caller's until success.
// - The client's locked pages: locked by the set-up, handed to the event at the last commit
//   (retirement unlocks them), else unlocked by kx7350_DMA_setup_release.
// - A temporary buffer: made by the set-up for the request; a queued load hands it to its event
//   (freed at retirement), an unload frees it after copying back, a failed request frees it.
// - Its count on the board buffer and the buffer's place (chunked_transfers): taken under the
//   board mutex before the first chunk is committed, so that no sleep for room between chunks
//   lets the buffer be freed, moved or resized; handed to the event at the last commit, or given
//   back when the transfer ends without one.
// - Its mark on the board (transfers_building): from taking the board mutex in the stream
//   builder to the last commit or the failure; no portal can be mapped meanwhile.
// - Its event slot: checked free before the first chunk is committed, taken with the last.
struct dma_request {
    Kx7350_dr_buffer_load client;  // the 112 bytes read; host_size.x and host_origin.x may be rescaled
    struct hostmem_buffer_record* host_record;  // host or temporary buffer; nullptr for locked client pages
    struct buffer_record* buffer_record;        // the board buffer
    uint32_t same_layout;        // host elements laid out as the board's: no alignment, same width
    uint32_t temporary;          // the host side is a temporary buffer made for this request
    uint32_t rows_contiguous;    // rows of the block follow each other in host memory
    uint32_t planes_contiguous;  // planes of the block follow each other in host memory
    sg_list* user_sg_list;       // bus addresses of the locked client range
    void* kva_extra;             // MDL locking the client range
    uint32_t user_ptr;           // where the locked range starts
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
    sg_list* host_sg_list;       // this transfer's own list of host_record's memory
    uint32_t host_count_shift;   // the host count this transfer holds on host_record; 0 when none
};

// per_open.locked_user_buffers is raised under per_host_mutex and lowered under
// per_device_mutex, so every change is atomic.
inline void kx7350_locked_buffers_raise(per_open* po) {
    if (po) std::atomic_ref<uint32_t>(po->locked_user_buffers).fetch_add(1);
}
inline void kx7350_locked_buffers_lower(per_open* po) {
    if (!po) return;
    std::atomic_ref<uint32_t> count(po->locked_user_buffers);
    uint32_t value = count.load();
    while (value && !count.compare_exchange_weak(value, value - 1)) {
    }
}
inline uint32_t kx7350_locked_buffers(per_open* po) {
    return po ? std::atomic_ref<uint32_t>(po->locked_user_buffers).load() : 0;
}
