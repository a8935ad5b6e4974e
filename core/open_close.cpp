// Open and close of a board's device.
#include "core/open_close.h"

#include "core/dki_map.h"
#include "core/irql_check.h"
#include "core/low32.h"
#include "core/records.h"
#include "debug/hw_map.h"
#include "dma/dma_close_wait.h"
#include "hostmem/hostmem_cleanup.h"
#include "hwmem/hwmem_cleanup.h"
#include "render/render_init.h"

KX7350_TRACE_MODULE(KX7350_MODULE_OPEN);

// A slot is claimed under per_device_mutex but freed by the close after it has let its
// mutexes go, so the flag itself is read and written atomically.
bool kx7350_slot_in_use(const per_open* po) { return __atomic_load_n(&po->in_use, __ATOMIC_ACQUIRE) != 0; }

namespace {

void kx7350_slot_set(per_open* po, uint8_t in_use) { __atomic_store_n(&po->in_use, in_use, __ATOMIC_RELEASE); }

// The handle counts change under per_device_mutex and per_host_mutex, but the count lines and
// the Plug and Play and power queries read them without those locks: each is read whole.
uint32_t kx7350_count_read(const uint32_t* count) { return __atomic_load_n(count, __ATOMIC_RELAXED); }
uint32_t kx7350_count_add(uint32_t* count, int32_t delta) {
    return __atomic_add_fetch(count, static_cast<uint32_t>(delta), __ATOMIC_RELAXED);
}

NTSTATUS kx7350_finish_request(IRP* irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

NTSTATUS kx7350_open(DEVICE_OBJECT* device_object, IRP* irp) {
    uint32_t per_open_index = KX7350_PRIVATE_OPEN;  // until a slot is claimed
    per_device* pdev = nullptr;
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    KIRQL entry_irql = KeGetCurrentIrql();
    pdev = static_cast<per_device*>(device_object->DeviceExtension);
    FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    per_host* host = kx7350_host();
    NTSTATUS status = STATUS_UNSUCCESSFUL;

    if (!pdev) {
        KX7350_LOG(LOG_ERROR, "per_device == NULL\n");
    } else {
        // The start maps the register window and the stop unmaps it while opens arrive.
        if (!__atomic_load_n(&pdev->hw_mapping.register_kva, __ATOMIC_ACQUIRE)) {
            KX7350_LOG(LOG_ERROR,
                       "No mapping for BAR1. Can't talk to board. Is the driver associated with the wrong device?\n");
        } else {
            // Claim the first free slot, as the driver's own work: no per_open is ours yet. The
            // stop and remove queries look at the claimed slots under the same mutex, so an open
            // under way either keeps the query from passing or finds the stop pending here.
            per_open* po = nullptr;
            bool stopping = false;
            bool starting = false;
            MUTEX_ENTER(nullptr, pdev->per_device_mutex);
            if (__atomic_load_n(&pdev->hold_requests, __ATOMIC_RELAXED)) {
                // A stop or removal is pending: the board is about to go away.
                stopping = true;
            } else if (!kx7350_board_started(pdev)) {
                // The start maps the window before it sets the slots up and marks the board in
                // service under this mutex: a slot claimed before would be handed out again, and
                // a start that fails releases the tables a handle would reach.
                starting = true;
            } else {
                for (uint32_t i = 0; i < KX7350_MAX_OPENS; ++i) {
                    if (!kx7350_slot_in_use(&pdev->per_open[i])) {
                        po = &pdev->per_open[i];
                        kx7350_slot_set(po, 1);
                        break;
                    }
                }
            }
            MUTEX_EXIT(nullptr, pdev->per_device_mutex);

            if (stopping) {
                KX7350_LOG(LOG_ERROR, "Attempt to open device while stop or removal pending\n");
            } else if (starting) {
                KX7350_LOG(LOG_ERROR, "Attempt to open device that is not started\n");
            } else if (!po) {
                KX7350_LOG(LOG_DETAIL, "max already open\n");
            } else {
                per_open_index = po->per_open_index;
                MUTEX_ENTER(po, po->per_open_mutex);
                MUTEX_ENTER(po, pdev->per_device_mutex);
                MUTEX_ENTER(po, host->per_host_mutex);
                file->FsContext = reinterpret_cast<void*>(static_cast<uintptr_t>(po->per_open_index));
                KX7350_LOG(LOG_DETAIL, "per_open_index = %d\n", per_open_index);
                po->per_os.physical_memory_handle = nullptr;
                po->per_os.physical_memory_section = nullptr;
                const bool opened = kx7350_common_per_open(pdev, po) == KX7350_DR_OK;
                if (!opened) {
                    KX7350_LOG(LOG_ERROR, "kx7350_common_per_open() failed.\n");
                } else {
                    KX7350_LOG(LOG_DETAIL, "open success\n");
                    status = STATUS_SUCCESS;
                }
                MUTEX_EXIT(po, host->per_host_mutex);
                MUTEX_EXIT(po, pdev->per_device_mutex);
                MUTEX_EXIT(po, po->per_open_mutex);
                // Freed only once the exits above have updated the slot's held mutexes: the
                // next open that claims it starts from a record nobody else writes.
                if (!opened) kx7350_slot_set(po, 0);
            }
        }
        KX7350_LOG(LOG_INFO, "outstanding opens, this device = %2d\n", kx7350_count_read(&pdev->open_count));
    }
    KX7350_LOG(LOG_INFO, "outstanding opens, all devices = %2d\n", kx7350_count_read(&host->global_open_count));
    KX7350_LOG(LOG_TRACE, "EXIT\n");

    kx7350_finish_request(irp, status);
    KX7350_IRQL_CHECK(entry_irql, status);
    return status;
}

int kx7350_common_per_open(per_device* pdev, per_open* po) {
    MUTEX_REQUIRE(po, po->per_open_mutex);
    MUTEX_REQUIRE(po, pdev->per_device_mutex);
    MUTEX_REQUIRE(po, kx7350_host()->per_host_mutex);
    uint32_t per_open_index = po->per_open_index;
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    if (__atomic_load_n(&pdev->hardware_dead, __ATOMIC_RELAXED)) {
        KX7350_LOG(LOG_ERROR, "hardware is Dead.\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_HW_DEAD;
    }
    po->queue_space_wait = 0;
    po->event_count = 0;
    po->interrupt_waiting = 0;
    po->locked_user_buffers = 0;
    po->list_prev = po;
    po->list_next = po;
    const uint32_t board_opens = kx7350_count_add(&pdev->open_count, 1);
    kx7350_count_add(&kx7350_host()->global_open_count, 1);
    int result = KX7350_DR_OK;
    if (board_opens == 1) result = kx7350_render_clear_cache(pdev);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

NTSTATUS kx7350_close(DEVICE_OBJECT* device_object, IRP* irp) {
    KIRQL entry_irql = KeGetCurrentIrql();
    FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    uint32_t per_open_index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file->FsContext));
    per_device* pdev = static_cast<per_device*>(device_object->DeviceExtension);
    per_host* host = kx7350_host();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    KX7350_LOG(LOG_DETAIL, "per_open_index = %d\n", per_open_index);
    KX7350_LOG(LOG_INFO, "per_device = 0x%X\n", kx7350_low32(pdev));

    if (!pdev) {
        KX7350_LOG(LOG_ERROR, "per_device == NULL\n");
    } else {
        per_open* po = kx7350_find_per_open(pdev, per_open_index);
        if (!po) {
            KX7350_LOG(LOG_ERROR, "per_open is NULL or private\n");
        } else if (!kx7350_slot_in_use(po)) {
            KX7350_LOG(LOG_DETAIL, "not open ???\n");
        } else {
            MUTEX_ENTER(po, po->per_open_mutex);
            MUTEX_ENTER(po, pdev->per_device_mutex);
            MUTEX_ENTER(po, host->per_host_mutex);
            kx7350_close_per_open_cleanup(pdev, per_open_index);
            if (kx7350_count_add(&pdev->open_count, -1) == 0) kx7350_close_per_device_cleanup(pdev, per_open_index);
            kx7350_memory_handle_free(pdev, po);
            if (kx7350_count_add(&host->global_open_count, -1) == 0)
                kx7350_close_per_host_cleanup(pdev, per_open_index);
            MUTEX_EXIT(po, host->per_host_mutex);
            MUTEX_EXIT(po, pdev->per_device_mutex);
            MUTEX_EXIT(po, po->per_open_mutex);
            status = STATUS_SUCCESS;
            kx7350_slot_set(po, 0);
        }
        KX7350_LOG(LOG_INFO, "outstanding opens, this device = %2d\n", kx7350_count_read(&pdev->open_count));
    }
    KX7350_LOG(LOG_INFO, "outstanding opens, all devices = %2d\n", kx7350_count_read(&host->global_open_count));
    KX7350_LOG(LOG_TRACE, "EXIT\n");

    kx7350_finish_request(irp, status);
    KX7350_IRQL_CHECK(entry_irql, status);
    return status;
}

int kx7350_close_per_open_cleanup(per_device* pdev, uint32_t per_open_index) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    // The handle's transfers are cleaned up first, so that its host and board buffers are
    // released only after its pending transfers have finished. Each component's cleanup joins
    // here, in that order, as the component is built; their results do not stop the close.
    kx7350_DMA_per_open_cleanup(pdev, per_open_index);
    kx7350_hostmem_per_open_cleanup(pdev, per_open_index);
    // The window views go before board memory gives back the handle's mapping entries.
    kx7350_diag_hw_map_per_open_cleanup(pdev, per_open_index);
    kx7350_hwmem_per_open_cleanup(pdev, per_open_index);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_close_per_device_cleanup(per_device* pdev, uint32_t per_open_index) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_close_per_host_cleanup(per_device* pdev, uint32_t per_open_index) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    kx7350_hostmem_last_close_sweep(pdev, per_open_index);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_open_data_structure_init(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    for (uint32_t i = 0; i < KX7350_MAX_OPENS; ++i) {
        per_open* po = &pdev->per_open[i];
        kx7350_slot_set(po, 0);
        po->per_open_index = static_cast<uint8_t>(i);
        po->per_device = pdev;
    }
    __atomic_store_n(&pdev->open_count, 0u, __ATOMIC_RELAXED);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

uint32_t kx7350_open_handles(const per_device* pdev) { return kx7350_count_read(&pdev->open_count); }

uint32_t kx7350_open_slots_claimed(const per_device* pdev) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    uint32_t claimed = 0;
    for (const per_open& po : pdev->per_open) claimed += kx7350_slot_in_use(&po) ? 1 : 0;
    return claimed;
}
