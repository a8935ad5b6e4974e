// Queue resets that keep the halves of board-to-board copies in step on both boards.
#include "dma/dma_peer_reset.h"

#include "core/records.h"
#include "dma/dma_peer_handshake.h"
#include "hwctl/big_reset.h"
#include "hwctl/registers.h"

KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);

namespace {

constexpr uint32_t kLoad = 0, kUnload = 2;

// True when `board`'s load queue still holds the destination half of a copy from its peer: the
// half's event retires only after the load queue has taken the copy's done flag.
bool holds_destination_half(const per_device* board) {
    const event_table& table = board->event_table[kLoad];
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

}  // namespace

per_device* kx7350_peer_in_service(per_device* pdev) {
    const int32_t peer = __atomic_load_n(&pdev->peer_index, __ATOMIC_RELAXED);
    if (peer < 0 || peer >= static_cast<int32_t>(KX7350_MAX_BOARDS)) return nullptr;
    per_device* board = __atomic_load_n(&kx7350_host()->board_table[peer], __ATOMIC_ACQUIRE);
    if (!board || board == pdev || !kx7350_board_started(board)) return nullptr;
    if (__atomic_load_n(&board->hardware_dead, __ATOMIC_RELAXED) != 0) return nullptr;
    return board;
}

void kx7350_peer_reset_queue_classes(peer_pair* pair, bool selected[KX7350_EVENT_CLASSES]) {
    per_device* boards[2] = {pair->source, pair->dest};
    const uint32_t opens[2] = {pair->per_open_index, KX7350_PRIVATE_OPEN};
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
            if (!into[d] || lost[d] || !(reset[d][kLoad] || reset[s][kUnload])) continue;
            lost[d] = true;
            reset[d][kLoad] = reset[s][kUnload] = true;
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
    // Neither half of a lost copy runs any more; a go or done it had already sent would be taken
    // by the next copy between the two boards.
    for (uint32_t d = 0; d < 2; ++d) {
        if (!lost[d]) continue;
        kx7350_register_write32(boards[1 - d], Scratch2, 0);
        kx7350_register_write32(boards[d], Scratch3, 0);
    }
    for (uint32_t k = 0; k < KX7350_EVENT_CLASSES; ++k) selected[k] = reset[0][k];
}
