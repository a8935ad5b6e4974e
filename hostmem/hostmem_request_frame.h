// The frame every host-buffer request runs in: copy the whole record in, take the board's
// per_device_mutex and then per_host_mutex, do the work on the copy, store its status in word 0,
// release both in reverse and copy the whole record back. Its lines carry the handler's name and
// module (the site passed in).
#pragma once

#include <cstdint>

#include "core/copy.h"
#include "core/records.h"

namespace kx7350_hostmem_detail {

// The format is always one of the driver's own literals, passed through unchanged.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename... Args>
void kx7350_frame_log(const kx7350_log_site& site, uint32_t level, const char* format, Args... args) {
    if (kx7350_log_enabled(site.shift, level)) kx7350_log_emit(site, level, format, args...);
}
#pragma GCC diagnostic pop

}  // namespace kx7350_hostmem_detail

// `work(&record)` answers the request's status. Answers 0, or 13 when the record could not be
// copied in (nothing taken, nothing written back) or back.
template <typename Record, typename Work>
int kx7350_hostmem_request(const kx7350_log_site& site, per_device* pdev, uint32_t per_open_index, uintptr_t user,
                           const char* record_name, Work work) {
    using kx7350_hostmem_detail::kx7350_frame_log;
    kx7350_frame_log(site, LOG_TRACE, "ENTER\n");
    Record record;
    if (kx7350_copyin(user, &record, sizeof record) != KX7350_DR_OK) {
        kx7350_frame_log(site, LOG_ERROR, "copyin of %s failed, arg = %Xh\n", record_name, static_cast<uint32_t>(user));
        kx7350_frame_log(site, LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    per_host* host = kx7350_host();
    kx7350_mutex_enter(site, KX7350_LOCK_SITE, po, &pdev->per_device_mutex);
    kx7350_mutex_enter(site, KX7350_LOCK_SITE, po, &host->per_host_mutex);
    record.status = static_cast<uint32_t>(work(&record));
    kx7350_mutex_exit(site, KX7350_LOCK_SITE, po, &host->per_host_mutex);
    kx7350_mutex_exit(site, KX7350_LOCK_SITE, po, &pdev->per_device_mutex);
    const int result = kx7350_copyout(&record, user, sizeof record);
    kx7350_frame_log(site, LOG_TRACE, "EXIT\n");
    return result;
}
