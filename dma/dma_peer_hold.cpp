// Holds on a board by copies that reach it through its peer.
#include "dma/dma_peer_hold.h"

#include "core/records.h"

KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);

namespace {

constexpr int64_t kWaitLine100ns = -10000000;  // 1 s between lines of a stop that waits on

}  // namespace

bool kx7350_peer_hold(per_device* board, per_open* po, bool copy) {
    per_host* host = kx7350_host();
    MUTEX_ENTER(po, host->per_host_mutex);
    // A stop clears `started` before it looks at the holds under this mutex: either it sees this
    // hold, or this sees the board stopped.
    const bool held = __atomic_load_n(&host->board_table[board->per_device_index], __ATOMIC_ACQUIRE) == board &&
                      kx7350_board_started(board) &&
                      (!copy || __atomic_load_n(&board->hold_requests, __ATOMIC_RELAXED) == 0);
    if (held && board->peer_copy_holds++ == 0) KeClearEvent(&board->peer_holds_gone);
    MUTEX_EXIT(po, host->per_host_mutex);
    return held;
}

void kx7350_peer_let_go(per_device* board, per_open* po) {
    per_host* host = kx7350_host();
    MUTEX_ENTER(po, host->per_host_mutex);
    if (--board->peer_copy_holds == 0) KeSetEvent(&board->peer_holds_gone, 0, FALSE);
    MUTEX_EXIT(po, host->per_host_mutex);
}

void kx7350_peer_wait_for_holds(per_device* board) {
    per_host* host = kx7350_host();
    for (;;) {
        MUTEX_ENTER(nullptr, host->per_host_mutex);
        const uint32_t holds = board->peer_copy_holds;
        MUTEX_EXIT(nullptr, host->per_host_mutex);
        if (holds == 0) return;
        LARGE_INTEGER interval{};
        interval.QuadPart = kWaitLine100ns;
        if (KeWaitForSingleObject(&board->peer_holds_gone, Executive, KernelMode, FALSE, &interval) == STATUS_TIMEOUT)
            KX7350_LOG(LOG_ERROR, "Board %d waits for %d board-to-board copies to let it go.\n",
                       board->per_device_index, holds);
    }
}
