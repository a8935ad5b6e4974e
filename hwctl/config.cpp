// The configuration request and the counter hook of the data-structure set-up.
#include "hwctl/config.h"

#include "core/copy.h"
#include "core/records.h"

KX7350_TRACE_MODULE(KX7350_MODULE_CLEANUP);

int kx7350_ioctl_configuration_get(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_dr_configuration record;
    const int copied = kx7350_copyin(user, &record, sizeof record);
    if (copied != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_dr_configuration failed, arg = 0X%X\n", static_cast<uint32_t>(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return copied;
    }
    (void)per_open_index;
    // The request takes no board mutex: a reset may mark the board while it runs.
    if (__atomic_load_n(&pdev->hardware_dead, __ATOMIC_RELAXED)) {
        record.status = KX7350_DR_ERR_HW_DEAD;  // the rest goes back as the client sent it
    } else {
        record.status = KX7350_DR_OK;
        record.pci_revision = pdev->pci_revision;
        record.memory_size = pdev->memory_size;
        record.pci_memory_size = pdev->bar0_size_mb;
        record.version_major = KX7350_VERSION_MAJOR;
        record.version_minor = KX7350_VERSION_MINOR;
        record.version_build = KX7350_VERSION_BUILD;
        record.os_version = KX7350_OS_VERSION;
        // Read without the board mutex, each whole: an allocation on another handle may fall
        // between the two.
        record.memory_free = __atomic_load_n(&pdev->hwmem.free_bytes, __ATOMIC_RELAXED);
        record.memory_used = __atomic_load_n(&pdev->hwmem.used_bytes, __ATOMIC_RELAXED);
    }
    const int result = kx7350_copyout(&record, user, sizeof record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

int kx7350_counter_clear(per_device* pdev) {
    (void)pdev;
    return KX7350_DR_OK;
}
