/*
 * Places bytes in a client process and answers their address, either in ordinary allocated memory
 * or at an address where a copy faults. `place_blocks` walks a row's user-address fields, calls
 * `place` for each non-empty block and stores the address with `put`, giving only the chosen field
 * the chosen placement.
 */
#include "client_records.h"

namespace reliability {

uint32_t page_before_hole(platform::Process& p, bool writable) {
    // Allocates up to 64 pages, one at a time, until one is followed by an unmapped page; pages
    // that fail the test stay allocated.
    for (int tries = 0; tries < 64; ++tries) {
        const uint32_t at = p.alloc(kPageSize, writable);
        if (at == 0) return 0;
        if (!p.query(at + kPageSize).mapped) return at;
    }
    return 0;
}

uint32_t place(platform::Process& p, const std::vector<uint8_t>& bytes, Placement placement, uint32_t cut_keep) {
    const uint32_t size = uint32_t(bytes.size());
    switch (placement) {
        case Placement::unmapped: {
            const uint32_t page = page_before_hole(p);
            return page ? page + kPageSize : 0;
        }
        case Placement::kernel: return kKernelAddress;
        case Placement::read_only: return p.alloc(size ? size : 1, false);
        case Placement::page_end_cut: {
            // Example: size 10 with `cut_keep` 0 gives keep 5; size 0 or 1 gives keep 1.
            const uint32_t keep = cut_keep ? cut_keep : size > 1 ? size / 2 : 1;
            const uint32_t page = page_before_hole(p);
            if (!page) return 0;
            // The kept bytes end exactly at the page end, so the next byte read is unmapped.
            const uint32_t at = page + kPageSize - keep;
            p.write(at, bytes.data(), keep < size ? keep : size);
            return at;
        }
        case Placement::as_built: break;
    }
    const uint32_t at = p.alloc(size ? size : 1);
    if (at) p.write(at, bytes.data(), size);
    return at;
}

void place_blocks(platform::Process& p, const RequestRow& row, Built& built, const Field* field, Placement placement,
                  uint32_t array_bytes) {
    for (const Field& f : row.fields) {
        if (f.kind != FieldKind::user_address) continue;
        const bool chosen = field == &f;
        if (chosen && placement == Placement::as_built) continue;  // the caller set the pointer itself
        // A field naming no valid block gets memory only when chosen: `array_bytes` of 0x5A.
        if (f.block >= 0 && size_t(f.block) < built.blocks.size()) {
            if (!chosen && built.blocks[f.block].empty()) continue;  // a null block stays null
            put(built.record, f.offset, f.width, place(p, built.blocks[f.block], chosen ? placement : Placement::as_built));
        } else if (chosen) {
            put(built.record, f.offset, f.width, place(p, std::vector<uint8_t>(array_bytes, 0x5A), placement));
        }
    }
}

}  // namespace reliability
