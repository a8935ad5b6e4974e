// Retirement of render events.
#include "render/render_events.h"

#include "core/records.h"
#include "hwctl/cqueue_space.h"
#include "hwctl/events.h"
#include "hwctl/registers.h"
#include "hwctl/sync.h"

KX7350_TRACE_MODULE(KX7350_MODULE_RENDER);

namespace {

constexpr uint32_t kRenderClass = KX7350_EVENT_ID_RENDER_TAG >> KX7350_EVENT_ID_TAG_SHIFT;

// A difference of two cycle counts counts only when both read as positive signed numbers.
uint64_t cycles_between(uint64_t from, uint64_t to) {
    return static_cast<int64_t>(from) > 0 && static_cast<int64_t>(to) > 0 ? to - from : 0;
}

// Lowers the 4-bit render count of each buffer the render counted, within its own bits.
void kx7350_render_release_buffers(per_device* pdev, const render_payload& payload) {
    for (uint32_t j = 0; j < KX7350_RENDER_BUFFERS; ++j) {
        if (!(payload.buffer_mask & (1u << j))) continue;
        buffer_record* record = pdev->hwmem.buffer_info[payload.buffer_index[j]].buffer_record;
        if (!record) continue;
        if ((record->state >> KX7350_HWMEM_RENDER_COUNT_SHIFT) & 0xF)
            record->state -= 1u << KX7350_HWMEM_RENDER_COUNT_SHIFT;
    }
}

}  // namespace

void kx7350_render_update_events(per_device* pdev, uint32_t per_open_index, uint32_t fail) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    per_host* host = kx7350_host();
    event_table* table = &pdev->event_table[kRenderClass];
    cqueue* cq = &pdev->cqueue[pdev->queue_map[kRenderClass]];
    // One snapshot judges the whole walk; events that complete after it go with the next call.
    // A reset counts every issued event as done.
    const uint32_t counter = fail ? cq->scratch_level : kx7350_register_read32(pdev, DmaInScratch + cq->register_offset);
    uint32_t retired = 0;
    for (;;) {
        const uint32_t index = table->oldest;
        event_slot* slot = &table->slot[index];
        if (!slot->in_use) break;
        if (!kx7350_event_done(slot->scratch_level, counter)) {
            KX7350_LOG(LOG_INFO, "Render event index %d still pending.\n", index);
            if (slot->started_tsc == 0) slot->started_tsc = ReadTimeStampCounter();
            break;
        }
        KX7350_LOG(LOG_DETAIL, "Render event index %d complete (ID %08X).\n", index, slot->event_id);
        KX7350_EVENT_LOG("Finished render event 0x%08X\n", slot->event_id);
        kx7350_render_release_buffers(pdev, slot->payload.render);
        // Freed before the sleepers hear of it: a woken client finds the event retired.
        slot->in_use = 0;
        slot->failed = fail ? 1 : 0;
        ++retired;
        const uint64_t now = ReadTimeStampCounter();
        pdev->timers.event_life[kRenderClass] += cycles_between(slot->queued_tsc, now);
        if (slot->started_tsc) pdev->timers.event_exec[kRenderClass] += cycles_between(slot->started_tsc, now);
        pdev->timers.retired_count[kRenderClass] += 1;
        if (slot->synched) {
            MUTEX_ENTER(po, host->per_host_mutex);
            kx7350_check_sync_wakeup(pdev, per_open_index, slot->event_id, fail);
            MUTEX_EXIT(po, host->per_host_mutex);
        }
        cq->events_pending -= 1;
        table->oldest = (index + 1) % KX7350_EVENT_SLOTS;
    }
    // A reset wakes the queue's sleepers itself, once the queue runs again.
    if (cq->sleeper_count && retired && !fail) kx7350_queue_not_full_wakeup(pdev, per_open_index, cq);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}
