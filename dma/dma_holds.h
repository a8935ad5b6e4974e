// What one load or unload holds (a board-to-board copy's segment is one), in one record: each
// hold is taken into it, handed to the transfer's event at the last commit, and whatever it still
// holds is given back by one release.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/records.h"
#include "hwmem/hwmem_state.h"

struct buffer_record;
struct event_slot;
struct hostmem_buffer_record;
struct sg_list;

// What a transfer holds, from when to when, and who gives it back:
// - Its count on the host buffer (the host record's load or unload count): taken by the host
//   set-up under per_host_mutex, once the buffer and the rights are checked, so that a free of
//   the buffer from then on is deferred; handed to the transfer's event at the last commit
//   (retirement lowers it and completes a deferred free), else given back by
//   kx7350_DMA_holds_release, which completes a free that was deferred meanwhile.
// - Its bus-address list: built by the set-up for this transfer alone (of a host or temporary
//   buffer, or of the client's locked pages; a board-to-board segment's one entry of the portal),
//   so that no other transfer and no free can release it; freed once the last chunk is committed
//   (the pairs are in the command blocks then) or when the transfer ends without an event.
// - The client's locked pages: locked by the set-up, handed to the event at the last commit
//   (retirement unlocks them), else unlocked by kx7350_DMA_holds_release.
// - A temporary buffer: made by the set-up for the request; a queued load hands it to its event
//   (freed at retirement), an unload frees it after copying back, a failed request frees it.
// - Its count on the board buffer and the buffer's place (chunked_transfers): taken under the
//   board mutex before the first chunk is committed, so that no sleep for room between chunks
//   lets the buffer be freed, moved or resized; handed to the event at the last commit, or given
//   back when the transfer ends without one.
// - Its mark on the board (transfers_building): from taking the board mutex in the stream
//   builder to the last commit or the failure; no portal can be mapped meanwhile.
// - Its event slot: checked free before the first chunk is committed, taken with the last.
//
// The event keeps what it took over in its slot (transfer_payload); retirement takes that back as
// a record (kx7350_DMA_holds_of_event) and gives it back with the same release. In the record,
// each pointer is nullptr while its hold is not held.
struct dma_holds {
    // Taken by the set-up.
    hostmem_buffer_record* host_buffer;  // the host or temporary buffer counted on
    uint32_t host_count_shift;           // which count: the load or the unload count
    sg_list* list;                       // the transfer's own bus-address list
    void* pages;                         // the MDL locking the client's range
    uint32_t pages_ptr;                  // where that range starts
    per_open* pages_owner;               // the open whose locked_user_buffers counts it
    hostmem_buffer_record* temporary;    // the temporary buffer made for the request
    // Taken by the stream builder under the board's per_device_mutex.
    per_device* building;                // the board marked in transfers_building
    buffer_record* board_buffer;         // the board buffer counted on
    kx7350_hwmem_field board_count;      // which count: load or unload
    uint32_t board_placed;               // 1: its place (chunked_transfers) is held too
    uint32_t retired;                    // 1: taken back from a retired event
};

// Host side, by the set-up; an empty record (dma_holds{}) takes them.
void kx7350_DMA_holds_take_list(dma_holds* holds, sg_list* list);
// The caller has checked that the count is below its limit.
void kx7350_DMA_holds_take_host_count(dma_holds* holds, hostmem_buffer_record* record, uint32_t shift);
// Pages locked through `mdl` and their own list; raises the owner's locked_user_buffers.
void kx7350_DMA_holds_take_pages(dma_holds* holds, per_open* owner, void* mdl, uint32_t user, sg_list* list);
void kx7350_DMA_holds_take_temporary(dma_holds* holds, hostmem_buffer_record* record);

// Board side, with the board's per_device_mutex held.
void kx7350_DMA_holds_take_mark(dma_holds* holds, per_device* pdev);
// The board buffer's count of the direction; with `place`, its place as well (the chunks to come
// carry its address, so a resize refuses it until the last one is queued). The caller has
// checked that the count is below its limit.
void kx7350_DMA_holds_take_board_buffer(dma_holds* holds, buffer_record* record, kx7350_hwmem_field count,
                                        bool place);

// At the last commit, with the board buffer's count held: the event's slot takes over the host
// count, the locked pages, the board count and a load's temporary buffer (marked to be freed at
// retirement); the list is freed and the place and the mark let go. An unload's temporary buffer
// stays in the record. `length`: bytes of the host list. The caller holds per_device_mutex and
// not per_host_mutex.
void kx7350_DMA_holds_hand_to_event(per_device* pdev, uint32_t per_open_index, dma_holds* holds, event_slot* slot,
                                    uint32_t length, bool load);

// What a retired event of the direction held, as a record; its board buffer's count only with
// `board` (a stopped board's buffers go with its records).
void kx7350_DMA_holds_of_event(per_device* pdev, const event_slot* slot, bool load, bool board, dma_holds* holds);

// Gives back everything the record still holds, in this order: the board buffer's place, the
// mark, the board buffer's count, the locked pages, the list, the host count (completing a free
// deferred for it; traced as such for a retired event's) and the temporary buffer. It then holds
// nothing, so a second call does nothing. The caller does not hold per_host_mutex; it holds
// per_device_mutex when the record holds anything of the board.
void kx7350_DMA_holds_release(per_device* pdev, uint32_t per_open_index, dma_holds* holds);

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
