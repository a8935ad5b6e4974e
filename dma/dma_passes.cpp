// The pass loop: whole blocks before an entry boundary go out as one pair under a shared count
// field, a block that crosses a boundary goes out in pieces (one pair per entry it touches), and
// a chunk is closed and the next reserved when the count field changes, the budget is spent, or
// a chunk that began inside a plane reaches that plane's end (the board restarts every plane of
// a chunk at the chunk's RangeMin row, so such a chunk must not run into the next plane).
#include "dma/dma_passes.h"

#include <algorithm>
#include <cstring>

#include "core/dki_bus_addr.h"
#include "core/dki_lock.h"
#include "dma/dma_host_list.h"
#include "dma/dma_request.h"
#include "hwctl/cqueue.h"
#include "hwctl/cqueue_space.h"
#include "hwctl/events.h"
#include "hwctl/registers.h"
#include "hwmem/hwmem_bits.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DMA);

namespace {

// Lines of the pass loop name it, its board and its open, in whichever of its helpers they are
// written.
#define KX7350_PASS_LOG(chunk, level, format, ...)                                                          \
    do {                                                                                                    \
        if (kx7350_log_enabled(kx7350_trace_shift, (level)))                                                \
            kx7350_log_emit(kx7350_log_site{(chunk)->pdev, (chunk)->per_open_index, kx7350_trace_shift,      \
                                            "kx7350_DMA_passes"},                                           \
                            (level), format __VA_OPT__(, ) __VA_ARGS__);                                    \
    } while (0)

constexpr uint32_t kMaxBlocksPerPair = 65536;  // the count field's 16 bits
constexpr uint32_t kMaxPieces = 256;           // pieces of one crossing block a chunk can hold
constexpr uint32_t kEpilogueWords = 3;

// Closes the open chunk without the event and opens the next one at the board position now in
// the request's range_min. `why` names the pair that did not fit: "(top)" a run of whole blocks,
// "(rem)" a block across an entry boundary, "(fix)" the rows that finish a started plane. The
// min-fix flag says that the next chunk begins inside a plane.
uint32_t flush(dma_chunk* c, dma_request* r, const char* why) {
    uint64_t* end = c->dma + c->words;
    end[0] = 0;
    end[1] = 0;
    std::memcpy(end + 2, queue_sync_epilogue, kEpilogueWords * sizeof(uint64_t));
    const Kx7350_dr_range& range = r->client.range;
    const int32_t min_fix = range.range_max.y - range.range_min.y + 1 != r->size[1];
    KX7350_PASS_LOG(c, LOG_DETAIL, "%s flushing %d qwords. min Fix %d\n", why, c->words + 2, min_fix);
    if (c->committed == 0) {
        // Nothing may be committed for a transfer that could not get its event.
        if (!kx7350_event_slot_take(c->table)) {
            KX7350_PASS_LOG(c, LOG_ERROR, "Load/unload can not find a free event\n");
            return KX7350_DR_ERR_NO_ROOM;
        }
        if (const uint32_t status = c->hold(c->context)) return status;
    }
    int status = kx7350_cqueue_write(c->pdev, c->per_open_index, c->queue, c->block,
                                     c->header_words + c->words + 2 + kEpilogueWords, nullptr);
    if (status != KX7350_DR_OK) {
        KX7350_PASS_LOG(c, LOG_ERROR, "Command Queue write fail\n");
        return static_cast<uint32_t>(status);
    }
    ++c->committed;
    uint32_t reserve_status = KX7350_DR_OK;
    c->block = kx7350_cqueue_free_space(c->pdev, c->per_open_index, c->queue, c->reservation, &reserve_status);
    if (!c->block || reserve_status != KX7350_DR_OK) {
        KX7350_PASS_LOG(c, LOG_ERROR, "could not access the command queue\n");
        c->block = nullptr;
        return reserve_status != KX7350_DR_OK ? reserve_status : KX7350_DR_ERR_FAILED;
    }
    if (const uint32_t status = c->after_wait(c->context)) {
        c->block = nullptr;
        return status;
    }
    *c->range_min_slot = kx7350_xyz_pack(&r->client.range.range_min.x);
    std::memcpy(c->block, c->repeat, c->repeat_words * sizeof(uint64_t));
    c->header_words = c->repeat_words;
    c->dma = c->block + c->repeat_words;
    c->words = 0;
    return KX7350_DR_OK;
}

}  // namespace

namespace {

// One pass loop on its way: what the steps below share.
struct pass {
    dma_chunk* c;
    dma_request* r;
    Kx7350_dr_xyz& at;          // the request's range_min, advanced with the blocks sent
    const Kx7350_dr_xyz last;   // the request's range_max
    const Kx7350_dr_xyz origin;  // the block's position in the host array
    const int32_t first_row;
    const uint32_t length;       // bytes of a block
    const uint32_t pitch;        // bytes from one block to the next
    const bool rows;             // blocks are rows, else planes
    const bool plane_by_plane;   // broken planes of rows go one after the other
    const uint32_t per_group;    // blocks of a group: a plane's rows, or all of them
    host_list_walk w;
    bool inside_plane = false;   // the open chunk began at a row other than the plane's first
};

// Makes room for a unit of `pairs` pairs under count field `field`, flushing first when the open
// chunk cannot take it.
uint32_t open_for(pass* p, uint32_t field, uint32_t pairs, const char* why) {
    dma_chunk* c = p->c;
    const uint32_t need = 1 + 2 * pairs + 2;  // DMA word, pairs, terminator
    const bool at_plane_start = p->at.y == p->first_row;
    const bool other_field = c->words && (c->dma[0] & 0xFFFF) != field;
    if (c->words && (other_field || (p->inside_plane && at_plane_start) || c->words + need - 1 > c->budget)) {
        if (const uint32_t status = flush(c, p->r, why)) return status;
        p->inside_plane = p->rows && p->at.y != p->first_row;
    }
    if (need > c->budget) {
        KX7350_PASS_LOG(c, LOG_ERROR, "A block needs more pairs than one command block holds.\n");
        return KX7350_DR_ERR_NO_ROOM;
    }
    if (c->words == 0) c->dma[c->words++] = c->dma_opcode | field;
    return KX7350_DR_OK;
}

void advance(pass* p, uint32_t k) {
    if (!p->rows) {
        p->at.z += int32_t(k);
        return;
    }
    p->at.y += int32_t(k);
    if (p->at.y > p->last.y) {
        p->at.y = p->first_row;
        p->at.z += 1;
    }
}

// The bytes from `offset` to the end of the group's last block, and the part of them that lies
// beyond the current entry: the portion and remainder of the detail lines.
void portion_line(pass* p, bool first, uint64_t offset, uint32_t blocks_left) {
    const uint64_t all = blocks_left ? uint64_t(blocks_left - 1) * p->pitch + p->length : 0;
    const uint64_t here = offset < p->w.entry_end ? std::min<uint64_t>(all, p->w.entry_end - offset) : 0;
    if (first)
        KX7350_PASS_LOG(p->c, LOG_DETAIL, "first xfer =%d remainder=%d.\n", uint32_t(here), uint32_t(all - here));
    else
        KX7350_PASS_LOG(p->c, LOG_DETAIL, "this xfer =%d remainder=%d.\n", uint32_t(here), uint32_t(all - here));
}

// The host position of the next block (x never changes) and its offset in the host list.
void host_line(pass* p, uint32_t g, uint32_t sent, uint64_t offset) {
    int32_t y = p->origin.y, z = p->origin.z + int32_t(g);
    if (!p->rows) {
        z += int32_t(sent);
    } else {
        const uint32_t plane_rows = p->plane_by_plane ? p->per_group : uint32_t(p->r->size[1]);
        y += int32_t(sent % plane_rows);
        z += int32_t(sent / plane_rows);
    }
    KX7350_PASS_LOG(p->c, LOG_DETAIL, "Host off %08Xh X=%3d, Y=%3d, Z=%3d.\n", uint32_t(offset), p->origin.x, y, z);
}

// The blocks from `offset` on that lie wholly in the current entry, one pair at the pitch for as
// many as a pair counts: a pair never runs past the end of the plane it starts in, and the rows up
// to that end of a plane already started finish it. Answers the blocks sent (0 when the first one
// crosses the entry's end), with *status set on a failure.
uint32_t send_whole_blocks(pass* p, uint32_t sent, uint64_t offset, uint32_t* status) {
    dma_chunk* c = p->c;
    const uint64_t room = p->w.entry_end - offset;
    uint64_t whole = room >= p->length ? (p->pitch ? (room - p->length) / p->pitch + 1 : 1) : 0;
    whole = std::min<uint64_t>({whole, p->per_group - sent, kMaxBlocksPerPair});
    bool finishes_plane = false;
    if (p->rows && whole > uint64_t(p->last.y - p->at.y + 1)) {
        whole = uint64_t(p->last.y - p->at.y + 1);
        finishes_plane = p->at.y != p->first_row;
    }
    if (!whole) return 0;
    if ((*status = open_for(p, uint32_t(whole - 1), 1, finishes_plane ? "(fix)" : "(top)")) != KX7350_DR_OK) return 0;
    c->dma[c->words++] = kx7350_host_list_bus(p->w, offset);
    c->dma[c->words++] = uint64_t(p->length) | uint64_t(p->pitch) << 32;
    if (finishes_plane)
        KX7350_PASS_LOG(c, LOG_DETAIL, "sending %d lines to finish plane.\n", uint32_t(whole));
    else if (!p->rows)
        KX7350_PASS_LOG(c, LOG_DETAIL, "sending %d planes.\n", uint32_t(whole));
    else
        KX7350_PASS_LOG(c, LOG_DETAIL, "sending %d lines (%d planes).\n", uint32_t(whole),
                        uint32_t(whole / uint32_t(p->r->size[1])));
    advance(p, uint32_t(whole));
    return uint32_t(whole);
}

// One block that crosses an entry boundary: one pair per entry it touches, all in one chunk.
uint32_t send_crossing_block(pass* p, uint64_t offset) {
    dma_chunk* c = p->c;
    uint64_t pieces[2 * kMaxPieces];
    uint32_t entries[kMaxPieces];
    uint32_t n = 0;
    for (uint64_t at_byte = offset, left = p->length; left;) {
        host_list_piece piece;
        if (!kx7350_host_list_piece(&p->w, at_byte, left, &piece) || n == kMaxPieces) {
            KX7350_PASS_LOG(c, LOG_ERROR, "Block at host offset %08Xh cannot be sent.\n", uint32_t(offset));
            return KX7350_DR_ERR_NO_ROOM;
        }
        pieces[2 * n] = piece.bus;
        pieces[2 * n + 1] = piece.bytes;  // increment 0: one block per pair
        entries[n] = piece.entry;
        ++n;
        at_byte += piece.bytes;
        left -= piece.bytes;
    }
    if (const uint32_t status = open_for(p, 0, n, "(rem)")) return status;
    std::memcpy(c->dma + c->words, pieces, 2 * n * sizeof(uint64_t));
    c->words += 2 * n;
    KX7350_PASS_LOG(c, LOG_DETAIL, "sending %4d bytes before pg bndry.\n", uint32_t(pieces[1]));
    for (uint32_t k = 1; k < n; ++k) {
        KX7350_PASS_LOG(c, LOG_DETAIL, "Advancing to physical page %d.\n", entries[k]);
        KX7350_PASS_LOG(c, LOG_DETAIL, "sending %4d bytes after pg bndry.\n", uint32_t(pieces[2 * k + 1]));
    }
    advance(p, 1);
    return KX7350_DR_OK;
}

// The blocks of group g (a plane, or all of them) from host offset `base`.
uint32_t send_group(pass* p, uint32_t g, uint64_t base) {
    uint32_t sent = 0;
    kx7350_host_list_to(&p->w, base);
    portion_line(p, true, base, p->per_group);
    while (sent < p->per_group) {
        const uint64_t offset = base + uint64_t(sent) * p->pitch;
        kx7350_host_list_to(&p->w, offset);
        if (offset >= p->w.entry_end) {
            KX7350_PASS_LOG(p->c, LOG_ERROR, "Transfer runs past its host list.\n");
            return KX7350_DR_ERR_FAILED;
        }
        uint32_t status = KX7350_DR_OK;
        const uint32_t whole = send_whole_blocks(p, sent, offset, &status);
        if (status != KX7350_DR_OK) return status;
        if (!whole && (status = send_crossing_block(p, offset)) != KX7350_DR_OK) return status;
        sent += whole ? whole : 1;
        const uint64_t next = base + uint64_t(sent) * p->pitch;
        host_line(p, g, sent, next);
        if (sent < p->per_group) {
            if (whole)
                kx7350_host_list_to(&p->w, next);
            else
                kx7350_host_list_to(&p->w, next, [p](uint32_t entry) {
                    KX7350_PASS_LOG(p->c, LOG_DETAIL, "(after remainder) Advance to page %d.\n", entry);
                });
        }
        portion_line(p, false, next, p->per_group - sent);
    }
    return KX7350_DR_OK;
}

}  // namespace

uint32_t kx7350_DMA_passes(dma_chunk* c, dma_request* r, const sg_list* list, uint32_t start, uint32_t length,
                           uint32_t pitch, uint32_t count, bool rows) {
    const bool plane_by_plane = rows && !r->planes_contiguous && r->size[1] > 1;
    pass p{c,
           r,
           r->client.range.range_min,
           r->client.range.range_max,
           r->client.host_origin,
           r->client.range.range_min.y,
           length,
           pitch,
           rows,
           plane_by_plane,
           plane_by_plane ? uint32_t(r->size[1]) : count,
           kx7350_host_list_start(list)};
    KX7350_PASS_LOG(c, LOG_DETAIL, "xfer dim count=%d, len=%d, hIncr=%d.\n", count, length, pitch);
    KX7350_PASS_LOG(c, LOG_DETAIL, "X %s Y %s dZ = %d.\n", r->rows_contiguous ? "contig" : "broken",
                    r->planes_contiguous ? "contig" : "broken", r->size[2]);
    const uint32_t groups = plane_by_plane ? uint32_t(r->size[2]) : 1;
    for (uint32_t g = 0; g < groups; ++g)
        if (const uint32_t status = send_group(&p, g, uint64_t(start) + uint64_t(g) * r->plane_pitch)) return status;
    return KX7350_DR_OK;
}

#undef KX7350_PASS_LOG
