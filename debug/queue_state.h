// The queue-state snapshot: for each physical queue the state the board reports, how full its
// ring is, its event level, the clients asleep for room, and the pending events of the event
// class of the same number. Changes nothing but each active queue's free-space counts.
#pragma once

#include <cstdint>

struct per_device;

// Fills the Kx7350_diag_queue_status record at `user` (copied in whole and back whole). With
// mutex_held 0 it takes per_device_mutex itself; otherwise the caller holds it. 0, or 13 when
// the record cannot be copied in or back.
int kx7350_ioctl_diag_queue_status(per_device* pdev, uint32_t per_open_index, uintptr_t user, int32_t mutex_held);
// The dispatcher's entry: the snapshot with the mutex taken here.
int kx7350_ioctl_diag_queue_state(per_device* pdev, uint32_t per_open_index, uintptr_t user);
