// The board's drain: a board is never held across a wait for other clients' work.
//
// Who sets it: compaction and resize, for as long as they wait for what other clients queued
// (compaction's wait for the queues to go idle, and the waits of both for the queues to start the
// blocks before their copies, for queue room for their copies, the words around them and their
// fence, and for the fence behind those copies).
// They let the board mutex go for every poll of those waits (kx7350_drain_poll; the room through
// kx7350_cqueue_free_space_draining, which answers 4 when the queue was reset meanwhile) and take
// it back to look again.
// What sleeps at it: a request that would queue work on the board sleeps before it queues
// anything, for as long as the drain lasts (kx7350_drain_wait): loads, unloads, renders,
// board-to-board copies (on either board), compactions and resizes. A client's reservation of
// queue room sleeps at it too, whenever it comes (a transfer between its chunks, a request that
// slept for room since before the drain): nothing of another client lands between the drainer's
// blocks or behind them until the drainer has seen them done. The driver's reservations that take
// only the room that is there (a reset's own words, the peer handshakes) hold the board and do
// not sleep here.
// What goes on: every request that queues nothing (configuration, queue state, trace mask,
// dumps, an allocation that needs no compaction, attach, detach, free, map, unmap, resets).
// When the drain ends: once the drainer's waits are over, which a reset shortens (its retirements
// empty the queues, its thrown-away blocks end the fence and the drainer's wait for room), at the
// fence, whatever it answered. The fence's words on the other queues wait for a level of the
// render-work queue's own counter, which nothing queued afterwards can take back; so no queue,
// however far it lags behind its words, is left waiting on them for good, and the drainer need not
// look at where the other queues stand (hwmem/hwmem_compact.h).
// How a sleeper learns that the drain ended: the drainer sets the board's event; a board's stop
// sets it too, and the sleeper finds the board out of service. Whatever ended it, a sleeper then
// goes on, and looks again at what it planned once its room is reserved (a load, unload or render
// on a buffer the drainer moved and could not confirm answers 4).
// The drainer takes the board back after each poll and checks its plan again: what was freed,
// detached, mapped or resized meanwhile. A compaction's slide keeps the region list whole at every
// poll (hwmem/hwmem_compact.cpp), a resize its buffer and the new one (hwmem/hwmem_resize.cpp).
// Every routine but the set-up (at attach), kx7350_drain_active and kx7350_drain_sleep runs
// with the board's per_device_mutex held.
#pragma once

#include <cstdint>

#include "platform/kernel/kernel.h"

struct per_device;

struct board_drain {
    uint32_t active;  // a routine is draining the board
    KEVENT over;      // notification event, set while no drain is under way (and at the stop)
};

// Set-up at attach: no drain.
void kx7350_drain_init(board_drain* drain);

void kx7350_drain_begin(per_device* pdev, uint32_t per_open_index);
void kx7350_drain_end(per_device* pdev, uint32_t per_open_index);
bool kx7350_drain_active(const per_device* pdev);

// Before queueing anything: sleeps, with the board mutex let go, until no drain is under way.
// 0, or KX7350_DR_ERR_HW_DEAD (6) when the board left service while it drained.
int kx7350_drain_wait(per_device* pdev, uint32_t per_open_index);
// The same with no board mutex held, for a request that takes two boards (the board-to-board
// copy): returns once no drain was under way at a look, or the board left service.
void kx7350_drain_sleep(per_device* pdev, uint32_t per_open_index);

// One poll of the drainer's waits: the board is let go for the poll's millisecond and taken back.
void kx7350_drain_poll(per_device* pdev, uint32_t per_open_index);

// For the stop, once the board is out of service: every sleeper wakes and finds it so.
void kx7350_drain_board_leaving(per_device* pdev);
