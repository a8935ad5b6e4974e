// Event tables (one per event class and board) and their slots.
//
// An event is one use of a slot. Slots are issued at `next` and retired at `oldest`, both in
// issue order, so the slots in use are exactly oldest .. next-1 (modulo 256). oldest == next
// with that slot free: nothing pending; with that slot in use: all 256 slots pending.
#pragma once

#include <cstdint>

#include "include/kx7350_ioctl.h"

constexpr uint32_t KX7350_EVENT_SLOTS = 256;

// Event identifier: class tag in bits 31-30, generation in 29-11, board in 10-8, slot in 7-0.
constexpr uint32_t KX7350_EVENT_ID_LOAD_TAG = 0x00000000;
constexpr uint32_t KX7350_EVENT_ID_RENDER_TAG = 0x40000000;
constexpr uint32_t KX7350_EVENT_ID_UNLOAD_TAG = 0x80000000;
constexpr uint32_t KX7350_EVENT_ID_INVALID_TAG = 0xC0000000;  // never issued
constexpr uint32_t KX7350_EVENT_ID_TAG_MASK = 0xC0000000;
constexpr uint32_t KX7350_EVENT_ID_NONE = 0xFFFFFFFF;

// Event classes, numbered as their tags: the index of a class's event table, of its queue_map
// entry (the hardware queue its work goes to) and of its timing statistics.
constexpr uint32_t KX7350_EVENT_CLASS_LOAD = 0;
constexpr uint32_t KX7350_EVENT_CLASS_RENDER = 1;
constexpr uint32_t KX7350_EVENT_CLASS_UNLOAD = 2;
constexpr uint32_t KX7350_EVENT_CLASSES = 3;

// Class data of a render event: the buffers whose render count it raised, the five of its set
// (0-4) and the buffers of its lookup-table loads (5 + table number).
constexpr uint32_t KX7350_RENDER_COUNTED = KX7350_DR_RENDER_BUFFERS + KX7350_DR_RENDER_LUTS;
struct render_payload {
    uint16_t buffer_mask;                          // bit j: buffer j was counted
    uint8_t buffer_index[KX7350_RENDER_COUNTED];  // buffer_info slot of buffer j
    uint8_t tables_relied_on;                      // 1: a later render left out a table load it carries
};

// Class data of a load or unload event: what the transfer holds until it retires.
struct transfer_payload {
    void* kva_extra;       // MDL of the user pages locked for the transfer; none with a host buffer
    uint32_t length;       // bytes locked from user_ptr, or the host buffer's size
    uint32_t user_ptr;     // user address of the locked range; 0 when nothing was locked
    uint16_t host_index;   // host buffer slot; 0xFFFF for locked pages and board-to-board copies
    uint8_t buffer_index;  // buffer_info slot of the board buffer
    uint8_t temporary;     // 1: the host buffer was made for this transfer
    uint8_t peer_copy;     // 1: the destination's event of a board-to-board copy from the peer board
};

// Written by the issuing class, opaque to the event machinery. It holds a kernel pointer, so
// the slot is wider than on a 32-bit kernel.
union event_payload {
    struct render_payload render;
    struct transfer_payload transfer;
};

struct event_slot {
    uint8_t in_use;          // 1 from the queue write until retirement
    uint8_t synched;         // sync requests now waiting for the event
    uint8_t client;          // per-open index of the issuer; KX7350_PRIVATE_OPEN for the driver
    uint8_t failed;          // set at retirement: 1 when a reset retired the event
    uint32_t scratch_level;  // Scratch value of the event's queue once its increment has run
    uint32_t ring_end;       // ring index just after the event's call pair; 0 after a clear
    uint64_t incr_address;   // bus address of the event's increment word
    uint32_t timeout_count;  // waiting already charged by timed-out sync requests
    uint32_t event_id;       // identifier of this use; kept after retirement
    uint64_t queued_tsc;     // time-stamp counter at issue
    uint64_t started_tsc;    // first retirement pass that found the event pending; 0 until then
    union event_payload payload;
};

struct event_table {
    struct event_slot slot[KX7350_EVENT_SLOTS];  // indexed by bits 7-0 of the identifier
    uint32_t generation;  // behind the identifiers' generation field; 1 after init
    uint32_t oldest;      // oldest slot not yet retired
    uint32_t next;        // slot the next event takes
};
