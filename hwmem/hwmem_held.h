// Regions the driver holds on behalf of the board: a resize's new region whose copy may still be
// running after its wait timed out, free space that the copies of a compaction whose fence timed
// out may still read or write, and a resized buffer's old region that portal mappings made
// before the resize still show. Such a region keeps its identifier slot, owned by the driver
// (owner 99, an identifier no client is given) with one driver lock, so that nothing reclaims or
// hands it out meanwhile. All run under the board's per_device_mutex.
#pragma once

#include <cstdint>

struct per_device;
struct buffer_info;
struct buffer_record;

// The open's locks on the buffer in `slot` are dropped and the driver takes it over; compaction
// leaves it in place.
void kx7350_hwmem_hold_for_driver(per_device* pdev, uint32_t per_open_index, buffer_info* slot);

// The free region `record` becomes a region the driver holds under the reserved identifier slot
// `slot`: one driver lock, never moved, an identifier no client is given.
void kx7350_hwmem_hold_region(per_device* pdev, uint32_t per_open_index, buffer_info* slot, buffer_record* record);

// Whether the on-board copies of a compaction or resize may still write board memory once their
// fence did not confirm them: they may unless the board itself has been reset since they were
// queued. A reset of their queue alone throws away the copies it holds, but not the one the engine
// runs, which still writes when it ends. `resets_when_queued` is the board's reset count
// (kx7350_board_resets) read with the board held after the last time it was let go before the
// first copy was queued, never earlier: a reset that came before the copies were queued stopped
// nothing of them. Between that read and the copies the board is let go only in their own waits
// for room, which queue nothing more once their queue has been reset meanwhile; a pulse of the
// bridge's bus counts as a reset of the board at once and leaves its queues stopped until the full
// reset it leaves owed throws away whatever was queued in between.
bool kx7350_hwmem_copies_may_run(const per_device* pdev, uint32_t resets_when_queued);

// The driver's lock on a held buffer goes, and the buffer is released once nothing uses it (it
// stays marked for freeing later while a pending count or a mapping remains).
void kx7350_hwmem_driver_release(per_device* pdev, buffer_info* slot);
