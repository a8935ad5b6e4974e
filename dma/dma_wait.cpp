// An open's wait for its own transfer events: registered like a sync request so that
// retirement's wake-up finds it, and judged by the event slots, not by the wake-up alone.
#include "dma/dma_wait.h"

#include "core/dki_wait.h"
#include "core/records.h"
#include "hwctl/events.h"
#include "hwctl/sync.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DMA);

namespace {

// This is the timeout meaning no limit: the sleep is then passed -1, and the deadline is never
// tested.
constexpr uint32_t kNoLimit = 0xFFFFFFFF;
constexpr int64_t kTicksPerMs = 10000;  // system time counts 100 ns

// An event ID selects its table by class and its slot within that table. A slot can later hold
// another event, so callers compare event_id.
event_slot* slot_of(per_device* pdev, uint32_t id) {
    return &pdev->event_table[kx7350_event_class(id)].slot[kx7350_event_id_slot(id)];
}

// An event counts as pending only while its slot is taken by this same ID. A retired event, or a
// slot reused by another ID, reads as not pending.
bool pending(per_device* pdev, uint32_t id) {
    const event_slot* slot = slot_of(pdev, id);
    return slot->in_use && slot->event_id == id;
}

int64_t now_ticks() {
    LARGE_INTEGER time;
    KeQuerySystemTime(&time);
    return time.QuadPart;
}

}  // namespace

uint32_t kx7350_DMA_wait_events(per_device* pdev, uint32_t per_open_index, const uint32_t* event_ids, uint32_t count,
                                uint32_t timeout_ms, bool* failed) {
    per_host* host = kx7350_host();
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_REQUIRE(po, pdev->per_device_mutex);
    MUTEX_FORBID(po, kx7350_host()->per_host_mutex);
    // The deadline is fixed once, in 100 ns ticks, so each fresh registration sleeps only for the
    // time left. Example: 5000 ms gives now plus 50,000,000 ticks.
    const int64_t deadline = now_ticks() + int64_t(timeout_ms) * kTicksPerMs;
    uint32_t result = KX7350_DR_SYNC_WAIT_STATUS_OCCURRED;
    bool listed = false;
    for (;;) {
        uint32_t registered = 0;
        // At most the first two IDs are registered, the size event_list is written with. If every
        // listed event has already retired, nothing registers and the loop ends with OCCURRED
        // without sleeping.
        for (uint32_t i = 0; i < count && i < KX7350_DMA_WAIT_MAX_EVENTS; ++i) {
            if (!pending(pdev, event_ids[i])) continue;
            po->event_list[registered].event_id = event_ids[i];
            po->event_list[registered].occurred = KX7350_SYNC_ENTRY_PENDING;
            kx7350_event_waiter_add(slot_of(pdev, event_ids[i]));
            ++registered;
        }
        if (!registered) break;
        int32_t wait_ms = -1;
        if (timeout_ms != kNoLimit) {
            // The time left is rounded up to whole milliseconds. Example: 15,000 ticks left give
            // (15000 + 9999) / 10000 = 2 ms. A deadline already past gives 0.
            const int64_t left = (deadline - now_ticks() + kTicksPerMs - 1) / kTicksPerMs;
            wait_ms = static_cast<int32_t>(left < 0 ? 0 : left);
        }
        MUTEX_ENTER(po, host->per_host_mutex);
        po->wait_mode = 0;  // woken once none of the listed events is pending
        po->event_count = static_cast<uint8_t>(registered);
        kx7350_sleeper_list_join(po);
        listed = true;
        MUTEX_EXIT(po, host->per_host_mutex);
        // Both mutexes are dropped for the sleep, so that retirement can take them to mark the
        // events and wake this open.
        MUTEX_EXIT(po, pdev->per_device_mutex);

        result = kx7350_dki_sync_var_block(pdev, per_open_index, &po->wait_event, wait_ms);
        if (result == KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT)
            KX7350_LOG(LOG_ERROR, "KX7350_DKI_SYNC_VAR_BLOCK returned KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT.\n");
        else
            KX7350_LOG(LOG_DETAIL, "KX7350_DKI_SYNC_VAR_BLOCK returned KX7350_DR_SYNC_WAIT_STATUS_OCCURRED.\n");

        MUTEX_ENTER(po, pdev->per_device_mutex);
        MUTEX_ENTER(po, host->per_host_mutex);
        // Clearing event_count under per_host_mutex takes this open's list out of what a wake-up
        // examines.
        po->event_count = 0;
        MUTEX_EXIT(po, host->per_host_mutex);
        // Registrations of events still pending are taken back; each sleep registers afresh.
        for (uint32_t i = 0; i < registered; ++i) {
            event_slot* slot = slot_of(pdev, po->event_list[i].event_id);
            if (slot->event_id == po->event_list[i].event_id && slot->in_use) kx7350_event_waiter_remove(slot);
        }
        // A timeout, or any other status from the sleep, ends the wait with that status.
        if (result != KX7350_DR_SYNC_WAIT_STATUS_OCCURRED) break;
        if (timeout_ms != kNoLimit && now_ticks() >= deadline) {
            // Woken at the limit: only a retirement of every event ends the wait now.
            bool any = false;
            for (uint32_t i = 0; i < count; ++i) any = any || pending(pdev, event_ids[i]);
            if (any) result = KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT;
            break;
        }
    }
    // The open leaves the sleeper list only when a sleep put it there.
    if (listed) {
        MUTEX_ENTER(po, host->per_host_mutex);
        kx7350_sleeper_list_leave(po);
        MUTEX_EXIT(po, host->per_host_mutex);
    }
    *failed = false;
    for (uint32_t i = 0; i < count; ++i) {
        const event_slot* slot = slot_of(pdev, event_ids[i]);
        // An event counts as failed only when its slot still records this ID, is no longer in use,
        // and carries the failed flag.
        if (slot->event_id == event_ids[i] && !slot->in_use && slot->failed) *failed = true;
    }
    return result;
}
