#include "array_layout.h"

#include <algorithm>
#include <cstdint>

namespace platform {

namespace {

// Array coordinate of one axis, or -1 when the position is outside the array on that axis.
int64_t coordinate(int64_t position, int64_t offset_modulus, int64_t size, bool wrap) {
    int64_t c = wrap ? position % (offset_modulus + 1) : position - offset_modulus;
    return c < 0 || c > size ? -1 : c;
}

// Positions from `position` on (itself included) whose array coordinate goes up by one each and
// stays inside the array; 0 when the position is outside.
int64_t axis_run(int64_t position, int64_t offset_modulus, int64_t size, bool wrap) {
    int64_t c = coordinate(position, offset_modulus, size, wrap);
    if (c < 0) return 0;
    int64_t run = size - c + 1;
    if (wrap) run = std::min(run, offset_modulus + 1 - c);
    return std::max<int64_t>(run, 1);
}

}  // namespace

ArrayLayout::ArrayLayout(const ArrayRegisters& r)
    : base_(r.base),
      size_(unpack_triple(r.size)),
      offset_modulus_(unpack_triple(r.offset_modulus)),
      wrap_((r.dimensions & 0x40) != 0),
      element_bytes_(static_cast<uint32_t>(r.dimensions & 0xF) + 1),
      host_bytes_(static_cast<uint32_t>((r.dimensions >> 13) & 7) + 1),
      host_offset_(static_cast<uint32_t>((r.dimensions >> 10) & 7)),
      min_(unpack_triple(r.range_min)),
      max_(unpack_triple(r.range_max)) {
    // The range's rows are whole rows of the array (and its planes whole planes) when it spans
    // the array's extent from its first coordinate without a wrap: then one row (plane) of the
    // stream follows the one before directly in board memory.
    const int64_t w = max_.x - min_.x + 1;
    const int64_t h = max_.y - min_.y + 1;
    whole_rows_ = host_bytes_ == element_bytes_ && w == size_.x + 1 &&
                  coordinate(min_.x, offset_modulus_.x, size_.x, wrap_) == 0 &&
                  axis_run(min_.x, offset_modulus_.x, size_.x, wrap_) >= w;
    whole_planes_ = whole_rows_ && h == size_.y + 1 && coordinate(min_.y, offset_modulus_.y, size_.y, wrap_) == 0 &&
                    axis_run(min_.y, offset_modulus_.y, size_.y, wrap_) >= h;
}

bool ArrayLayout::element(Triple p, uint64_t* address, int64_t* adjacent) const {
    int64_t cx = coordinate(p.x, offset_modulus_.x, size_.x, wrap_);
    int64_t cy = coordinate(p.y, offset_modulus_.y, size_.y, wrap_);
    int64_t cz = coordinate(p.z, offset_modulus_.z, size_.z, wrap_);
    if (cx < 0 || cy < 0 || cz < 0) return false;
    uint64_t linear = (static_cast<uint64_t>(cz) * static_cast<uint64_t>(size_.y + 1) + static_cast<uint64_t>(cy)) *
                          static_cast<uint64_t>(size_.x + 1) +
                      static_cast<uint64_t>(cx);
    *address = base_ + linear * element_bytes_;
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
    if (host_offset_ + host_bytes_ > element_bytes_ || !element(p, &element_address, &adjacent)) {
        *bytes = host_bytes_ - b;
        return false;
    }
    *address = element_address + host_offset_ + b;
    if (host_bytes_ == element_bytes_) {
        // Whole elements: the run goes on along x while the array stays adjacent, and on over the
        // rows (and planes) that follow directly.
        int64_t elements = std::min<int64_t>(adjacent, w - kx);
        uint64_t run = static_cast<uint64_t>(elements) * element_bytes_ - b;
        if (kx + elements == w && whole_rows_) {
            const uint64_t row_bytes = static_cast<uint64_t>(w) * element_bytes_;
            int64_t rows = std::min<int64_t>(h - ky, axis_run(p.y, offset_modulus_.y, size_.y, wrap_));
            run += static_cast<uint64_t>(rows - 1) * row_bytes;
            if (ky + rows == h && whole_planes_) {
                int64_t planes = std::min<int64_t>(d - kz, axis_run(p.z, offset_modulus_.z, size_.z, wrap_));
                run += static_cast<uint64_t>(planes - 1) * static_cast<uint64_t>(h) * row_bytes;
            }
        }
        *bytes = run;
    } else {
        *bytes = host_bytes_ - b;
    }
    return true;
}

}  // namespace platform
