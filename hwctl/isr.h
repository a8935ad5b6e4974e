// The interrupt path of a board: the interrupt routine snapshots and acknowledges the board's
// interrupt status and hands the serviced bits over in a lock-free ring of 32 words; one DPC per
// word wakes the board's service thread, which takes one word per wake-up and does the work
// (interrupt-wait clients, error bits, retirement of completed events, the full reset). The DPCs
// are used in turn; one still queued when its turn comes again (its processor has not run it
// while 32 words went by) also gives the wake-up of the word it could not be queued for.
//
// Board start, in this order: per_device.isr_sw_state = 1, kx7350_isr_sw_wakeup_recount,
// PsCreateSystemThread(kx7350_isr_sw, pdev) into per_device.isr_sw_thread, KeInitializeDpc(dpc[k],
// kx7350_isr_dpc, pdev) for the 32 DPCs, IoConnectInterrupt(kx7350_isr_hw, pdev, &interrupt_lock,
// ...). Board stop: reset with interrupts disabled, IoDisconnectInterrupt, then kx7350_isr_sw_stop.
//
// The wake-up semaphore is set up once at attach and lives through every stop and start, and so do
// the ring's indexes: words still handed over at a stop are served by the next start's thread.
//
// Its limit, 33, is never passed: it holds at most one wake-up per word handed over and not yet
// taken (31 at most), one for owed work and the stop's one. Each word's DPC gives one wake-up, and
// each wake-up takes the oldest word if there is one, so the only wake-ups beyond the words are
// the stop's, after which the thread never waits again, and those given for owed work (a pulse of
// the bus or a peer's full reset left this board work; kx7350_isr_sw_wake_for_owed_work). Of those
// there is never more than one: a giver gives only when it is the one that sets
// per_device.owed_work_wakeup, and the thread clears it only on a wake-up that finds no word,
// which is the one such wake-up there was. A wake-up for owed work that takes a word leaves the
// word's own wake-up over instead, still to come, and the flag set until that one finds the ring
// empty. The thread clears the flag before it looks at owed work, and a giver that found it set
// left work that the coming wake-up looks at.
#pragma once

#include <cstdint>

#include "platform/kernel/kernel.h"

struct per_device;

// The interrupt routine; context is the board's per_device. TRUE when it serviced status bits of
// this board, FALSE otherwise (nothing acknowledged then).
BOOLEAN kx7350_isr_hw(KINTERRUPT* interrupt, void* context);
// The routine of all 32 DPCs; context is the board's per_device. Wakes the service thread once,
// and once more for each word whose DPC was found still queued since the last DPC ran.
void kx7350_isr_dpc(KDPC* dpc, void* context, void* argument1, void* argument2);
// Start routine of the board's service thread (priority 31); context is the board's per_device.
// Ends itself once the state is no longer 1 (run).
void kx7350_isr_sw(void* context);
// The work for one interrupt-status word, which takes per_device_mutex itself. Answers 0.
int kx7350_isr_do_the_work(per_device* pdev, uint32_t status);

// Wakes the service thread to look at work owed it outside the interrupt path, which the caller
// has recorded first (per_device.peer_reset_owed). Gives a wake-up only when none given for owed
// work may still be in the semaphore. Any IRQL up to DISPATCH_LEVEL, no lock required.
void kx7350_isr_sw_wake_for_owed_work(per_device* pdev);

// Board start, before the service thread is created, with no interrupt connected and no DPC of the
// board queued: brings the wake-up semaphore's count to one per word handed over and not yet taken,
// or to one when there is none but peer work is owed (that one counts as the wake-up for owed
// work). What an earlier thread left untaken goes (a thread that found the stop already requested
// ends without taking the stop's release).
void kx7350_isr_sw_wakeup_recount(per_device* pdev);

// The stop handshake, when the board's service thread was created: state 2, one wake-up, a wait
// of at most 1000 ms for the thread's exit release; after that time has run out the stop keeps
// waiting. Returns once the thread has ended and no DPC of the board is still queued, so that
// nothing the thread uses may be released before; closes the thread handle. Call it after
// IoDisconnectInterrupt, at PASSIVE_LEVEL, without per_device_mutex.
void kx7350_isr_sw_stop(per_device* pdev);
