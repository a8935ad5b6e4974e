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

uint32_t kx7350_DMA_passes(dma_chunk* c, dma_request* r, const sg_list* list, uint32_t start, uint32_t length,
                           uint32_t pitch, uint32_t count, bool rows) {
    Kx7350_dr_xyz& at = r->client.range.range_min;
    const Kx7350_dr_xyz last = r->client.range.range_max;
    const Kx7350_dr_xyz origin = r->client.host_origin;
    const int32_t first_row = at.y;
    const bool plane_by_plane = rows && !r->planes_contiguous && r->size[1] > 1;
    const uint32_t groups = plane_by_plane ? uint32_t(r->size[2]) : 1;
    const uint32_t per_group = plane_by_plane ? uint32_t(r->size[1]) : count;
    bool inside_plane = false;  // the open chunk began at a row other than the plane's first
    host_list_walk w = kx7350_host_list_start(list);
    KX7350_PASS_LOG(c, LOG_DETAIL, "xfer dim count=%d, len=%d, hIncr=%d.\n", count, length, pitch);
    KX7350_PASS_LOG(c, LOG_DETAIL, "X %s Y %s dZ = %d.\n", r->rows_contiguous ? "contig" : "broken",
               r->planes_contiguous ? "contig" : "broken", r->size[2]);

    // Makes room for a unit of `pairs` pairs under count field `field`, flushing first when the
    // open chunk cannot take it.
    auto open_for = [&](uint32_t field, uint32_t pairs, const char* why) -> uint32_t {
        const uint32_t need = 1 + 2 * pairs + 2;  // DMA word, pairs, terminator
        const bool at_plane_start = at.y == first_row;
        const bool other_field = c->words && (c->dma[0] & 0xFFFF) != field;
        if (c->words && (other_field || (inside_plane && at_plane_start) || c->words + need - 1 > c->budget)) {
            if (const uint32_t status = flush(c, r, why)) return status;
            inside_plane = rows && at.y != first_row;
        }
        if (need > c->budget) {
            KX7350_PASS_LOG(c, LOG_ERROR, "A block needs more pairs than one command block holds.\n");
            return KX7350_DR_ERR_NO_ROOM;
        }
        if (c->words == 0) c->dma[c->words++] = c->dma_opcode | field;
        return KX7350_DR_OK;
    };
    auto advance = [&](uint32_t k) {
        if (!rows) {
            at.z += int32_t(k);
            return;
        }
        at.y += int32_t(k);
        if (at.y > last.y) {
            at.y = first_row;
            at.z += 1;
        }
    };
    // The bytes from `offset` to the end of the group's last block, and the part of them that
    // lies beyond the current entry: the portion and remainder of the detail lines.
    auto portion_line = [&](bool first, uint64_t offset, uint32_t blocks_left) {
        const uint64_t all = blocks_left ? uint64_t(blocks_left - 1) * pitch + length : 0;
        const uint64_t here = offset < w.entry_end ? std::min<uint64_t>(all, w.entry_end - offset) : 0;
        if (first)
            KX7350_PASS_LOG(c, LOG_DETAIL, "first xfer =%d remainder=%d.\n", uint32_t(here), uint32_t(all - here));
        else
            KX7350_PASS_LOG(c, LOG_DETAIL, "this xfer =%d remainder=%d.\n", uint32_t(here), uint32_t(all - here));
    };
    // The host position of the next block (x never changes) and its offset in the host list.
    auto host_line = [&](uint32_t g, uint32_t sent, uint64_t offset) {
        int32_t y = origin.y, z = origin.z + int32_t(g);
        if (!rows) {
            z += int32_t(sent);
        } else {
            const uint32_t plane_rows = plane_by_plane ? per_group : uint32_t(r->size[1]);
            y += int32_t(sent % plane_rows);
            z += int32_t(sent / plane_rows);
        }
        KX7350_PASS_LOG(c, LOG_DETAIL, "Host off %08Xh X=%3d, Y=%3d, Z=%3d.\n", uint32_t(offset), origin.x, y, z);
    };

    for (uint32_t g = 0; g < groups; ++g) {
        const uint64_t base = uint64_t(start) + uint64_t(g) * r->plane_pitch;
        uint32_t sent = 0;
        kx7350_host_list_to(&w, base);
        portion_line(true, base, per_group);
        while (sent < per_group) {
            const uint64_t offset = base + uint64_t(sent) * pitch;
            kx7350_host_list_to(&w, offset);
            if (offset >= w.entry_end) {
                KX7350_PASS_LOG(c, LOG_ERROR, "Transfer runs past its host list.\n");
                return KX7350_DR_ERR_FAILED;
            }
            const uint64_t room = w.entry_end - offset;
            uint64_t whole = room >= length ? (pitch ? (room - length) / pitch + 1 : 1) : 0;
            whole = std::min<uint64_t>({whole, per_group - sent, kMaxBlocksPerPair});
            // A pair never runs past the end of the plane it starts in; the rows up to that end
            // of a plane already started finish it.
            bool finishes_plane = false;
            if (rows && whole > uint64_t(last.y - at.y + 1)) {
                whole = uint64_t(last.y - at.y + 1);
                finishes_plane = at.y != first_row;
            }
            if (whole) {
                if (const uint32_t status = open_for(uint32_t(whole - 1), 1, finishes_plane ? "(fix)" : "(top)"))
                    return status;
                c->dma[c->words++] = kx7350_host_list_bus(w, offset);
                c->dma[c->words++] = uint64_t(length) | uint64_t(pitch) << 32;
                if (finishes_plane)
                    KX7350_PASS_LOG(c, LOG_DETAIL, "sending %d lines to finish plane.\n", uint32_t(whole));
                else if (!rows)
                    KX7350_PASS_LOG(c, LOG_DETAIL, "sending %d planes.\n", uint32_t(whole));
                else
                    KX7350_PASS_LOG(c, LOG_DETAIL, "sending %d lines (%d planes).\n", uint32_t(whole),
                               uint32_t(whole / uint32_t(r->size[1])));
                sent += uint32_t(whole);
                advance(uint32_t(whole));
                const uint64_t next = base + uint64_t(sent) * pitch;
                host_line(g, sent, next);
                if (sent < per_group) kx7350_host_list_to(&w, next);
                portion_line(false, next, per_group - sent);
                continue;
            }
            // The block crosses an entry boundary: one pair per entry it touches, all in one chunk.
            uint64_t pieces[2 * kMaxPieces];
            uint32_t entries[kMaxPieces];
            uint32_t n = 0;
            for (uint64_t at_byte = offset, left = length; left;) {
                host_list_piece piece;
                if (!kx7350_host_list_piece(&w, at_byte, left, &piece) || n == kMaxPieces) {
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
            if (const uint32_t status = open_for(0, n, "(rem)")) return status;
            std::memcpy(c->dma + c->words, pieces, 2 * n * sizeof(uint64_t));
            c->words += 2 * n;
            KX7350_PASS_LOG(c, LOG_DETAIL, "sending %4d bytes before pg bndry.\n", uint32_t(pieces[1]));
            for (uint32_t k = 1; k < n; ++k) {
                KX7350_PASS_LOG(c, LOG_DETAIL, "Advancing to physical page %d.\n", entries[k]);
                KX7350_PASS_LOG(c, LOG_DETAIL, "sending %4d bytes after pg bndry.\n", uint32_t(pieces[2 * k + 1]));
            }
            ++sent;
            advance(1);
            const uint64_t next = base + uint64_t(sent) * pitch;
            host_line(g, sent, next);
            if (sent < per_group)
                kx7350_host_list_to(&w, next, [&](uint32_t entry) {
                    KX7350_PASS_LOG(c, LOG_DETAIL, "(after remainder) Advance to page %d.\n", entry);
                });
            portion_line(false, next, per_group - sent);
        }
    }
    return KX7350_DR_OK;
}

#undef KX7350_PASS_LOG
