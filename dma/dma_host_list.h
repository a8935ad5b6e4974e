// Walking a transfer's host list (its bus-address list) forward: the entry that holds a host
// offset, and a block cut where entries end, since one DMA pair may not leave its entry.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/dki_bus_addr.h"

// A forward-only position in a host list.
struct host_list_walk {
    const sg_list* list;
    uint32_t entry;        // the entry reached
    uint64_t entry_start;  // its first host offset
    uint64_t entry_end;    // the host offset just past it
};

// One piece of a block cut where list entries end.
struct host_list_piece {
    uint64_t bus;    // bus address of its first byte
    uint64_t bytes;  // to the block's end or the entry's, whichever comes first
    uint32_t entry;  // the entry that holds it
};

inline host_list_walk kx7350_host_list_start(const sg_list* list) {
    return {list, 0, 0, list->sg_count ? list->entry[0].length : 0};
}

// Steps to the entry that holds `offset`, or to the last entry; `stepped` hears of each entry
// stepped to.
template <typename Stepped>
void kx7350_host_list_to(host_list_walk* w, uint64_t offset, Stepped stepped) {
    while (offset >= w->entry_end && w->entry + 1 < w->list->sg_count) {
        w->entry_start = w->entry_end;
        w->entry_end += w->list->entry[++w->entry].length;
        stepped(w->entry);
    }
}
inline void kx7350_host_list_to(host_list_walk* w, uint64_t offset) {
    kx7350_host_list_to(w, offset, [](uint32_t) {});
}

// Bus address of `offset`, which the entry reached holds.
inline uint64_t kx7350_host_list_bus(const host_list_walk& w, uint64_t offset) {
    return w.list->entry[w.entry].pci_address + (offset - w.entry_start);
}

// The first piece of the `left` bytes from host offset `offset`, the walk stepped to its entry.
// False when the offset lies outside the list (past its end, or behind the entry reached).
inline bool kx7350_host_list_piece(host_list_walk* w, uint64_t offset, uint64_t left, host_list_piece* piece) {
    kx7350_host_list_to(w, offset);
    if (offset >= w->entry_end || offset < w->entry_start) return false;
    *piece = {kx7350_host_list_bus(*w, offset), std::min(left, w->entry_end - offset), w->entry};
    return true;
}
