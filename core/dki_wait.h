// The timed wait of a client thread on its open's wait event. Every sleep of the driver on a
// client's behalf goes through it, and it reports in the trace log how long the thread slept.
#pragma once

#include <cstdint>

#include "core/trace.h"
#include "platform/kernel/kernel.h"

struct per_device;

// Sleeps on `event` (a synchronization event, reset by the wait it satisfies) for at most
// `timeout_ms` milliseconds, or without limit for -1. Answers KX7350_DR_SYNC_WAIT_STATUS_OCCURRED
// (1) or KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT (2), nothing else. pdev and per_open_index only
// name the board and open in the trace lines.
uint32_t kx7350_dki_sync_var_block(per_device* pdev, uint32_t per_open_index, KEVENT* event, int32_t timeout_ms);

#define KX7350_DKI_SYNC_VAR_BLOCK(pdev, per_open_index, event, timeout_ms) \
    kx7350_dki_sync_var_block((pdev), (per_open_index), (event), (timeout_ms))

// The wait's "Slept for" line at `site` for `cycles` of the time-stamp counter (written when
// the info level of the site's module is on): in ns, us, ms or s at the processor speed, or in
// thousands of cycles when the speed is unknown.
void kx7350_dki_trace_sleep(const kx7350_log_site& site, uint64_t cycles, const char* outcome);
