// The work a client queues on a board and waits for: the records of loads and unloads, of a
// render's buffer set, and of the sync on events, and the sync sent through an open. A record's
// status word holds 0xDEAD, and its event fields name no event, until the driver writes them.
#pragma once

#include <cstdint>
#include <vector>

#include "include/kx7350_ioctl.h"
#include "tests/support/buffers.h"
#include "tests/support/client.h"

namespace kx7350_test {

// ---- Loads and unloads ----

// Between the box of `size` at `at` of board buffer `id` and the box at `origin` of a host array
// of `host` elements of `element_bytes` at the client's address `host_ptr`, waiting for nothing.
inline Kx7350_dr_buffer_load transfer_record(uint32_t id, Xyz at, Xyz size, uint32_t host_ptr, Xyz host, Xyz origin,
                                             uint32_t element_bytes = 1) {
    Kx7350_dr_buffer_load r{};
    r.status = 0xDEAD;
    r.event_id = kNoId;
    r.render_id = kNoId;
    r.wait_id = kNoId;
    r.buffer_id = id;
    r.range.range_min = {at.x, at.y, at.z};
    r.range.range_max = {at.x + size.x - 1, at.y + size.y - 1, at.z + size.z - 1};
    r.host_buffer_id = kNoId;
    r.host_ptr = host_ptr;
    r.host_dimension = 2;
    r.host_element_size = element_bytes - 1;
    r.host_size = {host.x, host.y, host.z};
    r.host_origin = {origin.x, origin.y, origin.z};
    return r;
}

// ---- Renders ----

// A render's buffer set with every buffer and table position empty.
inline Kx7350_dr_all_buffers_data empty_buffer_set() {
    Kx7350_dr_all_buffers_data set{};
    for (auto& b : set.buffers) b.buffer_id = kNoId;
    for (auto& l : set.luts) l.buffer_id = kNoId;
    return set;
}
// Position j of the set: the first `w` x `h` elements of the first plane of buffer `id`.
inline void set_buffer(Kx7350_dr_all_buffers_data& set, uint32_t j, uint32_t id, int32_t w = 16, int32_t h = 16) {
    set.buffers[j].buffer_id = id;
    set.buffers[j].range = Kx7350_dr_range{{0, 0, 0}, {w - 1, h - 1, 0}, {0, 0, 0}, 0};
}
// A render of the buffer set at the client's address `set`, with no lists, waiting for nothing.
inline Kx7350_dr_render render_record(uint32_t set) {
    Kx7350_dr_render r{};
    r.status = 0xDEAD;
    r.render_id = r.lut_load_id = r.load_id = r.unload_id = kNoId;
    r.all_buffers_data = set;
    return r;
}

// ---- The sync ----

// Waits for the events of `ids` (at most KX7350_DR_SYNC_MAX_EVENTS), all of them or any as `mode`
// says, `timeout` ms a sleep (-1: the class caps decide; 0: never sleep). 0xEEEE in the wait
// status until the driver writes it.
inline Kx7350_dr_sync sync_record(const std::vector<uint32_t>& ids, uint32_t mode, int32_t timeout) {
    Kx7350_dr_sync record{};
    record.wait_status = 0xEEEE;
    record.mode = mode;
    record.timeout = timeout;
    record.count = static_cast<int32_t>(ids.size());
    for (std::size_t i = 0; i < ids.size() && i < KX7350_DR_SYNC_MAX_EVENTS; ++i) record.events[i].event_id = ids[i];
    return record;
}
// The sync on every event of `ids` through the open; the request must succeed.
inline Kx7350_dr_sync sync(const ClientOpen& c, const std::vector<uint32_t>& ids, int32_t timeout) {
    return ask(c, KX7350_DR_IOCTL_SYNC, sync_record(ids, KX7350_DR_SYNC_MODE_ALL, timeout));
}

}  // namespace kx7350_test
