// A queue's ring filled but for one block with a client's small transfers, while the board does not
// run the queue: another transfer in chunks then commits its first chunk into that block and
// sleeps for room before its second, as a chunked transfer does on a busy board. The small
// transfers' events are pending, so the sleeper is woken by their retirement (or by a reset).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/faults/board_client.h"

namespace reliability {

// Pending loads (and, apart, unloads) that one board buffer may count.
inline constexpr std::size_t kPendingPerBuffer = 15;
// Buffers the small transfers need between them: a ring of 256 slots holds 127 blocks.
inline constexpr std::size_t kRingFillBuffers = 5;

// Blocks the ring of `queue` still has room for, as the queue-state diagnostic shows it.
inline uint32_t ring_room_in_blocks(BoardClient& c, unsigned queue) {
    const Kx7350_diag_queue_info q = c.queue_state().queue[queue];
    return (q.size - 1 - q.used) / 2;
}

struct RingFill {
    std::vector<uint32_t> events;  // the small transfers' events
    std::vector<uint32_t> loaded;  // buffers whose first 16 bytes took the loads' bytes
    uint32_t load_host = 0, unload_host = 0;  // client memory the transfers read and write
    bool full = false;  // the ring has room for one block exactly
};

// Through `c`, loads of `bytes` (16) into the first 16 bytes of `targets` and unloads of them,
// in turn, until the ring of `queue` has room for one block; each target takes at most
// kPendingPerBuffer of each.
inline RingFill fill_ring(BoardClient& c, unsigned queue, const std::vector<uint32_t>& targets,
                          const std::vector<uint8_t>& bytes) {
    RingFill fill;
    fill.load_host = c.host_memory(uint32_t(bytes.size()), bytes);
    fill.unload_host = c.host_memory(uint32_t(bytes.size()));
    const Shape row{2, int32_t(bytes.size()), 1, 1};
    const std::size_t most = targets.size() * 2 * kPendingPerBuffer;
    // Each small transfer takes one block: the room is read again once the count says one is left.
    uint32_t room = ring_room_in_blocks(c, queue);
    while (room > 1 && fill.events.size() < most) {
        const std::size_t k = fill.events.size();
        const uint32_t target = targets[k / (2 * kPendingPerBuffer)];
        const bool load = k % 2 == 0;
        const auto r = load ? c.load(BoardClient::whole(target, row, fill.load_host))
                            : c.unload(BoardClient::whole(target, row, fill.unload_host));
        if (r.status != 0) break;
        if (load && (fill.loaded.empty() || fill.loaded.back() != target)) fill.loaded.push_back(target);
        fill.events.push_back(r.event_id);
        if (--room == 1) room = ring_room_in_blocks(c, queue);
    }
    fill.full = ring_room_in_blocks(c, queue) == 1;
    return fill;
}

// True when every one of the small transfers' syncs answers `want` (0: all ran; 4: a reset
// threw them away).
inline bool fill_synced(BoardClient& c, const RingFill& fill, uint32_t want) {
    bool all = true;
    for (std::size_t i = 0; i < fill.events.size(); i += KX7350_DR_SYNC_MAX_EVENTS) {
        const std::size_t end = std::min(fill.events.size(), i + KX7350_DR_SYNC_MAX_EVENTS);
        const std::vector<uint32_t> group(fill.events.begin() + std::ptrdiff_t(i), fill.events.begin() + std::ptrdiff_t(end));
        all = c.sync(group).status == want && all;
    }
    return all;
}

inline void free_fill(BoardClient& c, const RingFill& fill) {
    c.process->free(fill.load_host);
    c.process->free(fill.unload_host);
}

}  // namespace reliability
