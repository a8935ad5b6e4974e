// The load and unload event tables at board start and stop.
#include "dma/dma_init.h"

#include "core/records.h"
#include "dma/dma_events.h"
#include "dma/dma_peer_hold.h"
#include "dma/dma_peer_reset.h"
#include "hwctl/event_table_init.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DMA);

namespace {

void retire_loads(per_device* pdev, uint32_t per_open_index, uint32_t fail) {
    kx7350_DMA_update_events(pdev, per_open_index, fail, KX7350_EVENT_ID_LOAD_TAG);
}

void retire_unloads(per_device* pdev, uint32_t per_open_index, uint32_t fail) {
    kx7350_DMA_update_events(pdev, per_open_index, fail, KX7350_EVENT_ID_UNLOAD_TAG);
}

}  // namespace

int kx7350_load_data_structure_init(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    kx7350_event_table_init(&pdev->event_table[KX7350_EVENT_CLASS_LOAD]);
    kx7350_event_table_init(&pdev->event_table[KX7350_EVENT_CLASS_UNLOAD]);
    // A full reset that a pulse of the bus asked of the board before this start is the start's own.
    __atomic_and_fetch(&pdev->peer_reset_owed, ~KX7350_PEER_RESET_PULSED, __ATOMIC_ACQ_REL);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_load_data_structure_cleanup(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    // Host buffers and locked pages outlive the board: what its queued transfers held of them
    // goes back now, or it would stay held until the driver is gone.
    kx7350_DMA_release_at_stop(pdev);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

void kx7350_DMA_fill_reset_steps(kx7350_reset_steps* steps) {
    steps->retire_class[KX7350_EVENT_CLASS_LOAD] = retire_loads;
    steps->retire_class[KX7350_EVENT_CLASS_UNLOAD] = retire_unloads;
    steps->peer_full_reset_begin = kx7350_peer_full_reset_begin;
    steps->peer_full_reset_end = kx7350_peer_full_reset_end;
    steps->peer_reset_take = kx7350_peer_reset_take;
    steps->peer_reset_release = kx7350_peer_reset_release;
    steps->peer_reset_queue_classes = kx7350_peer_reset_queue_classes;
    steps->peer_settle_owed = kx7350_peer_settle_owed;
    steps->peer_pulsed = kx7350_peer_pulsed;
}
