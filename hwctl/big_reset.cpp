// The full reset of a board and the client's reset request. What they do to the transfers, the
// peer board, board memory and the render cache goes through the reset steps (core/reset_steps.h).
#include "hwctl/big_reset.h"

#include "core/board_hold.h"
#include "core/copy.h"
#include "core/low32.h"
#include "core/records.h"
#include "hwctl/cqueue.h"
#include "hwctl/cqueue_space.h"
#include "hwctl/events.h"
#include "hwctl/hw_reset.h"
#include "hwctl/registers.h"

KX7350_TRACE_MODULE(KX7350_MODULE_PCI);

namespace {

constexpr uint32_t kBusResetBit = 0x80000000;  // DebugRenderDump: reset the bus segment first
constexpr uint32_t kMemoryResetStallUs = 250;

// Stops the queue of one class, then retires every pending event of the class as failed and
// forgets the slots' ring positions. The queue goes first: a retired transfer gives back the host
// memory it moved data through (locked pages, a temporary buffer), which the board must no longer
// reach by then.
void kx7350_reset_class(per_device* pdev, uint32_t per_open_index, uint32_t event_class) {
    const kx7350_reset_steps& steps = kx7350_host()->reset_steps;
    kx7350_cqueue_reset(pdev, per_open_index, pdev->queue_map[event_class]);
    steps.retire_class[event_class](pdev, per_open_index, 1);
    // The tables the reset render blocks were to load may never have reached the board.
    if (event_class == KX7350_EVENT_CLASS_RENDER) steps.render_clear_cache(pdev);
    kx7350_event_table_clear(&pdev->event_table[event_class]);
}

// The queue state as the board sees it, before the reset wipes it.
void kx7350_report_queues(per_device* pdev, uint32_t per_open_index) {
    for (uint32_t q = 0; q < KX7350_QUEUE_COUNT; ++q) {
        const uint32_t offset = KX7350_QUEUE_REGISTER_STRIDE * q;
        const uint32_t scratch = kx7350_register_read32(pdev, DmaInScratch + offset);
        const uint32_t consumer = kx7350_register_read32(pdev, DmaInConsumer + offset);
        const uint32_t producer = kx7350_register_read32(pdev, DmaInProducer + offset);
        const uint32_t subconsumer = kx7350_register_read32(pdev, DmaInSubConsumer + offset);
        KX7350_LOG(LOG_ERROR, "Queue %d scratch 0x%08X producer 0x%08X consumer 0x%08X subconsumer 0x%08X\n", q,
                   scratch, producer, consumer, subconsumer);
    }
    uint32_t s[8];
    for (uint32_t i = 0; i < 8; ++i) s[i] = kx7350_register_read32(pdev, Scratch0 + 8 * i);
    KX7350_LOG(LOG_ERROR,
               "scratch[0] 0x%08X scratch[1] 0x%08X scratch[2] 0x%08X scratch[3] 0x%08X scratch[4] 0x%08X "
               "scratch[5] 0x%08X scratch[6] 0x%08X scratch[7] 0x%08X\n",
               s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
}

// The end of every full reset, the driver's own and the client's request alike, once the queues of
// every class have been reset (kx7350_reset_queue_classes: their events failed, their sleepers
// woken to reserve afresh) and any peer part done: the board is
// re-initialised with interrupts on, and nothing of the work thrown away is left waiting. Answers
// the soft reset's status (0, or KX7350_DR_ERR_HW_DEAD).
int kx7350_full_reset_finish(per_device* pdev, uint32_t per_open_index) {
    const kx7350_reset_steps& steps = kx7350_host()->reset_steps;
    const int result = kx7350_hw_reset(pdev, per_open_index, RUN, ENABLE, SOFT);
    // The render state is back at its defaults: the next render loads its tables afresh.
    steps.render_clear_cache(pdev);
    // Neither the queues nor the board hold the copies that made board memory regions unsafe to
    // hand out any more.
    steps.hwmem_release_held_regions(pdev);
    // A RUN reset keeps the port registers; a bus reset (ours, or the ASIC reset's before this one)
    // clears them. They are written again whatever reached the board.
    steps.portals_restore(pdev, per_open_index);
    return result;
}

// The middle of the driver's own full reset: the board held in a hard reset with interrupts off,
// then every queue class reset (kx7350_reset_queue_classes).
void hard_reset_with_every_queue(per_device* pdev, uint32_t per_open_index) {
    kx7350_hw_reset(pdev, per_open_index, RUN, DISABLE, HARD);
    bool every_class[KX7350_EVENT_CLASSES] = {true, true, true};
    kx7350_reset_queue_classes(pdev, per_open_index, every_class);
}

// The board's peer, held, when it is in service and alive; else nullptr.
per_device* peer_held(per_device* pdev, per_open* po) {
    per_device* peer = kx7350_board_hold_peer(pdev, po);
    if (peer && __atomic_load_n(&peer->hardware_dead, __ATOMIC_RELAXED) != 0) {
        kx7350_board_let_go(peer, po);
        peer = nullptr;
    }
    return peer;
}

}  // namespace

int kx7350_big_reset(per_device* pdev, uint32_t per_open_index, uint32_t quiet) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_REQUIRE(po, pdev->per_device_mutex);
    per_host* host = kx7350_host();
    // Read where no pulse of a bridge's bus has the window away (the peer's, reaching this board
    // too): its all ones would say the board is gone and report nothing of its queues.
    MUTEX_ENTER(po, host->bus_reset_mutex);
    const uint32_t h = kx7350_register_read32(pdev, HwStatus);
    if (h == KX7350_HWSTATUS_DEAD) KX7350_LOG(LOG_ERROR, "registers are gone before reset.\n");
    if (!quiet) {
        if ((h & 0xFF) != KX7350_HWSTATUS_RENDER_HANG) {
            KX7350_LOG(LOG_ERROR, "HWStatus = 0x%08X, not render hang.\n", h);
            kx7350_report_queues(pdev, per_open_index);
        } else if (host->debug_render_dump != 0) {
            KX7350_LOG(LOG_ERROR, "HWStatus = 0x%08X.\n", h);
            kx7350_report_queues(pdev, per_open_index);
        }
    }
    MUTEX_EXIT(po, host->bus_reset_mutex);
    const kx7350_reset_steps& steps = host->reset_steps;
    // The peer's queues may hold the other halves of board-to-board copies with this board.
    peer_full_reset peer_part;
    steps.peer_full_reset_begin(pdev, &peer_part);
    if (host->debug_render_dump & kBusResetBit) kx7350_hw_bus_reset(pdev, per_open_index);
    hard_reset_with_every_queue(pdev, per_open_index);
    steps.peer_full_reset_end(pdev, &peer_part);
    const int result = kx7350_full_reset_finish(pdev, per_open_index);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

int kx7350_big_reset_after_pulse(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    hard_reset_with_every_queue(pdev, KX7350_PRIVATE_OPEN);
    const int result = kx7350_full_reset_finish(pdev, KX7350_PRIVATE_OPEN);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

void kx7350_reset_queue_classes(per_device* pdev, uint32_t per_open_index, bool selected[KX7350_EVENT_CLASSES]) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    // Resetting a physical queue throws away the blocks of every class on it: a class sharing the
    // queue with a selected one is failed and cleared too, or its events would never end.
    for (uint32_t k = 0; k < KX7350_EVENT_CLASSES; ++k)
        for (uint32_t j = 0; j < KX7350_EVENT_CLASSES; ++j)
            if (selected[k] && pdev->queue_map[j] == pdev->queue_map[k]) selected[j] = true;
    for (uint32_t k = 0; k < KX7350_EVENT_CLASSES; ++k)
        if (selected[k]) kx7350_reset_class(pdev, per_open_index, k);
    bool reset[KX7350_QUEUE_COUNT] = {};
    bool kept = false;  // a queue with work that was not reset
    for (uint32_t k = 0; k < KX7350_EVENT_CLASSES; ++k) {
        reset[pdev->queue_map[k]] |= selected[k];
        kept |= !selected[k];
    }
    for (uint32_t q = 0; q < KX7350_QUEUE_COUNT; ++q) {
        if (!reset[q]) continue;
        // Blocks of the queues that ran on may wait for events of this one, which have all been
        // failed: their waits are over now, and the queue's counter goes on from there, so that
        // its next start does not put those waits back.
        if (kept) {
            kx7350_register_write32(pdev, DmaInScratch + pdev->cqueue[q].register_offset, pdev->cqueue[q].scratch_level);
            pdev->cqueue[q].keeps_level = 1;
        }
        // Clients sleeping for room in a queue that was just emptied would otherwise sleep until
        // their bound ran out and then reset the whole board: they reserve afresh once the board
        // is let go, which a full reset does only after it has re-initialised the board too.
        if (pdev->cqueue[q].sleeper_count) kx7350_queue_not_full_wakeup(pdev, per_open_index, &pdev->cqueue[q]);
    }
}

int kx7350_ioctl_hw_reset(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_dr_hw_reset record;
    const int copied = kx7350_copyin(user, &record, sizeof record);
    if (copied != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_dr_hw_reset failed, arg = 0X%X\n", kx7350_low32(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return copied;
    }
    // The peer board is held too: the queues reset here may hold halves of board-to-board copies
    // whose other halves wait on the peer. A copy asleep between its segments is not waited for:
    // it learns of the reset when it wakes. The peer is kept from the look on, so that its stop
    // waits for this request before it releases anything of it; a stop that took it out of
    // service meanwhile resets its side of the copies itself.
    const kx7350_reset_steps& steps = kx7350_host()->reset_steps;
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    per_device* peer = peer_held(pdev, po);
    const bool both = peer && steps.peer_reset_take(pdev, peer, per_open_index);
    if (!both) MUTEX_ENTER(po, pdev->per_device_mutex);
    uint32_t status = KX7350_DR_OK;
    if (pdev->hardware_dead) {
        // A board marked failed is left alone: the driver's own full reset, which goes on whatever
        // it finds, and the board's start are what look at it again.
        status = KX7350_DR_ERR_HW_DEAD;
    } else {
        if (record.memory && !record.full) {
            KX7350_LOG(LOG_DETAIL, "Doing reset of memeory interface only.\n");
            kx7350_register_write32(pdev, Reset, KX7350_RESET_MEMORY);
            KeStallExecutionProcessor(kMemoryResetStallUs);
            kx7350_register_write32(pdev, Reset, KX7350_RESET_RELEASE);
        }
        // Unlike the driver's own full reset, which first holds a board that may have hung, the
        // request resets the queues of a board that answers while it runs, and the board after.
        bool selected[KX7350_EVENT_CLASSES] = {record.full || record.load, record.full || record.render,
                                               record.full || record.unload};
        if (both) {
            steps.peer_reset_queue_classes(pdev, peer, per_open_index, selected);
        } else {
            kx7350_reset_queue_classes(pdev, per_open_index, selected);
        }
        if (record.memory && record.full) status = kx7350_hw_reset(pdev, per_open_index, HALT, DISABLE, HARD);
        if (record.full) status = kx7350_full_reset_finish(pdev, per_open_index);
    }
    record.status = status;
    if (both) {
        steps.peer_reset_release(pdev, peer, per_open_index);
    } else {
        MUTEX_EXIT(po, pdev->per_device_mutex);
    }
    if (peer) kx7350_board_let_go(peer, po);
    const int result = kx7350_copyout(&record, user, sizeof record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}
