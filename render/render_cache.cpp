// The render cache's rules for lookup-table loads.
#include "render/render_cache.h"

#include "core/records.h"

bool kx7350_render_cache_holds(const per_device* pdev, uint32_t table, const Kx7350_dr_lut& lut) {
    const render_cache_lut& cached = pdev->render_cache.luts[table];
    return lut.buffer_id != KX7350_RENDER_CACHE_EMPTY && lut.buffer_id == cached.buffer_id &&
           lut.value == cached.value && lut.entries == cached.entries;
}

void kx7350_render_cache_record(per_device* pdev, uint32_t table, const Kx7350_dr_lut& lut) {
    render_cache_lut& cached = pdev->render_cache.luts[table];
    cached.buffer_id = lut.buffer_id;
    cached.value = lut.value;
    cached.entries = lut.entries;
}
