// The interrupt-wait diagnostic.
#include "debug/interrupt_wait.h"

#include <limits>

#include "core/copy.h"
#include "core/dki_wait.h"
#include "core/records.h"
#include "hwctl/registers.h"
#include "platform/kernel/hal.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DEBUG);

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFF;

// Appends the open at the tail of the board's interrupt-wait list (the head when it is empty).
void interrupt_wait_join(per_device* pdev, per_open* po) {
    per_open* head = pdev->interrupt_wait_list;
    if (!head) {
        po->list_prev = po->list_next = po;
        pdev->interrupt_wait_list = po;
        return;
    }
    po->list_prev = head->list_prev;
    po->list_next = head;
    head->list_prev->list_next = po;
    head->list_prev = po;
}

void interrupt_wait_leave(per_device* pdev, per_open* po) {
    if (pdev->interrupt_wait_list == po) pdev->interrupt_wait_list = po->list_next == po ? nullptr : po->list_next;
    po->list_prev->list_next = po->list_next;
    po->list_next->list_prev = po->list_prev;
    po->list_prev = po->list_next = po;
}

// The wait primitive's limit: -1 sleeps without one; a limit beyond its range is its longest.
int32_t wait_limit(uint32_t timeout) {
    if (timeout == kNoLimit) return -1;
    return timeout > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                                : static_cast<int32_t>(timeout);
}

}  // namespace

int kx7350_ioctl_diag_interrupt_wait(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_diag_interrupt_wait record;
    if (kx7350_copyin(user, &record, sizeof record) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_diag_interrupt_wait failed, arg = 0X%X\n",
                   static_cast<uint32_t>(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    record.interrupt_status = 0;
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    uint32_t status = KX7350_DR_OK;
    if (!po) {
        // Only a handle can wait: the driver's own work has no wait event.
        KX7350_LOG(LOG_ERROR, "per_open is NULL or private\n");
        status = KX7350_DR_ERR_FAILED;
    } else {
        MUTEX_ENTER(po, pdev->per_device_mutex);
        if (uint64_t{record.offset} + 4 > KX7350_REGISTER_WINDOW_SIZE) {
            KX7350_LOG(LOG_ERROR, "Bad register offset %d\n", record.offset);
            MUTEX_EXIT(po, pdev->per_device_mutex);
            status = KX7350_DR_ERR_RANGE;
        } else if (record.offset & 3) {
            // One 32-bit register write: the bus carries none that is not a whole register's.
            KX7350_LOG(LOG_ERROR, "Unaligned register address %d\n", record.offset);
            MUTEX_EXIT(po, pdev->per_device_mutex);
            status = KX7350_DR_ERR_BAD_ARG;
        } else {
            // The write, the line and the joining happen in one holding of the mutex that the
            // interrupt work holds while it services a word: a word the write raises is seen
            // only once the open is on the list.
            WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(pdev->hw_mapping.register_kva + record.offset),
                                 record.value);
            KX7350_LOG(LOG_INFO, "Going to sleep for %d msec.\n", record.timeout);
            po->wait_mode = 0;
            po->interrupt_waiting = 1;
            po->interrupt_wait_mask = record.interrupt_status;
            // A wake-up left over from an earlier wait of this handle must not end this one.
            KeClearEvent(&po->wait_event);
            interrupt_wait_join(pdev, po);
            MUTEX_EXIT(po, pdev->per_device_mutex);

            record.wait_status =
                kx7350_dki_sync_var_block(pdev, per_open_index, &po->wait_event, wait_limit(record.timeout));

            MUTEX_ENTER(po, pdev->per_device_mutex);
            po->interrupt_waiting = 0;
            record.interrupt_status = po->wait_mode;
            interrupt_wait_leave(pdev, po);
            MUTEX_EXIT(po, pdev->per_device_mutex);
        }
    }
    record.status = status;
    int result = kx7350_copyout(&record, user, sizeof record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}
