// The render request.
#include "render/render_request.h"

#include <cstring>

#include "core/copy.h"
#include "core/low32.h"
#include "core/records.h"
#include "hwctl/board_drain.h"
#include "hwctl/cqueue_space.h"
#include "hwctl/events.h"
#include "hwmem/hwmem_addressing.h"
#include "hwmem/hwmem_ids.h"
#include "hwmem/hwmem_state.h"
#include "render/render_block.h"
#include "render/render_cache.h"
#include "render/render_lists.h"

KX7350_TRACE_MODULE(KX7350_MODULE_RENDER);

namespace {

constexpr uint32_t kNoId = 0xFFFFFFFF;
static_assert(KX7350_DR_RENDER_BUFFERS == KX7350_RENDER_BUFFERS && KX7350_DR_RENDER_LUTS == KX7350_RENDER_LUTS);

// One render being built under per_device_mutex: its block, the words written so far, and the
// buffers it will count once the block is committed.
struct render_build {
    per_device* pdev;
    uint32_t per_open_index;
    uint32_t queue;
    uint32_t writable;  // positions of the set named for writing (bit j: position j)
    uint64_t* block;
    uint32_t n;
    render_payload payload;  // bit j of buffer_mask: counted buffer j (set 0-4, table 5 + i)
    uint8_t tables_written;  // bit i: this block loads table i
    uint8_t tables_cached;   // bit i: this block relies on an earlier load of table i
};

// The checks every buffer a render names passes: identifier, attachment, rights, map access.
// Answers the buffer's slot with 0, or nullptr with the status.
buffer_info* kx7350_render_check_buffer(render_build& b, uint32_t id, uint32_t rights, int* status) {
    buffer_info* slot = KX7350_HWMEM_ID_VALIDATE(b.pdev, id, status);
    if (!slot) return nullptr;
    *status = KX7350_HWMEM_ATTACH_CHECK(slot, b.per_open_index);
    if (*status == KX7350_DR_OK) *status = KX7350_HWMEM_PERMISSION_CHECK(slot, b.per_open_index, rights);
    if (*status == KX7350_DR_OK) *status = KX7350_HWMEM_MAP_ACCESS_CHECK(slot, b.per_open_index, rights);
    if (*status == KX7350_DR_OK) *status = KX7350_HWMEM_DAMAGE_CHECK(slot);
    return *status == KX7350_DR_OK ? slot : nullptr;
}

// A table load reads `entries` elements from the start of its buffer: all of them must lie
// inside the buffer's padded array.
bool kx7350_render_table_fits(const buffer_record* record, uint32_t entries) {
    const uint64_t array_bytes = uint64_t{(record->array_dim_reg & 0xF) + 1u} * (uint64_t{record->array_size_reg[0]} + 1) *
                                 (uint64_t{record->array_size_reg[1]} + 1) * (uint64_t{record->array_size_reg[2]} + 1);
    return uint64_t{entries} * (record->actual_element_size + 1u) <= array_bytes;
}

// The buffer checks of table `table`'s buffer, and its size against the entries the load reads
// (28). Answers the buffer's slot with 0, or nullptr with the status.
buffer_info* kx7350_render_check_table(render_build& b, uint32_t table, const Kx7350_dr_lut& lut, int* status) {
    buffer_info* slot = kx7350_render_check_buffer(b, lut.buffer_id, KX7350_RIGHTS_READ, status);
    if (slot && !kx7350_render_table_fits(slot->buffer_record, lut.entries)) {
        KX7350_LOG(LOG_ERROR, "Lookup table %d reads past the end of Buffer ID %08Xh.\n", table, lut.buffer_id);
        *status = KX7350_DR_ERR_BAD_ARG;
        return nullptr;
    }
    return slot;
}

void kx7350_render_count(render_build& b, uint32_t j, const buffer_info* slot) {
    b.payload.buffer_mask = static_cast<uint16_t>(b.payload.buffer_mask | 1u << j);
    b.payload.buffer_index[j] = static_cast<uint8_t>(slot->buffer_record->buffer_info_index);
}

// A wait word for event `id` of another queue, traced with the wait's own lines; none for
// 0xFFFFFFFF or a finished event. `shared_with_load`: the word is dropped when the render queue
// is the load queue, whose blocks run in order anyway. 0, or the status of a bad identifier.
int kx7350_render_wait(render_build& b, uint32_t id, uint32_t tag, bool shared_with_load, const char* waiting,
                       const char* bad) {
    if (id == kNoId) return KX7350_DR_OK;
    KX7350_LOG(LOG_DETAIL, waiting, id);
    uint64_t word = 0;
    const int built = kx7350_cqueue_build_sync(b.pdev, id, tag, &word);
    if (built == KX7350_DR_ERR_EVENT_FINISHED) return KX7350_DR_OK;
    if (built != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, bad, id);
        return built;
    }
    if (!shared_with_load || b.queue != b.pdev->queue_map[KX7350_EVENT_CLASS_LOAD]) b.block[b.n++] = word;
    return KX7350_DR_OK;
}

// Every table buffer the request names passes its checks before anything is reserved; the
// tables are checked again as the block is built, since a wait for queue room lets others in.
int kx7350_render_tables_precheck(render_build& b, const Kx7350_dr_all_buffers_data& set) {
    for (uint32_t i = 0; i < KX7350_RENDER_LUTS; ++i) {
        int status;
        if (set.luts[i].buffer_id != kNoId && !kx7350_render_check_table(b, i, set.luts[i], &status)) return status;
    }
    return KX7350_DR_OK;
}

// The lookup-table loads. A table's buffer is checked even when the table already holds that
// load, so a cached entry never lets a caller use a buffer it may not use.
int kx7350_render_tables(render_build& b, const Kx7350_dr_all_buffers_data& set) {
    uint32_t loaded = 0;
    for (uint32_t i = 0; i < KX7350_RENDER_LUTS; ++i) {
        const Kx7350_dr_lut& lut = set.luts[i];
        if (lut.buffer_id == kNoId) continue;
        int status;
        const buffer_info* slot = kx7350_render_check_table(b, i, lut, &status);
        if (!slot) return status;
        // Counted while the render is pending, so the table cannot be freed or moved under it.
        kx7350_render_count(b, KX7350_RENDER_BUFFERS + i, slot);
        if (kx7350_render_cache_holds(b.pdev, i, lut)) {
            b.tables_cached = static_cast<uint8_t>(b.tables_cached | 1u << i);
            continue;
        }
        if (loaded == 0) {
            b.block[b.n++] = KX7350_RENDER_SCRATCH7_LOAD;
            b.block[b.n++] = 0;
        }
        b.block[b.n++] = KX7350_RENDER_LUT_LOAD;
        b.block[b.n++] = slot->buffer_record->address;
        b.block[b.n++] = kx7350_render_lut_operation(i, lut.entries);
        b.block[b.n++] = kx7350_render_lut_wait(++loaded);
        b.tables_written = static_cast<uint8_t>(b.tables_written | 1u << i);
    }
    return KX7350_DR_OK;
}

// Positions of the set that the request names for writing (bit j: position j): a written flag
// counts only for a position that names a buffer. The Volume is only ever read.
uint32_t kx7350_render_writable(const Kx7350_dr_render& request, const Kx7350_dr_all_buffers_data& set) {
    uint32_t writable = 0;
    for (uint32_t j = 1; j < KX7350_RENDER_BUFFERS; ++j)
        if (set.buffers[j].buffer_id != kNoId && request.written[j - 1]) writable |= 1u << j;
    return writable;
}

// The buffer set's array registers, for all five positions: an empty position gets an array
// that reaches nothing, so no operation can use what an earlier block left loaded there.
int kx7350_render_set(render_build& b, const Kx7350_dr_all_buffers_data& set) {
    for (uint32_t j = 0; j < KX7350_RENDER_BUFFERS; ++j) {
        const Kx7350_dr_render_buffer& buffer = set.buffers[j];
        b.block[b.n] = kx7350_render_array_load(kx7350_render_array_first[j]);
        if (buffer.buffer_id == kNoId) {
            std::memcpy(&b.block[b.n + 1], kx7350_render_no_array, sizeof kx7350_render_no_array);
            b.n += 7;
            continue;
        }
        const uint32_t rights = b.writable & (1u << j) ? KX7350_RIGHTS_WRITE : KX7350_RIGHTS_READ;
        int status;
        const buffer_info* slot = kx7350_render_check_buffer(b, buffer.buffer_id, rights, &status);
        if (!slot) return status;
        kx7350_render_count(b, j, slot);
        array_registers registers;
        status = kx7350_build_addressing_mode(b.pdev, b.per_open_index, &registers, slot->buffer_record,
                                              &buffer.range, 0, 1, 0, 0);
        if (status != KX7350_DR_OK) {
            KX7350_LOG(LOG_ERROR, "Addressing mode bad for buffer %d in Render.\n", j);
            return status;
        }
        std::memcpy(&b.block[b.n + 1], registers.value, sizeof registers.value);
        b.n += 7;
    }
    return KX7350_DR_OK;
}

// Copies a client list into the block and validates it there; the operations it starts may
// write only the positions named for writing.
int kx7350_render_list(render_build& b, uint64_t address, uint32_t count, const char* copy_error,
                       const char* parse_error) {
    if (kx7350_copyin(kx7350_low32(address), &b.block[b.n], count * 8) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, copy_error, kx7350_low32(address));
        return KX7350_DR_ERR_COPY_FAULT;
    }
    if (kx7350_render_parse_buffer(&b.block[b.n], count, b.writable) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "%s", parse_error);
        return KX7350_DR_ERR_BAD_ARG;
    }
    b.n += count;
    return KX7350_DR_OK;
}

void kx7350_render_copy_words(render_build& b, const uint64_t* words, uint32_t count) {
    std::memcpy(&b.block[b.n], words, count * sizeof *words);
    b.n += count;
}

// A pending render per counted buffer must still fit its 4-bit render count: 2 when it would
// not (a buffer named twice counts twice), before anything is committed.
int kx7350_render_counts_fit(const render_build& b) {
    for (uint32_t j = 0; j < KX7350_RENDER_COUNTED; ++j) {
        if (!(b.payload.buffer_mask & (1u << j))) continue;
        uint32_t uses = 0;
        for (uint32_t k = 0; k < KX7350_RENDER_COUNTED; ++k)
            if ((b.payload.buffer_mask & (1u << k)) && b.payload.buffer_index[k] == b.payload.buffer_index[j]) ++uses;
        const buffer_record* record = b.pdev->hwmem.buffer_info[b.payload.buffer_index[j]].buffer_record;
        if (kx7350_hwmem_get(record, KX7350_HWMEM_RENDER_COUNT) + uses > KX7350_HWMEM_RENDER_COUNT.mask) {
            KX7350_LOG(LOG_ERROR, "Buffer ID %08Xh has too many renders pending.\n",
                       b.pdev->hwmem.buffer_info[b.payload.buffer_index[j]].id);
            return KX7350_DR_ERR_LIMIT;
        }
    }
    return KX7350_DR_OK;
}

// Reserves, builds, commits and issues; runs with per_device_mutex held.
int kx7350_render_queue(render_build& b, Kx7350_dr_render& request, const Kx7350_dr_all_buffers_data& set,
                        uint32_t budget) {
    per_device* pdev = b.pdev;
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, b.per_open_index), pdev->per_device_mutex);
    // Nothing is queued while a compaction or resize drains the board.
    int status = kx7350_drain_wait(pdev, b.per_open_index);
    if (status != KX7350_DR_OK) return status;
    if (pdev->hardware_dead) return KX7350_DR_ERR_HW_DEAD;
    status = kx7350_render_tables_precheck(b, set);
    if (status != KX7350_DR_OK) return status;
    uint32_t reserved = KX7350_DR_OK;
    b.block = kx7350_cqueue_free_space(pdev, b.per_open_index, b.queue, budget, &reserved);
    if (!b.block || reserved != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "could not access the command queue\n");
        return reserved != KX7350_DR_OK ? static_cast<int>(reserved) : KX7350_DR_ERR_QUEUE;
    }
    event_table* table = &pdev->event_table[KX7350_EVENT_CLASS_RENDER];
    event_slot* slot = kx7350_event_slot_take(table);
    if (!slot) {
        KX7350_LOG(LOG_ERROR, "Render can not find a free event !\n");
        return KX7350_DR_ERR_NO_ROOM;
    }
    slot->payload.render.buffer_mask = 0;

    status = kx7350_render_wait(b, request.lut_load_id, KX7350_EVENT_ID_LOAD_TAG, true,
                                    "Waiting(1) on load event 0x%08X\n", "Got bad LUT load id, %08X.\n");
    if (status != KX7350_DR_OK) return status;
    status = kx7350_render_tables(b, set);
    if (status == KX7350_DR_OK) status = kx7350_render_set(b, set);
    if (status != KX7350_DR_OK) return status;

    if (request.state_buffer && request.state_count) {
        status = kx7350_render_list(b, request.state_buffer, request.state_count,
                                    "copyin of State buffer failed, ptr = %Xh\n", "parsing of State buffer failed\n");
        if (status != KX7350_DR_OK) return status;
        KX7350_LOG(LOG_INFO, "Sending the State Block\n");
    }
    status = kx7350_render_wait(b, request.load_id, KX7350_EVENT_ID_LOAD_TAG, true,
                                "Waiting(2) on load event 0x%08X\n", "Got bad load id, %08X.\n");
    if (status != KX7350_DR_OK) return status;
    // Render and unload work never share a queue: a built word always stays.
    status = kx7350_render_wait(b, request.unload_id, KX7350_EVENT_ID_UNLOAD_TAG, false,
                                "Waiting(3) on unload event 0x%08X\n", "Got bad unload id, %08X.\n");
    if (status != KX7350_DR_OK) return status;
    if (request.render_buffer) {
        // With QueueSync the semaphore that the transfer blocks also take brackets the Render list.
        const bool queue_sync = kx7350_host()->queue_sync == 1;
        if (queue_sync) kx7350_render_copy_words(b, render_prologue, 5);
        status = kx7350_render_list(b, request.render_buffer, request.render_count,
                                    "copyin of Render buffer failed, ptr = %Xh\n", "parsing of Render buffer failed\n");
        if (status != KX7350_DR_OK) return status;
        if (queue_sync) kx7350_render_copy_words(b, queue_sync_epilogue, 3);
    }

    status = kx7350_render_counts_fit(b);
    if (status == KX7350_DR_OK) status = kx7350_cqueue_write(pdev, b.per_open_index, b.queue, b.block, b.n, slot);
    if (status != KX7350_DR_OK) return status;

    request.render_id = kx7350_event_issue(pdev, table, KX7350_EVENT_ID_RENDER_TAG);
    KX7350_LOG(LOG_DETAIL, "returning render ID %08X (%d)\n", request.render_id,
               kx7350_event_id_slot(request.render_id));
    slot->payload.render = b.payload;
    for (uint32_t j = 0; j < KX7350_RENDER_COUNTED; ++j)
        if (b.payload.buffer_mask & (1u << j))
            kx7350_hwmem_counter_raise(pdev->hwmem.buffer_info[b.payload.buffer_index[j]].buffer_record,
                                       KX7350_HWMEM_RENDER_COUNT);
    // Only loads that reach the board are remembered.
    for (uint32_t i = 0; i < KX7350_RENDER_LUTS; ++i) {
        if (b.tables_cached & (1u << i)) kx7350_render_cache_relied_on(pdev, i);
        if (b.tables_written & (1u << i)) kx7350_render_cache_record(pdev, i, set.luts[i], request.render_id);
    }
    return KX7350_DR_OK;
}

// Refuses, before anything is reserved, a table load whose entry count does not fit the
// operation's field.
int kx7350_render_check_tables(const Kx7350_dr_all_buffers_data& set) {
    for (uint32_t i = 0; i < KX7350_RENDER_LUTS; ++i) {
        const Kx7350_dr_lut& lut = set.luts[i];
        if (lut.buffer_id != kNoId && (lut.entries == 0 || lut.entries > KX7350_RENDER_LUT_ENTRIES_MAX)) {
            KX7350_LOG(LOG_ERROR, "Lookup table %d asks for %d entries.\n", i, lut.entries);
            return KX7350_DR_ERR_BAD_ARG;
        }
    }
    return KX7350_DR_OK;
}

// The words the block may take: the driver's own, both lists, and the QueueSync brackets. A sum
// beyond 32 bits stays beyond the reservation's limit.
uint32_t kx7350_render_budget(const Kx7350_dr_render& request) {
    uint64_t budget = KX7350_RENDER_BASE_WORDS;
    if (request.state_buffer) budget += request.state_count;
    if (request.render_buffer) budget += request.render_count;
    if (kx7350_host()->queue_sync == 1) budget += 8;
    return budget > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(budget);
}

int kx7350_render_request(per_device* pdev, uint32_t per_open_index, Kx7350_dr_render& request) {
    if (request.all_buffers_data == 0) {
        KX7350_LOG(LOG_ERROR, "Buffer parameter to Kx7350_dr_render missing.\n");
        return KX7350_DR_ERR_BAD_ARG;
    }
    Kx7350_dr_all_buffers_data set;
    if (kx7350_copyin(kx7350_low32(request.all_buffers_data), &set, sizeof set) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_dr_all_buffers_data failed, ptr = %Xh\n",
                   kx7350_low32(request.all_buffers_data));
        return KX7350_DR_ERR_COPY_FAULT;
    }
    request.render_id = kNoId;
    int status = kx7350_render_check_tables(set);
    if (status != KX7350_DR_OK) return status;

    render_build b{};
    b.pdev = pdev;
    b.per_open_index = per_open_index;
    b.queue = pdev->queue_map[KX7350_EVENT_CLASS_RENDER];
    b.writable = kx7350_render_writable(request, set);
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_ENTER(po, pdev->per_device_mutex);
    status = kx7350_render_queue(b, request, set, kx7350_render_budget(request));
    KX7350_EVENT_LOG("Started event 0x%08X\n", request.render_id);
    // Nothing was committed: clients waiting for room that no retirement will wake are woken here.
    cqueue* cq = &pdev->cqueue[b.queue];
    if (status != KX7350_DR_OK && cq->sleeper_count && !cq->events_pending)
        kx7350_queue_not_full_wakeup(pdev, per_open_index, cq);
    MUTEX_EXIT(po, pdev->per_device_mutex);
    return status;
}

}  // namespace

int kx7350_ioctl_do_render(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_dr_render request;
    if (kx7350_copyin(user, &request, sizeof request) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_dr_render failed, arg = %Xh\n", kx7350_low32(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    request.status = static_cast<uint32_t>(kx7350_render_request(pdev, per_open_index, request));
    const int result = kx7350_copyout(&request, user, sizeof request);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}
