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
#include "dma/dma_request.h"
#include "hwctl/cqueue.h"
#include "hwctl/cqueue_space.h"
#include "hwctl/events.h"
#include "hwctl/registers.h"
#include "hwmem/hwmem_bits.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DMA);

namespace {

constexpr uint32_t kMaxBlocksPerPair = 65536;  // the count field's 16 bits
constexpr uint32_t kMaxPieces = 256;           // pieces of one crossing block a chunk can hold
constexpr uint32_t kEpilogueWords = 3;

// Forward-only position in the host list.
struct walk {
    const sg_list* list;
    uint32_t entry = 0;
    uint64_t entry_start = 0;
    uint64_t entry_end = 0;

    void to(uint64_t offset) {
        while (offset >= entry_end && entry + 1 < list->sg_count) {
            entry_start = entry_end;
            entry_end += list->entry[++entry].length;
        }
    }
    uint64_t bus(uint64_t offset) const { return list->entry[entry].pci_address + (offset - entry_start); }
};

// Closes the open chunk without the event and opens the next one at the board position now in
// the request's range_min.
uint32_t flush(dma_chunk* c, dma_request* r) {
    uint64_t* end = c->dma + c->words;
    end[0] = 0;
    end[1] = 0;
    std::memcpy(end + 2, queue_sync_epilogue, kEpilogueWords * sizeof(uint64_t));
    KX7350_LOG(LOG_DETAIL, "flushing %d qwords.\n", c->words + 2);
    if (c->committed == 0) {
        // Nothing may be committed for a transfer that could not get its event.
        if (!kx7350_event_slot_take(c->table)) {
            KX7350_LOG(LOG_ERROR, "Load/unload can not find a free event\n");
            return KX7350_DR_ERR_NO_ROOM;
        }
        if (const uint32_t status = c->hold(c->context)) return status;
    }
    int status = kx7350_cqueue_write(c->pdev, c->per_open_index, c->queue, c->block,
                                     c->header_words + c->words + 2 + kEpilogueWords, nullptr);
    if (status != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "Command Queue write fail\n");
        return static_cast<uint32_t>(status);
    }
    ++c->committed;
    uint32_t reserve_status = KX7350_DR_OK;
    c->block = kx7350_cqueue_free_space(c->pdev, c->per_open_index, c->queue, c->reservation, &reserve_status);
    if (!c->block || reserve_status != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "could not access the command queue\n");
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
    const int32_t first_row = at.y;
    const bool plane_by_plane = rows && !r->planes_contiguous && r->size[1] > 1;
    const uint32_t groups = plane_by_plane ? uint32_t(r->size[2]) : 1;
    const uint32_t per_group = plane_by_plane ? uint32_t(r->size[1]) : count;
    bool inside_plane = false;  // the open chunk began at a row other than the plane's first
    walk w{list, 0, 0, list->sg_count ? list->entry[0].length : 0};
    KX7350_LOG(LOG_DETAIL, "xfer dim count=%d, len=%d, hIncr=%d.\n", count, length, pitch);

    // Makes room for a unit of `pairs` pairs under count field `field`, flushing first when the
    // open chunk cannot take it.
    auto open_for = [&](uint32_t field, uint32_t pairs) -> uint32_t {
        const uint32_t need = 1 + 2 * pairs + 2;  // DMA word, pairs, terminator
        const bool at_plane_start = at.y == first_row;
        const bool other_field = c->words && (c->dma[0] & 0xFFFF) != field;
        if (c->words && (other_field || (inside_plane && at_plane_start) || c->words + need - 1 > c->budget)) {
            if (const uint32_t status = flush(c, r)) return status;
            inside_plane = rows && at.y != first_row;
        }
        if (need > c->budget) {
            KX7350_LOG(LOG_ERROR, "A block needs more pairs than one command block holds.\n");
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

    for (uint32_t g = 0; g < groups; ++g) {
        const uint64_t base = uint64_t(start) + uint64_t(g) * r->plane_pitch;
        uint32_t sent = 0;
        while (sent < per_group) {
            const uint64_t offset = base + uint64_t(sent) * pitch;
            w.to(offset);
            if (offset >= w.entry_end) {
                KX7350_LOG(LOG_ERROR, "Transfer runs past its host list.\n");
                return KX7350_DR_ERR_FAILED;
            }
            const uint64_t room = w.entry_end - offset;
            uint64_t whole = room >= length ? (pitch ? (room - length) / pitch + 1 : 1) : 0;
            whole = std::min<uint64_t>({whole, per_group - sent, kMaxBlocksPerPair});
            // A pair never runs past the end of the plane it starts in.
            if (rows) whole = std::min<uint64_t>(whole, uint64_t(last.y - at.y + 1));
            if (whole) {
                if (const uint32_t status = open_for(uint32_t(whole - 1), 1)) return status;
                c->dma[c->words++] = w.bus(offset);
                c->dma[c->words++] = uint64_t(length) | uint64_t(pitch) << 32;
                KX7350_LOG(LOG_DETAIL, "sending %d blocks.\n", uint32_t(whole));
                sent += uint32_t(whole);
                advance(uint32_t(whole));
                continue;
            }
            // The block crosses an entry boundary: one pair per entry it touches, all in one chunk.
            uint64_t pieces[2 * kMaxPieces];
            uint32_t n = 0;
            for (uint64_t at_byte = offset, left = length; left;) {
                w.to(at_byte);
                if (at_byte >= w.entry_end || n == kMaxPieces) {
                    KX7350_LOG(LOG_ERROR, "Block at host offset %08Xh cannot be sent.\n", uint32_t(offset));
                    return KX7350_DR_ERR_NO_ROOM;
                }
                const uint64_t piece = std::min<uint64_t>(left, w.entry_end - at_byte);
                pieces[2 * n] = w.bus(at_byte);
                pieces[2 * n + 1] = piece;  // increment 0: one block per pair
                ++n;
                at_byte += piece;
                left -= piece;
            }
            if (const uint32_t status = open_for(0, n)) return status;
            std::memcpy(c->dma + c->words, pieces, 2 * n * sizeof(uint64_t));
            c->words += 2 * n;
            KX7350_LOG(LOG_DETAIL, "sending %d pieces of a block across entries.\n", n);
            ++sent;
            advance(1);
        }
    }
    return KX7350_DR_OK;
}
