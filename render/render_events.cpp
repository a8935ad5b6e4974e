// Retirement of render events.
#include "render/render_events.h"

#include "core/records.h"
#include "hwctl/event_retire.h"
#include "hwctl/events.h"
#include "hwmem/hwmem_state.h"

KX7350_TRACE_MODULE(KX7350_MODULE_RENDER);

namespace {


// Lowers the render count of each buffer the render counted (its set and its table buffers).
void kx7350_render_release_buffers(per_device* pdev, const render_payload& payload) {
    for (uint32_t j = 0; j < KX7350_RENDER_COUNTED; ++j) {
        // Bit j of buffer_mask names buffer_index[j]; a buffer counted at several positions is
        // lowered once per bit, as it was raised once per bit.
        if (!(payload.buffer_mask & (1u << j))) continue;
        buffer_record* record = pdev->hwmem.buffer_info[payload.buffer_index[j]].buffer_record;
        // A slot without a record has no count to lower.
        if (!record) continue;
        kx7350_hwmem_counter_lower(record, KX7350_HWMEM_RENDER_COUNT);
    }
}

}  // namespace

void kx7350_render_update_events(per_device* pdev, uint32_t per_open_index, uint32_t fail) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    // The caller must hold per_device_mutex and must not hold per_host_mutex.
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    MUTEX_FORBID(kx7350_find_per_open(pdev, per_open_index), kx7350_host()->per_host_mutex);
    event_walk walk;
    kx7350_event_walk_start(pdev, per_open_index, fail, KX7350_EVENT_CLASS_RENDER, &walk);
    while (event_slot* slot = kx7350_event_walk_next(&walk)) {
        KX7350_LOG(LOG_DETAIL, "Render event index %d complete (ID %08X).\n", walk.index, slot->event_id);
        KX7350_EVENT_LOG("Finished render event 0x%08X\n", slot->event_id);
        // The payload is read before the walk retires the slot that holds it.
        kx7350_render_release_buffers(pdev, slot->payload.render);
        kx7350_event_walk_retire(&walk);
    }
    // The walk stopped at an event the hardware has not completed yet.
    if (walk.pending) KX7350_LOG(LOG_INFO, "Render event index %d still pending.\n", walk.index);
    kx7350_event_walk_finish(&walk);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}
