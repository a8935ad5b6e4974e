// The render cache: what the last renders loaded, so that a render asking for the same lookup
// table load again can leave its words out.
#pragma once

#include <cstdint>

constexpr uint32_t KX7350_RENDER_BUFFERS = 5;  // Volume, Image0, Image1, Depth0, Depth1
constexpr uint32_t KX7350_RENDER_LUTS = 8;     // hardware lookup tables

// Identifier of an empty entry: a render entry with this identifier asks for no load, so an
// empty entry never matches one.
constexpr uint32_t KX7350_RENDER_CACHE_EMPTY = 0xFFFFFFFF;

// One lookup-table load, laid out like the render request's lookup-table entry so that a
// recorded load is a plain 12-byte copy.
struct render_cache_lut {
    uint32_t buffer_id;  // board buffer holding the table; KX7350_RENDER_CACHE_EMPTY: none
    uint32_t value;      // the client's tag of that load
    uint16_t entries;    // table entries loaded
    uint16_t unused;
};
static_assert(sizeof(render_cache_lut) == 12);

struct render_cache {
    render_cache_lut luts[KX7350_RENDER_LUTS];  // entry i: hardware lookup table i
    // Entry i: the render event whose block carries the load of table i that entry i records.
    uint32_t loader[KX7350_RENDER_LUTS];
};
