// Close-time transfer wait.
#include "dma/dma_close_wait.h"

#include "core/records.h"
#include "dma/dma_request.h"
#include "dma/dma_wait.h"
#include "hwctl/big_reset.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DMA);

namespace {

// Fallback in milliseconds, used only when neither the load nor the unload class has a non-zero
// timeout in the host record.
constexpr uint32_t kDefaultTimeoutMs = 10000;

// The newest pending event of the open whose transfer holds locked pages; 0 with none.
bool newest_locked(const event_table& table, uint32_t per_open_index, uint32_t* event_id) {
    // When next equals oldest the ring is either empty or full; the oldest slot's in_use flag
    // tells them apart, so a full ring is still walked.
    if (table.next == table.oldest && !table.slot[table.oldest].in_use) return false;
    uint32_t index = table.next;
    do {
        // Steps backward with wrap-around, newest first: with 8 slots and next 0, slot 7 is
        // examined first; the loop ends after examining oldest.
        index = (index + KX7350_EVENT_SLOTS - 1) % KX7350_EVENT_SLOTS;
        const event_slot& slot = table.slot[index];
        // kva_extra is set only for transfers holding a client's locked pages, so host-buffer and
        // board-to-board transfers are skipped.
        if (slot.in_use && slot.client == per_open_index && slot.payload.transfer.kva_extra) {
            *event_id = slot.event_id;
            return true;
        }
    } while (index != table.oldest);
    return false;
}

}  // namespace

int kx7350_DMA_per_open_cleanup(per_device* pdev, uint32_t per_open_index) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    per_host* host = kx7350_host();
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    if (po) MUTEX_REQUIRE(po, po->per_open_mutex);
    MUTEX_REQUIRE(po, pdev->per_device_mutex);
    MUTEX_REQUIRE(po, host->per_host_mutex);
    // A missing open, or one with no locked pages, has nothing to wait for.
    if (!po || kx7350_locked_buffers(po) == 0) {
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_OK;
    }
    uint32_t ids[KX7350_DMA_WAIT_MAX_EVENTS];
    uint32_t count = 0;
    uint32_t timeout = 0;
    if (newest_locked(pdev->event_table[KX7350_EVENT_CLASS_LOAD], per_open_index, &ids[count])) {
        ++count;
        // The load timeout wins; the unload one is used only when no load was found or the load
        // timeout is zero.
        timeout = host->timeout[KX7350_EVENT_CLASS_LOAD];
    }
    if (newest_locked(pdev->event_table[KX7350_EVENT_CLASS_UNLOAD], per_open_index, &ids[count])) {
        ++count;
        if (timeout == 0) timeout = host->timeout[KX7350_EVENT_CLASS_UNLOAD];
    }
    if (count == 0) {
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_OK;
    }
    if (timeout == 0) timeout = kDefaultTimeoutMs;
    KX7350_LOG(LOG_INFO, "Make this client wait\n");
    // Retirement forbids per_host_mutex being held, so it is dropped across the wait and retaken
    // to leave the caller's lock state unchanged.
    MUTEX_EXIT(po, host->per_host_mutex);
    bool failed = false;
    const uint32_t result = kx7350_DMA_wait_events(pdev, per_open_index, ids, count, timeout, &failed);
    // Any outcome other than occurred leads to the reset, and the close still answers OK; `failed`
    // is not consulted.
    if (result != KX7350_DR_SYNC_WAIT_STATUS_OCCURRED) {
        KX7350_LOG(LOG_ERROR, "DMA not completed, resetting the hardware\n");
        kx7350_big_reset(pdev, per_open_index, 0);
    }
    MUTEX_ENTER(po, host->per_host_mutex);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}
