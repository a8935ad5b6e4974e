// The sync request: a client waits until up to eight events, of any class and any boards, have
// all finished or any one has, within its timeout. Live events are registered with their slots
// and the client sleeps on its open's wait event; retirement marks its entries and wakes it.
// A sleep that ends without progress, or an event whose charged waiting reaches its class
// timeout, is a hang: the request answers 4 and, when no other client of the hung board is
// inside a sync request, the dumps are written and that board is reset. A board is hung only
// while an event of the request is still pending on it when the request decides, under its mutex;
// one that something else has reset meanwhile (a full reset, or a pulse of its bus that left its
// full reset owed) is not reset again, and one whose events have all ended is not reset at all.
#pragma once

#include <cstdint>

#include "include/kx7350_ioctl.h"

struct per_device;
struct per_open;

// Marks of per_open.event_list entries.
constexpr uint32_t KX7350_SYNC_ENTRY_PENDING = 0;
constexpr uint32_t KX7350_SYNC_ENTRY_OCCURRED = 1;
constexpr uint32_t KX7350_SYNC_ENTRY_FAILED = 3;

// Waiting charged to an event by timed-out requests is counted in 1/500 ms.
constexpr uint32_t KX7350_SYNC_COUNT_PER_MS = 500;

// KX7350_DR_IOCTL_SYNC. Answers 0, or 13 when the record cannot be copied in or back.
int kx7350_ioctl_sync(per_device* pdev, uint32_t per_open_index, uintptr_t user);
// The wait on a record in driver memory, for an open 0-15 of the caller's board; called with no
// board mutex and no per_host_mutex held. Answers the status (also 28 for count above 8 and 7
// for an event of a board that is not started).
uint32_t kx7350_sync(per_device* pdev, uint32_t per_open_index, Kx7350_dr_sync* record);
// Reports event `event_id` retired (failed when `failed` is non-zero) to the sleeping clients,
// marking their entries and waking those whose wait is now over. Called by retirement with the
// retiring board's per_device_mutex and per_host_mutex held.
void kx7350_check_sync_wakeup(per_device* pdev, uint32_t per_open_index, uint32_t event_id, uint32_t failed);
// For the stop of a board, once it is out of service, with its per_device_mutex held: its pending
// events will never finish, so the clients sleeping on them are told they failed, as a reset
// would, and every sleeper is woken to look again: a request that holds the board ends its wait
// (4 when one of its events failed, else 7) and lets it go, for which the stop then waits.
void kx7350_sync_board_leaving(per_device* pdev);

// The sleeper list that retirement's wake-up walks, for the driver's other waits on events:
// an open joins once at the tail, and leaves (its links pointing to itself again) when its wait
// is over. The caller holds per_host_mutex.
void kx7350_sleeper_list_join(per_open* po);
void kx7350_sleeper_list_leave(per_open* po);
