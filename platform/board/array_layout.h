// How the board finds an array in its memory from six array registers (ArrayBase, ArraySize,
// ArrayOffsetModulus, ArrayDimensions, RangeMin, RangeMax). One layout for DMA, portals and
// on-board copies: elements lie linearly, x fastest, then y, then z, each `element_bytes` long.
//
// - Coordinates are packed triples: x in bits 15-0, y in bits 31-16, z in bits 47-32, unsigned.
// - ArraySize holds the extents - 1. Offset addressing (ArrayDimensions bit 6 clear) subtracts
//   ArrayOffsetModulus from a position; modulus addressing (bit 6 set) takes the position modulo
//   ArrayOffsetModulus + 1. A position whose array coordinate falls outside 0..ArraySize is
//   outside the array: its reads give zero and its writes are dropped. Render operations also
//   take a position outside the box RangeMin..RangeMax as outside: an array whose box is empty
//   on some axis (RangeMin above RangeMax) reaches no memory through them.
// - The stream view (DMA transfers and portal windows) walks the box RangeMin..RangeMax, x
//   fastest, and shows each element as `host_bytes` bytes (ArrayDimensions bits 15-13, code + 1)
//   taken from byte `host_offset` of the element (bits 12-10, the host alignment). Stream bytes
//   past the box are outside.
#pragma once

#include <cstdint>

namespace platform {

struct ArrayRegisters {
    uint64_t base = 0;
    uint64_t size = 0;
    uint64_t offset_modulus = 0;
    uint64_t dimensions = 0;
    uint64_t range_min = 0;
    uint64_t range_max = 0;
};

struct Triple {
    int64_t x = 0;
    int64_t y = 0;
    int64_t z = 0;
};

constexpr Triple unpack_triple(uint64_t packed) {
    return Triple{static_cast<int64_t>(packed & 0xFFFF), static_cast<int64_t>((packed >> 16) & 0xFFFF),
                  static_cast<int64_t>((packed >> 32) & 0xFFFF)};
}

class ArrayLayout {
public:
    explicit ArrayLayout(const ArrayRegisters& registers);

    uint32_t element_bytes() const { return element_bytes_; }
    uint32_t host_bytes() const { return host_bytes_; }
    uint32_t host_offset() const { return host_offset_; }
    Triple range_min() const { return min_; }
    Triple range_max() const { return max_; }

    // Board byte address of the element at position p, and how many elements from p on along x
    // follow it directly in board memory (at least 1). False when p is outside the array.
    bool element(Triple p, uint64_t* address, int64_t* adjacent) const;
    // As element, for render operations: p must also lie in the range box, and the adjacent
    // elements counted end at the box's x end.
    bool ranged_element(Triple p, uint64_t* address, int64_t* adjacent) const;

    // Stream byte s: the board address it maps to and how many stream bytes from s on map to
    // consecutive board bytes (true), or how many stream bytes from s on are outside (false;
    // UINT64_MAX when everything from s on is).
    bool stream(uint64_t s, uint64_t* address, uint64_t* bytes) const;

private:
    uint64_t base_;
    Triple size_;  // extents - 1
    Triple offset_modulus_;
    bool wrap_;
    uint32_t element_bytes_;
    uint32_t host_bytes_;
    uint32_t host_offset_;
    Triple min_;
    Triple max_;
};

}  // namespace platform
