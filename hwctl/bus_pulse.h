// A pulse of the secondary bus reset of a board's on-board bridge. It reaches every function
// behind that bridge, not only the board that asked for it: both halves of a dual board come back
// in their power-on state, their windows no longer decoded, their command registers clear, their
// queues stopped and their interrupts masked.
//
// kx7350_bus_pulse saves the configuration dwords of every function on the bus behind the
// bridge, pulses the reset and, once the bus has settled, gives each function back what it had:
// the pulsing board the way its caller restores it, every other function its own saved dwords.
// Every other started board there is then owed the driver's full reset, without a pulse of its own
// (reset step peer_pulsed), so that its clients see their work fail and never find it dead. The
// pulsing board's caller follows the pulse with that board's own full reset.
//
// Pulses never overlap, and no board is reset while one is under way: the pulse, every
// kx7350_hw_reset and the reads a full reset or a start judges a board by (its HwStatus, the
// report of its queues) hold per_host.bus_reset_mutex. So no reset judges a board failed by reads
// of a window the pulse took away, and no pulse saves dwords that another pulse has just cleared.
// A client asleep on a board's events judges it from reads between two looks at
// kx7350_bus_pulses_ended that agree; every board the pulse reached, the pulsing one too, has
// counted a reset (per_device.board_resets) before the pulse ends, which tells the sleeper that
// its board was reset while it slept.
//
// A board that is starting is in no pulse's list, yet a pulse resets it all the same. Its start
// reads the board's configuration between two looks at kx7350_bus_pulses_ended that agree, and
// looks again once it has put the board in service: a pulse meanwhile leaves the board owed its
// full reset as it leaves a started one, which the start does before a client can find the board.
#pragma once

#include <cstdint>

#include "hwctl/config_cycles.h"

struct per_device;

struct bus_pulse_plan {
    uint32_t assert_us;  // the secondary reset held asserted
    uint32_t settle_us;  // after its release, before any function is written
    bool sleep;          // the waits sleep the thread; otherwise they stall the processor
    // Gives the pulsing board its configuration back; `saved` holds its dwords from before.
    void (*restore_own)(per_device* pdev, const uint32_t saved[KX7350_CONFIG_DWORDS]);
};

// Pulses the secondary bus of pdev's bridge, which the caller has found known, and brings back
// every function behind it as described above. The caller holds pdev's per_device_mutex (and
// may hold its peer's), no mutex of higher rank.
void kx7350_bus_pulse(per_device* pdev, uint32_t per_open_index, const bus_pulse_plan* pulse);

// The pulses ended so far, once none is under way: waits for those under way to end. A pulse is
// under way from before it looks for the started boards it reaches until it has marked them, and
// takes no per_device_mutex meanwhile; so a board put in service before this returns is either
// found by every pulse not yet ended, or has been pulsed by one counted here. The caller may hold
// per_device_mutexes, no mutex of higher rank.
uint32_t kx7350_bus_pulses_ended();
