// The render cache's rules for lookup-table loads.
#include "render/render_cache.h"

#include "core/records.h"
#include "hwctl/events.h"

KX7350_TRACE_MODULE(KX7350_MODULE_RENDER);

bool kx7350_render_cache_holds(const per_device* pdev, uint32_t table, const Kx7350_dr_lut& lut) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    const render_cache_lut& cached = pdev->render_cache.luts[table];
    // An empty entry never matches, and a cached load counts only when the buffer, tag and entry
    // count all equal the recorded ones.
    return lut.buffer_id != KX7350_RENDER_CACHE_EMPTY && lut.buffer_id == cached.buffer_id &&
           lut.value == cached.value && lut.entries == cached.entries;
}

void kx7350_render_cache_record(per_device* pdev, uint32_t table, const Kx7350_dr_lut& lut, uint32_t loader) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    render_cache_lut& cached = pdev->render_cache.luts[table];
    cached.buffer_id = lut.buffer_id;
    cached.value = lut.value;
    cached.entries = lut.entries;
    // The loading render's event id is kept so kx7350_render_cache_relied_on can later find that
    // event's slot.
    pdev->render_cache.loader[table] = loader;
}

void kx7350_render_cache_relied_on(per_device* pdev, uint32_t table) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    const uint32_t loader = pdev->render_cache.loader[table];
    event_slot* slot = &pdev->event_table[KX7350_EVENT_CLASS_RENDER].slot[kx7350_event_id_slot(loader)];
    // The slot is marked only if it still holds that event; once the loader has retired, its slot
    // may belong to another id, and nothing is marked.
    if (slot->in_use && slot->event_id == loader) slot->payload.render.tables_relied_on = 1;
}
