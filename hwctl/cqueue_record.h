// The record of one hardware command queue (three per board) and the layout of the host block
// that holds the queues' rings and command areas.
//
// The board reads a queue's ring from its Base register up to its Producer register; each call
// pair of the ring names a command block in the queue's command area, which the board calls and
// leaves at the block's Return word.
#pragma once

#include <cstdint>

struct per_open;

// Physical queues.
constexpr uint32_t KX7350_QUEUE_DMA_IN = 0;
constexpr uint32_t KX7350_QUEUE_RENDER = 1;  // never mapped and never given work: no command area
constexpr uint32_t KX7350_QUEUE_DMA_OUT = 2;
constexpr uint32_t KX7350_CQUEUE_COUNT = 3;

// The host block of one board: physically contiguous, page-aligned, below 4 GB.
constexpr uint32_t KX7350_CQUEUE_MEMORY_SIZE = 0x40000;
constexpr uint32_t KX7350_CQUEUE_RING_SLOTS = 256;  // eight bytes each
constexpr uint32_t KX7350_CQUEUE_RING_MASK = KX7350_CQUEUE_RING_SLOTS - 1;
constexpr uint32_t KX7350_CQUEUE_RING_STRIDE = 0x800;   // ring q at 0x800 * q
constexpr uint32_t KX7350_CQUEUE_AREA_STRIDE = 0x10000;  // command area q at 0x10000 * (q + 1)
// Command-area sizes in qwords: queue 1's area is empty (its start lies inside queue 0's area).
constexpr uint32_t KX7350_CQUEUE_AREA_QWORDS[KX7350_CQUEUE_COUNT] = {0x4000, 0, 0x2000};
constexpr uint32_t KX7350_CQUEUE_DEFAULT_AREA_QWORDS = 0x2000;
// A block never crosses a 4 KB page of its area, so it holds at most one page, Return included.
constexpr uint32_t KX7350_CQUEUE_PAGE_BYTES = 4096;
constexpr uint32_t KX7350_CQUEUE_MAX_QWORDS = KX7350_CQUEUE_PAGE_BYTES / 8;

struct cqueue {
    uint32_t producer;          // ring index of the next free slot; mirrors the Producer register
    uint32_t ring_size;         // 256
    uint64_t* ring_kva;         // nullptr: the queue memory was never set up
    uint64_t ring_bus_address;  // written to the Base register
    uint64_t cmd_bus_address;   // bus address of the command area
    uint64_t* cmd_kva;          // kernel address of the command area
    uint64_t* cmd_write;        // next qword the driver fills
    uint64_t* cmd_read;         // start of the block the board called last; cmd_kva when none
    uint32_t cmd_size;          // command-area qwords
    // Free qwords before cmd_read and from cmd_write to the end of the area. When cmd_read lies
    // after cmd_write (the writer wrapped and trails the board), free_head counts from cmd_write
    // to cmd_read and free_tail is 0. The block at cmd_read is never counted free.
    uint32_t free_head;
    uint32_t free_tail;
    uint32_t ring_mask;         // 255, written to the Size register
    uint32_t ring_free;         // free ring slots; a block needs 2, one slot always stays empty
    uint32_t scratch_level;     // Scratch value once the last event issued here has run
    uint32_t register_offset;   // 0x38 * q, added to the queue-0 register offsets
    uint32_t events_pending;    // issued and not yet retired
    // Raised by every reset of the queue and never lowered while the board's records live. A
    // reset throws away every block the queue held; work that committed blocks here and then
    // let go of the board mutex (a transfer between chunks, a copy between segments) compares
    // the value it committed under with this one after each wait, and learns so of a reset.
    uint32_t reset_generation;
    per_open* sleepers;         // head of the circular list of clients waiting for room
    uint8_t active;             // 1 after start; 0 after create and after reset
    uint8_t sleeper_count;
    uint8_t wrapped;            // 1 once producer has wrapped to 0 since the last start
    // 1 after a reset of this queue while other queues ran on: blocks of those may wait for
    // levels of this queue's counter, so the next start goes on from scratch_level instead of 0.
    uint8_t keeps_level;
};
