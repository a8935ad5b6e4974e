/*
 * Retires a class's events in issue order. kx7350_event_walk_start takes one completion-counter
 * snapshot, kx7350_event_walk_next answers the oldest slot only when it is done against that
 * snapshot, kx7350_event_walk_retire frees that slot and moves oldest on, and
 * kx7350_event_walk_finish wakes the clients waiting for queue room. All four share one
 * event_walk, so they must run as start, then next and retire alternating, then finish.
 */
#include "hwctl/event_retire.h"

#include "core/records.h"
#include "hwctl/cqueue_space.h"
#include "hwctl/events.h"
#include "hwctl/registers.h"
#include "hwctl/sync.h"

KX7350_TRACE_MODULE(KX7350_MODULE_SYNC);

void kx7350_event_walk_start(per_device* pdev, uint32_t per_open_index, uint32_t fail, uint32_t event_class,
                             event_walk* walk) {
    walk->pdev = pdev;
    walk->per_open_index = per_open_index;
    walk->fail = fail;
    walk->event_class = event_class;
    walk->table = &pdev->event_table[event_class];
    walk->cq = &pdev->cqueue[pdev->queue_map[event_class]];
    // One snapshot judges the whole walk; events that complete after it go with the next call.
    walk->counter = fail ? walk->cq->scratch_level
                         : kx7350_register_read32(pdev, DmaInScratch + walk->cq->register_offset);
    walk->index = walk->table->oldest;
    walk->pending = nullptr;
    walk->retired = 0;
}

event_slot* kx7350_event_walk_next(event_walk* walk) {
    // Re-read from oldest on each call, since retire has just moved it on; index tells retire
    // which slot to free.
    walk->index = walk->table->oldest;
    event_slot* slot = &walk->table->slot[walk->index];
    if (!slot->in_use) return nullptr;
    // The done test holds across the counter's wrap: level 0xFFFFFFFE with counter 1 gives 1 -
    // 0xFFFFFFFE = 3, which counts as done.
    if (!kx7350_event_done(slot->scratch_level, walk->counter)) {
        if (slot->started_tsc == 0) slot->started_tsc = ReadTimeStampCounter();
        walk->pending = slot;
        return nullptr;
    }
    return slot;
}

void kx7350_event_walk_retire(event_walk* walk) {
    per_device* pdev = walk->pdev;
    const uint32_t per_open_index = walk->per_open_index;
    event_slot* slot = &walk->table->slot[walk->index];
    // Freed before the sleepers hear of it: a woken client finds the event retired.
    slot->in_use = 0;
    slot->failed = walk->fail ? 1 : 0;
    const uint64_t now = ReadTimeStampCounter();
    pdev->timers.event_life[walk->event_class] += kx7350_cycles_between(slot->queued_tsc, now);
    if (slot->started_tsc)
        pdev->timers.event_exec[walk->event_class] += kx7350_cycles_between(slot->started_tsc, now);
    pdev->timers.retired_count[walk->event_class] += 1;
    if (slot->synched) {
        per_open* po = kx7350_find_per_open(pdev, per_open_index);
        per_host* host = kx7350_host();
        MUTEX_ENTER(po, host->per_host_mutex);
        kx7350_check_sync_wakeup(pdev, per_open_index, slot->event_id, walk->fail);
        MUTEX_EXIT(po, host->per_host_mutex);
    }
    walk->cq->events_pending -= 1;
    // Wraps past the last slot: index 255 makes oldest 0.
    walk->table->oldest = (walk->index + 1) % KX7350_EVENT_SLOTS;
    walk->retired += 1;
}

void kx7350_event_walk_finish(event_walk* walk) {
    // Skipped on fail, because the reset wakes the sleepers itself once the queue runs again; with
    // nothing retired, no room came free.
    if (walk->cq->sleeper_count && walk->retired && !walk->fail)
        kx7350_queue_not_full_wakeup(walk->pdev, walk->per_open_index, walk->cq);
}
