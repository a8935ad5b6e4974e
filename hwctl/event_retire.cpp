#include "hwctl/event_retire.h"

#include "core/records.h"
#include "hwctl/events.h"
#include "hwctl/sync.h"

KX7350_TRACE_MODULE(KX7350_MODULE_SYNC);

void kx7350_event_retire(per_device* pdev, uint32_t per_open_index, event_table* table, cqueue* cq,
                         uint32_t event_class, uint32_t fail) {
    const uint32_t index = table->oldest;
    event_slot* slot = &table->slot[index];
    // Freed before the sleepers hear of it: a woken client finds the event retired.
    slot->in_use = 0;
    slot->failed = fail ? 1 : 0;
    const uint64_t now = ReadTimeStampCounter();
    pdev->timers.event_life[event_class] += kx7350_cycles_between(slot->queued_tsc, now);
    if (slot->started_tsc) pdev->timers.event_exec[event_class] += kx7350_cycles_between(slot->started_tsc, now);
    pdev->timers.retired_count[event_class] += 1;
    if (slot->synched) {
        per_open* po = kx7350_find_per_open(pdev, per_open_index);
        per_host* host = kx7350_host();
        MUTEX_ENTER(po, host->per_host_mutex);
        kx7350_check_sync_wakeup(pdev, per_open_index, slot->event_id, fail);
        MUTEX_EXIT(po, host->per_host_mutex);
    }
    cq->events_pending -= 1;
    table->oldest = (index + 1) % KX7350_EVENT_SLOTS;
}
