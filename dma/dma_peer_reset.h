// Queue resets on a board with a peer. A board-to-board copy is two halves, one on each board's
// queues, that signal each other through scratch registers: the source's unload queue waits for
// go (its Scratch2) and later sends done (the destination's Scratch3); the destination's load
// queue sends go and waits for done. A reset that throws one half away leaves the other waiting
// for ever for a signal that will not come, and the source's half, left running, would still
// write its segments into the destination's memory after the destination's event has failed and
// its buffer may have gone to another client. So whatever resets one half resets the other:
//
// - a client's reset of queue classes resets the peer's queues that hold the other halves with
//   them (both boards held);
// - a full reset of a board resets the peer's queues that hold the other halves. It runs with one
//   board's mutex held, often from the interrupt work: the peer's mutex is taken there when the
//   order allows (the board is the lower one, or the caller holds both); otherwise the full reset
//   leaves the peer's part owed, wakes the peer's service thread to do it, and keeps the
//   destination buffers of the lost copies counted until then. Whoever next holds both boards (a
//   copy, a reset request, a stop) does owed work first, so no copy queues between the two parts;
// - a stop of a board does the same for the halves its peer holds;
// - a pulse of the bridge's secondary bus by one board's reset reaches the other half of the dual
//   board too (hwctl/bus_pulse.h): the pulse leaves that board owed its own full reset, which the
//   holder of both boards does when the pulsing board held the other one, and otherwise the
//   board's service thread. A lower board does it holding its higher peer as well, so only once
//   the pulsing board's full reset has ended and left whatever else it owes; a higher board, which
//   is never owed a peer part, holds itself alone. Whoever next holds both boards does it first.
//
// A copy learns of all of these from the reset generations of its two queues (dma_peer_handshake.h)
// and answers 4. Each copy's go and done flags carry a token no other copy uses, so a flag a
// thrown-away half had sent already satisfies no later copy; the flags are cleared all the same.
#pragma once

#include <cstdint>

#include "core/records.h"

// The bits of per_device.peer_reset_owed are declared with the record (core/records.h).

// Resets the queues of the classes marked in `selected` on pdev (the board asked for, for the
// caller's open), and every queue of either board that held the other half of a copy whose half
// is thrown away, until no half is left waiting; then clears the go and done flags of the copies
// thrown away. `selected` comes back with the classes reset on pdev. Both boards are held
// (kx7350_peer_take_both).
void kx7350_peer_reset_queue_classes(per_device* pdev, per_device* peer, uint32_t per_open_index,
                                      bool selected[KX7350_EVENT_CLASSES]);

// With both boards of a pair held: the peer part a full reset of the higher board left owed to
// the lower one (its queues reset, the flags cleared, the held destination counts given back),
// then the full reset a pulse of the bus left owed to either.
void kx7350_peer_settle(per_device* a, per_device* b);

// The board's service thread, woken for owed work: takes its own mutex and, unless it is the
// higher board and owed only its own full reset, its peer's, and settles. Nothing when nothing
// is owed.
void kx7350_peer_settle_owed(per_device* pdev);

// Reset step peer_pulsed: a pulse of the bus reached `board`; its full reset is owed, and its
// service thread is woken to do it.
void kx7350_peer_pulsed(per_device* board);
// A board's start, holding the board it has just put in service, when a pulse of a bridge's bus
// ran while it started: no pulse finds a board before it is in service, so the full reset such a
// pulse leaves owed (and any a later pulse has left owed by now) is done here, before a client
// can find the board.
void kx7350_peer_pulsed_while_starting(per_device* board);

// The peer part of a full reset of `pdev`, around the reset of its own queues; the caller holds
// pdev's per_device_mutex. Begin finds the started peer and what of the copies between them is
// in flight, and when the peer can be held here resets the peer's queues that hold the other
// halves; end clears the handshake flags, does the peer's own full reset when the reset's bus
// reset reached it, and either lets the peer go or leaves its part owed. A full reset a pulse
// left owed to pdev itself is this one.
// What begin hands to end (peer_full_reset) is declared with the reset steps (core/reset_steps.h).
void kx7350_peer_full_reset_begin(per_device* pdev, peer_full_reset* r);
void kx7350_peer_full_reset_end(per_device* pdev, peer_full_reset* r);

// Board stop, after the board has left service and been reset, with pdev and its peer held (the
// peer null when there is none, pdev's mutex held): the peer's queues that hold the other halves
// of copies with pdev are reset, the flags are cleared and the load counts pdev kept for its peer
// are given back (kx7350_peer_board_leaving, dma_peer_hold.h).
void kx7350_peer_leave(per_device* pdev, per_device* peer);
