// Queue resets that keep the halves of board-to-board copies in step on both boards.
#include "dma/dma_peer_reset.h"

#include <cstring>
#include <initializer_list>

#include "hwctl/big_reset.h"
#include "hwctl/isr.h"
#include "hwctl/registers.h"
#include "hwmem/hwmem_state.h"

KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);

namespace {

// The bits of a peer part, which only the lower board of a pair is ever left.
constexpr uint32_t kPeerPart = KX7350_PEER_RESET_OWED | KX7350_PEER_RESET_UNLOAD;

// True when `board`'s load queue still holds the destination half of a copy from its peer: the
// half's event retires only after the load queue has taken the copy's done flag.
bool holds_destination_half(const per_device* board) {
    const event_table& table = board->event_table[KX7350_EVENT_CLASS_LOAD];
    for (const event_slot& slot : table.slot)
        if (slot.in_use && slot.payload.transfer.peer_copy) return true;
    return false;
}

// Marks every class that shares a physical queue with a marked one.
void close_over_shared_queues(const per_device* board, bool classes[KX7350_EVENT_CLASSES]) {
    for (uint32_t k = 0; k < KX7350_EVENT_CLASSES; ++k)
        for (uint32_t j = 0; j < KX7350_EVENT_CLASSES; ++j)
            if (classes[k] && board->queue_map[j] == board->queue_map[k]) classes[j] = true;
}

// Every copy between the two boards is lost: no flag of one is left for the next copy to take.
void clear_flags(per_device* a, per_device* b) {
    for (per_device* board : {a, b}) {
        kx7350_register_write32(board, Scratch2, 0);
        kx7350_register_write32(board, Scratch3, 0);
    }
}

// The other halves on `peer` of the copies a reset of `board` throws away: its load queue when it
// holds destination halves of copies from `board`, its unload queue when `board` held destination
// halves of copies from it. Both boards are held.
void drop_other_halves(per_device* board, per_device* peer, bool board_had_dest_halves) {
    MUTEX_REQUIRE(nullptr, board->per_device_mutex);
    MUTEX_REQUIRE(nullptr, peer->per_device_mutex);
    bool reset[KX7350_EVENT_CLASSES] = {};
    reset[KX7350_EVENT_CLASS_LOAD] = holds_destination_half(peer);
    reset[KX7350_EVENT_CLASS_UNLOAD] = board_had_dest_halves;
    if (!reset[KX7350_EVENT_CLASS_LOAD] && !reset[KX7350_EVENT_CLASS_UNLOAD]) return;
    KX7350_LOG(LOG_ERROR, "Board %d leaves its board-to-board copies, resetting the other halves on board %d.\n",
               board->per_device_index, peer->per_device_index);
    kx7350_reset_queue_classes(peer, KX7350_PRIVATE_OPEN, reset);
}

// The load counts `board` kept on its buffers for an owed peer part go back.
void give_back_held_loads(per_device* board) {
    for (uint32_t i = 0; i < KX7350_MAX_HW_BUFFERS; ++i) {
        for (; board->peer_held_loads[i] != 0; --board->peer_held_loads[i]) {
            buffer_record* record = board->hwmem.buffer_info[i].buffer_record;
            if (record) kx7350_hwmem_counter_lower(record, KX7350_HWMEM_LOAD_COUNT);
        }
    }
}

// The full reset a pulse of the bus left owed to `board`, which is held. A board that has left
// service meanwhile was reset by its stop, and its next start brings it back.
void settle_pulsed(per_device* board) {
    MUTEX_REQUIRE(nullptr, board->per_device_mutex);
    const uint32_t owed =
        __atomic_fetch_and(&board->peer_reset_owed, ~KX7350_PEER_RESET_PULSED, __ATOMIC_ACQ_REL);
    if (!(owed & KX7350_PEER_RESET_PULSED) || !kx7350_board_started(board)) return;
    KX7350_LOG(LOG_ERROR, "Board %d was reset by a bus reset, resetting it in the driver.\n",
               board->per_device_index);
    kx7350_big_reset_after_pulse(board);
}

// The peer board when there is one and it is started and alive, else nullptr. Looked at under
// pdev's mutex, which the peer's stop takes before it can release anything of its own.
per_device* kx7350_peer_in_service(per_device* pdev) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    const int32_t peer = __atomic_load_n(&pdev->peer_index, __ATOMIC_RELAXED);
    if (peer < 0 || peer >= static_cast<int32_t>(KX7350_MAX_BOARDS)) return nullptr;
    per_device* board = __atomic_load_n(&kx7350_host()->board_table[peer], __ATOMIC_ACQUIRE);
    if (!board || board == pdev || !kx7350_board_started(board)) return nullptr;
    if (__atomic_load_n(&board->hardware_dead, __ATOMIC_RELAXED) != 0) return nullptr;
    return board;
}

}  // namespace

void kx7350_peer_reset_queue_classes(per_device* pdev, per_device* peer, uint32_t per_open_index,
                                      bool selected[KX7350_EVENT_CLASSES]) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), peer->per_device_mutex);
    per_device* boards[2] = {pdev, peer};
    const uint32_t opens[2] = {per_open_index, KX7350_PRIVATE_OPEN};
    // Copies into each board that are not finished, read before any reset retires their events.
    const bool into[2] = {holds_destination_half(boards[0]), holds_destination_half(boards[1])};
    bool reset[2][KX7350_EVENT_CLASSES] = {};
    for (uint32_t k = 0; k < KX7350_EVENT_CLASSES; ++k) reset[0][k] = selected[k];
    close_over_shared_queues(boards[0], reset[0]);
    // A copy into board d from board s is lost when either d's load queue or s's unload queue
    // is reset; then both go. Each added reset may throw away halves of the other direction.
    bool lost[2] = {};  // lost[d]: the copies into board d
    for (bool changed = true; changed;) {
        changed = false;
        for (uint32_t d = 0; d < 2; ++d) {
            const uint32_t s = 1 - d;
            if (!into[d] || lost[d]) continue;
            if (!reset[d][KX7350_EVENT_CLASS_LOAD] && !reset[s][KX7350_EVENT_CLASS_UNLOAD]) continue;
            lost[d] = true;
            reset[d][KX7350_EVENT_CLASS_LOAD] = reset[s][KX7350_EVENT_CLASS_UNLOAD] = true;
            close_over_shared_queues(boards[d], reset[d]);
            close_over_shared_queues(boards[s], reset[s]);
            changed = true;
        }
    }
    for (uint32_t b = 0; b < 2; ++b) {
        bool any = false;
        for (uint32_t k = 0; k < KX7350_EVENT_CLASSES; ++k) any |= reset[b][k];
        if (!any) continue;
        if (b == 1)
            KX7350_LOG(LOG_ERROR, "Board-to-board copies with board %d lost their halves, resetting the peer's queues.\n",
                       boards[0]->per_device_index);
        kx7350_reset_queue_classes(boards[b], opens[b], reset[b]);
    }
    // Neither half of a lost copy runs any more; a go or done it had already sent is cleared. The
    // flags of the other direction stay: its copies may be running.
    for (uint32_t d = 0; d < 2; ++d) {
        if (!lost[d]) continue;
        kx7350_register_write32(boards[1 - d], Scratch2, 0);
        kx7350_register_write32(boards[d], Scratch3, 0);
    }
    for (uint32_t k = 0; k < KX7350_EVENT_CLASSES; ++k) selected[k] = reset[0][k];
}

void kx7350_peer_settle(per_device* a, per_device* b) {
    MUTEX_REQUIRE(nullptr, a->per_device_mutex);
    MUTEX_REQUIRE(nullptr, b->per_device_mutex);
    per_device* low = a->per_device_index < b->per_device_index ? a : b;
    per_device* high = low == a ? b : a;
    const uint32_t owed =
        __atomic_fetch_and(&low->peer_reset_owed, ~kPeerPart, __ATOMIC_ACQ_REL) & kPeerPart;
    if (owed) {
        // The higher board's reset threw away its halves of every copy between the two that was in
        // flight; no copy has been queued since (each holder of both boards settles first).
        drop_other_halves(high, low, (owed & KX7350_PEER_RESET_UNLOAD) != 0);
        clear_flags(low, high);
        give_back_held_loads(high);
    }
    settle_pulsed(low);
    settle_pulsed(high);
}

void kx7350_peer_settle_owed(per_device* pdev) {
    MUTEX_FORBID(nullptr, pdev->per_device_mutex);
    const uint32_t owed = __atomic_load_n(&pdev->peer_reset_owed, __ATOMIC_ACQUIRE);
    if (owed == 0) return;
    const int32_t peer_index = __atomic_load_n(&pdev->peer_index, __ATOMIC_RELAXED);
    if ((owed & kPeerPart) == 0 && peer_index >= 0 &&
        static_cast<uint32_t>(peer_index) < pdev->per_device_index) {
        // The higher board of a pair, owed only its own full reset after a pulse: it needs no
        // other board, and its lower peer's mutex may not be taken after its own.
        MUTEX_ENTER(nullptr, pdev->per_device_mutex);
        settle_pulsed(pdev);
        MUTEX_EXIT(nullptr, pdev->per_device_mutex);
        return;
    }
    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    // Only a higher peer leaves work here, and it stays until its stop has done that work under
    // this mutex: while something is owed the peer is there, and it is taken after this board.
    if (__atomic_load_n(&pdev->peer_reset_owed, __ATOMIC_ACQUIRE) != 0) {
        const int32_t index = __atomic_load_n(&pdev->peer_index, __ATOMIC_RELAXED);
        per_device* peer = index >= 0 && index < static_cast<int32_t>(KX7350_MAX_BOARDS)
                               ? __atomic_load_n(&kx7350_host()->board_table[index], __ATOMIC_ACQUIRE)
                               : nullptr;
        if (peer && peer != pdev) {
            MUTEX_ENTER(nullptr, peer->per_device_mutex);
            kx7350_peer_settle(pdev, peer);
            MUTEX_EXIT(nullptr, peer->per_device_mutex);
        } else {
            __atomic_and_fetch(&pdev->peer_reset_owed, ~kPeerPart, __ATOMIC_RELEASE);
            settle_pulsed(pdev);
        }
    }
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);
}

void kx7350_peer_full_reset_begin(per_device* pdev, peer_full_reset* r) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    std::memset(r, 0, sizeof *r);
    // A full reset that a pulse of the bus left owed to this board is this one.
    __atomic_and_fetch(&pdev->peer_reset_owed, ~KX7350_PEER_RESET_PULSED, __ATOMIC_ACQ_REL);
    // A board leaving service is reset by its stop, which does the peer part itself.
    if (!kx7350_board_started(pdev)) return;
    per_device* peer = kx7350_peer_in_service(pdev);
    if (!peer) return;
    r->peer = peer;
    r->dest_halves = holds_destination_half(pdev);
    if (pdev->peer_pair_held) {
        MUTEX_REQUIRE(nullptr, peer->per_device_mutex);
        r->both_held = true;
    } else if (pdev->per_device_index < peer->per_device_index) {
        MUTEX_ENTER(nullptr, peer->per_device_mutex);
        r->peer_taken = true;
        // Its stop may have taken it out of service meanwhile; that stop does the peer part.
        r->both_held = kx7350_board_started(peer);
    }
    if (r->both_held) {
        kx7350_peer_settle(pdev, peer);
        drop_other_halves(pdev, peer, r->dest_halves);
        return;
    }
    if (r->peer_taken) return;
    // The peer's part waits for its own thread. Until it is done, the peer's unload queue may still
    // send segments into the buffers this reset is about to fail: their counts are kept.
    const event_table& table = pdev->event_table[KX7350_EVENT_CLASS_LOAD];
    for (const event_slot& slot : table.slot)
        if (slot.in_use && slot.payload.transfer.peer_copy) ++r->held[slot.payload.transfer.buffer_index];
}

void kx7350_peer_full_reset_end(per_device* pdev, peer_full_reset* r) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    per_device* peer = r->peer;
    if (!peer) return;
    kx7350_register_write32(pdev, Scratch2, 0);
    kx7350_register_write32(pdev, Scratch3, 0);
    if (r->both_held) {
        kx7350_register_write32(peer, Scratch2, 0);
        kx7350_register_write32(peer, Scratch3, 0);
        // When this reset's bus reset reached the peer, the peer is reset before it is let go:
        // its clients never find it with its queues stopped.
        settle_pulsed(peer);
    } else if (!r->peer_taken) {
        for (uint32_t i = 0; i < KX7350_MAX_HW_BUFFERS; ++i) {
            for (uint8_t k = 0; k < r->held[i]; ++k) {
                buffer_record* record = pdev->hwmem.buffer_info[i].buffer_record;
                if (record && kx7350_hwmem_counter_raise(record, KX7350_HWMEM_LOAD_COUNT) == KX7350_DR_OK)
                    ++pdev->peer_held_loads[i];
            }
        }
        KX7350_LOG(LOG_ERROR, "Board %d leaves its board-to-board copies, board %d resets the other halves.\n",
                   pdev->per_device_index, peer->per_device_index);
        __atomic_or_fetch(&peer->peer_reset_owed,
                          KX7350_PEER_RESET_OWED | (r->dest_halves ? KX7350_PEER_RESET_UNLOAD : 0u), __ATOMIC_ACQ_REL);
        kx7350_isr_sw_wake_for_owed_work(peer);
    }
    if (r->peer_taken) MUTEX_EXIT(nullptr, peer->per_device_mutex);
}

void kx7350_peer_pulsed(per_device* board) {
    __atomic_or_fetch(&board->peer_reset_owed, KX7350_PEER_RESET_PULSED, __ATOMIC_ACQ_REL);
    kx7350_isr_sw_wake_for_owed_work(board);
}

void kx7350_peer_pulsed_while_starting(per_device* board) {
    __atomic_or_fetch(&board->peer_reset_owed, KX7350_PEER_RESET_PULSED, __ATOMIC_ACQ_REL);
    settle_pulsed(board);
}

void kx7350_peer_leave(per_device* pdev, per_device* peer) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    if (peer) MUTEX_REQUIRE(nullptr, peer->per_device_mutex);
    // Its stop has reset it, and its next start brings it back.
    __atomic_and_fetch(&pdev->peer_reset_owed, ~KX7350_PEER_RESET_PULSED, __ATOMIC_ACQ_REL);
    if (peer) {
        drop_other_halves(pdev, peer, holds_destination_half(pdev));
        clear_flags(pdev, peer);
    }
    give_back_held_loads(pdev);
}
