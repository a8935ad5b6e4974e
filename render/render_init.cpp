// The render event table at board start, and forgetting what the last renders loaded.
#include "render/render_init.h"

#include "core/records.h"
#include "hwctl/event_table_init.h"
#include "render/render_events.h"

KX7350_TRACE_MODULE(KX7350_MODULE_RENDER);

int kx7350_render_data_structure_init(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    kx7350_event_table_init(&pdev->event_table[KX7350_EVENT_CLASS_RENDER]);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_render_clear_cache(per_device* pdev) {
    if (kx7350_board_started(pdev)) MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    // Only the identifiers: an empty entry is never compared beyond them.
    for (render_cache_lut& lut : pdev->render_cache.luts) lut.buffer_id = KX7350_RENDER_CACHE_EMPTY;
    return KX7350_DR_OK;
}

void kx7350_render_fill_reset_steps(kx7350_reset_steps* steps) {
    steps->retire_class[KX7350_EVENT_CLASS_RENDER] = kx7350_render_update_events;
    steps->render_clear_cache = kx7350_render_clear_cache;
}
