/*
 * Maps array positions and stream bytes to board addresses. The constructor decodes the registers
 * once. element turns a position into an address through the per-axis coordinate helper, and
 * ranged_element adds the range-box test. stream first finds which box element and which byte of
 * its host slice a stream byte falls on, then calls element.
 */
#include "array_layout.h"

#include <algorithm>
#include <cstdint>

namespace platform {

namespace {

// Array coordinate of one axis, or -1 when the position is outside the array on that axis.
int64_t coordinate(int64_t position, int64_t offset_modulus, int64_t size, bool wrap) {
    // Modulus addressing keeps c in 0..offset_modulus, while offset addressing can go negative,
    // which the check below turns into -1.
    int64_t c = wrap ? position % (offset_modulus + 1) : position - offset_modulus;
    return c < 0 || c > size ? -1 : c;
}

}  // namespace

// Bits 3-0 of ArrayDimensions hold element bytes - 1.
ArrayLayout::ArrayLayout(const ArrayRegisters& r)
    : base_(r.base),
      size_(unpack_triple(r.size)),
      offset_modulus_(unpack_triple(r.offset_modulus)),
      wrap_((r.dimensions & 0x40) != 0),
      element_bytes_(static_cast<uint32_t>(r.dimensions & 0xF) + 1),
      host_bytes_(static_cast<uint32_t>((r.dimensions >> 13) & 7) + 1),
      host_offset_(static_cast<uint32_t>((r.dimensions >> 10) & 7)),
      min_(unpack_triple(r.range_min)),
      max_(unpack_triple(r.range_max)) {}

bool ArrayLayout::element(Triple p, uint64_t* address, int64_t* adjacent) const {
    int64_t cx = coordinate(p.x, offset_modulus_.x, size_.x, wrap_);
    int64_t cy = coordinate(p.y, offset_modulus_.y, size_.y, wrap_);
    int64_t cz = coordinate(p.z, offset_modulus_.z, size_.z, wrap_);
    if (cx < 0 || cy < 0 || cz < 0) return false;
    // Extents are size + 1, so size (3,1,0) and coordinates (2,1,0) give (0*2+1)*4+2 = 6.
    uint64_t linear = (static_cast<uint64_t>(cz) * static_cast<uint64_t>(size_.y + 1) + static_cast<uint64_t>(cy)) *
                          static_cast<uint64_t>(size_.x + 1) +
                      static_cast<uint64_t>(cx);
    *address = base_ + linear * element_bytes_;
    // Elements from cx to the row end, for example 3 when size.x is 9 and cx is 7. With modulus
    // addressing, the next position wraps to coordinate 0, so the run also stops at offset_modulus
    // + 1.
    int64_t run = size_.x - cx + 1;
    if (wrap_) run = std::min(run, offset_modulus_.x + 1 - cx);
    *adjacent = std::max<int64_t>(run, 1);
    return true;
}

bool ArrayLayout::ranged_element(Triple p, uint64_t* address, int64_t* adjacent) const {
    if (p.x < min_.x || p.x > max_.x || p.y < min_.y || p.y > max_.y || p.z < min_.z || p.z > max_.z) return false;
    if (!element(p, address, adjacent)) return false;
    *adjacent = std::min(*adjacent, max_.x - p.x + 1);
    return true;
}

bool ArrayLayout::stream(uint64_t s, uint64_t* address, uint64_t* bytes) const {
    int64_t w = max_.x - min_.x + 1;
    int64_t h = max_.y - min_.y + 1;
    int64_t d = max_.z - min_.z + 1;
    uint64_t k = s / host_bytes_;
    uint64_t b = s % host_bytes_;
    if (w <= 0 || h <= 0 || d <= 0 || k >= static_cast<uint64_t>(w * h * d)) {
        *bytes = UINT64_MAX;
        return false;
    }
    int64_t kx = static_cast<int64_t>(k % static_cast<uint64_t>(w));
    int64_t ky = static_cast<int64_t>((k / static_cast<uint64_t>(w)) % static_cast<uint64_t>(h));
    int64_t kz = static_cast<int64_t>(k / static_cast<uint64_t>(w * h));
    uint64_t element_address = 0;
    int64_t adjacent = 0;
    Triple p{min_.x + kx, min_.y + ky, min_.z + kz};
    // A failure here only marks the rest of this slice as outside, and later slices are tested on
    // later calls.
    if (host_offset_ + host_bytes_ > element_bytes_ || !element(p, &element_address, &adjacent)) {
        *bytes = host_bytes_ - b;
        return false;
    }
    *address = element_address + host_offset_ + b;
    // host_offset is 0 here, as the check above requires. With 4-byte elements, s 10 gives k 2 and
    // b 2, and min(adjacent 5, w - kx 3) gives 3*4-2 = 10 bytes.
    if (host_bytes_ == element_bytes_) {
        // Whole elements: the run goes on along x while the array stays adjacent.
        uint64_t elements = static_cast<uint64_t>(std::min<int64_t>(adjacent, w - kx));
        *bytes = elements * element_bytes_ - b;
    } else {
        *bytes = host_bytes_ - b;
    }
    return true;
}

}  // namespace platform
