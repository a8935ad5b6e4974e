// The record of what a transfer holds: taking, the hand-over to its event, and the release.
#include "dma/dma_holds.h"

#include "core/low32.h"
#include "hostmem/hostmem_alloc.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DMA);

namespace {

// The place and the mark last only while the transfer is being queued.
void let_go_of_place_and_mark(dma_holds* holds) {
    if (holds->board_placed) --holds->board_buffer->chunked_transfers;
    holds->board_placed = 0;
    if (holds->building) --holds->building->transfers_building;
    holds->building = nullptr;
}

void release_board_buffer(dma_holds* holds) {
    let_go_of_place_and_mark(holds);
    if (holds->board_buffer) kx7350_hwmem_counter_lower(holds->board_buffer, holds->board_count);
    holds->board_buffer = nullptr;
}

void release_pages(per_device* pdev, uint32_t per_open_index, dma_holds* holds) {
    if (!holds->pages) return;
    if (per_open* owner = holds->pages_owner) MUTEX_REQUIRE(owner, owner->per_device->per_device_mutex);
    KX7350_LOG(LOG_INFO, "unlocking user buffer (kva extra %08Xh).\n", kx7350_low32(holds->pages));
    MDL* mdl = static_cast<MDL*>(holds->pages);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    kx7350_locked_buffers_lower(holds->pages_owner);
    holds->pages = nullptr;
    holds->pages_ptr = 0;
    holds->pages_owner = nullptr;
}

void release_host_count(per_device* pdev, uint32_t per_open_index, dma_holds* holds) {
    hostmem_buffer_record* record = holds->host_buffer;
    if (!record) return;
    per_host* host = kx7350_host();
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_ENTER(po, host->per_host_mutex);
    kx7350_hostmem_count_lower(&record->state, holds->host_count_shift);
    // A free asked for while the transfer held the buffer (a load's temporary buffer is marked so
    // at its hand-over) completes now, if nothing else holds it.
    if (kx7350_hostmem_field(record->state, KX7350_HOSTMEM_NEED_TO_FREE_SHIFT) == 1) {
        if (holds->retired)
            KX7350_LOG(LOG_INFO, "Host buffer %X is marked for deletion.\n", static_cast<uint32_t>(record->index));
        kx7350_kernel_buffer_free(pdev, per_open_index, record->id);
    }
    MUTEX_EXIT(po, host->per_host_mutex);
    holds->host_buffer = nullptr;
    holds->host_count_shift = 0;
}

// After the count: a transfer still counted on the buffer only defers its free.
void release_temporary(per_device* pdev, uint32_t per_open_index, dma_holds* holds) {
    if (!holds->temporary) return;
    per_host* host = kx7350_host();
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_ENTER(po, host->per_host_mutex);
    kx7350_kernel_buffer_free(pdev, per_open_index, holds->temporary->id);
    MUTEX_EXIT(po, host->per_host_mutex);
    holds->temporary = nullptr;
}

void free_list(dma_holds* holds) {
    if (holds->list) ExFreePool(holds->list);
    holds->list = nullptr;
}

// A load's temporary buffer is freed by the retirement of its transfer.
void hand_temporary(per_device* pdev, uint32_t per_open_index, dma_holds* holds) {
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_ENTER(po, kx7350_host()->per_host_mutex);
    kx7350_hostmem_field_set(&holds->temporary->state, KX7350_HOSTMEM_NEED_TO_FREE_SHIFT, 1);
    MUTEX_EXIT(po, kx7350_host()->per_host_mutex);
    holds->temporary = nullptr;
}

}  // namespace

void kx7350_DMA_holds_take_list(dma_holds* holds, sg_list* list) { holds->list = list; }

void kx7350_DMA_holds_take_host_count(dma_holds* holds, hostmem_buffer_record* record, uint32_t shift) {
    MUTEX_REQUIRE(nullptr, kx7350_host()->per_host_mutex);
    kx7350_hostmem_count_raise(&record->state, shift);
    holds->host_buffer = record;
    holds->host_count_shift = shift;
}

void kx7350_DMA_holds_take_pages(dma_holds* holds, per_open* owner, void* mdl, uint32_t user, sg_list* list) {
    MUTEX_REQUIRE(owner, kx7350_host()->per_host_mutex);
    kx7350_locked_buffers_raise(owner);
    holds->pages = mdl;
    holds->pages_ptr = user;
    holds->pages_owner = owner;
    holds->list = list;
}

void kx7350_DMA_holds_take_temporary(dma_holds* holds, hostmem_buffer_record* record) { holds->temporary = record; }

void kx7350_DMA_holds_take_mark(dma_holds* holds, per_device* pdev) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    ++pdev->transfers_building;
    holds->building = pdev;
}

void kx7350_DMA_holds_take_board_buffer(dma_holds* holds, buffer_record* record, kx7350_hwmem_field count,
                                        bool place) {
    kx7350_hwmem_counter_raise(record, count);
    if (place) ++record->chunked_transfers;
    holds->board_buffer = record;
    holds->board_count = count;
    holds->board_placed = place ? 1 : 0;
}

void kx7350_DMA_holds_hand_to_event(per_device* pdev, uint32_t per_open_index, dma_holds* holds, event_slot* slot,
                                    uint32_t length, bool load) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    MUTEX_FORBID(kx7350_find_per_open(pdev, per_open_index), kx7350_host()->per_host_mutex);
    transfer_payload& payload = slot->payload.transfer;
    payload.temporary = holds->temporary ? 1 : 0;
    payload.host_index = holds->host_buffer ? static_cast<uint16_t>(holds->host_buffer->index) : 0xFFFF;
    payload.kva_extra = holds->pages;
    payload.user_ptr = holds->pages ? holds->pages_ptr : 0;
    payload.length = length;
    payload.buffer_index = static_cast<uint8_t>(holds->board_buffer->buffer_info_index);
    let_go_of_place_and_mark(holds);
    if (load && holds->temporary) hand_temporary(pdev, per_open_index, holds);
    free_list(holds);
    // What stays is an unload's temporary buffer: the request's until its bytes are copied back.
    hostmem_buffer_record* kept = holds->temporary;
    *holds = dma_holds{};
    holds->temporary = kept;
}

void kx7350_DMA_holds_of_event(per_device* pdev, const event_slot* slot, bool load, bool board, dma_holds* holds) {
    const transfer_payload& transfer = slot->payload.transfer;
    *holds = dma_holds{};
    holds->retired = 1;
    // A load's temporary buffer needs no field of its own: its hand-over marked it to be freed,
    // so it goes as the free deferred for its count.
    if (transfer.host_index < KX7350_MAX_HOST_BUFFERS) {
        holds->host_buffer = &kx7350_host()->hostmem_buffer_record[transfer.host_index];
        holds->host_count_shift = load ? KX7350_HOSTMEM_LOAD_COUNT_SHIFT : KX7350_HOSTMEM_UNLOAD_COUNT_SHIFT;
    } else if (transfer.kva_extra && transfer.user_ptr) {
        holds->pages = transfer.kva_extra;
        holds->pages_ptr = transfer.user_ptr;
        holds->pages_owner = kx7350_find_per_open(pdev, slot->client);
    }
    // Otherwise a board-to-board copy: nothing held on the host side.
    if (board) {
        holds->board_buffer = pdev->hwmem.buffer_info[transfer.buffer_index].buffer_record;
        holds->board_count = load ? KX7350_HWMEM_LOAD_COUNT : KX7350_HWMEM_UNLOAD_COUNT;
    }
}

void kx7350_DMA_holds_release(per_device* pdev, uint32_t per_open_index, dma_holds* holds) {
    MUTEX_FORBID(kx7350_find_per_open(pdev, per_open_index), kx7350_host()->per_host_mutex);
    if (holds->building || holds->board_buffer)
        MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    release_board_buffer(holds);
    release_pages(pdev, per_open_index, holds);
    free_list(holds);
    release_host_count(pdev, per_open_index, holds);
    release_temporary(pdev, per_open_index, holds);
}
