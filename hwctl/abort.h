// The abort request: a pending event is cut short by pointing its call pair in the ring at the
// event's own closing increment word, while its queue is paused and has not reached it. The
// event then retires as completed, its work skipped.
#pragma once

#include <cstdint>

struct per_device;
struct event_slot;

// KX7350_DR_IOCTL_ABORT. Only the open that issued the event may abort it (KX7350_PRIVATE_OPEN
// any). Answers 0, or 13 when the record cannot be copied in or back; the outcome is in the
// record: 0, 4, 6, 8, 28, 37 or 40.
int kx7350_ioctl_abort(per_device* pdev, uint32_t per_open_index, uintptr_t user);
// Redirects the event's call on paused physical queue `queue`. Answers 0, KX7350_DR_ERR_EVENT_BUSY
// (the queue stands inside the event's call pair) or KX7350_DR_ERR_EVENT_DONE (the queue has
// passed it). The caller holds per_device_mutex.
int kx7350_cqueue_nuke_event(per_device* pdev, uint32_t per_open_index, uint32_t queue, event_slot* slot);
