// The peer handshake of a board-to-board copy and the remote programming of the destination's
// reserved portal: the two boards' queues signal each other through their scratch registers
// (a StoreReg of one board's staging register into the other board's register window), and the
// source's queue writes the destination's portal registers before each segment it sends.
//
// Each routine states which of the two boards' per_device_mutex its caller holds (see peer_pair);
// those that answer a status answer 0 or a KX7350_DR_ERR_ status, and each checks the rule on
// every board it is given. The routines that take the destination and the caller's index use the
// index for their trace lines only: it names an open of the source board, and the destination is
// held for the driver.
#pragma once

#include <cstdint>

#include "include/kx7350_ioctl.h"

struct per_device;
struct dma_request;
struct buffer_info;
struct buffer_record;
struct hostmem_buffer_record;
struct port_record;
struct array_registers;

// The two boards of one copy and which of their mutexes the copy holds. The source's mutex is
// taken for the caller's open on the source board, the destination's for the driver.
//
// Lock rule: the lower-numbered board's mutex is taken first, and the copy never sleeps while it
// holds one board and waits for the other. Whatever may sleep on the source (room in its unload
// queue, its own earlier segments) runs with the destination released and takes it back after,
// lower board first.
//
// From its entry handshake on, the copy keeps the reset generations of the two queues that hold
// its halves (the source's unload queue, the destination's load queue) and its handshake token.
struct peer_pair {
    per_device* source;
    per_device* dest;
    uint32_t per_open_index;  // the caller's open, on the source board; KX7350_PRIVATE_OPEN for the driver
    bool source_held;
    bool dest_held;
    bool committed;  // the entry handshake is queued: the generations below are the copy's
    uint32_t source_generation;
    uint32_t dest_generation;
    uint32_t token;  // the value its go and done flags carry
};

// A pair of two boards that holds neither yet.
peer_pair kx7350_peer_pair(per_device* source, per_device* dest, uint32_t per_open_index);

// Takes both mutexes, lower board first, and does the queue resets a full reset of either board
// left owed; does not wait for a copy between its entry and exit (a reset request, a stop). The
// release lets both go; its caller holds both.
void kx7350_peer_take_both(peer_pair* pair);
void kx7350_peer_release_both(peer_pair* pair);
// As kx7350_peer_take_both, then sleeps (holding neither) while another copy of either board is
// between its entry and exit, and marks both boards as busy with this copy.
void kx7350_peer_lock(peer_pair* pair);
// Clears the busy marks, wakes a copy waiting for them, releases both mutexes in reverse order.
// The caller holds the source, and the destination unless it let it go (taken back first).
void kx7350_peer_unlock(peer_pair* pair);
// Lets the destination go before a sleep on the source, and takes it back, lower board first
// (owed resets are done on the way). The caller holds the source throughout.
void kx7350_peer_release_dest(peer_pair* pair);
void kx7350_peer_retake_dest(peer_pair* pair);

// With both boards held after a wait that may have slept: true once a reset of either queue
// that holds one of the copy's halves has thrown it away (never before the entry is queued).
// The caller holds both boards.
bool kx7350_peer_halves_lost(const peer_pair* pair);

// Room for `count` words on the source's unload queue, never waiting while a board is held: when
// the room is not there at once, the destination is let go, the caller's open sleeps for it on
// the source and the destination is taken back. Answers the block or nullptr with the status:
// KX7350_DR_ERR_HW_HANG also when the copy's halves were thrown away meanwhile. The caller holds
// both boards, and holds both again when it returns.
uint64_t* kx7350_peer_source_room(peer_pair* pair, uint32_t count, uint32_t* status);
// Gives up a reservation that is not committed. The caller holds pdev's per_device_mutex.
void kx7350_peer_abandon(per_device* pdev, uint32_t queue);

// Words the source half of the entry handshake needs; the caller reserves them on the source's
// unload queue (kx7350_peer_source_room) before it checks the request, so that nothing sleeps
// between its checks and the entry.
constexpr uint32_t KX7350_PEER_SOURCE_ENTRY_WORDS = 3;

// Entry handshake into `src_block`, the source's reserved room: secures the destination's load
// event slot, its wait words and its queue room before committing the source half (wait for go,
// clear go), then commits the destination half (waits, send go, wait for done, clear done) with
// the load event, whose identifier goes into record->dest_event_id, and records the copy's
// generations and token in the pair. The destination's room is taken only when it is there now:
// otherwise *no_room is set and KX7350_DR_ERR_FAILED answered, for the caller to wait with both
// boards let go. On any failure (36, 37, 5 or a commit's status) nothing is committed and the
// source's room is given up. The caller holds both boards.
uint32_t kx7350_peer_sync_entry(peer_pair* pair, Kx7350_dr_buffer_board2board* record, const buffer_info* dest_slot,
                                uint64_t* src_block, bool* no_room);

// The destination portal's array registers for a segment whose source bounds are `source` and
// whose destination starts at dest_range's range_min: a box of the source extents rounded up to
// powers of two (written to *image_size). 0, or 28 or 30 from the array registers (28 too for a
// box whose far corner is beyond the coordinates' 32 bits). The caller holds both boards.
uint32_t kx7350_portal_peer_registers(per_device* dest, uint32_t per_open_index, const Kx7350_dr_range& source,
                                     const Kx7350_dr_range& dest_range, const buffer_record* dest_record,
                                     array_registers* registers, Kx7350_dr_xyz* image_size);

// Per segment: the destination portal's array registers for the destination segment of
// `record` (its range_min and the power-of-two extents of the request's current source range),
// the request's host side (a transient record of the portal image) and its sizes, and the
// segment's own one-entry list of the portal, held in request->holds (dma_holds.h). 28 or 30
// from the array registers, 11 when the list cannot be allocated. The caller holds both boards.
uint32_t kx7350_portal_peer_setup(per_device* dest, uint32_t per_open_index, dma_request* request,
                                  const Kx7350_dr_buffer_board2board* record, hostmem_buffer_record* transient,
                                  const buffer_record* dest_record);

// Per segment: the writes of the destination's portal registers, queued on the source. The
// caller holds both boards.
uint32_t kx7350_portal_peer_write(peer_pair* pair, const port_record* port);

// Exit handshake: the source writes the copy's token into the destination's done flag. The
// caller holds both boards.
uint32_t kx7350_peer_sync_exit(peer_pair* pair);
