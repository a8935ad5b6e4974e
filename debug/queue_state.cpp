// The queue-state snapshot.
#include "debug/queue_state.h"

#include "core/copy.h"
#include "core/records.h"
#include "hwctl/cqueue.h"
#include "hwctl/registers.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DEBUG);

namespace {

// Checked in order. A queue the driver has not activated reads as reset, whatever the register
// says. Next comes halt bit q+8, then the two-bit field at bits 2q+1..2q. For q=2 and 0x0420 the
// halt bit 0x400 is set, giving halted. For q=1 and 0x0008 the field is 2, giving paused.
uint32_t queue_state(const cqueue* cq, uint32_t queue_status, uint32_t q) {
    if (!cq->active) return KX7350_DIAG_QUEUE_RESET;
    if (queue_status & (0x100u << q)) return KX7350_DIAG_QUEUE_HALTED;
    static constexpr uint32_t kByField[4] = {KX7350_DIAG_QUEUE_RUNNING, KX7350_DIAG_QUEUE_EMPTY,
                                             KX7350_DIAG_QUEUE_PAUSED, KX7350_DIAG_QUEUE_INVALID};
    return kByField[(queue_status >> (2 * q)) & 3];
}

// Counts by following list_next around the ring from the head until it returns there;
// sleeper_count is only tested for zero. The cap at KX7350_MAX_OPENS ends the walk even if the
// ring never comes back to its head.
uint16_t count_sleepers(const cqueue* cq) {
    if (cq->sleeper_count == 0 || !cq->sleepers) return 0;
    uint16_t count = 0;
    const per_open* po = cq->sleepers;
    do {
        ++count;
        po = po->list_next;
    } while (po != cq->sleepers && count < KX7350_MAX_OPENS);
    return count;
}

// The index mask needs KX7350_EVENT_SLOTS to be a power of two. Equal indices mean full or empty,
// told apart by whether slot next is in use. With 16 slots, oldest 14 and next 3 give (3-14)&15 =
// 5 pending: slots 14, 15, 0, 1, 2.
uint32_t events_pending(const event_table* table) {
    if (table->oldest == table->next) return table->slot[table->next].in_use ? KX7350_EVENT_SLOTS : 0;
    return (table->next - table->oldest) & (KX7350_EVENT_SLOTS - 1);
}

void queue_snapshot(per_device* pdev, uint32_t per_open_index, uint32_t q, uint32_t queue_status,
                    Kx7350_diag_queue_info* info) {
    cqueue* cq = &pdev->cqueue[q];
    info->used = 0;
    info->scratch_level = 0;
    if (cq->active) {
        // Refreshes ring_free and scratch_level before they are read.
        kx7350_cqueue_update(pdev, per_open_index, cq);
        // Example: ring_mask 1023 and ring_free 1000 give 23 used.
        info->used = cq->ring_mask - cq->ring_free;
        info->scratch_level = cq->scratch_level;
    }
    // Size, sleepers, state and events are reported for inactive queues too; only used and
    // scratch_level stay 0.
    info->size = cq->ring_size;
    info->clients_asleep = count_sleepers(cq);
    info->state = queue_state(cq, queue_status, q);

    const event_table* table = &pdev->event_table[q];
    const uint32_t pending = events_pending(table);
    info->events_pending = static_cast<uint16_t>(pending);
    // Copies the oldest events first, at most KX7350_DIAG_QUEUE_EVENTS of them, while
    // events_pending still gives the whole count.
    for (uint32_t k = 0; k < pending && k < KX7350_DIAG_QUEUE_EVENTS; ++k) {
        const event_slot& slot = table->slot[(table->oldest + k) & (KX7350_EVENT_SLOTS - 1)];
        info->events[k].event_id = slot.event_id;
        info->events[k].client = slot.client;
        info->events[k].synched = slot.synched;
    }
}

}  // namespace

int kx7350_ioctl_diag_queue_status(per_device* pdev, uint32_t per_open_index, uintptr_t user, int32_t mutex_held) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    // With mutex_held set, the caller must already hold the mutex; it is neither taken nor
    // released here.
    if (mutex_held) MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    Kx7350_diag_queue_status snapshot;
    Kx7350_diag_queue_status* record = &snapshot;
    if (kx7350_copyin(user, record, sizeof *record) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_diag_queue_status failed, arg = 0X%X\n", static_cast<uint32_t>(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    per_open* caller = kx7350_find_per_open(pdev, per_open_index);
    if (!mutex_held) MUTEX_ENTER(caller, pdev->per_device_mutex);
    // Read once, so every queue's state comes from the same register value.
    const uint32_t queue_status = kx7350_register_read32(pdev, QueueStatus);
    for (uint32_t q = 0; q < KX7350_CQUEUE_COUNT; ++q)
        queue_snapshot(pdev, per_open_index, q, queue_status, &record->queue[q]);
    record->status = KX7350_DR_OK;
    if (!mutex_held) MUTEX_EXIT(caller, pdev->per_device_mutex);
    // Copied back only after the mutex is released.
    int result = kx7350_copyout(record, user, sizeof *record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

int kx7350_ioctl_diag_queue_state(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    return kx7350_ioctl_diag_queue_status(pdev, per_open_index, user, 0);
}
