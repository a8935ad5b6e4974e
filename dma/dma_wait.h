// An open's wait for its own load and unload events, shared by the unload through a temporary
// buffer and the close.
#pragma once

#include <cstdint>

struct per_device;

constexpr uint32_t KX7350_DMA_WAIT_MAX_EVENTS = 2;

// Sleeps until every listed event (at most two, of this board's load and unload tables) has
// retired, or `timeout_ms` (0xFFFFFFFF: no limit) has run out. A wake-up that leaves an event
// pending (another request's wake-up, a stale signal) does not end the wait: the open registers
// again and sleeps for the time left. Called and returned with per_device_mutex held and
// per_host_mutex not held; both are released during the sleep. The open is on the sleeper list
// only while it sleeps. Answers KX7350_DR_SYNC_WAIT_STATUS_OCCURRED when all retired (with
// *failed set when one retired as failed) or KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT.
uint32_t kx7350_DMA_wait_events(per_device* pdev, uint32_t per_open_index, const uint32_t* event_ids, uint32_t count,
                                uint32_t timeout_ms, bool* failed);
