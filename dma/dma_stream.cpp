// The DMA command stream builder: the chunk header (wait words, prologue, register load and the
// six array registers), the DMA word and its pairs over the host list, the event, and the hand-over
// of what the transfer holds to it.
#include "dma/dma_stream.h"

#include <cstring>

#include "core/dki_bus_addr.h"
#include "core/dki_lock.h"
#include "dma/dma_events.h"
#include "dma/dma_host_list.h"
#include "dma/dma_passes.h"
#include "dma/dma_request.h"
#include "dma/dma_wait.h"
#include "hwctl/big_reset.h"
#include "hwctl/board_drain.h"
#include "hwctl/cqueue.h"
#include "hwctl/cqueue_space.h"
#include "hwctl/events.h"
#include "hwctl/registers.h"
#include "hwmem/hwmem_addressing.h"
#include "hwmem/hwmem_ids.h"
#include "hwmem/hwmem_record.h"
#include "hwmem/hwmem_state.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DMA);

namespace {

constexpr uint32_t kMaxReservation = KX7350_CQUEUE_MAX_QWORDS - 1;  // 511: the Return takes the last word
constexpr uint32_t kRegisterWords = 7;                               // LoadReg and six values
constexpr uint32_t kEpilogueWords = 3;
constexpr uint32_t kClosingWords = 1;      // a noop: a closing block exists for its event word
constexpr uint32_t kNoLimit = 0xFFFFFFFF;
constexpr uint32_t kDefaultWaitMs = 10000;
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
};

direction direction_of(const per_device* pdev, uint32_t tag) {
    const bool load = tag == KX7350_EVENT_ID_LOAD_TAG;
    const uint32_t event_class = load ? KX7350_EVENT_CLASS_LOAD : KX7350_EVENT_CLASS_UNLOAD;
    return {load,
            event_class,
            pdev->queue_map[event_class],
            load ? load_prologue : unload_prologue,
            queue_sync_prologue_length[event_class],
            load ? kLoadRegIn : kLoadRegOut,
            load ? kDmaIn : kDmaOut,
            load ? KX7350_HWMEM_LOAD_COUNT : KX7350_HWMEM_UNLOAD_COUNT};
}

// The pairs of `count` blocks of `length` bytes, `pitch` apart, from host offset `start` of the
// list: each block cut where a list entry ends, so that no pair leaves its entry. Written at
// `out` up to `budget` words (only counted when `out` is nullptr); answers the words, or 0 when
// they do not fit.
uint32_t write_block_pairs(per_device* pdev, uint32_t per_open_index, const sg_list* list, uint32_t start,
                           uint32_t length, uint32_t pitch, uint32_t count, uint64_t* out, uint32_t budget) {
    uint32_t words = 0;
    host_list_walk w = kx7350_host_list_start(list);
    for (uint32_t block = 0; block < count; ++block) {
        uint64_t offset = uint64_t(start) + uint64_t(block) * pitch;
        uint64_t remaining = length;
        while (remaining) {
            host_list_piece piece;
            if (!kx7350_host_list_piece(&w, offset, remaining, &piece)) return 0;
            if (words + 2 > budget) return 0;
            if (out) {
                out[words] = piece.bus;
                out[words + 1] = piece.bytes;  // increment 0: one block per pair
            }
            words += 2;
            if (out) KX7350_LOG(LOG_DETAIL, "this xfer =%d remainder=%d.\n", static_cast<uint32_t>(piece.bytes),
                       static_cast<uint32_t>(remaining - piece.bytes));
            offset += piece.bytes;
            remaining -= piece.bytes;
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

// The board buffer is looked up again under the board mutex: it may have been freed since the
// set-up released that mutex.
bool board_buffer_still_there(per_device* pdev, const dma_request& r) {
    const buffer_info& slot = pdev->hwmem.buffer_info[r.client.buffer_id & 0xFF];
    return slot.in_use && slot.id == r.client.buffer_id && slot.buffer_record == r.buffer_record;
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
            if (pdev->queue_map[KX7350_EVENT_CLASS_LOAD] != pdev->queue_map[KX7350_EVENT_CLASS_UNLOAD])
                r->header[--*first] = word;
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
            if (d.queue != pdev->queue_map[KX7350_EVENT_CLASS_RENDER]) r->header[--*first] = word;
        } else if (status != KX7350_DR_ERR_EVENT_FINISHED) {
            KX7350_LOG(LOG_ERROR, "Got bad render id, %08X.\n", render_id);
            return static_cast<uint32_t>(status);
        }
    }
    return KX7350_DR_OK;
}


// A reset of a queue throws away every block it held, and whoever waits on that work learns of
// it: a sync or close-time waiter on an event is told by the reset's failure retirement (status
// 4); a client asleep for room is woken by the reset and reserves afresh on the restarted queue,
// which is all a transfer with nothing committed yet does; a transfer that has committed chunks
// and then let the board go (asleep for room, or for an event slot) compares the queue's
// reset_generation with the one it committed under after every such wait, and on a change
// queues nothing more, gives back what it holds and answers 4.

// One transfer on its way into the queue: what the steps below share.
struct transfer {
    per_device* pdev;
    uint32_t per_open_index;
    uint32_t tag;
    direction d;
    dma_request* request;
    event_table* table;
    cqueue* cq;
    const sg_list* list = nullptr;  // the host list the pairs are built from
    uint32_t budget = 0;            // DMA word, pairs and terminator of one chunk
    uint32_t reservation = 0;       // words reserved for every chunk
    bool list_too_long = false;     // a fully contiguous list that does not fit one chunk
    uint64_t* registers = nullptr;  // the six array register values in the request's header
    uint64_t* block = nullptr;      // the chunk being written
    uint32_t words = 0;             // words of the open chunk, header included
    uint32_t committed = 0;         // chunks committed without the event
    uint32_t generation = 0;        // the queue's reset_generation when the first chunk was committed
    bool whole_list = false;        // sent as the host list unchanged
};

transfer transfer_of(per_device* pdev, uint32_t per_open_index, uint32_t tag, dma_request* request) {
    const direction d = direction_of(pdev, tag);
    transfer t{pdev, per_open_index, tag, d, request, &pdev->event_table[d.event_class], &pdev->cqueue[d.queue]};
    t.registers = &request->header[KX7350_DMA_WAIT_SLOTS + d.prologue_words + 1];
    return t;
}

// The header every chunk repeats: prologue and register load behind the two wait slots; the
// six register values follow once built.
void prepare_header(transfer* t) {
    std::memcpy(&t->request->header[KX7350_DMA_WAIT_SLOTS], t->d.prologue, t->d.prologue_words * sizeof(uint64_t));
    t->request->header[KX7350_DMA_WAIT_SLOTS + t->d.prologue_words] = t->d.load_reg;
}

// The host list and the room every chunk reserves: a whole list in one block when it fits, else
// as many pairs as a block holds.
void size_chunks(transfer* t) {
    dma_request* request = t->request;
    const sg_list* list = request->holds.list;
    if (request->host_record) request->host_length = request->host_record->size;
    t->list = list;
    const bool contiguous = request->rows_contiguous && request->planes_contiguous;
    uint32_t budget = 2 * list->sg_count + 3;
    uint32_t reservation = budget + t->d.prologue_words + 13;
    const uint32_t capped_budget = 498 - t->d.prologue_words;
    // A fully contiguous transfer whose list does not fit one block goes in chunks of rows.
    t->list_too_long = contiguous && reservation > kMaxReservation;
    if (t->list_too_long) {
        reservation = kMaxReservation;
        budget = capped_budget;
    }
    if (!contiguous) {
        // Blocks at a pitch take a pair per piece of each block: room for all of them, up to the cap.
        const uint32_t pairs =
            write_transfer_pairs(t->pdev, t->per_open_index, *request, list, nullptr, capped_budget - 3);
        if (pairs + 3 > budget) budget = pairs ? pairs + 3 : capped_budget;
        reservation = budget + t->d.prologue_words + 13;
        if (reservation > kMaxReservation) {
            reservation = kMaxReservation;
            budget = capped_budget;
        }
    }
    t->budget = budget;
    t->reservation = reservation;
    per_device* pdev = t->pdev;
    uint32_t per_open_index = t->per_open_index;
    KX7350_LOG(LOG_DETAIL, "Hardware transfer size (%d, %d, %d).\n", request->size[0], request->size[1],
               request->size[2]);
    KX7350_LOG(LOG_DETAIL, "Host dim (%d, %d, %d), %d s/g entries.\n", request->client.host_size.x,
               request->client.host_size.y, request->client.host_size.z, list->sg_count);
}

uint32_t refuse_with_portals(transfer* t) {
    per_device* pdev = t->pdev;
    uint32_t per_open_index = t->per_open_index;
    if (!pdev->hw_map_count) return KX7350_DR_OK;
    KX7350_LOG(LOG_ERROR, "DMA is not allowed when HW mapping-portals are active.\n");
    return KX7350_DR_ERR_DMA_PORTAL_CONFLICT;
}

// After every wait that may have let the board go once chunks are committed: a reset of the
// queue meanwhile threw them away, and nothing more may be queued.
uint32_t after_wait(void* context) {
    transfer* t = static_cast<transfer*>(context);
    per_device* pdev = t->pdev;
    uint32_t per_open_index = t->per_open_index;
    // The board buffer is held from the first commit on.
    if (t->request->holds.board_buffer && t->cq->reset_generation != t->generation) {
        KX7350_LOG(LOG_ERROR, "Command queue %d was reset under the transfer: its queued chunks are gone.\n",
                   t->d.queue);
        return KX7350_DR_ERR_HW_HANG;
    }
    return refuse_with_portals(t);
}

// Before the first chunk is committed: the board buffer's count and its place are held across
// every sleep for room between chunks, and the queue's reset generation is noted.
uint32_t hold_board_buffer(void* context) {
    transfer* t = static_cast<transfer*>(context);
    kx7350_DMA_holds_take_board_buffer(&t->request->holds, t->request->buffer_record, t->d.board_count, true);
    t->generation = t->cq->reset_generation;
    return KX7350_DR_OK;
}

// The first chunk's room, then the board buffer looked at again: it may have been freed while
// the set-up had let go of the board or while the reservation slept, and a compaction that ran
// while it slept for room (it meets the drain there) may have left it damaged.
uint32_t reserve_first_chunk(transfer* t) {
    per_device* pdev = t->pdev;
    uint32_t per_open_index = t->per_open_index;
    uint32_t status = KX7350_DR_OK;
    t->block = kx7350_cqueue_free_space(pdev, per_open_index, t->d.queue, t->reservation, &status);
    if (!t->block || status != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "could not access the command queue\n");
        t->block = nullptr;
        return status != KX7350_DR_OK ? status : KX7350_DR_ERR_FAILED;
    }
    if ((status = refuse_with_portals(t)) != KX7350_DR_OK) return status;
    if (!board_buffer_still_there(pdev, *t->request)) {
        KX7350_LOG(LOG_ERROR, "Buffer ID 0x%08X not valid now\n", t->request->client.buffer_id);
        return KX7350_DR_ERR_BAD_ID;
    }
    if (const int damaged = KX7350_HWMEM_DAMAGE_CHECK(&pdev->hwmem.buffer_info[t->request->client.buffer_id & 0xFF]))
        return static_cast<uint32_t>(damaged);
    if (kx7350_hwmem_get(t->request->buffer_record, t->d.board_count) == t->d.board_count.mask) {
        KX7350_LOG(LOG_ERROR, "Too many pending transfers on Buffer ID %08Xh.\n", t->request->client.buffer_id);
        return KX7350_DR_ERR_LIMIT;
    }
    return KX7350_DR_OK;
}

// The array registers and the wait words; the first chunk's header is copied into its block.
uint32_t write_first_header(transfer* t) {
    per_device* pdev = t->pdev;
    uint32_t per_open_index = t->per_open_index;
    dma_request* request = t->request;
    const uint32_t host_address =
        request->client.host_buffer_id != KX7350_HOST_BUFFER_ID_NONE
            ? request->start
            : (static_cast<uint32_t>(request->client.host_ptr) + request->start) | request->row_pitch;
    array_registers values{};
    uint32_t status = static_cast<uint32_t>(kx7350_build_addressing_mode(
        pdev, per_open_index, &values, request->buffer_record, &request->client.range, host_address, 1,
        static_cast<int32_t>(request->host_element_bytes) - 1, static_cast<int32_t>(request->client.host_alignment)));
    if (status != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "Addressing mode bad.\n");
        return status;
    }
    std::memcpy(t->registers, values.value, sizeof values.value);
    uint32_t first = KX7350_DMA_WAIT_SLOTS;
    status = add_waits(pdev, per_open_index, t->tag, t->d, request, &first);
    if (status != KX7350_DR_OK) return status;
    t->words = KX7350_DMA_WAIT_SLOTS + t->d.prologue_words + kRegisterWords - first;
    std::memcpy(t->block, &request->header[first], t->words * sizeof(uint64_t));
    return KX7350_DR_OK;
}

// The DMA part: the whole list as it stands, one block's pairs, or the pass loop, which commits
// every chunk but the last. The last chunk is left open, its terminator written.
uint32_t write_chunks(transfer* t) {
    per_device* pdev = t->pdev;
    uint32_t per_open_index = t->per_open_index;
    dma_request* request = t->request;
    const sg_list* list = t->list;
    const uint32_t header_words = t->words;
    uint64_t* dma = t->block + header_words;
    const bool contiguous = request->rows_contiguous && request->planes_contiguous;
    t->whole_list = contiguous && !t->list_too_long && request->start == 0 && request->span == request->host_length;
    uint32_t length, pitch, count;
    block_geometry(*request, &length, &pitch, &count);
    uint32_t pairs = 0;
    if (t->whole_list) {
        KX7350_LOG(LOG_INFO, "Moving entire host buffer %d sg entries becomes %d qwords.\n", list->sg_count,
                   t->budget);
        // The transfer's own list: the DMA word is written into it, then the list is copied as is.
        const_cast<sg_list*>(list)->dma_command = t->d.dma_word;
        std::memcpy(dma, &list->dma_command, t->budget * sizeof(uint64_t));
        t->words = header_words + t->budget;
        return KX7350_DR_OK;
    }
    if (count == 1 &&
        (pairs = write_transfer_pairs(pdev, per_open_index, *request, list, dma + 1, t->budget - 3)) != 0) {
        dma[0] = t->d.dma_word;
        dma[1 + pairs] = 0;
        dma[2 + pairs] = 0;
        t->words = header_words + pairs + 3;
        return KX7350_DR_OK;
    }
    // Several blocks, or one block too long for one chunk, which goes as its rows. A plane is
    // sent in pieces that must share one chunk; planes spanning more list entries than a chunk
    // holds pairs for go as their rows, plane after plane.
    const uint32_t plane_pieces = std::min<uint32_t>(list->sg_count, length / 4096 + 2);
    const bool big_planes = request->rows_contiguous && request->size[1] > 1 && 2 * plane_pieces + 3 > t->budget;
    const bool rows = !request->rows_contiguous || count == 1 || big_planes;
    if (count == 1 || big_planes) {
        length = uint32_t(request->size[0]) * request->host_element_bytes;
        pitch = request->row_pitch;
        count = uint32_t(request->size[1]) * uint32_t(request->size[2]);
    }
    dma_chunk chunk{pdev, per_open_index, t->d.queue, t->table, t->block, header_words, dma, 0, t->budget,
                    t->reservation, t->d.dma_word, &request->header[KX7350_DMA_WAIT_SLOTS],
                    t->d.prologue_words + kRegisterWords, &t->registers[KX7350_RANGE_MIN], 0, hold_board_buffer,
                    after_wait, t};
    const uint32_t status = kx7350_DMA_passes(&chunk, request, list, request->start, length, pitch, count, rows);
    t->committed = chunk.committed;
    if (status != KX7350_DR_OK) return status;
    t->block = chunk.block;
    chunk.dma[chunk.words] = 0;
    chunk.dma[chunk.words + 1] = 0;
    t->words = chunk.header_words + chunk.words + 2;
    return KX7350_DR_OK;
}

// A block reserved in the queue and written, waiting for its event slot.
struct held_block {
    uint64_t* block;       // its place in the command area
    uint32_t words;        // the words written there
    uint32_t reservation;  // the count it was reserved with
};

// The direction's event slot for a block whose transfer has earlier chunks queued: they are
// covered only by this event, so the transfer waits for the slot rather than give up. The slot
// at `next` is then held by the class's oldest event (all 256 pending): the transfer sleeps on
// that event's retirement with the board let go, bounded by the queue's time-out (a registry
// value of "no limit" gives the default bound here: this is no client's own wait). The block's
// room is given up for the sleep, since another client may reserve it meanwhile: its words wait
// in pool memory and go back into room reserved afresh.
event_slot* slot_for_queued_chunks(transfer* t, held_block* held, uint32_t* status) {
    per_device* pdev = t->pdev;
    uint32_t per_open_index = t->per_open_index;
    const uint32_t configured = kx7350_host()->timeout[t->d.queue];
    const uint32_t limit_ms = configured == 0 || configured == kNoLimit ? kDefaultWaitMs : configured;
    const bool can_sleep = kx7350_find_per_open(pdev, per_open_index) != nullptr;
    *status = KX7350_DR_OK;
    for (uint32_t round = 0;; ++round) {
        kx7350_DMA_update_events(pdev, per_open_index, 0, t->tag);
        if (event_slot* slot = kx7350_event_slot_take(t->table)) return slot;
        if (!can_sleep || round == KX7350_EVENT_SLOTS) break;
        if (round == 0) KX7350_LOG(LOG_INFO, "Load/unload waiting for a free event\n");
        auto* words = static_cast<uint64_t*>(
            ExAllocatePoolWithTag(PagedPool, held->words * sizeof(uint64_t), KX7350_SG_LIST_TAG));
        if (!words) break;
        std::memcpy(words, held->block, held->words * sizeof(uint64_t));
        held->block = nullptr;
        const uint32_t oldest = t->table->slot[t->table->next].event_id;
        bool failed = false;
        const uint32_t woken = kx7350_DMA_wait_events(pdev, per_open_index, &oldest, 1, limit_ms, &failed);
        *status = after_wait(t);
        if (*status == KX7350_DR_OK) {
            held->block = kx7350_cqueue_free_space(pdev, per_open_index, t->d.queue, held->reservation, status);
            if (held->block && *status == KX7350_DR_OK) {
                *status = after_wait(t);
            } else if (*status == KX7350_DR_OK) {
                *status = KX7350_DR_ERR_FAILED;
            }
        }
        if (*status == KX7350_DR_OK) std::memcpy(held->block, words, held->words * sizeof(uint64_t));
        ExFreePool(words);
        if (*status != KX7350_DR_OK) {
            held->block = nullptr;
            return nullptr;
        }
        if (woken != KX7350_DR_SYNC_WAIT_STATUS_OCCURRED) break;
    }
    *status = KX7350_DR_ERR_NO_ROOM;
    return nullptr;
}

// The last chunk with the transfer's event.
uint32_t commit_last_chunk(transfer* t, event_slot** taken) {
    per_device* pdev = t->pdev;
    uint32_t per_open_index = t->per_open_index;
    uint32_t status = KX7350_DR_OK;
    event_slot* slot = kx7350_event_slot_take(t->table);
    if (!slot && t->committed) {
        held_block held{t->block, t->words, t->reservation};
        slot = slot_for_queued_chunks(t, &held, &status);
        t->block = held.block;
    }
    if (status != KX7350_DR_OK) return status;
    if (!slot) {
        if (t->whole_list)
            KX7350_LOG(LOG_ERROR, "Load can not find a free event !\n");
        else
            KX7350_LOG(LOG_ERROR, "Load/unload can not find a free event\n");
        return KX7350_DR_ERR_NO_ROOM;
    }
    std::memcpy(t->block + t->words, queue_sync_epilogue, kEpilogueWords * sizeof(uint64_t));
    t->words += kEpilogueWords;
    status = static_cast<uint32_t>(kx7350_cqueue_write(pdev, per_open_index, t->d.queue, t->block, t->words, slot));
    if (status != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "Command Queue write fail\n");
        return status;
    }
    *taken = slot;
    return KX7350_DR_OK;
}

// Every step from the board mutex to the last commit.
uint32_t queue_transfer(transfer* t, event_slot** slot) {
    uint32_t status = refuse_with_portals(t);
    if (status == KX7350_DR_OK) status = reserve_first_chunk(t);
    if (status == KX7350_DR_OK) status = write_first_header(t);
    if (status == KX7350_DR_OK) status = write_chunks(t);
    if (status == KX7350_DR_OK) status = commit_last_chunk(t, slot);
    return status;
}

// The event takes over what the transfer holds (dma_holds.h) once its block is committed; a
// transfer committed in one block takes its board buffer's count only now.
void hand_to_event(transfer* t, event_slot* slot) {
    dma_request* r = t->request;
    if (!r->holds.board_buffer)
        kx7350_DMA_holds_take_board_buffer(&r->holds, r->buffer_record, t->d.board_count, false);
    kx7350_DMA_holds_hand_to_event(t->pdev, t->per_open_index, &r->holds, slot, r->host_length, t->d.load);
}

// A later chunk failed while the queue kept the chunks already committed: they still reach the
// host pages and both buffers, so a closing block carries the transfer's event and retirement
// releases them. Every committed chunk gave back the semaphore stages it took, so the closing
// block touches no stage. Answers the slot committed, or nullptr when the queue lost the chunks
// (reset meanwhile, or reset here because the event could not be queued).
event_slot* close_queued_chunks(transfer* t) {
    per_device* pdev = t->pdev;
    uint32_t per_open_index = t->per_open_index;
    uint32_t status = KX7350_DR_OK;
    uint64_t* block = kx7350_cqueue_free_space(pdev, per_open_index, t->d.queue, kClosingWords + 1, &status);
    if (block && status == KX7350_DR_OK) status = after_wait(t);
    if (block && status == KX7350_DR_OK) {
        block[0] = 0;  // noop: the block exists for its event word
        held_block held{block, kClosingWords, kClosingWords + 1};
        if (event_slot* slot = slot_for_queued_chunks(t, &held, &status)) {
            if (kx7350_cqueue_write(pdev, per_open_index, t->d.queue, held.block, kClosingWords, slot) == KX7350_DR_OK)
                return slot;
        }
    }
    if (t->cq->reset_generation == t->generation) {
        KX7350_LOG(LOG_ERROR, "Transfer chunks queued without their event, resetting the hardware\n");
        kx7350_big_reset(pdev, per_open_index, 0);
    }
    return nullptr;
}

// The end of a transfer that did not get its event onto the queue. Chunks committed and still
// in the queue get a closing block with the event, which then owns what the transfer held, like
// a finished transfer's (the client hears of the failure and gets no event); otherwise nothing
// is left queued and the transfer gives back everything itself. Answers the client's status.
uint32_t end_failed_transfer(transfer* t, uint32_t status) {
    per_device* pdev = t->pdev;
    uint32_t per_open_index = t->per_open_index;
    if (t->committed && t->cq->reset_generation == t->generation) {
        KX7350_LOG(LOG_ERROR, "Transfer failed after %d chunks were queued.\n", t->committed);
        if (event_slot* closing = close_queued_chunks(t)) {
            hand_to_event(t, closing);
            const uint32_t event_id = kx7350_event_issue(pdev, t->table, t->tag);
            KX7350_LOG(LOG_DETAIL, "returning load ID %08X\n", event_id);
            return status;
        }
    }
    if (t->committed) status = KX7350_DR_ERR_HW_HANG;
    if (t->cq->sleeper_count && t->cq->events_pending == 0) kx7350_queue_not_full_wakeup(pdev, per_open_index, t->cq);
    kx7350_DMA_holds_release(pdev, per_open_index, &t->request->holds);
    return status;
}

}  // namespace

uint32_t kx7350_DMA_buffer_move(per_device* pdev, uint32_t per_open_index, uint32_t tag, dma_request* request,
                                uint32_t mutex_held) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    if (mutex_held) MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    transfer t = transfer_of(pdev, per_open_index, tag, request);
    prepare_header(&t);
    size_chunks(&t);
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    if (!mutex_held) MUTEX_ENTER(po, pdev->per_device_mutex);
    // Nothing is queued while a compaction or resize drains the board (a copy's segments passed
    // that wait before the copy took both boards). The request gives back what it holds; what a
    // compaction meanwhile did to its board buffer is looked at once its room is reserved.
    uint32_t status = mutex_held ? KX7350_DR_OK : static_cast<uint32_t>(kx7350_drain_wait(pdev, per_open_index));
    if (status != KX7350_DR_OK) {
        MUTEX_EXIT(po, pdev->per_device_mutex);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return status;
    }
    kx7350_DMA_holds_take_mark(&request->holds, pdev);
    event_slot* slot = nullptr;
    status = queue_transfer(&t, &slot);
    if (status == KX7350_DR_OK) {
        hand_to_event(&t, slot);
        request->client.event_id = kx7350_event_issue(pdev, t.table, tag);
        KX7350_LOG(LOG_DETAIL, "returning load ID %08X\n", request->client.event_id);
    } else {
        status = end_failed_transfer(&t, status);
    }
    if (!mutex_held) MUTEX_EXIT(po, pdev->per_device_mutex);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}
