// The DMA command stream builder: the chunk header (wait words, prologue, register load and the
// six array registers), the DMA word and its pairs over the host list, the event, and the counts
// a transfer holds until it retires.
#include "dma/dma_stream.h"

#include <cstring>

#include "core/dki_bus_addr.h"
#include "core/dki_lock.h"
#include "dma/dma_events.h"
#include "dma/dma_passes.h"
#include "dma/dma_request.h"
#include "hostmem/hostmem_record.h"
#include "hwctl/big_reset.h"
#include "hwctl/cqueue.h"
#include "hwctl/cqueue_space.h"
#include "hwctl/events.h"
#include "hwctl/registers.h"
#include "hwmem/hwmem_addressing.h"
#include "hwmem/hwmem_record.h"
#include "hwmem/hwmem_state.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DMA);

namespace {

constexpr uint32_t kMaxReservation = KX7350_CQUEUE_MAX_QWORDS - 1;  // 511: the Return takes the last word
constexpr uint32_t kRegisterWords = 7;                               // LoadReg and six values
constexpr uint32_t kEpilogueWords = 3;
constexpr uint64_t kLoadRegIn = 0x400000000003F370ull;   // six registers from InboundArrayBase
constexpr uint64_t kLoadRegOut = 0x400000000003F310ull;  // six registers from OutboundArrayBase
constexpr uint64_t kDmaIn = 0x2000000000000000ull;
constexpr uint64_t kDmaOut = 0x1000000000000000ull;

// One direction's fixed parts.
struct direction {
    bool load;
    uint32_t event_class;
    uint32_t queue;
    const uint64_t* prologue;
    uint32_t prologue_words;
    uint64_t load_reg;
    uint64_t dma_word;
    kx7350_hwmem_field board_count;
    uint32_t host_count_shift;
};

direction direction_of(const per_device* pdev, uint32_t tag) {
    const bool load = tag == KX7350_EVENT_ID_LOAD_TAG;
    const uint32_t event_class = load ? 0 : 2;
    return {load,
            event_class,
            pdev->queue_map[event_class],
            load ? load_prologue : unload_prologue,
            queue_sync_prologue_length[event_class],
            load ? kLoadRegIn : kLoadRegOut,
            load ? kDmaIn : kDmaOut,
            load ? KX7350_HWMEM_LOAD_COUNT : KX7350_HWMEM_UNLOAD_COUNT,
            load ? KX7350_HOSTMEM_LOAD_COUNT_SHIFT : KX7350_HOSTMEM_UNLOAD_COUNT_SHIFT};
}

uint32_t low32(const void* pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)); }

// The pairs of `count` blocks of `length` bytes, `pitch` apart, from host offset `start` of the
// list: each block cut where a list entry ends, so that no pair leaves its entry. Written at
// `out` up to `budget` words (only counted when `out` is nullptr); answers the words, or 0 when
// they do not fit.
uint32_t write_block_pairs(per_device* pdev, uint32_t per_open_index, const sg_list* list, uint32_t start,
                           uint32_t length, uint32_t pitch, uint32_t count, uint64_t* out, uint32_t budget) {
    uint32_t words = 0;
    uint32_t entry = 0;
    uint64_t entry_start = 0;
    uint64_t entry_end = list->sg_count ? list->entry[0].length : 0;
    for (uint32_t block = 0; block < count; ++block) {
        uint64_t offset = uint64_t(start) + uint64_t(block) * pitch;
        uint64_t remaining = length;
        while (remaining) {
            while (offset >= entry_end && entry + 1 < list->sg_count) {
                ++entry;
                entry_start = entry_end;
                entry_end += list->entry[entry].length;
            }
            if (offset >= entry_end || offset < entry_start) return 0;  // outside the list
            const uint64_t portion = std::min<uint64_t>(remaining, entry_end - offset);
            if (words + 2 > budget) return 0;
            if (out) {
                out[words] = list->entry[entry].pci_address + (offset - entry_start);
                out[words + 1] = portion;  // increment 0: one block per pair
            }
            words += 2;
            if (out) KX7350_LOG(LOG_DETAIL, "this xfer =%d remainder=%d.\n", static_cast<uint32_t>(portion),
                       static_cast<uint32_t>(remaining - portion));
            offset += portion;
            remaining -= portion;
        }
    }
    return words;
}

// The host bytes as blocks at one pitch: the whole span, planes, or rows.
void block_geometry(const dma_request& r, uint32_t* length, uint32_t* pitch, uint32_t* count) {
    const uint32_t row = uint32_t(r.size[0]) * r.host_element_bytes;
    if (r.rows_contiguous && r.planes_contiguous) {
        *length = r.span, *pitch = 0, *count = 1;
    } else if (r.rows_contiguous) {
        *length = row * uint32_t(r.size[1]), *pitch = r.plane_pitch, *count = uint32_t(r.size[2]);
    } else if (r.planes_contiguous) {
        *length = row, *pitch = r.row_pitch, *count = uint32_t(r.size[1]) * uint32_t(r.size[2]);
    } else if (r.size[1] > 1) {
        *length = row, *pitch = r.row_pitch, *count = uint32_t(r.size[1]);
    } else {
        *length = row, *pitch = r.plane_pitch, *count = uint32_t(r.size[2]);
    }
}

// Pairs of every block of the transfer. Planes whose rows are broken are sent plane after plane.
uint32_t write_transfer_pairs(per_device* pdev, uint32_t per_open_index, const dma_request& r, const sg_list* list,
                              uint64_t* out, uint32_t budget) {
    uint32_t length, pitch, count;
    block_geometry(r, &length, &pitch, &count);
    if (out) KX7350_LOG(LOG_DETAIL, "xfer dim count=%d, len=%d, hIncr=%d.\n", count, length, pitch);
    if (out) KX7350_LOG(LOG_DETAIL, "X %s Y %s dZ = %d.\n", r.rows_contiguous ? "contig" : "broken",
               r.planes_contiguous ? "contig" : "broken", r.size[2]);
    const bool plane_by_plane = !r.rows_contiguous && !r.planes_contiguous && r.size[1] > 1;
    const uint32_t planes = plane_by_plane ? uint32_t(r.size[2]) : 1;
    uint32_t words = 0;
    for (uint32_t z = 0; z < planes; ++z) {
        const uint32_t written = write_block_pairs(pdev, per_open_index, list, r.start + z * r.plane_pitch, length,
                                                   pitch, count, out ? out + words : nullptr, budget - words);
        if (!written) return 0;
        words += written;
    }
    return words;
}

// Releases what the set-up handed on when the transfer is not queued.
void release_after_failure(per_device* pdev, uint32_t per_open_index, dma_request* request, cqueue* cq) {
    if (cq->sleeper_count && cq->events_pending == 0) kx7350_queue_not_full_wakeup(pdev, per_open_index, cq);
    if (!request->host_record && request->kva_extra && request->user_ptr) {
        KX7350_LOG(LOG_INFO, "unlocking user buffer (kva extra %08Xh).\n", low32(request->kva_extra));
        MDL* mdl = static_cast<MDL*>(request->kva_extra);
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        request->kva_extra = nullptr;
        kx7350_locked_buffers_lower(kx7350_find_per_open(pdev, per_open_index));
    }
    if (request->user_sg_list) {
        ExFreePool(request->user_sg_list);
        request->user_sg_list = nullptr;
    }
}

// The board buffer is looked up again under the board mutex: it may have been freed since the
// set-up released that mutex.
bool board_buffer_still_there(per_device* pdev, const dma_request& r) {
    const buffer_info& slot = pdev->hwmem.buffer_info[r.client.buffer_id & 0xFF];
    return slot.in_use && slot.id == r.client.buffer_id && slot.buffer_record == r.buffer_record;
}

// A 16th pending transfer of one direction on one buffer would wrap its 4-bit counter.
bool counts_full(const direction& d, const dma_request& r) {
    if (kx7350_hwmem_get(r.buffer_record, d.board_count) == d.board_count.mask) return true;
    return r.host_record && kx7350_hostmem_field(r.host_record->state, d.host_count_shift) == KX7350_HOSTMEM_COUNT_MAX;
}

// Wait words in front of the prologue; answers the first header word used, or fails.
uint32_t add_waits(per_device* pdev, uint32_t per_open_index, uint32_t tag, const direction& d, dma_request* r,
                   uint32_t* first) {
    *first = KX7350_DMA_WAIT_SLOTS;
    const uint32_t wait_id = r->client.wait_id;
    if (wait_id != KX7350_EVENT_ID_NONE) {
        uint64_t word = 0;
        const int status = kx7350_cqueue_build_sync(pdev, wait_id, tag ^ KX7350_EVENT_ID_UNLOAD_TAG, &word);
        if (status == KX7350_DR_OK) {
            // On one shared queue the two directions already run in order.
            if (pdev->queue_map[0] != pdev->queue_map[2]) r->header[--*first] = word;
        } else if (status != KX7350_DR_ERR_EVENT_FINISHED && (wait_id & KX7350_EVENT_ID_TAG_MASK) != tag) {
            KX7350_LOG(LOG_ERROR, "Got bad previous load id, %08X.\n", wait_id);
            return static_cast<uint32_t>(status);
        }
    }
    const uint32_t render_id = r->client.render_id;
    if (render_id != KX7350_EVENT_ID_NONE) {
        uint64_t word = 0;
        const int status = kx7350_cqueue_build_sync(pdev, render_id, KX7350_EVENT_ID_RENDER_TAG, &word);
        if (status == KX7350_DR_OK) {
            if (d.queue != pdev->queue_map[1]) r->header[--*first] = word;
        } else if (status != KX7350_DR_ERR_EVENT_FINISHED) {
            KX7350_LOG(LOG_ERROR, "Got bad render id, %08X.\n", render_id);
            return static_cast<uint32_t>(status);
        }
    }
    return KX7350_DR_OK;
}

// The transfer's counts and payload once its block is committed.
void account(per_device* pdev, uint32_t per_open_index, const direction& d, dma_request* r, event_slot* slot,
             bool held) {
    transfer_payload& payload = slot->payload.transfer;
    payload.temporary = static_cast<uint8_t>(r->temporary);
    payload.host_index = 0xFFFF;
    payload.kva_extra = r->kva_extra;
    payload.user_ptr = r->kva_extra ? r->user_ptr : 0;
    payload.length = r->host_length;
    payload.buffer_index = static_cast<uint8_t>(r->buffer_record->buffer_info_index);
    if (!held) kx7350_hwmem_counter_raise(r->buffer_record, d.board_count);
    if (hostmem_buffer_record* host = r->host_record) {
        per_host* h = kx7350_host();
        per_open* po = kx7350_find_per_open(pdev, per_open_index);
        MUTEX_ENTER(po, h->per_host_mutex);
        if (!held) kx7350_hostmem_count_raise(&host->state, d.host_count_shift);
        // A load's temporary buffer is freed by the retirement of its transfer.
        if (d.load && r->temporary) kx7350_hostmem_field_set(&host->state, KX7350_HOSTMEM_NEED_TO_FREE_SHIFT, 1);
        payload.host_index = static_cast<uint16_t>(host->index);
        if (host->ba) ExFreePool(host->ba);
        host->ba = nullptr;
        MUTEX_EXIT(po, h->per_host_mutex);
    }
    if (r->user_sg_list) {
        ExFreePool(r->user_sg_list);
        r->user_sg_list = nullptr;
    }
}

// The counts of a transfer that sleeps for room between its chunks: raised before its first
// chunk is committed, so that its board buffer is neither freed, moved nor resized and its host
// buffer's free stays deferred while the board mutex is released.
struct held_counts {
    per_device* pdev;
    uint32_t per_open_index;
    const direction* d;
    dma_request* request;
    bool held;
};

void hold_host_count(held_counts* h, bool raise) {
    hostmem_buffer_record* host = h->request->host_record;
    if (!host) return;
    per_open* po = kx7350_find_per_open(h->pdev, h->per_open_index);
    MUTEX_ENTER(po, kx7350_host()->per_host_mutex);
    if (raise)
        kx7350_hostmem_count_raise(&host->state, h->d->host_count_shift);
    else
        kx7350_hostmem_count_lower(&host->state, h->d->host_count_shift);
    MUTEX_EXIT(po, kx7350_host()->per_host_mutex);
}

uint32_t hold_counts(void* context) {
    held_counts* h = static_cast<held_counts*>(context);
    kx7350_hwmem_counter_raise(h->request->buffer_record, h->d->board_count);
    hold_host_count(h, true);
    // Resize refuses the buffer until the last chunk is queued: the chunks carry its address.
    ++h->request->buffer_record->chunked_transfers;
    h->held = true;
    return KX7350_DR_OK;
}

// The last chunk is queued (its event now holds the counts) or the transfer gave up.
void end_chunks(held_counts* h) {
    if (h->held) --h->request->buffer_record->chunked_transfers;
}

void release_counts(held_counts* h) {
    if (!h->held) return;
    end_chunks(h);
    kx7350_hwmem_counter_lower(h->request->buffer_record, h->d->board_count);
    hold_host_count(h, false);
    h->held = false;
}

// The direction's event slot for a transfer whose earlier chunks are already queued: they are
// covered only by this event, so the transfer does not give up while retirement can still free
// the slot at `next` (all 256 of the direction pending). The caller holds a reserved block, so
// the board mutex stays held: finished events are retired here, polling each millisecond for up
// to the direction's timeout.
event_slot* slot_for_queued_chunks(per_device* pdev, uint32_t per_open_index, uint32_t tag, event_table* table) {
    const uint32_t limit_ms = kx7350_host()->timeout[tag == KX7350_EVENT_ID_LOAD_TAG ? 0 : 2];
    for (uint32_t waited = 0;; ++waited) {
        kx7350_DMA_update_events(pdev, per_open_index, 0, tag);
        if (event_slot* slot = kx7350_event_slot_take(table)) return slot;
        if (waited >= limit_ms) return nullptr;
        if (waited == 0) KX7350_LOG(LOG_INFO, "Load/unload waiting for a free event\n");
        KeStallExecutionProcessor(1000);
    }
}

// A later chunk failed without a reset: the chunks already queued still reach the host pages
// and both buffers, so a closing block carries the transfer's event and retirement releases
// them. Answers the slot committed, or nullptr when the board had to be reset instead (the
// queues are then empty).
event_slot* close_queued_chunks(per_device* pdev, uint32_t per_open_index, uint32_t tag, const direction& d,
                                event_table* table) {
    uint32_t status = KX7350_DR_OK;
    uint64_t* block = kx7350_cqueue_free_space(pdev, per_open_index, d.queue, kEpilogueWords + 1, &status);
    if (block && status == KX7350_DR_OK) {
        if (event_slot* slot = slot_for_queued_chunks(pdev, per_open_index, tag, table)) {
            std::memcpy(block, queue_sync_epilogue, kEpilogueWords * sizeof(uint64_t));
            if (kx7350_cqueue_write(pdev, per_open_index, d.queue, block, kEpilogueWords, slot) == KX7350_DR_OK)
                return slot;
        }
    }
    if (status != KX7350_DR_ERR_HW_HANG) {
        KX7350_LOG(LOG_ERROR, "Transfer chunks queued without their event, resetting the hardware\n");
        kx7350_big_reset(pdev, per_open_index, 0);
    }
    return nullptr;
}

}  // namespace

uint32_t kx7350_DMA_buffer_move(per_device* pdev, uint32_t per_open_index, uint32_t tag, dma_request* request,
                                uint32_t mutex_held) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    const direction d = direction_of(pdev, tag);
    event_table* table = &pdev->event_table[d.event_class];
    cqueue* cq = &pdev->cqueue[d.queue];
    per_open* po = kx7350_find_per_open(pdev, per_open_index);

    // Header: wait slots, prologue, register load; the six values follow once built.
    std::memcpy(&request->header[KX7350_DMA_WAIT_SLOTS], d.prologue, d.prologue_words * sizeof(uint64_t));
    request->header[KX7350_DMA_WAIT_SLOTS + d.prologue_words] = d.load_reg;
    uint64_t* registers = &request->header[KX7350_DMA_WAIT_SLOTS + d.prologue_words + 1];

    sg_list* list = request->user_sg_list;
    if (!list) {
        list = request->host_record->ba;
        request->host_length = request->host_record->size;
    }
    const bool contiguous = request->rows_contiguous && request->planes_contiguous;
    uint32_t budget = 2 * list->sg_count + 3;
    uint32_t reservation = budget + d.prologue_words + 13;
    const uint32_t capped_budget = 498 - d.prologue_words;
    // A fully contiguous transfer whose list does not fit one block goes in chunks of rows.
    const bool list_too_long = contiguous && reservation > kMaxReservation;
    if (list_too_long) {
        reservation = kMaxReservation;
        budget = capped_budget;
    }
    if (!contiguous) {
        // Blocks at a pitch take a pair per piece of each block: room for all of them, up to the cap.
        const uint32_t pairs = write_transfer_pairs(pdev, per_open_index, *request, list, nullptr, capped_budget - 3);
        if (pairs + 3 > budget) budget = pairs ? pairs + 3 : capped_budget;
        reservation = budget + d.prologue_words + 13;
        if (reservation > kMaxReservation) {
            reservation = kMaxReservation;
            budget = capped_budget;
        }
    }
    KX7350_LOG(LOG_DETAIL, "Hardware transfer size (%d, %d, %d).\n", request->size[0], request->size[1],
               request->size[2]);
    KX7350_LOG(LOG_DETAIL, "Host dim (%d, %d, %d), %d s/g entries.\n", request->client.host_size.x,
               request->client.host_size.y, request->client.host_size.z, list->sg_count);

    if (!mutex_held) MUTEX_ENTER(po, pdev->per_device_mutex);
    uint32_t status = KX7350_DR_OK;
    uint64_t* block = nullptr;
    uint32_t first = KX7350_DMA_WAIT_SLOTS;
    uint32_t words = 0;
    event_slot* slot = nullptr;
    held_counts held{pdev, per_open_index, &d, request, false};
    uint32_t committed = 0;
    do {
        if (pdev->hw_map_count) {
            KX7350_LOG(LOG_ERROR, "DMA is not allowed when HW mapping-portals are active.\n");
            status = KX7350_DR_ERR_DMA_PORTAL_CONFLICT;
            break;
        }
        block = kx7350_cqueue_free_space(pdev, per_open_index, d.queue, reservation, &status);
        if (!block || status != KX7350_DR_OK) {
            KX7350_LOG(LOG_ERROR, "could not access the command queue\n");
            if (status == KX7350_DR_OK) status = KX7350_DR_ERR_FAILED;
            break;
        }
        // Looked at after the reservation, which may have slept with the board mutex released.
        if (!board_buffer_still_there(pdev, *request)) {
            KX7350_LOG(LOG_ERROR, "Buffer ID 0x%08X not valid now\n", request->client.buffer_id);
            status = KX7350_DR_ERR_BAD_ID;
            break;
        }
        if (counts_full(d, *request)) {
            KX7350_LOG(LOG_ERROR, "Too many pending transfers on Buffer ID %08Xh.\n", request->client.buffer_id);
            status = KX7350_DR_ERR_LIMIT;
            break;
        }
        const uint32_t host_address =
            request->client.host_buffer_id != KX7350_HOST_BUFFER_ID_NONE
                ? request->start
                : (static_cast<uint32_t>(request->client.host_ptr) + request->start) | request->row_pitch;
        array_registers values{};
        status = static_cast<uint32_t>(kx7350_build_addressing_mode(
            pdev, per_open_index, &values, request->buffer_record, &request->client.range, host_address, 1,
            static_cast<int32_t>(request->host_element_bytes) - 1, static_cast<int32_t>(request->client.host_alignment)));
        if (status != KX7350_DR_OK) {
            KX7350_LOG(LOG_ERROR, "Addressing mode bad.\n");
            break;
        }
        std::memcpy(registers, values.value, sizeof values.value);
        status = add_waits(pdev, per_open_index, tag, d, request, &first);
        if (status != KX7350_DR_OK) break;
        const uint32_t header_words = KX7350_DMA_WAIT_SLOTS + d.prologue_words + kRegisterWords - first;
        std::memcpy(block, &request->header[first], header_words * sizeof(uint64_t));
        uint64_t* dma = block + header_words;

        const bool whole_list =
            contiguous && !list_too_long && request->start == 0 && request->span == request->host_length;
        uint32_t length, pitch, count;
        block_geometry(*request, &length, &pitch, &count);
        uint32_t pairs = 0;
        if (whole_list) {
            KX7350_LOG(LOG_INFO, "Moving entire host buffer %d sg entries becomes %d qwords.\n", list->sg_count,
                       budget);
            list->dma_command = d.dma_word;
            std::memcpy(dma, &list->dma_command, budget * sizeof(uint64_t));
            words = header_words + budget;
        } else if (count == 1 &&
                   (pairs = write_transfer_pairs(pdev, per_open_index, *request, list, dma + 1, budget - 3)) != 0) {
            dma[0] = d.dma_word;
            dma[1 + pairs] = 0;
            dma[2 + pairs] = 0;
            words = header_words + pairs + 3;
        } else {
            // Several blocks, or one block too long for one chunk, which goes as its rows.
            // A plane is sent in pieces that must share one chunk; planes spanning more list
            // entries than a chunk holds pairs for go as their rows, plane after plane.
            const uint32_t plane_pieces = std::min<uint32_t>(list->sg_count, length / 4096 + 2);
            const bool big_planes = request->rows_contiguous && request->size[1] > 1 &&
                                    2 * plane_pieces + 3 > budget;
            const bool rows = !request->rows_contiguous || count == 1 || big_planes;
            if (count == 1 || big_planes) {
                length = uint32_t(request->size[0]) * request->host_element_bytes;
                pitch = request->row_pitch;
                count = uint32_t(request->size[1]) * uint32_t(request->size[2]);
            }
            dma_chunk chunk{pdev, per_open_index, d.queue, table, block, header_words, dma, 0, budget, reservation,
                            d.dma_word, &request->header[KX7350_DMA_WAIT_SLOTS], d.prologue_words + kRegisterWords,
                            &registers[KX7350_RANGE_MIN], 0, hold_counts, &held};
            status = kx7350_DMA_passes(&chunk, request, list, request->start, length, pitch, count, rows);
            committed = chunk.committed;
            if (status != KX7350_DR_OK) break;
            block = chunk.block;
            chunk.dma[chunk.words] = 0;
            chunk.dma[chunk.words + 1] = 0;
            words = chunk.header_words + chunk.words + 2;
        }
        slot = kx7350_event_slot_take(table);
        if (!slot && committed) slot = slot_for_queued_chunks(pdev, per_open_index, tag, table);
        if (!slot) {
            if (whole_list)
                KX7350_LOG(LOG_ERROR, "Load can not find a free event !\n");
            else
                KX7350_LOG(LOG_ERROR, "Load/unload can not find a free event\n");
            status = KX7350_DR_ERR_NO_ROOM;
            break;
        }
        std::memcpy(block + words, queue_sync_epilogue, kEpilogueWords * sizeof(uint64_t));
        words += kEpilogueWords;
        status = static_cast<uint32_t>(kx7350_cqueue_write(pdev, per_open_index, d.queue, block, words, slot));
        if (status != KX7350_DR_OK) KX7350_LOG(LOG_ERROR, "Command Queue write fail\n");
    } while (false);

    // Committed chunks still reach the pages and buffers until the queue has run past them or a
    // reset has emptied it (status 4). Any other failure after a commit queues a closing block
    // with the event, which then owns the pages and counts like a finished transfer's; the
    // client hears of the failure and gets no event.
    event_slot* closing = nullptr;
    if (status != KX7350_DR_OK && committed && status != KX7350_DR_ERR_HW_HANG) {
        KX7350_LOG(LOG_ERROR, "Transfer failed after %d chunks were queued.\n", committed);
        closing = close_queued_chunks(pdev, per_open_index, tag, d, table);
        if (!closing) status = KX7350_DR_ERR_HW_HANG;
    }
    if (status == KX7350_DR_OK || closing) {
        end_chunks(&held);
        account(pdev, per_open_index, d, request, closing ? closing : slot, held.held);
        const uint32_t event_id = kx7350_event_issue(pdev, table, tag);
        if (!closing) request->client.event_id = event_id;
        KX7350_LOG(LOG_DETAIL, "returning load ID %08X\n", event_id);
    } else {
        release_counts(&held);
        release_after_failure(pdev, per_open_index, request, cq);
    }
    if (!mutex_held) MUTEX_EXIT(po, pdev->per_device_mutex);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}
