// Moves that a compaction could not confirm.
//
// Each buffer the slide moves is marked before its copy is queued, and its record takes its new
// place at once. The fence that ends the slide confirms the marks. When the fence times out, or a
// reset throws the queued copies away, the bytes may never have arrived: every marked buffer is
// damaged from then on, and every request that reads or writes its contents answers 4 until it is
// freed (kx7350_hwmem_damage_check); detach and free work as ever. As long as copies may still
// run (no reset of the board has come since they were queued: a reset of the render-work queue
// throws away the blocks it holds, not the copy the engine runs), every region they may read or
// write stays with the driver until the next full reset: the damaged buffers keep a lock of the
// driver and do not move, and the free space between their old and new places becomes regions the
// driver holds, so that no other buffer is placed where a late copy would write it or read from it.
// While the copies wait for queue room and while the fence is awaited the board is let go
// (hwctl/board_drain.h): a buffer in motion is not freed (a free is deferred, a purge passes it by)
// nor mapped (37), and no buffer is placed in free space its copies reach.
// All run under the board's per_device_mutex.
#pragma once

#include <cstdint>

struct per_device;
struct buffer_record;

// buffer_record.damage bits.
constexpr uint8_t KX7350_HWMEM_MOVE_UNCONFIRMED = 1;  // its move is queued, its fence not passed yet
constexpr uint8_t KX7350_HWMEM_DAMAGED = 2;           // its contents are lost
constexpr uint8_t KX7350_HWMEM_DAMAGE_HELD = 4;       // a driver lock keeps it until the next full reset

// The slide is about to queue the move of `record` from its address to `destination`.
void kx7350_hwmem_move_begin(per_device* pdev, buffer_record* record, uint32_t destination);

// Whether the copies of an unconfirmed move may read or write a byte of region `record`.
bool kx7350_hwmem_reached_by_moves(const per_device* pdev, const buffer_record* record);

// After the fence. `confirmed`: it passed with no reset of the render-work queue since the copies
// were queued, and the marks go (a buffer freed meanwhile is released once nothing holds it).
// Otherwise every marked buffer is damaged and, when
// `copies_may_run`, held with what its copies reach, as above; when no identifier slot is left for
// such a hold, the board's full reset ends the copies instead.
void kx7350_hwmem_moves_settle(per_device* pdev, uint32_t per_open_index, bool confirmed, bool copies_may_run);

// At a full reset: the driver's locks on damaged buffers go; a buffer whose owner freed it
// meanwhile is released once nothing else holds it. The buffers stay damaged.
void kx7350_hwmem_damage_hold_release(per_device* pdev);
