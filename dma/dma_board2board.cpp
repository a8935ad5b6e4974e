// The board-to-board copy request. The destination region is seen through a power-of-two portal
// image; when that image is larger than the destination's reserved portal the copy goes in
// segments of whole lines or whole planes, each sent as one unload of the source board whose host
// side is the portal, all of them between one entry and one exit handshake.
#include "dma/dma_board2board.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/board_hold.h"
#include "core/copy.h"
#include "core/low32.h"
#include "core/records.h"
#include "dma/dma_peer_handshake.h"
#include "dma/dma_peer_reset.h"
#include "dma/dma_request.h"
#include "dma/dma_setup.h"
#include "dma/dma_stream.h"
#include "dma/dma_wait.h"
#include "hostmem/hostmem_record.h"
#include "hwctl/big_reset.h"
#include "hwctl/cqueue_record.h"
#include "hwctl/events.h"
#include "hwmem/hwmem_addressing.h"
#include "hwmem/hwmem_bits.h"
#include "hwmem/hwmem_ids.h"
#include "hwmem/hwmem_state.h"

KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);

namespace {

constexpr uint32_t kReservedPortal = KX7350_MAX_PORTS - 1;
constexpr uint32_t kReservedPortId = 0xFFFFFFFF;
// The most one unload block reserves: room for it is awaited before the unload is built, with
// the destination released, so that the unload itself finds it.
constexpr uint32_t kUnloadRoom = KX7350_CQUEUE_MAX_QWORDS - 1;
constexpr uint32_t kSegmentWaitMs = 50000;
constexpr int64_t kMaxExtent = 65536;
// While the destination's load queue has no room for the entry, the copy looks again every
// millisecond holding neither board, for as many looks as that queue's time-out has milliseconds.
constexpr int64_t kDestRoomPoll100ns = -10000;
constexpr uint32_t kDefaultDestRoomPolls = 10000;

per_device* board_of(uint32_t buffer_id) {
    const uint32_t board = buffer_id >> 28;
    if (board >= KX7350_MAX_BOARDS) return nullptr;
    return __atomic_load_n(&kx7350_host()->board_table[board], __ATOMIC_ACQUIRE);
}

bool board_in_service(const per_device* board) {
    return kx7350_board_started(board) && __atomic_load_n(&board->hardware_dead, __ATOMIC_RELAXED) == 0;
}

// A region's extents, taken in 64 bits: coordinates are the client's and may be anything.
struct extents {
    int64_t v[3];
};

extents extents_of(const Kx7350_dr_range& r) {
    return {{int64_t{r.range_max.x} - r.range_min.x + 1, int64_t{r.range_max.y} - r.range_min.y + 1,
             int64_t{r.range_max.z} - r.range_min.z + 1}};
}

// Line, plane and total bytes of a region of `record`'s buffer, with its extents rounded up to
// powers of two for a portal image. A product beyond 64 bits stays at the largest value: it is
// then larger than any portal and refused or cut like one.
struct region_bytes {
    uint64_t line, plane, total;
};

uint64_t times(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

region_bytes bytes_of(const buffer_record* record, const extents& e, bool portal) {
    auto axis = [&](int a) -> uint64_t {
        const auto extent = static_cast<uint32_t>(e.v[a]);
        return portal ? kx7350_round_up_power_of_2(extent) : extent;
    };
    region_bytes b{};
    b.line = times(record->actual_element_size + 1u, axis(0));
    b.plane = record->dimension >= 1 ? times(b.line, axis(1)) : b.line;
    b.total = record->dimension == 2 ? times(b.plane, axis(2)) : b.plane;
    return b;
}

enum class cut { whole, lines, planes };

struct segmenting {
    cut kind;
    int32_t n;  // lines or planes per segment
};

// The largest power of two not above `value` (at least 1 here).
int32_t power_of_2_floor(uint64_t value) {
    const auto v = static_cast<uint32_t>(value);
    const uint32_t up = kx7350_round_up_power_of_2(v);
    return static_cast<int32_t>(up == v ? v : up / 2);
}

uint32_t choose_segments(const region_bytes& src, const region_bytes& portal, uint32_t max, segmenting* s) {
    if (portal.total <= max) {
        *s = {cut::whole, 0};
        return KX7350_DR_OK;
    }
    KX7350_LOG(LOG_DETAIL, "Buffer too large for single transfer. Using multiple passes.\n");
    if (portal.line > max) {
        KX7350_LOG(LOG_ERROR,
                   "Can't split buffer in Y or Z to fit size restrictions. Source line 0x%08X bytes, portal 0x%08X "
                   "bytes, max 0x%08X bytes\n",
                   static_cast<uint32_t>(src.line), static_cast<uint32_t>(portal.line), max);
        return KX7350_DR_ERR_BAD_ARG;
    }
    if (portal.plane > max) {
        *s = {cut::lines, power_of_2_floor(max / portal.line)};
        KX7350_LOG(LOG_DETAIL, "Breaking transfer into groups of %d lines (0x%08X bytes per segment)\n", s->n,
                   static_cast<uint32_t>(s->n * portal.line));
    } else {
        *s = {cut::planes, power_of_2_floor(max / portal.plane)};
        KX7350_LOG(LOG_DETAIL, "Breaking transfer into groups of %d planes (0x%08X bytes per segment)\n", s->n,
                   static_cast<uint32_t>(s->n * portal.plane));
    }
    return KX7350_DR_OK;
}

// The segment's bounds in both regions; `whole` holds the regions as the client sent them. A
// segment is never longer than its region, so its bounds stay inside the region's.
void narrow_first(const segmenting& s, Kx7350_dr_range* src, Kx7350_dr_range* dst) {
    if (s.kind == cut::lines) {
        src->range_max.z = src->range_min.z;
        src->range_max.y = src->range_min.y + s.n - 1;
        dst->range_max.z = dst->range_min.z;
        dst->range_max.y = dst->range_min.y + s.n - 1;
    } else if (s.kind == cut::planes) {
        src->range_max.z = src->range_min.z + s.n - 1;
        dst->range_max.z = dst->range_min.z + s.n - 1;
    }
}

// `bound` moved on by n, no further than `last` (taken wide: the step may pass the last value).
int32_t step_to(int32_t bound, int32_t n, int32_t last) {
    return static_cast<int32_t>(std::min<int64_t>(int64_t{bound} + n, last));
}

// Moves both regions to the next segment; false when the last one has been sent.
bool advance(const segmenting& s, const Kx7350_dr_range& src_whole, const Kx7350_dr_range& dst_whole,
             Kx7350_dr_range* src, Kx7350_dr_range* dst) {
    if (s.kind == cut::whole) return false;
    if (s.kind == cut::planes) {
        if (src->range_max.z >= src_whole.range_max.z) return false;
        src->range_min.z += s.n;
        dst->range_min.z += s.n;
        src->range_max.z = step_to(src->range_max.z, s.n, src_whole.range_max.z);
        dst->range_max.z = step_to(dst->range_max.z, s.n, dst_whole.range_max.z);
        return true;
    }
    if (src->range_max.y < src_whole.range_max.y) {
        src->range_min.y += s.n;
        dst->range_min.y += s.n;
        src->range_max.y = step_to(src->range_max.y, s.n, src_whole.range_max.y);
        dst->range_max.y = step_to(dst->range_max.y, s.n, dst_whole.range_max.y);
        return true;
    }
    if (src->range_min.z >= src_whole.range_max.z) return false;
    src->range_min.y = src_whole.range_min.y;
    src->range_max.y = src_whole.range_min.y + s.n - 1;
    dst->range_min.y = dst_whole.range_min.y;
    dst->range_max.y = dst_whole.range_min.y + s.n - 1;
    ++src->range_min.z, ++src->range_max.z, ++dst->range_min.z, ++dst->range_max.z;
    return true;
}

// What the checks under both mutexes resolve for the copy.
struct copy_plan {
    buffer_info* dest_slot;
    buffer_record* dest_record;
    region_bytes portal;
    segmenting segments;
};

// The source's own events the first segment waits for, under the rules its unload applies: an
// event already finished, and a wait_id of the unload's own direction, need no wait.
uint32_t check_source_waits(per_device* source, const Kx7350_dr_buffer_board2board* record) {
    uint64_t word = 0;
    if (record->wait_id != KX7350_EVENT_ID_NONE) {
        const int built = kx7350_cqueue_build_sync(source, record->wait_id, KX7350_EVENT_ID_LOAD_TAG, &word);
        if (built != KX7350_DR_OK && built != KX7350_DR_ERR_EVENT_FINISHED &&
            (record->wait_id & KX7350_EVENT_ID_TAG_MASK) != KX7350_EVENT_ID_UNLOAD_TAG) {
            KX7350_LOG(LOG_ERROR, "Got bad previous load id, %08X.\n", record->wait_id);
            return static_cast<uint32_t>(built);
        }
    }
    if (record->render_id != KX7350_EVENT_ID_NONE) {
        const int built = kx7350_cqueue_build_sync(source, record->render_id, KX7350_EVENT_ID_RENDER_TAG, &word);
        if (built != KX7350_DR_OK && built != KX7350_DR_ERR_EVENT_FINISHED) {
            KX7350_LOG(LOG_ERROR, "Got bad render id, %08X.\n", record->render_id);
            return static_cast<uint32_t>(built);
        }
    }
    return KX7350_DR_OK;
}

// Both regions against their buffers, with the array registers' own tests: the source as every
// segment's unload will describe it (the host side is the portal image, whose rows start at
// multiples of the portal line), the destination region inside the destination buffer (the
// portal box around it may reach beyond; the bytes sent never do).
uint32_t check_regions(peer_pair* pair, const Kx7350_dr_buffer_board2board* record, const buffer_record* src_record,
                       const copy_plan& plan) {
    array_registers scratch{};
    const int32_t element = src_record->actual_element_size;
    const auto row_pitch = static_cast<uint32_t>(plan.portal.line);
    int checked = kx7350_build_addressing_mode(pair->source, pair->per_open_index, &scratch, src_record,
                                               &record->range, row_pitch, 1, element, 0);
    if (checked != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "Source region refused for Buffer ID 0x%08X.\n", record->buffer_id);
        return static_cast<uint32_t>(checked);
    }
    checked = kx7350_build_addressing_mode(pair->dest, pair->per_open_index, &scratch, plan.dest_record,
                                           &record->dest_range, 0, 1, 0, 0);
    if (checked != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "Destination region outside Buffer ID 0x%08X.\n", record->dest_buffer_id);
        return static_cast<uint32_t>(checked);
    }
    return KX7350_DR_OK;
}

// Steps that run with both mutexes held and nothing queued yet: the destination in service, both
// buffers valid, write for others on the destination, matching arrays, the segmenting, the
// source's wait identifiers and both regions against their buffers. A copy that passes queues
// nothing its unloads or the destination would refuse later.
uint32_t check_locked(peer_pair* pair, const Kx7350_dr_buffer_board2board* record, dma_request* request,
                      uint32_t max, copy_plan* plan) {
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->source->per_device_mutex);
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->dest->per_device_mutex);
    per_device* source = pair->source;
    per_device* dest = pair->dest;
    if (!board_in_service(dest)) {
        KX7350_LOG(LOG_ERROR, "Destination board %d is not started or has failed.\n", dest->per_device_index);
        return KX7350_DR_ERR_HW_DEAD;
    }
    int status = KX7350_DR_OK;
    const buffer_info* src_slot = KX7350_HWMEM_ID_VALIDATE(source, record->buffer_id, &status);
    if (!src_slot) return static_cast<uint32_t>(status);
    plan->dest_slot = KX7350_HWMEM_ID_VALIDATE(dest, record->dest_buffer_id, &status);
    if (!plan->dest_slot) return static_cast<uint32_t>(status);
    request->buffer_record = src_slot->buffer_record;
    plan->dest_record = plan->dest_slot->buffer_record;
    // The destination's owner sits on another board: only the rights it gives others count.
    if ((plan->dest_record->permission_share & KX7350_PERMISSION_WRITE) == 0) {
        KX7350_LOG(LOG_ERROR, "Buffer ID 0x%08X does not give write permission to others.\n", record->dest_buffer_id);
        return KX7350_DR_ERR_PERMISSION;
    }
    if (const int damaged = KX7350_HWMEM_DAMAGE_CHECK(src_slot)) return static_cast<uint32_t>(damaged);
    if (const int damaged = KX7350_HWMEM_DAMAGE_CHECK(plan->dest_slot)) return static_cast<uint32_t>(damaged);

    const extents src_ext = extents_of(record->range);
    const extents dst_ext = extents_of(record->dest_range);
    for (int a = 0; a < 3; ++a) {
        if (src_ext.v[a] < 1 || dst_ext.v[a] < 1) {
            KX7350_LOG(LOG_ERROR, "Region extents must be at least 1.\n");
            return KX7350_DR_ERR_BAD_ARG;
        }
        if (src_ext.v[a] > INT32_MAX || dst_ext.v[a] > INT32_MAX) {
            KX7350_LOG(LOG_ERROR, "Region extents do not fit 32 bits.\n");
            return KX7350_DR_ERR_BAD_ARG;
        }
    }
    const buffer_record* src_record = request->buffer_record;
    if (src_record->actual_element_size != plan->dest_record->actual_element_size ||
        std::memcmp(&src_ext, &dst_ext, sizeof src_ext) != 0) {
        KX7350_LOG(LOG_ERROR, "Source and destination arrays do not match\n");
        return KX7350_DR_ERR_BAD_ARG;
    }
    const region_bytes src = bytes_of(src_record, src_ext, false);
    plan->portal = bytes_of(plan->dest_record, dst_ext, true);
    KX7350_LOG(LOG_DETAIL, "Source buffer (buffer)     : 0x%08X bytes total (0x%08X per plane, 0x%08X per line) at 0x%08X\n",
               static_cast<uint32_t>(src.total), static_cast<uint32_t>(src.plane), static_cast<uint32_t>(src.line),
               src_record->address);
    KX7350_LOG(LOG_DETAIL, "Destination buffer (portal): 0x%08X bytes total (0x%08X per plane, 0x%08X per line) at 0x%08X\n",
               static_cast<uint32_t>(plan->portal.total), static_cast<uint32_t>(plan->portal.plane),
               static_cast<uint32_t>(plan->portal.line), plan->dest_record->address);
    const uint32_t chosen = choose_segments(src, plan->portal, max, &plan->segments);
    if (chosen != KX7350_DR_OK) return chosen;
    // The array registers carry 16 bits per coordinate: no buffer is wider, no region can be.
    for (int a = 0; a < 3; ++a) {
        if (src_ext.v[a] > kMaxExtent) {
            KX7350_LOG(LOG_ERROR, "Region extents must be at most %d.\n", static_cast<int32_t>(kMaxExtent));
            return KX7350_DR_ERR_BAD_ARG;
        }
    }
    // A destination the portal cannot describe (a one-dimensional buffer of wider elements, a
    // region it cannot hold) is refused here, before anything is queued.
    Kx7350_dr_range first_src = record->range;
    Kx7350_dr_range first_dst = record->dest_range;
    narrow_first(plan->segments, &first_src, &first_dst);
    array_registers scratch{};
    Kx7350_dr_xyz image{};
    const uint32_t described = kx7350_portal_peer_registers(dest, pair->per_open_index, first_src, first_dst,
                                                            plan->dest_record, &scratch, &image);
    if (described != KX7350_DR_OK) return described;
    const uint32_t waits = check_source_waits(source, record);
    if (waits != KX7350_DR_OK) return waits;
    const uint32_t regions = check_regions(pair, record, src_record, *plan);
    if (regions != KX7350_DR_OK) return regions;
    // Every copy holds its destination buffer until its load event retires: a 16th would wrap.
    if (kx7350_hwmem_get(plan->dest_record, KX7350_HWMEM_LOAD_COUNT) == KX7350_HWMEM_LOAD_COUNT.mask) {
        KX7350_LOG(LOG_ERROR, "Too many pending transfers on Buffer ID %08Xh.\n", record->dest_buffer_id);
        return KX7350_DR_ERR_LIMIT;
    }
    return KX7350_DR_OK;
}

// A segment's unload counts on the source buffer until it retires. A copy of more segments than
// the count can hold waits for its own previous segment, with the destination released.
void wait_for_count(peer_pair* pair, dma_request* request, uint32_t previous) {
    if (previous == KX7350_EVENT_ID_NONE) return;
    if (kx7350_hwmem_get(request->buffer_record, KX7350_HWMEM_UNLOAD_COUNT) != KX7350_HWMEM_UNLOAD_COUNT.mask) return;
    bool failed = false;
    kx7350_peer_release_dest(pair);
    kx7350_DMA_wait_events(pair->source, pair->per_open_index, &previous, 1, kSegmentWaitMs, &failed);
    kx7350_peer_retake_dest(pair);
}

// One segment: the portal for it, its register writes and its unload. The unload's room is
// awaited first with the destination released, and the unload is built holding the source alone.
uint32_t send_segment(peer_pair* pair, dma_request* request, const Kx7350_dr_buffer_board2board* record,
                      const copy_plan& plan) {
    per_device* source = pair->source;
    per_device* dest = pair->dest;
    hostmem_buffer_record transient{};
    uint32_t status = kx7350_portal_peer_setup(dest, pair->per_open_index, request, record, &transient, plan.dest_record);
    if (status == KX7350_DR_OK) {
        status = kx7350_portal_peer_write(pair, &dest->port_record[kReservedPortal]);
        if (status != KX7350_DR_OK) KX7350_LOG(LOG_ERROR, "kx7350_portal_peer_write() failed\n");
    }
    if (status == KX7350_DR_OK) {
        request->span = uint32_t(request->size[1]) * request->row_pitch + uint32_t(request->size[2] - 1) * request->plane_pitch;
        if (kx7350_peer_source_room(pair, kUnloadRoom, &status)) {
            kx7350_peer_abandon(source, source->queue_map[KX7350_EVENT_CLASS_UNLOAD]);
            const int32_t y = request->client.range.range_min.y;
            const int32_t z = request->client.range.range_min.z;
            kx7350_peer_release_dest(pair);
            status = kx7350_DMA_buffer_move(source, pair->per_open_index, KX7350_EVENT_ID_UNLOAD_TAG, request, 1);
            kx7350_peer_retake_dest(pair);
            request->client.range.range_min.y = y;
            request->client.range.range_min.z = z;
        } else if (status == KX7350_DR_OK) {
            status = KX7350_DR_ERR_FAILED;
        }
    }
    // The portal's list, when no event took it over.
    kx7350_DMA_holds_release(source, pair->per_open_index, &request->holds);
    request->host_record = nullptr;
    return status;
}

// A copy whose destination left service, or whose halves a reset threw away in part: whatever
// of it is still queued on either board goes (queues reset as a reset request would reset them),
// so that neither half waits for ever or writes into the destination afterwards.
void drop_halves(peer_pair* pair) {
    const uint32_t unload = pair->source->queue_map[KX7350_EVENT_CLASS_UNLOAD];
    const bool source_kept = pair->source->cqueue[unload].reset_generation == pair->source_generation;
    const uint32_t load = pair->dest->queue_map[KX7350_EVENT_CLASS_LOAD];
    const bool dest_kept = pair->dest->cqueue[load].reset_generation == pair->dest_generation;
    bool selected[KX7350_EVENT_CLASSES] = {};
    if (source_kept) {
        selected[KX7350_EVENT_CLASS_UNLOAD] = true;
        kx7350_peer_reset_queue_classes(pair->source, pair->dest, pair->per_open_index, selected);
    } else if (dest_kept && kx7350_board_started(pair->dest)) {
        selected[KX7350_EVENT_CLASS_LOAD] = true;
        kx7350_peer_reset_queue_classes(pair->dest, pair->source, KX7350_PRIVATE_OPEN, selected);
    }
}

// Waits for room in the destination's load queue holding neither board (other copies still wait:
// the busy marks stay).
void sleep_holding_neither(peer_pair* pair) {
    kx7350_peer_release_both(pair);
    LARGE_INTEGER interval{};
    interval.QuadPart = kDestRoomPoll100ns;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    kx7350_peer_take_both(pair);
}

// The checks and the entry handshake, in a loop while the destination's load queue has no room.
uint32_t check_and_enter(peer_pair* pair, Kx7350_dr_buffer_board2board* record, dma_request* request, uint32_t max,
                         copy_plan* plan) {
    per_device* source = pair->source;
    const uint32_t configured = kx7350_host()->timeout[0];
    const uint32_t polls = configured ? configured : kDefaultDestRoomPolls;
    for (uint32_t poll = 0;; ++poll) {
        // The entry's source room comes first: waiting for it may let the boards go, and the
        // checks below must hold when the entry is queued.
        uint32_t status = KX7350_DR_OK;
        uint64_t* entry_room = kx7350_peer_source_room(pair, KX7350_PEER_SOURCE_ENTRY_WORDS, &status);
        if (!entry_room) {
            if (status == KX7350_DR_OK) status = KX7350_DR_ERR_FAILED;
            KX7350_LOG(LOG_ERROR, "Src kx7350_cqueue_free_space() could not access the command queue\n");
            KX7350_LOG(LOG_ERROR, "kx7350_peer_sync_entry() failed 0x%08X. Failing copy.\n", status);
            return status;
        }
        status = check_locked(pair, record, request, max, plan);
        if (status != KX7350_DR_OK) {
            kx7350_peer_abandon(source, source->queue_map[KX7350_EVENT_CLASS_UNLOAD]);
            return status;
        }
        bool no_room = false;
        status = kx7350_peer_sync_entry(pair, record, plan->dest_slot, entry_room, &no_room);
        if (status == KX7350_DR_OK) return status;
        if (!no_room || poll >= polls) {
            if (no_room) KX7350_LOG(LOG_ERROR, "Dst kx7350_cqueue_free_space() could not access the command queue\n");
            KX7350_LOG(LOG_ERROR, "kx7350_peer_sync_entry() failed 0x%08X. Failing copy.\n", status);
            return status;
        }
        sleep_holding_neither(pair);
    }
}

// Steps from the locks to the exit handshake. `record` comes back with the destination region as
// sent and event_id set only when every segment was queued.
uint32_t locked_copy(peer_pair* pair, Kx7350_dr_buffer_board2board* record, dma_request* request, uint32_t max) {
    per_device* source = pair->source;
    per_device* dest = pair->dest;
    copy_plan plan{};
    uint32_t status = check_and_enter(pair, record, request, max, &plan);
    if (status != KX7350_DR_OK) return status;

    // The request as an unload into the portal image.
    const Kx7350_dr_range src_whole = record->range;
    const Kx7350_dr_range dst_whole = record->dest_range;
    const extents dst_ext = extents_of(dst_whole);
    request->same_layout = 1;
    request->host_element_bytes = request->buffer_record->actual_element_size + 1u;
    request->row_pitch = static_cast<uint32_t>(plan.portal.line);
    request->plane_pitch = static_cast<uint32_t>(plan.portal.plane);
    request->start = 0;
    request->rows_contiguous = kx7350_round_up_power_of_2(uint32_t(dst_ext.v[0])) == uint32_t(dst_ext.v[0]);
    request->planes_contiguous = plan.segments.kind == cut::whole &&
                                 kx7350_round_up_power_of_2(uint32_t(dst_ext.v[1])) == uint32_t(dst_ext.v[1]);
    narrow_first(plan.segments, &request->client.range, &record->dest_range);
    kx7350_hwmem_counter_raise(plan.dest_record, KX7350_HWMEM_LOAD_COUNT);

    // Every wait below may sleep with the destination (or both boards) let go: afterwards the
    // copy goes on only while both of its halves are still queued and the destination in service.
    uint32_t previous = KX7350_EVENT_ID_NONE;
    do {
        wait_for_count(pair, request, previous);
        if (kx7350_peer_halves_lost(pair)) break;
        if (!board_in_service(dest)) {
            KX7350_LOG(LOG_ERROR, "Destination board %d is not started or has failed.\n", dest->per_device_index);
            status = KX7350_DR_ERR_HW_DEAD;
            break;
        }
        status = send_segment(pair, request, record, plan);
        if (status != KX7350_DR_OK || kx7350_peer_halves_lost(pair)) break;
        previous = request->client.event_id;
        request->client.render_id = KX7350_EVENT_ID_NONE;
        request->client.wait_id = previous;
    } while (advance(plan.segments, src_whole, dst_whole, &request->client.range, &record->dest_range));
    if (status == KX7350_DR_OK) record->event_id = request->client.event_id;
    record->dest_range = dst_whole;

    if (!kx7350_peer_halves_lost(pair) && !board_in_service(dest)) {
        // Nothing would answer the source's wait for go or take the done flag.
        if (status == KX7350_DR_OK) status = KX7350_DR_ERR_HW_DEAD;
        record->event_id = KX7350_EVENT_ID_NONE;
        drop_halves(pair);
        return status;
    }
    if (status != KX7350_DR_OK && !kx7350_peer_halves_lost(pair)) {
        // A segment that could not be queued (its set-up found no memory): the exit's done flag
        // would end the destination's event as a success with the bytes missing. The halves go
        // instead, and that event retires as failed.
        KX7350_LOG(LOG_ERROR, "Board-to-board copy segment failed 0x%08X. Failing copy.\n", status);
        record->event_id = KX7350_EVENT_ID_NONE;
        drop_halves(pair);
        return status;
    }
    // A reset that threw the copy away while it slept leaves no exit to queue.
    const bool lost_before_exit = kx7350_peer_halves_lost(pair);
    const uint32_t exit_status = lost_before_exit ? KX7350_DR_ERR_HW_HANG : kx7350_peer_sync_exit(pair);
    if (!lost_before_exit && exit_status != KX7350_DR_OK)
        KX7350_LOG(LOG_ERROR, "kx7350_peer_sync_exit() failed 0x%08X. Failing copy.\n", exit_status);
    if (kx7350_peer_halves_lost(pair)) {
        // Nothing more is queued, what is left of the copy goes, and the client hears of it.
        KX7350_LOG(LOG_ERROR, "Board-to-board copy reset before it was queued whole. Failing copy.\n");
        drop_halves(pair);
        record->event_id = KX7350_EVENT_ID_NONE;
        return KX7350_DR_ERR_HW_HANG;
    }
    if (exit_status != KX7350_DR_OK) {
        // Without the done flag the destination's load queue would wait for ever, and the
        // source's queue may hold blocks meant for a destination that no longer listens.
        kx7350_big_reset(source, pair->per_open_index, 0);
        kx7350_big_reset(dest, KX7350_PRIVATE_OPEN, 0);
        if (status == KX7350_DR_OK) status = exit_status;
        record->event_id = KX7350_EVENT_ID_NONE;
    }
    KX7350_LOG(LOG_DETAIL, "Exit events: Source 0x%08X     Destination 0x%08X .\n", record->event_id,
               record->dest_event_id);
    return status;
}

// The destination board `index`, held in *dest when it is the source's peer, in service and no
// stop or removal of it is pending: 0, or 28 (not there, the source itself, not its peer) or 6.
uint32_t hold_destination(per_device* source, uint32_t index, per_open* po, per_device** dest) {
    const int32_t source_index = static_cast<int32_t>(source->per_device_index);
    if (index == source->per_device_index) {
        KX7350_LOG(LOG_ERROR, "buffers are on the same board. Not supported.\n");
        return KX7350_DR_ERR_BAD_ARG;
    }
    bool present = false;
    per_device* board = kx7350_board_hold_for_copy(index, po, &present);
    if (!present) {
        KX7350_LOG(LOG_ERROR, "Unable to resolve source or destination board.\n");
        return KX7350_DR_ERR_BAD_ARG;
    }
    if (board && (__atomic_load_n(&board->peer_index, __ATOMIC_RELAXED) != source_index ||
                  __atomic_load_n(&source->peer_index, __ATOMIC_RELAXED) != static_cast<int32_t>(index))) {
        kx7350_board_let_go(board, po);
        KX7350_LOG(LOG_ERROR, "Source and destination are not peers. Not supported.\n");
        return KX7350_DR_ERR_BAD_ARG;
    }
    if (!board || !board_in_service(board)) {
        if (board) kx7350_board_let_go(board, po);
        KX7350_LOG(LOG_ERROR, "Destination board %d is not started or has failed.\n", index);
        return KX7350_DR_ERR_HW_DEAD;
    }
    *dest = board;
    return KX7350_DR_OK;
}

// Steps before the locks: they read only what stays fixed while the boards are started, and the
// destination is held (core/board_hold.h) from its look-up in the board table on.
uint32_t board2board(per_device* pdev, uint32_t per_open_index, Kx7350_dr_buffer_board2board* record,
                     dma_request* request) {
    per_device* source = board_of(record->buffer_id);
    if (!source) {
        KX7350_LOG(LOG_ERROR, "Unable to resolve source or destination board.\n");
        return KX7350_DR_ERR_BAD_ARG;
    }
    // The caller's index names an open of the board that received the request; the source's
    // attachment, rights and locks are judged by it, so it must be the source board.
    if (source != pdev) {
        KX7350_LOG(LOG_ERROR, "Invalid per_open_index.\n");
        return KX7350_DR_ERR_BAD_ARG;
    }
    kx7350_b2b_setup_for_unload(source, per_open_index, request, record);
    uint32_t status = kx7350_DMA_setup_hw(source, per_open_index, KX7350_RIGHTS_READ, request);
    if (status != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "DMA setup (source buffer) failed.\n");
        return status;
    }
    per_open* po = kx7350_find_per_open(source, per_open_index);
    per_device* dest = nullptr;
    status = hold_destination(source, record->dest_buffer_id >> 28, po, &dest);
    if (status != KX7350_DR_OK) return status;
    if (dest->hw_mapping.memory_bus == 0) {
        KX7350_LOG(LOG_ERROR, "No or insufficient BAR0 mapping on destination. Check board jumpers.\n");
        status = KX7350_DR_ERR_BAD_ARG;
    } else if (!dest->port_record[kReservedPortal].in_use || dest->port_record[kReservedPortal].port_id != kReservedPortId) {
        KX7350_LOG(LOG_ERROR, "No reserved portal. Check board jumpers.\n");
        status = KX7350_DR_ERR_BAD_ARG;
    } else {
        const uint32_t max = dest->port_record[kReservedPortal].size;
        KX7350_LOG(LOG_DETAIL, "Using portal. Max segment size 0x%08X\n", max);
        KX7350_LOG(LOG_DETAIL, "Source board %d, destination board %d\n", source->per_device_index,
                   dest->per_device_index);
        peer_pair pair = kx7350_peer_pair(source, dest, per_open_index);
        kx7350_peer_lock(&pair);
        status = locked_copy(&pair, record, request, max);
        kx7350_peer_unlock(&pair);
    }
    kx7350_board_let_go(dest, po);
    return status;
}

}  // namespace

uint32_t kx7350_b2b_setup_for_unload(per_device* source, uint32_t per_open_index, dma_request* request,
                                     const Kx7350_dr_buffer_board2board* record) {
    (void)source;
    (void)per_open_index;
    request->client.render_id = record->render_id;
    request->client.wait_id = record->wait_id;
    request->client.buffer_id = record->buffer_id;
    request->client.range = record->range;
    return KX7350_DR_OK;
}

int kx7350_ioctl_DMA_board2board(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    if (per_open_index == KX7350_PRIVATE_OPEN) {
        KX7350_LOG(LOG_ERROR, "Invalid per_open_index.\n");
        const uint32_t status = KX7350_DR_ERR_BAD_ARG;
        const int result = kx7350_copyout(&status, user, sizeof status);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return result;
    }
    Kx7350_dr_buffer_board2board record{};
    if (kx7350_copyin(user, &record, sizeof record) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_dr_buffer_board2board failed, arg = %Xh\n", kx7350_low32(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    record.event_id = KX7350_EVENT_ID_NONE;
    record.dest_event_id = KX7350_EVENT_ID_NONE;
    dma_request request{};
    record.status = board2board(pdev, per_open_index, &record, &request);
    const int result = kx7350_copyout(&record, user, sizeof record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}
