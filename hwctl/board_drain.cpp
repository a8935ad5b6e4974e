// The board's drain.
#include "hwctl/board_drain.h"

#include "core/dki_wait.h"
#include "core/records.h"

KX7350_TRACE_MODULE(KX7350_MODULE_CQUEUE);

namespace {

constexpr uint32_t kPollMicroseconds = 1000;

}  // namespace

void kx7350_drain_init(board_drain* drain) {
    drain->active = 0;
    // A notification event that starts signalled: with no drain under way, a sleeper passes at
    // once.
    KeInitializeEvent(&drain->over, NotificationEvent, TRUE);
}

void kx7350_drain_begin(per_device* pdev, uint32_t per_open_index) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    // The event is cleared before active goes up, so a sleeper that sees the drain blocks on a
    // cleared event rather than passing through a still-set one again and again.
    KeClearEvent(&pdev->drain.over);
    __atomic_store_n(&pdev->drain.active, 1u, __ATOMIC_RELEASE);
}

void kx7350_drain_end(per_device* pdev, uint32_t per_open_index) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    // Active drops before the event is set, so each woken sleeper finds it 0 when it looks again.
    __atomic_store_n(&pdev->drain.active, 0u, __ATOMIC_RELEASE);
    KeSetEvent(&pdev->drain.over, 0, FALSE);
}

bool kx7350_drain_active(const per_device* pdev) { return __atomic_load_n(&pdev->drain.active, __ATOMIC_ACQUIRE) != 0; }

int kx7350_drain_wait(per_device* pdev, uint32_t per_open_index) {
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_REQUIRE(po, pdev->per_device_mutex);
    while (kx7350_drain_active(pdev)) {
        // After kx7350_drain_board_leaving the event stays set while active may stay 1; this exit
        // keeps the loop from spinning.
        if (!kx7350_board_started(pdev)) return KX7350_DR_ERR_HW_DEAD;
        KX7350_LOG(LOG_INFO, "Board is draining, waiting before queueing.\n");
        // The mutex is let go for the sleep, so the drainer can take the board back after each
        // poll.
        MUTEX_EXIT(po, pdev->per_device_mutex);
        KX7350_DKI_SYNC_VAR_BLOCK(pdev, per_open_index, &pdev->drain.over, -1);
        MUTEX_ENTER(po, pdev->per_device_mutex);
    }
    return KX7350_DR_OK;
}

void kx7350_drain_sleep(per_device* pdev, uint32_t per_open_index) {
    MUTEX_FORBID(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    while (kx7350_drain_active(pdev) && kx7350_board_started(pdev)) {
        KX7350_LOG(LOG_INFO, "Board is draining, waiting before queueing.\n");
        KX7350_DKI_SYNC_VAR_BLOCK(pdev, per_open_index, &pdev->drain.over, -1);
    }
}

void kx7350_drain_poll(per_device* pdev, uint32_t per_open_index) {
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_REQUIRE(po, pdev->per_device_mutex);
    // The processor stalls for the millisecond with the mutex let go, so other requests may take
    // the board meanwhile.
    MUTEX_EXIT(po, pdev->per_device_mutex);
    KeStallExecutionProcessor(kPollMicroseconds);
    MUTEX_ENTER(po, pdev->per_device_mutex);
}

void kx7350_drain_board_leaving(per_device* pdev) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    // Active is left as it is; woken sleepers leave because the board is no longer started.
    KeSetEvent(&pdev->drain.over, 0, FALSE);
}
