// The device-control dispatcher and the requests it serves itself.
#include "core/dispatch.h"

#include "core/copy.h"
#include "core/records.h"
#include "hostmem/hostmem_requests.h"
#include "debug/debug_requests.h"
#include "debug/address_diag.h"
#include "debug/hw_map.h"
#include "debug/interrupt_wait.h"
#include "debug/pci_config_access.h"
#include "debug/sim_access.h"
#include "debug/sleepers.h"
#include "debug/queue_state.h"
#include "dma/dma_board2board.h"
#include "dma/dma_requests.h"
#include "hwctl/abort.h"
#include "hwctl/big_reset.h"
#include "hwctl/config.h"
#include "hwctl/sync.h"
#include "hwmem/hwmem_alloc.h"
#include "hwmem/hwmem_attach.h"
#include "hwmem/hwmem_dump.h"
#include "hwmem/hwmem_map.h"
#include "hwmem/hwmem_unmap.h"
#include "hwmem/hwmem_resize.h"
#include "render/render_request.h"

KX7350_TRACE_MODULE(KX7350_MODULE_IOCTL);

namespace {

int kx7350_ioctl_peers_get(per_device* pdev, uint32_t per_open_index, uintptr_t user);
int kx7350_ioctl_debug_level_get(per_device* pdev, uint32_t per_open_index, uintptr_t user);
int kx7350_ioctl_debug_level_set(per_device* pdev, uint32_t per_open_index, uintptr_t user);

// Attach and detach change the board table from the Plug and Play thread while clients read it;
// a reset marks a board failed under the board's own mutex, which selection does not take.
per_device* kx7350_board_in_slot(const per_host* host, uint32_t slot) {
    return __atomic_load_n(&host->board_table[slot], __ATOMIC_ACQUIRE);
}
// One past the highest slot that holds a board: 0 when the table is empty.
uint32_t kx7350_slots_in_service(const per_host* host) {
    uint32_t slots = KX7350_MAX_BOARDS;
    while (slots > 0 && !kx7350_board_in_slot(host, slots - 1)) --slots;
    return slots;
}
bool kx7350_board_working(const per_device* board) {
    return board && __atomic_load_n(&board->hardware_dead, __ATOMIC_RELAXED) == 0;
}

// The first word of every record: where an unknown code's answer goes.
constexpr uint32_t KX7350_STATUS_WORD_SIZE = 4;
// The trace-mask requests move the status, size and two data words.
constexpr uint32_t KX7350_DEBUG_LEVEL_RECORD_SIZE = 16;

}  // namespace

#define KX7350_IOCTL(label, handler) {KX7350_DR_IOCTL_##label, #label, handler}

const kx7350_ioctl_entry kx7350_ioctl_table[] = {
    KX7350_IOCTL(CONFIGURATION_GET, kx7350_ioctl_configuration_get),
    KX7350_IOCTL(BOARD_COUNT, kx7350_ioctl_board_select),
    KX7350_IOCTL(HW_RESET, kx7350_ioctl_hw_reset),
    KX7350_IOCTL(RENDER, kx7350_ioctl_do_render),
    KX7350_IOCTL(SYNC, kx7350_ioctl_sync),
    KX7350_IOCTL(ABORT, kx7350_ioctl_abort),
    KX7350_IOCTL(KERNEL_BUFFER_ALLOC, kx7350_ioctl_kernel_buffer_alloc),
    KX7350_IOCTL(KERNEL_BUFFER_FREE, kx7350_ioctl_kernel_buffer_free),
    KX7350_IOCTL(KERNEL_BUFFER_MAP, kx7350_ioctl_kernel_buffer_map),
    KX7350_IOCTL(KERNEL_BUFFER_UNMAP, kx7350_ioctl_kernel_buffer_unmap),
    KX7350_IOCTL(KERNEL_BUFFER_ALLOC_CONTIG, kx7350_ioctl_contig_buffer_alloc),
    KX7350_IOCTL(PEERS_GET, kx7350_ioctl_peers_get),
    KX7350_IOCTL(BUFFER_ALLOC, kx7350_ioctl_buffer_alloc),
    KX7350_IOCTL(BUFFER_ATTACH, kx7350_ioctl_buffer_attach),
    KX7350_IOCTL(BUFFER_RESIZE, kx7350_ioctl_buffer_resize),
    KX7350_IOCTL(BUFFER_DETACH, kx7350_ioctl_buffer_detach),
    KX7350_IOCTL(BUFFER_LOAD, kx7350_ioctl_DMA_load),
    KX7350_IOCTL(BUFFER_UNLOAD, kx7350_ioctl_DMA_unload),
    KX7350_IOCTL(BUFFER_MAP, kx7350_ioctl_buffer_map),
    KX7350_IOCTL(BUFFER_UNMAP, kx7350_ioctl_buffer_unmap),
    KX7350_IOCTL(BUFFER_BOARD2BOARD, kx7350_ioctl_DMA_board2board),
    KX7350_IOCTL(DIAG_CLIENTS_ASLEEP, kx7350_ioctl_diag_clients_asleep),
    KX7350_IOCTL(DIAG_CLIENT_WAKEUP, kx7350_ioctl_diag_client_wakeup),
    KX7350_IOCTL(DIAG_QUEUE_STATE, kx7350_ioctl_diag_queue_state),
    KX7350_IOCTL(DEBUG_LEVEL_GET, kx7350_ioctl_debug_level_get),
    KX7350_IOCTL(DEBUG_LEVEL_SET, kx7350_ioctl_debug_level_set),
    KX7350_IOCTL(DEBUG_BUFFER_DUMP, kx7350_ioctl_debug_buffer_dump),
    KX7350_IOCTL(SIM_MEMORY_ACCESS, kx7350_ioctl_sim_memory_access),
    KX7350_IOCTL(SIM_REGISTER_ACCESS, kx7350_ioctl_sim_register_access),
    KX7350_IOCTL(DIAG_PCI_CONFIG_ACCESS, kx7350_ioctl_diag_pci_config_access),
    KX7350_IOCTL(DIAG_HW_MAP, kx7350_ioctl_diag_hw_map),
    KX7350_IOCTL(DIAG_BUFFER_HW_ADDRESS, kx7350_ioctl_diag_buffer_hw_address),
    KX7350_IOCTL(DIAG_KERNEL_BUFFER_PHYS_ADDRESS, kx7350_ioctl_diag_kernel_buffer_phys_address),
    KX7350_IOCTL(DIAG_INTERRUPT_WAIT, kx7350_ioctl_diag_interrupt_wait),
    KX7350_IOCTL(DEBUG_CQUEUE_DUMP, kx7350_ioctl_debug_cqueue_dump),
    KX7350_IOCTL(DEBUG_MISC_DUMP, kx7350_ioctl_debug_misc_dump),
};

const uint32_t kx7350_ioctl_table_size = sizeof kx7350_ioctl_table / sizeof kx7350_ioctl_table[0];
static_assert(sizeof kx7350_ioctl_table / sizeof kx7350_ioctl_table[0] == 36);

int kx7350_ioctl_do_the_work(per_device* pdev, uint32_t per_open_index, uintptr_t user, uint32_t code) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    // The handle's requests run one at a time, also while one of them sleeps in its handler.
    // The dispatcher's own lock is timed but neither order-checked nor recorded as held.
    per_open* caller = kx7350_find_per_open(pdev, per_open_index);
    if (caller) MUTEX_ENTER(nullptr, caller->per_open_ioctl_mutex);

    const kx7350_ioctl_entry* entry = nullptr;
    for (uint32_t i = 0; i < kx7350_ioctl_table_size; ++i) {
        if (kx7350_ioctl_table[i].code == code) {
            entry = &kx7350_ioctl_table[i];
            break;
        }
    }

    int result;
    if (entry) {
        KX7350_LOG(LOG_DETAIL, "case KX7350_DR_IOCTL_%s:\n", entry->label);
        result = entry->handler(pdev, per_open_index, user);
    } else {
        KX7350_LOG(LOG_ERROR, "DEFAULT: cmd 0x%08X (0x%02X) unknown\n", code, code & 0xFF);
        // Only the status word: the rest of the client's buffer is neither read nor written.
        uint32_t status = KX7350_DR_ERR_UNKNOWN_IOCTL;
        result = kx7350_copyout(&status, user, KX7350_STATUS_WORD_SIZE);
    }

    if (caller) MUTEX_EXIT(nullptr, caller->per_open_ioctl_mutex);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

int kx7350_ioctl_board_select(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    per_open* caller = kx7350_find_per_open(pdev, per_open_index);
    Kx7350_dr_board_select record;
    if (kx7350_copyin(user, &record, sizeof record) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_dr_board_select failed, arg = 0X%X\n", static_cast<uint32_t>(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }

    per_host* host = kx7350_host();
    MUTEX_ENTER(caller, host->per_host_mutex);
    const uint32_t count = __atomic_load_n(&host->board_count, __ATOMIC_ACQUIRE);
    // The turn ranges over the slots up to the highest one in service: a removal can leave empty
    // slots below it (passed over like failed boards) and the start beyond it (brought back).
    const uint32_t slots = kx7350_slots_in_service(host);
    uint32_t start = host->board_select_next;
    if (slots == 0 || start >= slots) start = 0;
    uint32_t chosen = start;
    bool working = false;
    if (slots != 0) {
        do {
            if (kx7350_board_working(kx7350_board_in_slot(host, chosen))) {
                working = true;
                break;
            }
            chosen = (chosen + 1) % slots;
        } while (chosen != start);
        if (!working) {
            // No working board: the first board from the start, failed as it is; the client
            // that opens it is refused there.
            while (!kx7350_board_in_slot(host, chosen)) {
                chosen = (chosen + 1) % slots;
                if (chosen == start) break;
            }
        }
    }
    record.board = static_cast<int32_t>(chosen);
    record.board_count = static_cast<int32_t>(count);
    host->board_select_next = chosen + 1 >= slots ? 0 : chosen + 1;
    MUTEX_EXIT(caller, host->per_host_mutex);

    record.status = KX7350_DR_OK;
    int result = kx7350_copyout(&record, user, sizeof record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

namespace {

int kx7350_ioctl_peers_get(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    per_host* host = kx7350_host();
    Kx7350_dr_peers record;
    record.status = KX7350_DR_OK;
    // Read under the mutex under which a removal takes its board out of the table, before the
    // board's record is freed: every record read here is still there.
    per_open* caller = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_ENTER(caller, host->per_host_mutex);
    for (uint32_t i = 0; i < KX7350_MAX_BOARDS; ++i) {
        per_device* board = kx7350_board_in_slot(host, i);
        record.enabled[i] = board ? 1 : 0;
        record.peer[i] = -1;
        if (board) {
            int32_t peer = __atomic_load_n(&board->peer_index, __ATOMIC_RELAXED);
            if (peer >= 0 && peer < static_cast<int32_t>(KX7350_MAX_BOARDS) && kx7350_board_in_slot(host, peer))
                record.peer[i] = peer;
        }
        KX7350_LOG(LOG_DETAIL, "Board %d: Enabled %d, peers with %d\n", i, record.enabled[i], record.peer[i]);
    }
    MUTEX_EXIT(caller, host->per_host_mutex);
    return kx7350_copyout(&record, user, sizeof record);
}

int kx7350_ioctl_debug_level_get(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    per_open* caller = kx7350_find_per_open(pdev, per_open_index);
    Kx7350_debug_data record{};
    MUTEX_ENTER(caller, pdev->per_device_mutex);
    uint64_t mask = kx7350_log_mask();
    record.status = KX7350_DR_OK;
    record.size = sizeof mask;
    record.data[0] = static_cast<uint32_t>(mask);
    record.data[1] = static_cast<uint32_t>(mask >> 32);
    int result = kx7350_copyout(&record, user, KX7350_DEBUG_LEVEL_RECORD_SIZE);
    MUTEX_EXIT(caller, pdev->per_device_mutex);
    if (result != KX7350_DR_OK) KX7350_LOG(LOG_ERROR, "copyout failed\n");
    return result;
}

int kx7350_ioctl_debug_level_set(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    per_open* caller = kx7350_find_per_open(pdev, per_open_index);
    Kx7350_debug_data record{};
    MUTEX_ENTER(caller, pdev->per_device_mutex);
    if (kx7350_copyin(user, &record, KX7350_DEBUG_LEVEL_RECORD_SIZE) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin failed\n");
        MUTEX_EXIT(caller, pdev->per_device_mutex);
        return KX7350_DR_ERR_COPY_FAULT;
    }
    record.status = KX7350_DR_OK;
    // The size word is not looked at: the mask always comes from the two data words.
    kx7350_log_mask_set(uint64_t{record.data[1]} << 32 | record.data[0]);
    MUTEX_EXIT(caller, pdev->per_device_mutex);
    int result = kx7350_copyout(&record, user, KX7350_DEBUG_LEVEL_RECORD_SIZE);
    if (result != KX7350_DR_OK) KX7350_LOG(LOG_ERROR, "copyout failed\n");
    return result;
}

}  // namespace
