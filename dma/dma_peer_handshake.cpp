// The peer handshake and the remote portal programming of a board-to-board copy.
//
// What the queues run, in order: the source's unload queue waits for go and clears it; the
// destination's load queue waits for its named events, sends go and waits for done; per segment
// the source writes the destination's portal 3 registers and sends the segment through the
// portal; the source sends done; the destination clears done and completes its load event. Go and
// done carry the copy's own token, not 1: a flag left by a copy a reset threw away matches no other.
#include "dma/dma_peer_handshake.h"

#include <cstdint>
#include <initializer_list>

#include "core/dki_bus_addr.h"
#include "core/locks.h"
#include "core/records.h"
#include "dma/dma_peer_reset.h"
#include "dma/dma_request.h"
#include "hostmem/hostmem_record.h"
#include "hwctl/board_drain.h"
#include "hwctl/big_reset.h"
#include "hwctl/cqueue.h"
#include "hwctl/cqueue_space.h"
#include "hwctl/events.h"
#include "hwctl/registers.h"
#include "hwmem/hwmem_addressing.h"
#include "hwmem/hwmem_bits.h"
#include "hwmem/hwmem_record.h"

KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);

namespace {

constexpr uint64_t kClearGo = 0x4000000000001220ull;      // LoadReg Scratch2
constexpr uint64_t kStageGo = 0x40000000000011F8ull;      // LoadReg ScratchDouble1
constexpr uint64_t kSendGo = 0x50000000000001F8ull;       // StoreReg ScratchDouble1
constexpr uint64_t kClearDone = 0x4000000000001228ull;    // LoadReg Scratch3
constexpr uint64_t kStage = 0x40000000000011F0ull;        // LoadReg ScratchDouble0
constexpr uint64_t kSend = 0x50000000000001F0ull;         // StoreReg ScratchDouble0

constexpr uint32_t kDestEntryWords = 8;  // 7 words and the event's increment
constexpr uint32_t kPortalWriteWords = 44;
constexpr uint32_t kExitWords = 4;
// Three zero writes close the portal programming. They go to the portal block's base + 0x228, a
// register no other code uses (0x2E8 for portal 3), never to the done flag at 0x228 itself.
constexpr uint32_t kPortalTrailerOffset = 0x228;
constexpr uint32_t kPortalTrailerWrites = 3;

uint32_t unload_queue(const per_device* pdev) { return pdev->queue_map[KX7350_EVENT_CLASS_UNLOAD]; }
uint32_t load_queue(const per_device* pdev) { return pdev->queue_map[KX7350_EVENT_CLASS_LOAD]; }

// SyncReg on a flag register of the board's own window: wait until it equals `token`.
uint64_t wait_for_flag(uint32_t flag, uint32_t token) {
    return uint64_t{0x30000000 + (token >> 16)} << 32 | (flag + (KX7350_SYNC_EQ << 12) + (uint64_t{token & 0xFFFF} << 16));
}

// The next copy's token: never 0 (a cleared flag) and never one a recent copy used.
uint32_t next_token() {
    uint32_t token = 0;
    while (token == 0) token = __atomic_add_fetch(&kx7350_host()->peer_copy_token, 1, __ATOMIC_RELAXED);
    return token;
}

// The line of every remote write, under the routine that queues it.
#define KX7350_TRACE_REMOTE_WRITE(value, address)                                                            \
    KX7350_LOG(LOG_INFO, "Queuing write of 0x%08X%08X to physical 0x%08X%08X\n",                            \
               static_cast<uint32_t>((value) >> 32), static_cast<uint32_t>(value),                           \
               static_cast<uint32_t>((address) >> 32), static_cast<uint32_t>(address))

// Stage `value` in ScratchDouble0 and store it to `address` on the bus: 4 words.
uint64_t* put_remote_write(uint64_t* at, uint64_t value, uint64_t address) {
    at[0] = kStage;
    at[1] = value;
    at[2] = kSend;
    at[3] = address;
    return at + 4;
}

void peer_mutex_enter(peer_pair* p, per_device* board) {
    if (board == p->source) {
        MUTEX_ENTER(kx7350_find_per_open(p->source, p->per_open_index), p->source->per_device_mutex);
        p->source_held = true;
    } else {
        MUTEX_ENTER(nullptr, p->dest->per_device_mutex);
        p->dest_held = true;
    }
    // Whoever holds a board's mutex while this is set holds its peer's too (a full reset asks).
    if (p->source_held && p->dest_held) p->source->peer_pair_held = p->dest->peer_pair_held = 1;
}

void peer_mutex_exit(peer_pair* p, per_device* board) {
    if (p->source_held && p->dest_held) p->source->peer_pair_held = p->dest->peer_pair_held = 0;
    if (board == p->source) {
        MUTEX_EXIT(kx7350_find_per_open(p->source, p->per_open_index), p->source->per_device_mutex);
        p->source_held = false;
    } else {
        MUTEX_EXIT(nullptr, p->dest->per_device_mutex);
        p->dest_held = false;
    }
}

per_device* lower(const peer_pair* p) {
    return p->source->per_device_index < p->dest->per_device_index ? p->source : p->dest;
}
per_device* higher(const peer_pair* p) { return lower(p) == p->source ? p->dest : p->source; }

void take_both(peer_pair* p) {
    peer_mutex_enter(p, lower(p));
    peer_mutex_enter(p, higher(p));
    kx7350_peer_settle(p->source, p->dest);
}
void release_both(peer_pair* p) {
    peer_mutex_exit(p, higher(p));
    peer_mutex_exit(p, lower(p));
}

// After a sleep with the destination let go: takes it back, and with both held finds out
// whether the copy's halves are still queued. False (the block given up, status 4) when not.
bool retake_and_look(peer_pair* pair, uint64_t* block, uint32_t queue, uint32_t* status) {
    kx7350_peer_retake_dest(pair);
    if (!kx7350_peer_halves_lost(pair)) return true;
    if (block) kx7350_peer_abandon(pair->source, queue);
    *status = KX7350_DR_ERR_HW_HANG;
    return false;
}

// The destination's wait words for dest_render_id and dest_wait_id: an event already finished
// needs none, an identifier the destination cannot wait for is refused with its status.
uint32_t dest_waits(per_device* dest, const Kx7350_dr_buffer_board2board* record, uint64_t waits[2],
                    uint32_t* count) {
    *count = 0;
    for (const uint32_t id : {record->dest_render_id, record->dest_wait_id}) {
        if (id == KX7350_EVENT_ID_NONE) continue;
        uint64_t word = 0;
        const int built = kx7350_cqueue_build_sync(dest, id, id & KX7350_EVENT_ID_TAG_MASK, &word);
        if (built == KX7350_DR_OK) {
            waits[(*count)++] = word;
        } else if (built != KX7350_DR_ERR_EVENT_FINISHED) {
            KX7350_LOG(LOG_ERROR, "Unload kx7350_cqueue_build_sync() Failed. Bad ID?\n");
            return static_cast<uint32_t>(built);
        }
    }
    return KX7350_DR_OK;
}

}  // namespace

peer_pair kx7350_peer_pair(per_device* source, per_device* dest, uint32_t per_open_index) {
    peer_pair pair{};
    pair.source = source;
    pair.dest = dest;
    pair.per_open_index = per_open_index;
    return pair;
}

void kx7350_peer_take_both(peer_pair* pair) {
    MUTEX_FORBID(kx7350_find_per_open(pair->source, pair->per_open_index), pair->source->per_device_mutex);
    MUTEX_FORBID(kx7350_find_per_open(pair->source, pair->per_open_index), pair->dest->per_device_mutex);
    take_both(pair);
}

void kx7350_peer_release_both(peer_pair* pair) {
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->source->per_device_mutex);
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->dest->per_device_mutex);
    release_both(pair);
}

void kx7350_peer_lock(peer_pair* pair) {
    MUTEX_FORBID(kx7350_find_per_open(pair->source, pair->per_open_index), pair->source->per_device_mutex);
    MUTEX_FORBID(kx7350_find_per_open(pair->source, pair->per_open_index), pair->dest->per_device_mutex);
    take_both(pair);
    // A copy that sleeps between its entry and exit holds neither board; a second copy of either
    // board must not put its blocks between the first one's, or each board's queue would wait
    // for a signal that sits behind its own wait on the other board. It sleeps until the first
    // one is done, holding neither board. Nor does it queue anything on a board that a compaction
    // or resize drains (hwctl/board_drain.h), unless that board left service meanwhile.
    for (;;) {
        per_device* busy = pair->source->peer_copy_busy ? pair->source : pair->dest->peer_copy_busy ? pair->dest : nullptr;
        per_device* draining = busy                                       ? nullptr
                               : kx7350_drain_active(pair->source)      ? pair->source
                               : kx7350_drain_active(pair->dest)        ? pair->dest
                                                                        : nullptr;
        if (draining && !kx7350_board_started(draining)) draining = nullptr;
        if (!busy && !draining) break;
        release_both(pair);
        if (busy)
            KeWaitForSingleObject(&busy->peer_copy_idle, Executive, KernelMode, FALSE, nullptr);
        else
            kx7350_drain_sleep(draining, pair->per_open_index);
        take_both(pair);
    }
    for (per_device* board : {pair->source, pair->dest}) {
        board->peer_copy_busy = 1;
        KeClearEvent(&board->peer_copy_idle);
    }
}

void kx7350_peer_unlock(peer_pair* pair) {
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->source->per_device_mutex);
    if (pair->dest_held)
        MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->dest->per_device_mutex);
    if (!pair->dest_held) kx7350_peer_retake_dest(pair);
    for (per_device* board : {pair->source, pair->dest}) {
        board->peer_copy_busy = 0;
        KeSetEvent(&board->peer_copy_idle, 0, FALSE);
    }
    release_both(pair);
}

void kx7350_peer_release_dest(peer_pair* pair) {
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->source->per_device_mutex);
    if (pair->dest_held) peer_mutex_exit(pair, pair->dest);
}

void kx7350_peer_retake_dest(peer_pair* pair) {
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->source->per_device_mutex);
    if (pair->dest_held) return;
    if (pair->dest == lower(pair)) {
        peer_mutex_exit(pair, pair->source);
        take_both(pair);
    } else {
        peer_mutex_enter(pair, pair->dest);
        kx7350_peer_settle(pair->source, pair->dest);
    }
}

bool kx7350_peer_halves_lost(const peer_pair* pair) {
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->source->per_device_mutex);
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->dest->per_device_mutex);
    return pair->committed &&
           (pair->source->cqueue[unload_queue(pair->source)].reset_generation != pair->source_generation ||
            pair->dest->cqueue[load_queue(pair->dest)].reset_generation != pair->dest_generation);
}

void kx7350_peer_abandon(per_device* pdev, uint32_t queue) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    cqueue* cq = &pdev->cqueue[queue];
    if (cq->sleeper_count && cq->events_pending == 0) kx7350_queue_not_full_wakeup(pdev, KX7350_PRIVATE_OPEN, cq);
}

uint64_t* kx7350_peer_source_room(peer_pair* pair, uint32_t count, uint32_t* status) {
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->source->per_device_mutex);
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->dest->per_device_mutex);
    per_device* source = pair->source;
    const uint32_t queue = unload_queue(source);
    for (;;) {
        // The driver's own reservation takes room only when it is there: it never waits holding
        // both boards.
        uint64_t* block = kx7350_cqueue_free_space_now(source, KX7350_PRIVATE_OPEN, queue, count, status);
        if (block || *status != KX7350_DR_ERR_FAILED) return block;
        if (!kx7350_find_per_open(source, pair->per_open_index)) return nullptr;
        // Sleep for the room as the caller, holding only the source (the reservation lets it go
        // for the sleep).
        kx7350_peer_release_dest(pair);
        block = kx7350_cqueue_free_space(source, pair->per_open_index, queue, count, status);
        if (!block) {
            retake_and_look(pair, nullptr, queue, status);
            return nullptr;
        }
        // A higher destination is taken on top of the source and the room kept; a lower one
        // needs the source let go first, so the room is given up and asked for again.
        if (pair->dest != lower(pair)) return retake_and_look(pair, block, queue, status) ? block : nullptr;
        kx7350_peer_abandon(source, queue);
        if (!retake_and_look(pair, nullptr, queue, status)) return nullptr;
    }
}

uint32_t kx7350_peer_sync_entry(peer_pair* pair, Kx7350_dr_buffer_board2board* record, const buffer_info* dest_slot,
                                uint64_t* src_block, bool* no_room) {
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->source->per_device_mutex);
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->dest->per_device_mutex);
    per_device* source = pair->source;
    per_device* dest = pair->dest;
    *no_room = false;
    KX7350_LOG(LOG_DETAIL, "Destination events: Render 0x%08X, unload 0x%08X\n", record->dest_render_id,
               record->dest_wait_id);
    const uint32_t src_queue = unload_queue(source);
    const uint32_t dst_queue = load_queue(dest);
    uint32_t status = KX7350_DR_OK;

    event_table* table = &dest->event_table[KX7350_EVENT_CLASS_LOAD];
    event_slot* slot = kx7350_event_slot_take(table);
    if (!slot) {
        KX7350_LOG(LOG_ERROR, "Can not find a free event !\n");
        kx7350_peer_abandon(source, src_queue);
        return KX7350_DR_ERR_NO_ROOM;
    }
    uint64_t waits[2];
    uint32_t wait_count = 0;
    status = dest_waits(dest, record, waits, &wait_count);
    if (status != KX7350_DR_OK) {
        kx7350_peer_abandon(source, src_queue);
        return status;
    }
    const uint32_t reserve = kDestEntryWords + (record->dest_render_id != KX7350_EVENT_ID_NONE) +
                             (record->dest_wait_id != KX7350_EVENT_ID_NONE);
    uint64_t* dst_block = kx7350_cqueue_free_space_now(dest, KX7350_PRIVATE_OPEN, dst_queue, reserve, &status);
    if (!dst_block) {
        kx7350_peer_abandon(source, src_queue);
        if (status == KX7350_DR_ERR_FAILED) {
            *no_room = true;
            return status;
        }
        KX7350_LOG(LOG_ERROR, "Dst kx7350_cqueue_free_space() could not access the command queue\n");
        return status != KX7350_DR_OK ? status : KX7350_DR_ERR_FAILED;
    }

    const uint32_t token = next_token();
    src_block[0] = wait_for_flag(Scratch2, token);
    src_block[1] = kClearGo;
    src_block[2] = 0;
    status = static_cast<uint32_t>(
        kx7350_cqueue_write(source, KX7350_PRIVATE_OPEN, src_queue, src_block, KX7350_PEER_SOURCE_ENTRY_WORDS, nullptr));
    if (status != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "Src kx7350_cqueue_write() could not access the command queue\n");
        kx7350_peer_abandon(dest, dst_queue);
        return status;
    }

    const uint64_t go_address = source->hw_mapping.register_bus + Scratch2;
    KX7350_TRACE_REMOTE_WRITE(uint64_t{token}, go_address);
    uint32_t n = 0;
    for (uint32_t w = 0; w < wait_count; ++w) dst_block[n++] = waits[w];
    dst_block[n++] = kStageGo;
    dst_block[n++] = token;
    dst_block[n++] = kSendGo;
    dst_block[n++] = go_address;
    dst_block[n++] = wait_for_flag(Scratch3, token);
    dst_block[n++] = kClearDone;
    dst_block[n++] = 0;
    transfer_payload& payload = slot->payload.transfer;
    payload.kva_extra = nullptr;
    payload.user_ptr = 0;
    payload.host_index = 0xFFFF;
    payload.buffer_index = static_cast<uint8_t>(dest_slot->buffer_record->buffer_info_index);
    payload.temporary = 0;
    payload.peer_copy = 1;
    status = static_cast<uint32_t>(kx7350_cqueue_write(dest, KX7350_PRIVATE_OPEN, dst_queue, dst_block, n, slot));
    if (status != KX7350_DR_OK) {
        // Cannot happen with the room reserved; should it, nothing would ever give the source's
        // wait for go, so the source is reset rather than left to wait for ever.
        KX7350_LOG(LOG_ERROR, "Dst kx7350_cqueue_write() could not access the command queue\n");
        kx7350_big_reset(source, KX7350_PRIVATE_OPEN, 0);
        return status;
    }
    record->dest_event_id = kx7350_event_issue(dest, table, KX7350_EVENT_ID_LOAD_TAG);
    pair->committed = true;
    pair->token = token;
    pair->source_generation = source->cqueue[src_queue].reset_generation;
    pair->dest_generation = dest->cqueue[dst_queue].reset_generation;
    return KX7350_DR_OK;
}

uint32_t kx7350_portal_peer_registers(per_device* dest, uint32_t per_open_index, const Kx7350_dr_range& source,
                                     const Kx7350_dr_range& dest_range, const buffer_record* dest_record,
                                     array_registers* registers, Kx7350_dr_xyz* image_size) {
    MUTEX_REQUIRE(nullptr, dest->per_device_mutex);
    // The copy has checked the extents (1 up to the array registers' reach), so they and their
    // powers of two fit; the box's far corner is computed wide, as coordinates may be anywhere.
    const int64_t size[3] = {int64_t{source.range_max.x} - source.range_min.x + 1,
                             int64_t{source.range_max.y} - source.range_min.y + 1,
                             int64_t{source.range_max.z} - source.range_min.z + 1};
    image_size->x = static_cast<int32_t>(kx7350_round_up_power_of_2(static_cast<uint32_t>(size[0])));
    image_size->y = static_cast<int32_t>(kx7350_round_up_power_of_2(static_cast<uint32_t>(size[1])));
    image_size->z = static_cast<int32_t>(kx7350_round_up_power_of_2(static_cast<uint32_t>(size[2])));
    // The portal box starts at the segment's first element and has the image's extents.
    Kx7350_dr_range portal = dest_range;
    const int64_t far[3] = {int64_t{portal.range_min.x} + image_size->x - 1, int64_t{portal.range_min.y} + image_size->y - 1,
                            int64_t{portal.range_min.z} + image_size->z - 1};
    for (const int64_t coordinate : far) {
        if (coordinate > INT32_MAX) {
            KX7350_LOG(LOG_ERROR, "kx7350_build_addressing_mode() failed\n");
            return KX7350_DR_ERR_BAD_ARG;
        }
    }
    portal.range_max = {static_cast<int32_t>(far[0]), static_cast<int32_t>(far[1]), static_cast<int32_t>(far[2])};
    const int built = kx7350_build_addressing_mode(dest, per_open_index, registers, dest_record, &portal, 0, 0,
                                                   dest_record->actual_element_size, 0);
    if (built != KX7350_DR_OK) KX7350_LOG(LOG_ERROR, "kx7350_build_addressing_mode() failed\n");
    return static_cast<uint32_t>(built);
}

uint32_t kx7350_portal_peer_setup(per_device* dest, uint32_t per_open_index, dma_request* request,
                                  const Kx7350_dr_buffer_board2board* record, hostmem_buffer_record* transient,
                                  const buffer_record* dest_record) {
    MUTEX_REQUIRE(nullptr, dest->per_device_mutex);
    const Kx7350_dr_range& range = request->client.range;
    Kx7350_dr_buffer_load& c = request->client;
    request->size[0] = range.range_max.x - range.range_min.x + 1;
    request->size[1] = range.range_max.y - range.range_min.y + 1;
    request->size[2] = range.range_max.z - range.range_min.z + 1;
    c.host_buffer_id = KX7350_HOST_BUFFER_ID_NONE;
    c.host_ptr = 0;
    c.host_dimension = dest_record->dimension;
    c.host_element_size = dest_record->actual_element_size;
    c.host_alignment = 0;
    c.host_origin = {0, 0, 0};
    port_record& port = dest->port_record[KX7350_MAX_PORTS - 1];
    const Kx7350_dr_range& d = record->dest_range;
    KX7350_LOG(LOG_INFO, "Dest min (%d, %d, %d), max (%d, %d, %d) maps to\n", d.range_min.x, d.range_min.y,
               d.range_min.z, d.range_max.x, d.range_max.y, d.range_max.z);
    const uint32_t built =
        kx7350_portal_peer_registers(dest, per_open_index, range, d, dest_record, &port.regs, &c.host_size);
    const uint64_t image = uint64_t(dest_record->actual_element_size + 1u) * uint32_t(c.host_size.x) *
                           uint32_t(c.host_size.y) * uint32_t(c.host_size.z);
    KX7350_LOG(LOG_INFO, "portal dimensions (%d, %d, %d), size 0x%08X bytes.\n", c.host_size.x, c.host_size.y,
               c.host_size.z, static_cast<uint32_t>(image));
    if (built != KX7350_DR_OK) return built;

    auto* list = static_cast<sg_list*>(ExAllocatePoolWithTag(PagedPool, 3 * sizeof(sg_entry), KX7350_SG_LIST_TAG));
    if (!list) {
        KX7350_LOG(LOG_ERROR, "Can not allocate the portal's bus-address list.\n");
        return KX7350_DR_ERR_NO_HOST_MEMORY;
    }
    list->capacity = 1;
    list->sg_count = 1;
    list->entry[0] = {dest->hw_mapping.memory_bus + port.pci_base, static_cast<uint32_t>(image), 0};
    list->entry[1] = {0, 0, 0};

    *transient = hostmem_buffer_record{};
    transient->index = -1;
    transient->id = KX7350_HOST_BUFFER_ID_NONE;
    transient->size = static_cast<uint32_t>(image);
    request->host_record = transient;
    kx7350_DMA_holds_take_list(&request->holds, list);
    return KX7350_DR_OK;
}

uint32_t kx7350_portal_peer_write(peer_pair* pair, const port_record* port) {
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->source->per_device_mutex);
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->dest->per_device_mutex);
    uint32_t status = KX7350_DR_OK;
    uint64_t* block = kx7350_peer_source_room(pair, kPortalWriteWords, &status);
    if (!block) {
        KX7350_LOG(LOG_ERROR, "could not access the command queue\n");
        return status != KX7350_DR_OK ? status : KX7350_DR_ERR_FAILED;
    }
    const uint64_t base = pair->dest->hw_mapping.register_bus + 0x40ull * port->index;
    uint64_t values[kPortalWriteWords / 4] = {port->pci_base, port->pci_size};
    uint64_t targets[kPortalWriteWords / 4] = {base + Port0pciBase, base + Port0pciTop};
    for (uint32_t k = 0; k < 6; ++k) {
        values[2 + k] = port->regs.value[k];
        targets[2 + k] = base + Port0ArrayBase + 8 * k;
    }
    for (uint32_t k = 8; k < 8 + kPortalTrailerWrites; ++k) targets[k] = base + kPortalTrailerOffset;  // values 0
    uint64_t* at = block;
    for (uint32_t k = 0; k < kPortalWriteWords / 4; ++k) {
        KX7350_TRACE_REMOTE_WRITE(values[k], targets[k]);
        at = put_remote_write(at, values[k], targets[k]);
    }
    return static_cast<uint32_t>(kx7350_cqueue_write(pair->source, pair->per_open_index, unload_queue(pair->source),
                                                     block, kPortalWriteWords, nullptr));
}

uint32_t kx7350_peer_sync_exit(peer_pair* pair) {
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->source->per_device_mutex);
    MUTEX_REQUIRE(kx7350_find_per_open(pair->source, pair->per_open_index), pair->dest->per_device_mutex);
    uint32_t status = KX7350_DR_OK;
    uint64_t* block = kx7350_peer_source_room(pair, kExitWords, &status);
    if (!block) {
        KX7350_LOG(LOG_ERROR, "Src kx7350_cqueue_free_space() could not access the command queue\n");
        return status != KX7350_DR_OK ? status : KX7350_DR_ERR_FAILED;
    }
    const uint64_t done_address = pair->dest->hw_mapping.register_bus + Scratch3;
    KX7350_TRACE_REMOTE_WRITE(uint64_t{pair->token}, done_address);
    put_remote_write(block, pair->token, done_address);
    status = static_cast<uint32_t>(kx7350_cqueue_write(pair->source, KX7350_PRIVATE_OPEN, unload_queue(pair->source),
                                                       block, kExitWords, nullptr));
    if (status != KX7350_DR_OK)
        KX7350_LOG(LOG_ERROR, "Src kx7350_cqueue_write() could not access the command queue\n");
    return status;
}
