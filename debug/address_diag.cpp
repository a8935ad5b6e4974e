// Address diagnostics.
#include "debug/address_diag.h"

#include "core/copy.h"
#include "core/dki_bus_addr.h"
#include "core/records.h"
#include "hostmem/hostmem_id.h"
#include "hwmem/hwmem_ids.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DEBUG);

namespace {

// The list's entries start where the caller's first entry lies, over the fixed part's tail.
constexpr uint32_t kEntriesAt = offsetof(Kx7350_diag_kernel_buffer_pci_address, sg_list);
static_assert(sizeof(sg_entry) == sizeof(Kx7350_diag_sg_entry));

// The host buffer the ID names, with its list (built now when it has none); or the status
// that refuses it.
uint32_t host_buffer_list(per_device* pdev, uint32_t per_open_index, uint32_t id, const sg_list** list) {
    hostmem_buffer_record* record = nullptr;
    if (const int status = KX7350_HOSTMEM_ID_CHECK(id, &record); status != KX7350_DR_OK)
        return static_cast<uint32_t>(status);
    // Built through the caller's board: its revision decides whether adjacent pages merge.
    if (!record->ba) kx7350_dki_build_bus_addr(pdev, per_open_index, record);
    if (!record->ba) {
        KX7350_LOG(LOG_ERROR, "Host kernel buffer not mapped to bus yet.\n");
        return KX7350_DR_ERR_NOT_PRESENT;
    }
    *list = record->ba;
    return KX7350_DR_OK;
}

}  // namespace

int kx7350_ioctl_diag_kernel_buffer_phys_address(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_diag_kernel_buffer_pci_address record;
    if (kx7350_copyin(user, &record, sizeof record) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_diag_kernel_buffer_pci_address failed, arg = 0X%X\n",
                   static_cast<uint32_t>(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    per_open* caller = kx7350_find_per_open(pdev, per_open_index);
    per_host* host = kx7350_host();
    // The host-buffer table and its lists belong to the whole driver; the list cannot be freed
    // or replaced until both copies back are done.
    MUTEX_ENTER(caller, host->per_host_mutex);
    const sg_list* list = nullptr;
    uint32_t status = host_buffer_list(pdev, per_open_index, record.host_buffer_id, &list);
    uint32_t entries = 0;
    if (status == KX7350_DR_OK) {
        entries = list->sg_count;
        if (record.capacity < static_cast<int32_t>(entries)) {
            KX7350_LOG(LOG_ERROR, "sg_list not long enough, have %d, need %d\n", record.capacity, entries);
            status = KX7350_DR_ERR_TABLE_FULL;
        } else {
            record.count = entries;
        }
    }
    record.status = status;
    int result = kx7350_copyout(&record, user, sizeof record);
    if (status == KX7350_DR_OK && result == KX7350_DR_OK)
        result = kx7350_copyout(list->entry, user + kEntriesAt, entries * static_cast<uint32_t>(sizeof(sg_entry)));
    MUTEX_EXIT(caller, host->per_host_mutex);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

int kx7350_ioctl_diag_buffer_hw_address(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_diag_buffer_hw_address record;
    if (kx7350_copyin(user, &record, sizeof record) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_diag_buffer_hw_address failed, arg = 0X%X\n",
                   static_cast<uint32_t>(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    per_open* caller = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_ENTER(caller, pdev->per_device_mutex);
    int status = KX7350_DR_OK;
    // A slot in use holds its record whenever the board's mutex is free.
    if (const buffer_info* slot = KX7350_HWMEM_ID_VALIDATE(pdev, record.buffer_id, &status)) {
        record.address = slot->buffer_record->address;
        record.size = slot->buffer_record->size;
    }
    MUTEX_EXIT(caller, pdev->per_device_mutex);
    record.status = static_cast<uint32_t>(status);
    int result = kx7350_copyout(&record, user, sizeof record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}
