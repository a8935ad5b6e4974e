// A client of one board as the reliability programs drive it: a process, a handle, and the
// requests of every class in the shapes those programs use (board buffers of bytes, loads and
// unloads from the client's own memory, renders over a buffer set, sync, resize, map).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "include/kx7350_ioctl.h"
#include "platform/machine.h"
#include "tests/support/buffers.h"
#include "tests/support/client.h"
#include "tests/support/machine.h"
#include "tests/support/trace_log.h"
#include "tests/support/work.h"

namespace reliability {

using kx7350_test::count_of;

using platform::Handle;
using platform::Process;

inline constexpr uint32_t kNoEvent = kx7350_test::kNoId;
inline constexpr uint32_t kUnanswered = 0xDEADBEEF;

// A byte array on the board: extents as the driver padded them.
struct Shape {
    int32_t dimension = 0;  // 0 one-, 1 two-, 2 three-dimensional
    int32_t x = 1, y = 1, z = 1;
    uint32_t bytes() const { return uint32_t(x) * uint32_t(y) * uint32_t(z); }
};

struct BoardClient {
    BoardClient(Process& process, unsigned board) : process(&process) {
        handle = kx7350_test::open_board(process, board);
        scratch = process.alloc(4096);
    }
    bool valid() const { return handle.valid(); }
    void close() {
        process->close(handle);
        handle = Handle{};
    }

    // Sends `record` from the client's scratch page; the request's NTSTATUS, the record read back.
    template <typename Record>
    NTSTATUS request(uint32_t code, Record* record) {
        static_assert(sizeof(Record) <= 4096);
        return kx7350_test::request_at(*process, handle, code, scratch, record);
    }

    // A buffer of bytes; its record as written back (status, identifier, padded extents).
    Kx7350_dr_buffer_attach allocate(const Shape& wanted, uint32_t share = 0, int32_t element_code = 0) {
        auto r = kx7350_test::buffer_alloc_record({wanted.dimension, element_code, {wanted.x, wanted.y, wanted.z}}, share);
        r.status = int32_t(kUnanswered);
        request(KX7350_DR_IOCTL_BUFFER_ALLOC, &r);
        return r;
    }
    Kx7350_dr_buffer_attach resize(uint32_t id, const Shape& wanted, uint32_t share = 0) {
        auto r = kx7350_test::buffer_resize_record(id, {wanted.dimension, 0, {wanted.x, wanted.y, wanted.z}}, share);
        r.status = int32_t(kUnanswered);
        request(KX7350_DR_IOCTL_BUFFER_RESIZE, &r);
        return r;
    }
    int32_t detach(uint32_t id) {
        Kx7350_dr_buffer_detach r{int32_t(kUnanswered), id};
        request(KX7350_DR_IOCTL_BUFFER_DETACH, &r);
        return r.status;
    }

    // A load or unload of the whole padded buffer from or to client memory at `host`.
    static Kx7350_dr_buffer_load whole(uint32_t id, const Shape& padded, uint32_t host) {
        const kx7350_test::Xyz extents{padded.x, padded.y, padded.z};
        auto r = kx7350_test::transfer_record(id, {0, 0, 0}, extents, host, extents, {0, 0, 0});
        r.status = kUnanswered;
        return r;
    }
    Kx7350_dr_buffer_load transfer(uint32_t code, Kx7350_dr_buffer_load r) {
        request(code, &r);
        return r;
    }
    Kx7350_dr_buffer_load load(const Kx7350_dr_buffer_load& r) { return transfer(KX7350_DR_IOCTL_BUFFER_LOAD, r); }
    Kx7350_dr_buffer_load unload(const Kx7350_dr_buffer_load& r) {
        return transfer(KX7350_DR_IOCTL_BUFFER_UNLOAD, r);
    }

    // A render over a buffer set of `volume` (and `image`, written), with empty lists.
    Kx7350_dr_render render(uint32_t volume, uint32_t image) {
        Kx7350_dr_all_buffers_data set = kx7350_test::empty_buffer_set();
        kx7350_test::set_buffer(set, 0, volume);
        kx7350_test::set_buffer(set, 1, image);
        const uint32_t at = scratch + 2048;
        process->write(at, &set, sizeof set);
        Kx7350_dr_render r = kx7350_test::render_record(at);
        r.status = kUnanswered;
        r.written[0] = image != kNoEvent;
        request(KX7350_DR_IOCTL_RENDER, &r);
        return r;
    }

    // A copy of the box of `extents` at `from` in buffer `source` of this board to `to` in buffer
    // `dest` of the peer board, waiting for nothing.
    static Kx7350_dr_buffer_board2board copy(uint32_t source, const Shape& from, uint32_t dest, const Shape& to,
                                             const Shape& extents) {
        Kx7350_dr_buffer_board2board r{};
        r.status = kUnanswered;
        r.event_id = r.dest_event_id = kNoEvent;
        r.render_id = r.wait_id = r.dest_render_id = r.dest_wait_id = kNoEvent;
        r.buffer_id = source;
        r.dest_buffer_id = dest;
        r.range.range_min = {from.x, from.y, from.z};
        r.range.range_max = {from.x + extents.x - 1, from.y + extents.y - 1, from.z + extents.z - 1};
        r.dest_range.range_min = {to.x, to.y, to.z};
        r.dest_range.range_max = {to.x + extents.x - 1, to.y + extents.y - 1, to.z + extents.z - 1};
        return r;
    }
    // The copy sent; its record as written back.
    Kx7350_dr_buffer_board2board board2board(uint32_t source, const Shape& from, uint32_t dest, const Shape& to,
                                             const Shape& extents) {
        auto r = copy(source, from, dest, to, extents);
        request(KX7350_DR_IOCTL_BUFFER_BOARD2BOARD, &r);
        return r;
    }

    // Waits for all of `ids` (at most 8), `timeout` ms per sleep (-1: the class caps decide).
    Kx7350_dr_sync sync(const std::vector<uint32_t>& ids, int32_t timeout = -1) {
        Kx7350_dr_sync r = kx7350_test::sync_record(ids, KX7350_DR_SYNC_MODE_ALL, timeout);
        r.status = kUnanswered;
        request(KX7350_DR_IOCTL_SYNC, &r);
        return r;
    }

    Kx7350_dr_buffer_map map(uint32_t id, const Shape& box_extents, uint32_t access = 3) {
        Kx7350_dr_buffer_map r{};
        r.status = kUnanswered;
        r.buffer_id = id;
        r.map_id = kNoEvent;
        r.access_share = access;
        r.range.range_max = {box_extents.x - 1, box_extents.y - 1, box_extents.z - 1};
        request(KX7350_DR_IOCTL_BUFFER_MAP, &r);
        return r;
    }
    uint32_t unmap(uint32_t map_id) {
        Kx7350_dr_buffer_unmap r{};
        r.status = kUnanswered;
        r.map_id = map_id;
        request(KX7350_DR_IOCTL_BUFFER_UNMAP, &r);
        return r.status;
    }

    uint32_t full_reset() {
        Kx7350_dr_hw_reset r{};
        r.status = kUnanswered;
        r.full = 1;
        request(KX7350_DR_IOCTL_HW_RESET, &r);
        return r.status;
    }
    // A reset of the queues of the classes named (a queue shared with another class resets that
    // class too).
    uint32_t class_reset(bool load, bool render, bool unload) {
        Kx7350_dr_hw_reset r{};
        r.status = kUnanswered;
        r.load = load;
        r.render = render;
        r.unload = unload;
        request(KX7350_DR_IOCTL_HW_RESET, &r);
        return r.status;
    }
    // The queue-state diagnostic: ring slots in use, clients asleep for room, pending events.
    Kx7350_diag_queue_status queue_state() {
        Kx7350_diag_queue_status r{};
        r.status = kUnanswered;
        request(KX7350_DR_IOCTL_DIAG_QUEUE_STATE, &r);
        return r;
    }
    // Where the driver keeps buffer `id` in board memory now (compaction moves buffers); ~0 when
    // the diagnostic refuses the identifier.
    uint32_t buffer_address(uint32_t id) {
        Kx7350_diag_buffer_hw_address r{kUnanswered, id, 0, 0};
        request(KX7350_DR_IOCTL_DIAG_BUFFER_HW_ADDRESS, &r);
        return r.status == 0 ? r.address : ~0u;
    }
    // The driver's trace mask (a nibble of level bits per module): read, and replaced.
    uint64_t trace_mask() {
        Kx7350_debug_data r{};
        r.status = kUnanswered;
        r.size = 8;
        request(KX7350_DR_IOCTL_DEBUG_LEVEL_GET, &r);
        return uint64_t{r.data[1]} << 32 | r.data[0];
    }
    uint32_t set_trace_mask(uint64_t mask) {
        Kx7350_debug_data r = kx7350_test::trace_mask_record(mask);
        r.status = kUnanswered;
        r.size = 8;
        request(KX7350_DR_IOCTL_DEBUG_LEVEL_SET, &r);
        return r.status;
    }
    Kx7350_dr_configuration configuration() {
        Kx7350_dr_configuration r{};
        r.status = kUnanswered;
        request(KX7350_DR_IOCTL_CONFIGURATION_GET, &r);
        return r;
    }

    // Client memory of `bytes` holding `data` (or left as allocated when empty).
    uint32_t host_memory(uint32_t bytes, const std::vector<uint8_t>& data = {}) {
        const uint32_t at = process->alloc(bytes);
        if (!data.empty()) process->write(at, data.data(), uint32_t(data.size()));
        return at;
    }
    std::vector<uint8_t> read(uint32_t at, uint32_t bytes) {
        std::vector<uint8_t> out(bytes);
        process->read(at, out.data(), bytes);
        return out;
    }

    Process* process;
    Handle handle;
    uint32_t scratch = 0;
};

// A pattern that differs per byte and per `seed`.
inline std::vector<uint8_t> pattern(uint32_t bytes, uint32_t seed) {
    std::vector<uint8_t> data(bytes);
    for (uint32_t i = 0; i < bytes; ++i) data[i] = uint8_t(i * 7 + seed * 13 + (i >> 8) + (seed >> 8));
    return data;
}

}  // namespace reliability
