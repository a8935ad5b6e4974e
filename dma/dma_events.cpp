// Retirement of load and unload events, and the release of what each transfer held.
#include "dma/dma_events.h"

#include "core/records.h"
#include "dma/dma_request.h"
#include "hwctl/event_retire.h"
#include "hwctl/events.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DMA);

namespace {

// What a retired transfer held, given back before its slot is freed: a woken client finds the
// transfer released.
void release_event_holds(per_device* pdev, uint32_t per_open_index, const event_slot* slot, bool load, bool board) {
    dma_holds holds;
    kx7350_DMA_holds_of_event(pdev, slot, load, board, &holds);
    kx7350_DMA_holds_release(pdev, per_open_index, &holds);
}

}  // namespace

void kx7350_DMA_update_events(per_device* pdev, uint32_t per_open_index, uint32_t fail, uint32_t tag) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    MUTEX_FORBID(kx7350_find_per_open(pdev, per_open_index), kx7350_host()->per_host_mutex);
    // Any tag other than the load tag selects the unload class.
    const bool load = tag == KX7350_EVENT_ID_LOAD_TAG;
    const uint32_t event_class = load ? KX7350_EVENT_CLASS_LOAD : KX7350_EVENT_CLASS_UNLOAD;
    if (load)
        KX7350_LOG(LOG_DETAIL, "direction == KX7350_EVENT_ID_LOAD_TAG\n");
    else
        KX7350_LOG(LOG_DETAIL, "direction == KX7350_EVENT_ID_UNLOAD_TAG\n");
    event_walk walk;
    // `fail` passes straight through: 0 retires only what the queue's Scratch register shows
    // completed, 1 retires every issued event as failed.
    kx7350_event_walk_start(pdev, per_open_index, fail, event_class, &walk);
    while (event_slot* slot = kx7350_event_walk_next(&walk)) {
        KX7350_LOG(LOG_DETAIL, "DMA event index %d complete (ID %08X).\n", walk.index, slot->event_id);
        if (load)
            KX7350_EVENT_LOG("Finished load event 0x%08X\n", slot->event_id);
        else
            KX7350_EVENT_LOG("Finished unload event 0x%08X\n", slot->event_id);
        // Holds go back before the slot is retired, so a client woken by the retirement finds the
        // pages unlocked and the counts lowered; `true` also returns the board buffer's count.
        release_event_holds(pdev, per_open_index, slot, load, true);
        kx7350_event_walk_retire(&walk);
    }
    // The walk stopped at an event the hardware has not finished; the counter and that slot's
    // scratch_level are logged to show how far it got.
    if (walk.pending) {
        KX7350_LOG(LOG_INFO, "DMA event index %d still pending.\n", walk.index);
        KX7350_LOG(LOG_INFO, "current Scratch %08X, level %08X.\n", walk.counter, walk.pending->scratch_level);
    }
    kx7350_event_walk_finish(&walk);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}

void kx7350_DMA_release_at_stop(per_device* pdev) {
    // Nothing else runs on the board any more: with no transfer pending there is nothing to do.
    bool pending = false;
    for (const uint32_t event_class : {KX7350_EVENT_CLASS_LOAD, KX7350_EVENT_CLASS_UNLOAD}) {
        const event_table* table = &pdev->event_table[event_class];
        // Events retire in issue order from the oldest slot, so a free oldest slot means that
        // class has nothing pending.
        pending = pending || table->slot[table->oldest].in_use;
    }
    // Returns before taking any mutex when both tables are empty.
    if (!pending) return;
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    // No client open is behind a stop, so the private index stands in for lock checks and
    // releases.
    const uint32_t per_open_index = KX7350_PRIVATE_OPEN;
    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    for (const uint32_t event_class : {KX7350_EVENT_CLASS_LOAD, KX7350_EVENT_CLASS_UNLOAD}) {
        event_walk walk;
        // Fail 1 retires every issued event of the class whatever the Scratch register says, since
        // the reset threw the queue away.
        kx7350_event_walk_start(pdev, per_open_index, 1, event_class, &walk);
        while (event_slot* slot = kx7350_event_walk_next(&walk)) {
            KX7350_LOG(LOG_INFO, "Transfer event %08X ended by the stop.\n", slot->event_id);
            // The board's buffers go with its records.
            release_event_holds(pdev, per_open_index, slot, event_class == KX7350_EVENT_CLASS_LOAD, false);
            kx7350_event_walk_retire(&walk);
        }
        kx7350_event_walk_finish(&walk);
    }
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}
