// The load and unload event tables at board start and stop.
#include "dma/dma_init.h"

#include "core/records.h"
#include "dma/dma_events.h"
#include "hwctl/event_table_init.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DMA);

int kx7350_load_data_structure_init(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    kx7350_event_table_init(&pdev->event_table[KX7350_EVENT_CLASS_LOAD]);
    kx7350_event_table_init(&pdev->event_table[KX7350_EVENT_CLASS_UNLOAD]);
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
