// The debug dump requests.
#include "debug/debug_requests.h"

#include <cstring>

#include "core/copy.h"
#include "core/records.h"
#include "debug/cqueue_dump.h"
#include "debug/timing.h"

// Serves the two debug dump requests, each of which copies a prefix of the client's
// Kx7350_debug_data in and copies only its first 12 bytes (status, size and which) back. The
// command-queue dump takes per_device_mutex and passes the selector to kx7350_debug_dump_cqueue,
// which writes into the trace log. The misc dump takes no lock: it either restarts the timers or
// formats the timing statistics, then copies the text to the client's buffer when the record names
// one.
KX7350_TRACE_MODULE(KX7350_MODULE_DEBUG);

namespace {

constexpr uint32_t kCqueueDumpCopyin = 32;
constexpr uint32_t kMiscDumpCopyin = 28;
constexpr uint32_t kDebugDumpCopyout = 12;  // status, size and which
constexpr uint32_t kMiscDumpStatistics = 0;
constexpr uint32_t kMiscDumpRestart = 1;

bool board_failed(const per_device* pdev) {
    return __atomic_load_n(&pdev->hardware_dead, __ATOMIC_RELAXED) != 0;
}

}  // namespace

int kx7350_ioctl_debug_cqueue_dump(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_debug_data record{};
    // Only the first 32 bytes of the record are read, so any later fields stay zero from the
    // value-initialisation above.
    if (kx7350_copyin(user, &record, kCqueueDumpCopyin) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_debug_data failed, arg = 0X%X\n", static_cast<uint32_t>(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    per_open* caller = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_ENTER(caller, pdev->per_device_mutex);
    // A dead board is reported without dumping; any other selector's outcome, including
    // KX7350_DR_ERR_BAD_ARG, goes back in status while the ioctl itself still answers the
    // copyout's result.
    if (pdev->hardware_dead) record.status = KX7350_DR_ERR_HW_DEAD;
    else record.status = static_cast<uint32_t>(
        kx7350_debug_dump_cqueue(pdev, per_open_index, static_cast<int32_t>(record.which)));
    MUTEX_EXIT(caller, pdev->per_device_mutex);
    int result = kx7350_copyout(&record, user, kDebugDumpCopyout);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

int kx7350_ioctl_debug_misc_dump(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_debug_data record{};
    if (kx7350_copyin(user, &record, kMiscDumpCopyin) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_debug_data failed, arg = 0X%X\n", static_cast<uint32_t>(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    // No lock: the counters are read and cleared while other threads keep adding to them.
    char text[KX7350_DEBUG_TEXT_SIZE];
    text[0] = '\0';
    uint32_t status = KX7350_DR_OK;
    // On a dead board, or a selector other than 0 and 1, the text stays empty, yet a named buffer
    // still receives it below.
    if (board_failed(pdev)) {
        status = KX7350_DR_ERR_HW_DEAD;
    } else if (record.which == kMiscDumpRestart) {
        kx7350_timers_restart(pdev);
        kx7350_format_to_buffer(text, sizeof text, "Timers reset.\n");
    } else if (record.which == kMiscDumpStatistics) {
        // A nonzero cpu_mhz in the record overrides the host's figure; zero falls back to it.
        const int32_t speed = record.cpu_mhz ? record.cpu_mhz : static_cast<int32_t>(kx7350_host()->cpu_mhz);
        if (!record.text)
            KX7350_LOG(LOG_ERROR, "kx7350_ioctl_debug_misc_dump() called without user text buffer.\n");
        else if (speed == 0)
            kx7350_format_to_buffer(text, sizeof text, "CPU speed unavailable. Please use override option.\n");
        else
            kx7350_timing_text(pdev, speed, text);
    }
    if (record.text) {
        // The text, its NUL and zero bytes up to the next whole word. A fault is not reported.
        const auto length = static_cast<uint32_t>(std::strlen(text));
        // The length is rounded past the NUL to a multiple of 4: 5 characters give 8 bytes and 8
        // characters give 12, and an empty text still sends 4 zero bytes.
        uint32_t bytes = (length + 4) & ~3u;
        // The cap keeps the copy, and the memset before it, inside the local buffer.
        if (bytes > sizeof text) bytes = sizeof text;
        std::memset(text + length, 0, bytes - length);
        kx7350_copyout(text, record.text, bytes);
    }
    record.status = status;
    int result = kx7350_copyout(&record, user, kDebugDumpCopyout);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}
