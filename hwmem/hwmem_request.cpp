// The board-memory request frame.
#include "hwmem/hwmem_request.h"

#include <cstring>

#include "core/copy.h"
#include "core/records.h"
#include "hwmem/hwmem_trace.h"

// Only a copy-in failure returns without the mutex held; on 0 or 6 the mutex is held and the
// caller must still call the end routine, which lets it go.
int kx7350_hwmem_request_begin(const kx7350_log_site& site, per_device* pdev, uintptr_t user, void* record,
                               uint32_t size, const char* record_name) {
    KX7350_HWMEM_SITE_LOG(site, LOG_TRACE, "ENTER\n");
    if (kx7350_copyin(user, record, size) != KX7350_DR_OK) {
        KX7350_HWMEM_SITE_LOG(site, LOG_ERROR, "copyin of %s failed, arg = %Xh\n", record_name, static_cast<uint32_t>(user));
        KX7350_HWMEM_SITE_LOG(site, LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    kx7350_mutex_enter(site, KX7350_LOCK_SITE, kx7350_find_per_open(pdev, site.open), &pdev->per_device_mutex);
    // The dead flag is read only once the mutex is held.
    if (pdev->hardware_dead) {
        const int32_t dead = KX7350_DR_ERR_HW_DEAD;
        // Word 0 of every record is its status, whatever the record's type.
        std::memcpy(record, &dead, sizeof dead);
        return KX7350_DR_ERR_HW_DEAD;
    }
    return KX7350_DR_OK;
}

int kx7350_hwmem_request_end(const kx7350_log_site& site, per_device* pdev, uintptr_t user, const void* record,
                             uint32_t size) {
    // The mutex goes first, so the copy back to client memory runs without it.
    kx7350_mutex_exit(site, KX7350_LOCK_SITE, kx7350_find_per_open(pdev, site.open), &pdev->per_device_mutex);
    const int result = kx7350_copyout(record, user, size);
    KX7350_HWMEM_SITE_LOG(site, LOG_TRACE, "EXIT\n");
    return result;
}
