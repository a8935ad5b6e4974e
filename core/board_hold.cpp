// Holds on a board by requests that do not come through one of its handles.
#include "core/board_hold.h"

#include "core/records.h"

KX7350_TRACE_MODULE(KX7350_MODULE_ENTRY);

namespace {

constexpr int64_t kWaitLine100ns = -10000000;  // 1 s between lines of a stop that waits on

per_device* hold(uint32_t index, per_open* po, bool* present, bool for_copy) {
    if (present) *present = false;
    if (index >= KX7350_MAX_BOARDS) return nullptr;
    per_host* host = kx7350_host();
    MUTEX_ENTER(po, host->per_host_mutex);
    per_device* board = __atomic_load_n(&host->board_table[index], __ATOMIC_ACQUIRE);
    if (present) *present = board != nullptr;
    // A stop clears `started` before it looks at the holds under this mutex: either it sees this
    // hold, or this sees the board stopped.
    if (board && (!kx7350_board_started(board) ||
                  (for_copy && __atomic_load_n(&board->hold_requests, __ATOMIC_RELAXED) != 0)))
        board = nullptr;
    if (board && board->board_holds++ == 0) KeClearEvent(&board->holds_gone);
    MUTEX_EXIT(po, host->per_host_mutex);
    return board;
}

}  // namespace

per_device* kx7350_board_hold(uint32_t index, per_open* po, bool* present) { return hold(index, po, present, false); }

per_device* kx7350_board_hold_for_copy(uint32_t index, per_open* po, bool* present) {
    return hold(index, po, present, true);
}

per_device* kx7350_board_hold_peer(const per_device* pdev, per_open* po) {
    const int32_t index = __atomic_load_n(&pdev->peer_index, __ATOMIC_RELAXED);
    if (index < 0 || index == static_cast<int32_t>(pdev->per_device_index)) return nullptr;
    return kx7350_board_hold(static_cast<uint32_t>(index), po);
}

void kx7350_board_let_go(per_device* board, per_open* po) {
    per_host* host = kx7350_host();
    MUTEX_ENTER(po, host->per_host_mutex);
    if (--board->board_holds == 0) KeSetEvent(&board->holds_gone, 0, FALSE);
    MUTEX_EXIT(po, host->per_host_mutex);
}

void kx7350_board_wait_for_holds(per_device* board) {
    per_host* host = kx7350_host();
    for (;;) {
        MUTEX_ENTER(nullptr, host->per_host_mutex);
        const uint32_t holds = board->board_holds;
        MUTEX_EXIT(nullptr, host->per_host_mutex);
        if (holds == 0) return;
        LARGE_INTEGER interval{};
        interval.QuadPart = kWaitLine100ns;
        if (KeWaitForSingleObject(&board->holds_gone, Executive, KernelMode, FALSE, &interval) == STATUS_TIMEOUT)
            KX7350_LOG(LOG_ERROR, "Board %d waits for %d requests of other boards to let it go.\n",
                       board->per_device_index, holds);
    }
}
