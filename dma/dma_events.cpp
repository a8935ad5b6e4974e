// Retirement of load and unload events, and the release of what each transfer held.
#include "dma/dma_events.h"

#include "core/low32.h"
#include "core/records.h"
#include "dma/dma_request.h"
#include "hostmem/hostmem_alloc.h"
#include "hwctl/event_retire.h"
#include "hwctl/events.h"
#include "hwmem/hwmem_state.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DMA);

namespace {

// What a retired transfer held of the host: its host buffer's pending count (a temporary load
// buffer, or one whose free was deferred, is then released), or the user pages it locked.
void release_host_side(per_device* pdev, uint32_t per_open_index, per_open* po, event_slot* slot,
                       bool load) {
    per_host* host = kx7350_host();
    transfer_payload& transfer = slot->payload.transfer;
    if (transfer.host_index < KX7350_MAX_HOST_BUFFERS) {
        MUTEX_ENTER(po, host->per_host_mutex);
        hostmem_buffer_record* record = &host->hostmem_buffer_record[transfer.host_index];
        if (load) {
            kx7350_hostmem_count_lower(&record->state, KX7350_HOSTMEM_LOAD_COUNT_SHIFT);
        } else {
            // The unload request copies out of its temporary buffer and frees it itself.
            transfer.temporary = 0;
            kx7350_hostmem_count_lower(&record->state, KX7350_HOSTMEM_UNLOAD_COUNT_SHIFT);
        }
        if (transfer.temporary || kx7350_hostmem_field(record->state, KX7350_HOSTMEM_NEED_TO_FREE_SHIFT) == 1) {
            KX7350_LOG(LOG_INFO, "Host buffer %X is marked for deletion.\n", transfer.host_index);
            kx7350_kernel_buffer_free(pdev, per_open_index, record->id);
        }
        MUTEX_EXIT(po, host->per_host_mutex);
    } else if (transfer.kva_extra && transfer.user_ptr) {
        KX7350_LOG(LOG_INFO, "unlocking user buffer (kva extra %08Xh).\n", kx7350_low32(transfer.kva_extra));
        MDL* mdl = static_cast<MDL*>(transfer.kva_extra);
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        per_open* owner = kx7350_find_per_open(pdev, slot->client);
        kx7350_locked_buffers_lower(owner);
    }
    // Otherwise a board-to-board copy: nothing held on the host side.
}

// What a retired transfer held: its board buffer's pending count, and its host side.
void release_transfer(per_device* pdev, uint32_t per_open_index, per_open* po, event_slot* slot,
                      bool load) {
    buffer_record* board_buffer = pdev->hwmem.buffer_info[slot->payload.transfer.buffer_index].buffer_record;
    if (board_buffer)
        kx7350_hwmem_counter_lower(board_buffer, load ? KX7350_HWMEM_LOAD_COUNT : KX7350_HWMEM_UNLOAD_COUNT);
    release_host_side(pdev, per_open_index, po, slot, load);
}

}  // namespace

void kx7350_DMA_update_events(per_device* pdev, uint32_t per_open_index, uint32_t fail, uint32_t tag) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    const bool load = tag == KX7350_EVENT_ID_LOAD_TAG;
    const uint32_t event_class = load ? KX7350_EVENT_CLASS_LOAD : KX7350_EVENT_CLASS_UNLOAD;
    if (load)
        KX7350_LOG(LOG_DETAIL, "direction == KX7350_EVENT_ID_LOAD_TAG\n");
    else
        KX7350_LOG(LOG_DETAIL, "direction == KX7350_EVENT_ID_UNLOAD_TAG\n");
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    event_walk walk;
    kx7350_event_walk_start(pdev, per_open_index, fail, event_class, &walk);
    while (event_slot* slot = kx7350_event_walk_next(&walk)) {
        KX7350_LOG(LOG_DETAIL, "DMA event index %d complete (ID %08X).\n", walk.index, slot->event_id);
        if (load)
            KX7350_EVENT_LOG("Finished load event 0x%08X\n", slot->event_id);
        else
            KX7350_EVENT_LOG("Finished unload event 0x%08X\n", slot->event_id);
        // Released before the slot is freed: a woken client finds the transfer released.
        release_transfer(pdev, per_open_index, po, slot, load);
        kx7350_event_walk_retire(&walk);
    }
    if (walk.pending) {
        KX7350_LOG(LOG_INFO, "DMA event index %d still pending.\n", walk.index);
        KX7350_LOG(LOG_INFO, "current Scratch %08X, level %08X.\n", walk.counter, walk.pending->scratch_level);
    }
    kx7350_event_walk_finish(&walk);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}

void kx7350_DMA_release_at_stop(per_device* pdev) {
    // Nothing else runs on the board any more: with no transfer pending there is nothing to do.
    bool pending = false;
    for (const uint32_t event_class : {KX7350_EVENT_CLASS_LOAD, KX7350_EVENT_CLASS_UNLOAD}) {
        const event_table* table = &pdev->event_table[event_class];
        pending = pending || table->slot[table->oldest].in_use;
    }
    if (!pending) return;
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    const uint32_t per_open_index = KX7350_PRIVATE_OPEN;
    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    for (const uint32_t event_class : {KX7350_EVENT_CLASS_LOAD, KX7350_EVENT_CLASS_UNLOAD}) {
        event_walk walk;
        kx7350_event_walk_start(pdev, per_open_index, 1, event_class, &walk);
        while (event_slot* slot = kx7350_event_walk_next(&walk)) {
            KX7350_LOG(LOG_INFO, "Transfer event %08X ended by the stop.\n", slot->event_id);
            release_host_side(pdev, per_open_index, nullptr, slot, event_class == KX7350_EVENT_CLASS_LOAD);
            kx7350_event_walk_retire(&walk);
        }
        kx7350_event_walk_finish(&walk);
    }
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}
