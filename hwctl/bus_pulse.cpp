// The pulse of a bridge's secondary bus, and what it takes to bring back every function behind it.
#include "hwctl/bus_pulse.h"

#include "core/board_hold.h"
#include "core/records.h"
#include "hwctl/config_cycles.h"
#include "hwctl/registers.h"

KX7350_TRACE_MODULE(KX7350_MODULE_PCI);

namespace {

constexpr uint32_t kSlots = 32;
constexpr uint32_t kAbsent = 0xFFFFFFFF;  // what dword 0 of a position without a function reads
constexpr uint32_t kCommandDword = 1;     // 0x04, as an index into the saved dwords
constexpr uint32_t kBridgeControlOffset = 0x3C;

// One function behind the bridge besides the pulsing board, and its dwords from before the pulse.
struct saved_function {
    uint32_t slot;
    uint32_t dwords[KX7350_CONFIG_DWORDS];
};

// The functions on the bus behind the bridge besides the pulsing board: at most one for each
// other board the driver can run.
struct saved_bus {
    uint32_t own[KX7350_CONFIG_DWORDS];
    saved_function others[KX7350_MAX_BOARDS];
    uint32_t other_count;
};

void pulse_wait(uint32_t microseconds, bool sleep) {
    if (!sleep) {
        KeStallExecutionProcessor(microseconds);
        return;
    }
    LARGE_INTEGER interval;
    interval.QuadPart = -int64_t{microseconds} * 10;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void save_function(uint32_t bus, uint32_t slot, uint32_t dwords[KX7350_CONFIG_DWORDS]) {
    for (uint32_t i = 0; i < KX7350_CONFIG_DWORDS; ++i)
        dwords[i] = kx7350_config_cycle_read(bus, slot, 0, 4 * i);
}

void save_bus(const per_device* pdev, saved_bus* saved) {
    saved->other_count = 0;
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        if (slot == pdev->pci_slot) {
            save_function(pdev->pci_bus, slot, saved->own);
            continue;
        }
        if (kx7350_config_cycle_read(pdev->pci_bus, slot, 0, 0) == kAbsent) continue;
        if (saved->other_count == KX7350_MAX_BOARDS) {
            KX7350_LOG(LOG_ERROR,
                       "Bus reset: device %d on bus %d is not saved, too many devices.\n", slot,
                       pdev->pci_bus);
            continue;
        }
        saved_function* function = &saved->others[saved->other_count++];
        function->slot = slot;
        save_function(pdev->pci_bus, slot, function->dwords);
    }
}

// A pulse under way (per_host.pulses_under_way): from before it looks for the boards it reaches.
void pulse_begin(per_host* host, per_open* po) {
    MUTEX_ENTER(po, host->per_host_mutex);
    if (host->pulses_under_way++ == 0) KeClearEvent(&host->pulses_settled);
    MUTEX_EXIT(po, host->per_host_mutex);
}

// Its end, once it has marked every board it reached.
void pulse_end(per_host* host, per_open* po) {
    MUTEX_ENTER(po, host->per_host_mutex);
    ++host->pulses_ended;
    if (--host->pulses_under_way == 0) KeSetEvent(&host->pulses_settled, 0, FALSE);
    MUTEX_EXIT(po, host->per_host_mutex);
}

// The started boards behind the same bridge besides pdev, each held so that its record stays
// while the pulse looks at it. Answers how many.
uint32_t hold_reached_boards(const per_device* pdev, per_open* po,
                             per_device* reached[KX7350_MAX_BOARDS]) {
    uint32_t count = 0;
    for (uint32_t index = 0; index < KX7350_MAX_BOARDS; ++index) {
        if (index == pdev->per_device_index) continue;
        per_device* board = kx7350_board_hold(index, po);
        if (!board) continue;
        if (board != pdev && board->bridge_bus == pdev->bridge_bus &&
            board->bridge_slot == pdev->bridge_slot)
            reached[count++] = board;
        else
            kx7350_board_let_go(board, po);
    }
    return count;
}

}  // namespace

void kx7350_bus_pulse(per_device* pdev, uint32_t per_open_index, const bus_pulse_plan* pulse) {
    per_host* host = kx7350_host();
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    // Under way before the boards are looked for: a start that puts its board in service after
    // that look waits for this pulse to end (kx7350_bus_pulses_ended).
    pulse_begin(host, po);
    // Held before the pulse's own mutex, which ranks above the one the holds take.
    per_device* reached[KX7350_MAX_BOARDS];
    const uint32_t reached_count = hold_reached_boards(pdev, po, reached);

    MUTEX_ENTER(po, host->bus_reset_mutex);
    saved_bus saved;
    save_bus(pdev, &saved);
    const uint32_t control =
        kx7350_config_cycle_read(pdev->bridge_bus, pdev->bridge_slot, 0, kBridgeControlOffset);
    kx7350_config_cycle_write(pdev->bridge_bus, pdev->bridge_slot, 0, kBridgeControlOffset,
                              control | KX7350_BRIDGE_SECONDARY_RESET);
    pulse_wait(pulse->assert_us, pulse->sleep);
    kx7350_config_cycle_write(pdev->bridge_bus, pdev->bridge_slot, 0, kBridgeControlOffset,
                              control & ~KX7350_BRIDGE_SECONDARY_RESET);
    pulse_wait(pulse->settle_us, pulse->sleep);

    pulse->restore_own(pdev, saved.own);
    for (uint32_t k = 0; k < saved.other_count; ++k) {
        const saved_function& function = saved.others[k];
        kx7350_config_restore(pdev->pci_bus, function.slot, function.dwords,
                              function.dwords[kCommandDword]);
    }
    // Counted before the pulse ends, the pulsing board's too: whoever waits for the pulses under
    // way to end learns from the count that its board was reset meanwhile.
    __atomic_add_fetch(&pdev->board_resets, 1u, __ATOMIC_RELEASE);
    // Marked before any reset may look at them again: their engines stopped, and the full reset
    // that brings them back is owed.
    for (uint32_t k = 0; k < reached_count; ++k) {
        per_device* board = reached[k];
        __atomic_add_fetch(&board->board_resets, 1u, __ATOMIC_RELEASE);
        KX7350_LOG(LOG_ERROR, "Bus reset of board %d reached board %d, which is reset in turn.\n",
                   pdev->per_device_index, board->per_device_index);
        host->reset_steps.peer_pulsed(board);
    }
    MUTEX_EXIT(po, host->bus_reset_mutex);
    pulse_end(host, po);

    for (uint32_t k = 0; k < reached_count; ++k) kx7350_board_let_go(reached[k], po);
}

uint32_t kx7350_bus_pulses_ended() {
    per_host* host = kx7350_host();
    for (;;) {
        MUTEX_ENTER(nullptr, host->per_host_mutex);
        const bool settled = host->pulses_under_way == 0;
        const uint32_t ended = host->pulses_ended;
        MUTEX_EXIT(nullptr, host->per_host_mutex);
        if (settled) return ended;
        KeWaitForSingleObject(&host->pulses_settled, Executive, KernelMode, FALSE, nullptr);
    }
}
