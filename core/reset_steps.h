// What the resets do outside the hardware control (to transfers, the peer board, board memory and
// the render cache) goes through one driver-wide record of routines, per_host.reset_steps, which
// driver entry fills once, before any board starts: kx7350_DMA_fill_reset_steps (dma/dma_init.h),
// kx7350_hwmem_fill_reset_steps (hwmem/hwmem_reset.h), kx7350_render_fill_reset_steps
// (render/render_init.h), in that order. hwctl/ calls those components through it alone, and so
// does board memory's compaction to retire events while it waits for the queues. Each step is
// named after the routine that fills it, less its kx7350_ prefix; retire_class holds one routine
// per class.
//
// A full reset (kx7350_big_reset), in this order; who does each step in brackets:
//   1. report the queue state, never while a pulse of a bridge's bus has the window away [hwctl]
//   2. peer_full_reset_begin: the peer's queues holding the other halves of copies [DMA]
//   3. bus reset when asked, hard reset with interrupts off [hwctl]; the bus reset reaches every
//      other board behind the bridge, each then owed its own full reset without a pulse
//      (peer_pulsed [DMA], hwctl/bus_pulse.h)
//   4. the reset of every queue class (kx7350_reset_queue_classes) [hwctl]:
//      a. per class (load, render, unload): stop its queue [hwctl]; retire_class, every issued
//         event failed [DMA for load and unload, render for render]; after the renders,
//         render_clear_cache [render]; forget the class's ring positions [hwctl]
//      b. wake the clients sleeping for room in the queues reset, to reserve afresh once the
//         board is let go [hwctl]
//   5. peer_full_reset_end: the copy flags; the peer's own full reset when the bus reset reached
//      it and the peer is held here; the peer let go or its part left owed [DMA]
//   6. the end of every full reset (kx7350_full_reset_finish, hwctl/big_reset.cpp):
//      a. soft reset with interrupts on [hwctl]
//      b. render_clear_cache [render]
//      c. hwmem_release_held_regions: no copy queued before can run any more [board memory]
//      d. portals_restore: a bus reset cleared the port registers, a soft one keeps them; they
//         are written again whatever came before [board memory]
// The client's full reset request (kx7350_ioctl_hw_reset) refuses a board marked failed, writes
// no report and does not hold the board first: it resets the classes as in step 4 on a running
// board (on both boards, holding the peer with peer_reset_take and peer_reset_release, through
// peer_reset_queue_classes [DMA]), holds the board in a hard reset when it names the memory
// interface too, then ends as in step 6. A reset of queue classes alone is step 4 for its
// classes. The interrupt work retires completed events with retire_class and does owed peer parts
// with peer_settle_owed [DMA]; an abort that skips a render block empties the render cache with
// render_clear_cache.
#pragma once

#include <cstdint>

#include "hwctl/event_record.h"
#include "hwmem/hwmem_record.h"

struct per_device;

// What the peer part of one full reset carries from its begin to its end (DMA).
struct peer_full_reset {
    per_device* peer;
    bool peer_taken;   // begin took the peer's mutex
    bool both_held;    // the peer's part is done here
    bool dest_halves;  // pdev held destination halves of copies from the peer
    uint8_t held[KX7350_MAX_HW_BUFFERS];  // load counts of pdev's buffers to keep for the owed part
};

// Every step runs with the board's per_device_mutex held, unless its line says otherwise.
struct kx7350_reset_steps {
    // Retires events of the class (index KX7350_EVENT_CLASS_*): with fail 1 every issued event,
    // as failed; with fail 0 those the queue completed. DMA fills load and unload, render fills
    // render.
    void (*retire_class[KX7350_EVENT_CLASSES])(per_device* pdev, uint32_t per_open_index,
                                               uint32_t fail);
    // Forgets what the last renders loaded (render). Answers 0.
    int (*render_clear_cache)(per_device* pdev);

    // Board memory: the regions held and damaged buffers kept for queued copies, released once no
    // copy can run any more; the portals' registers, written again at the end of every full reset
    // (a bus reset clears them).
    void (*hwmem_release_held_regions)(per_device* pdev);
    void (*portals_restore)(per_device* pdev, uint32_t per_open_index);

    // DMA, the halves of board-to-board copies on the peer board: the peer part of a full reset,
    // around the reset of pdev's own queues.
    void (*peer_full_reset_begin)(per_device* pdev, peer_full_reset* part);
    void (*peer_full_reset_end)(per_device* pdev, peer_full_reset* part);
    // Both mutexes taken, lower board first, owed work done; false, holding neither, when the
    // peer has left service meanwhile. Called holding neither board.
    bool (*peer_reset_take)(per_device* pdev, per_device* peer, uint32_t per_open_index);
    // Lets both go, higher board first.
    void (*peer_reset_release)(per_device* pdev, per_device* peer, uint32_t per_open_index);
    // The classes `selected` on pdev, and every queue of either board holding the other half of a
    // copy thrown away; `selected` comes back with the classes reset on pdev. Both boards held.
    void (*peer_reset_queue_classes)(per_device* pdev, per_device* peer, uint32_t per_open_index,
                                     bool selected[KX7350_EVENT_CLASSES]);
    // The peer part that a full reset of the peer left to this board. Called holding neither board.
    void (*peer_settle_owed)(per_device* pdev);
    // A pulse of the bus behind a bridge reached `board` too (hwctl/bus_pulse.h): its full reset
    // is owed, without a pulse of its own. Called holding the pulsing board, which holds `board`.
    void (*peer_pulsed)(per_device* board);
};
