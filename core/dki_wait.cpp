/*
 * Sleeps a client thread on an event, with an optional millisecond limit, and reports the sleep.
 * The time-stamp counter is read on both sides of the wait. The difference becomes a "Slept for"
 * trace line, converted at the processor speed held in the driver-wide record.
 */
#include "core/dki_wait.h"

#include "core/records.h"

KX7350_TRACE_MODULE(KX7350_MODULE_SYNC);

void kx7350_dki_trace_sleep(const kx7350_log_site& site, uint64_t cycles, const char* outcome) {
    if (!kx7350_log_enabled(site.shift, LOG_INFO)) return;
    uint32_t mhz = kx7350_host()->cpu_mhz;
    // The number printed is the low 32 bits of the quotient.
    auto low = [](uint64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); };
    // With no speed known, cycles cannot become time, so thousands of cycles are printed:
    // 2,500,000 cycles print as 2500 Kticks.
    if (mhz == 0) {
        kx7350_log_emit(site, LOG_INFO, "Slept for %d Kticks, %s\n", low(cycles / 1000), outcome);
        return;
    }
    // Cycles times 1000 over MHz gives nanoseconds: 3000 cycles at 3000 MHz is 1000 ns. Each unit
    // is used while the value stays below ten thousand of it, so 25,000,000 ns prints as 25ms.
    uint64_t ns = cycles * 1000 / mhz;
    if (ns < 10000ull)
        kx7350_log_emit(site, LOG_INFO, "Slept for %4dns, %s\n", low(ns), outcome);
    else if (ns < 10000000ull)
        kx7350_log_emit(site, LOG_INFO, "Slept for %4dus, %s\n", low(ns / 1000), outcome);
    else if (ns < 10000000000ull)
        kx7350_log_emit(site, LOG_INFO, "Slept for %4dms, %s\n", low(ns / 1000000), outcome);
    else
        kx7350_log_emit(site, LOG_INFO, "Slept for %4ds, %s\n", low(ns / 1000000000), outcome);
}

uint32_t kx7350_dki_sync_var_block(per_device* pdev, uint32_t per_open_index, KEVENT* event, int32_t timeout_ms) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    LARGE_INTEGER timeout;
    LARGE_INTEGER* limit = nullptr;
    if (timeout_ms != -1) {
        // A negative value is a relative wait in 100-nanosecond units: 50 ms becomes -500000.
        timeout.QuadPart = static_cast<int64_t>(timeout_ms) * -10000;
        limit = &timeout;
    }
    uint64_t start = ReadTimeStampCounter();
    NTSTATUS status = KeWaitForSingleObject(event, UserRequest, KernelMode, FALSE, limit);
    uint64_t end = ReadTimeStampCounter();

    uint32_t result;
    const char* outcome;
    // Only STATUS_TIMEOUT counts as a timeout; every other status of the wait is reported as the
    // event having occurred.
    if (status == STATUS_TIMEOUT) {
        result = KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT;
        outcome = "Timedout";
        KX7350_LOG(LOG_DETAIL, "TIMEOUT\n");
    } else {
        result = KX7350_DR_SYNC_WAIT_STATUS_OCCURRED;
        outcome = "Event Occured";
        KX7350_LOG(LOG_DETAIL, "SUCCESS\n");
    }
    // Converted (a division) only when the line is wanted.
    kx7350_dki_trace_sleep(KX7350_LOG_SITE, end - start, outcome);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}
