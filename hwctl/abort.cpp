// The abort request and the redirection of an event's call pair.
#include "hwctl/abort.h"

#include "core/copy.h"
#include "core/low32.h"
#include "core/records.h"
#include "hwctl/cqueue.h"
#include "hwctl/events.h"
#include "hwctl/registers.h"

KX7350_TRACE_MODULE(KX7350_MODULE_SYNC);

// The board and tag of the event ID are tested without the lock. The slot is compared under
// per_device_mutex, since it can be reused once its event retires: a free slot, or one holding
// another ID, gets a stale answer.
int kx7350_ioctl_abort(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_dr_abort record;
    const int copied = kx7350_copyin(user, &record, sizeof record);
    if (copied != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_dr_abort failed, arg = 0X%X\n", kx7350_low32(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return copied;
    }
    // Used only for the mutex calls.
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    const uint32_t id = record.event_id;
    uint32_t status;
    if (kx7350_event_id_board(id) != pdev->per_device_index) {
        KX7350_LOG(LOG_DETAIL, "got event ID %08X for different board.\n", id);
        status = KX7350_DR_ERR_BAD_ARG;
    } else if (kx7350_event_id_tag(id) == KX7350_EVENT_ID_INVALID_TAG) {
        KX7350_LOG(LOG_DETAIL, "got garbage event ID %08X.\n", id);
        status = KX7350_DR_ERR_BAD_ARG;
    } else {
        const uint32_t event_class = kx7350_event_class(id);
        const uint32_t q = pdev->queue_map[event_class];
        event_slot* slot = &pdev->event_table[event_class].slot[kx7350_event_id_slot(id)];
        MUTEX_ENTER(po, pdev->per_device_mutex);
        if (pdev->hardware_dead) {
            status = KX7350_DR_ERR_HW_DEAD;
        } else if (slot->in_use && slot->event_id == id) {
            // KX7350_PRIVATE_OPEN skips the owner test.
            if (per_open_index != KX7350_PRIVATE_OPEN && slot->client != per_open_index) {
                // Only the open that queued the work may cut it short.
                KX7350_LOG(LOG_DETAIL, "event ID %08X belongs to another open.\n", id);
                status = KX7350_DR_ERR_PERMISSION;
            } else if (kx7350_event_id_tag(id) == KX7350_EVENT_ID_RENDER_TAG && slot->payload.render.tables_relied_on) {
                // Renders queued behind it left out the table loads its block carries.
                KX7350_LOG(LOG_DETAIL, "render event ID %08X loads tables that later renders use.\n", id);
                status = KX7350_DR_ERR_EVENT_BUSY;
            } else {
                // The queue is paused before its ring is edited, so the consumer position read in
                // nuke stays valid while the word is rewritten. Resume follows on every path of
                // this branch.
                const int paused = kx7350_cqueue_pause(pdev, per_open_index, q);
                status = paused == KX7350_DR_OK ? kx7350_cqueue_nuke_event(pdev, per_open_index, q, slot) : paused;
                // A skipped render block never loads its tables.
                if (status == KX7350_DR_OK && kx7350_event_id_tag(id) == KX7350_EVENT_ID_RENDER_TAG)
                    kx7350_host()->reset_steps.render_clear_cache(pdev);
                kx7350_cqueue_resume(pdev, per_open_index, q);
            }
        } else {
            KX7350_LOG(LOG_DETAIL, "Stale event ID %08X, in_use %d, saved ID %08X\n", id, slot->in_use,
                       slot->event_id);
            // A slot still carrying this ID with failed set answers KX7350_DR_ERR_HW_HANG; any
            // other stale case answers KX7350_DR_ERR_EVENT_DONE.
            status = slot->event_id == id && slot->failed ? KX7350_DR_ERR_HW_HANG : KX7350_DR_ERR_EVENT_DONE;
        }
        MUTEX_EXIT(po, pdev->per_device_mutex);
    }
    record.status = status;
    // Only copy faults reach the return value; the abort outcome travels in record.status.
    const int result = kx7350_copyout(&record, user, sizeof record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

int kx7350_cqueue_nuke_event(per_device* pdev, uint32_t per_open_index, uint32_t queue, event_slot* slot) {
    KX7350_TRACE_MODULE(KX7350_MODULE_CQUEUE);
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    cqueue* cq = &pdev->cqueue[queue];
    // The consumer comes from the board's register, masked to the ring; the producer is the
    // driver's own copy.
    const uint32_t c = kx7350_register_read32(pdev, DmaInConsumer + cq->register_offset) & cq->ring_mask;
    const uint32_t p = cq->producer;
    const uint32_t t = slot->ring_end;
    KX7350_LOG(LOG_DETAIL, "end of event %Xh, consumer %Xh, producer %Xh.\n", t, c, p);
    // Still ahead of the queue: the ring end lies in the cyclic interval (c, p].
    const bool ahead = c <= p ? (c < t && t <= p) : (t > c || t <= p);
    int result;
    if (!ahead) {
        KX7350_LOG(LOG_DETAIL, "event already happened.\n");
        result = KX7350_DR_ERR_EVENT_DONE;
    } else if (((c + 1) & cq->ring_mask) == t) {
        KX7350_LOG(LOG_DETAIL, "event is executing - not supported.\n");
        result = KX7350_DR_ERR_EVENT_BUSY;
    } else {
        // The address word of the event's call pair: the queue will run only the event's own
        // increment and the Return behind it.
        uint64_t* address_word = &cq->ring_kva[(t - 1) & cq->ring_mask];
        KX7350_LOG(LOG_DETAIL, "replacing subroutine call to %Xh with %Xh.\n", kx7350_low32(*address_word),
                   kx7350_low32(slot->incr_address));
        *address_word = slot->incr_address;
        result = KX7350_DR_OK;
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}
