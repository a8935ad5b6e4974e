// Array addressing: the six array registers of a board buffer.
#include "hwmem/hwmem_addressing.h"

#include "core/records.h"
#include "hwmem/hwmem_bits.h"

KX7350_TRACE_MODULE(KX7350_MODULE_PCI);

namespace {

constexpr uint32_t kElementSizeMask = 0xF;
constexpr uint32_t kHostFieldsMask = 0xFC00;  // host alignment and host element size
constexpr int32_t kHostAlignmentMask = 0x7;
constexpr uint32_t kEightByteMask = 0x7;

// The signed words of a buffer's ArraySize (each extent - 1), as the checks compare them.
struct extents {
    int32_t v[3];
};

// Signed 32-bit arithmetic that wraps instead of overflowing, as the board's packing expects.
int32_t wrapping_mul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
int32_t wrapping_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// A region outside the buffer or inverted on some axis. The differences are taken in 64 bits so
// that extreme coordinates cannot wrap round into the buffer.
bool outside_buffer(const Kx7350_dr_xyz& min, const Kx7350_dr_xyz& max, const Kx7350_dr_xyz& offset,
                    const extents& size) {
    const int32_t lo[3] = {min.x, min.y, min.z};
    const int32_t hi[3] = {max.x, max.y, max.z};
    const int32_t off[3] = {offset.x, offset.y, offset.z};
    for (int axis = 0; axis < 3; ++axis) {
        if (int64_t{hi[axis]} - off[axis] > size.v[axis]) return true;
        if (int64_t{lo[axis]} - off[axis] < 0) return true;
        if (hi[axis] < lo[axis]) return true;
    }
    return false;
}

}  // namespace

int kx7350_build_addressing_mode(per_device* pdev, uint32_t per_open_index,
                                 array_registers* registers, const buffer_record* record,
                                 const Kx7350_dr_range* range, uint32_t host_address,
                                 uint32_t check_range, int32_t host_element_size,
                                 int32_t host_alignment) {
    if (pdev) MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    const extents size = {{static_cast<int32_t>(record->array_size_reg[0]),
                           static_cast<int32_t>(record->array_size_reg[1]),
                           static_cast<int32_t>(record->array_size_reg[2])}};
    uint64_t* value = registers->value;
    value[KX7350_ARRAY_BASE] = record->address;
    value[KX7350_ARRAY_SIZE] = kx7350_xyz_pack(size.v);
    uint32_t dims = record->array_dim_reg;

    if (!range) {
        value[KX7350_ARRAY_OFFSET_MODULUS] = 0;
        value[KX7350_RANGE_MIN] = 0;
        value[KX7350_RANGE_MAX] = value[KX7350_ARRAY_SIZE];
    } else {
        Kx7350_dr_xyz min = range->range_min;
        Kx7350_dr_xyz max = range->range_max;
        Kx7350_dr_xyz om = range->offset_modulus;
        int32_t element_bytes = record->actual_element_size + 1;
        // A one-dimensional buffer of elements wider than a byte counts its x extent in bytes.
        if (record->actual_element_size != (dims & kElementSizeMask)) {
            min.x = wrapping_mul(min.x, element_bytes);
            om.x = wrapping_mul(om.x, element_bytes);
            max.x = wrapping_add(wrapping_mul(wrapping_add(max.x, 1), element_bytes), -1);
            element_bytes = 1;
        }

        if (range->mode != KX7350_DR_RANGE_MODE_OFFSET) {
            dims |= KX7350_ARRAY_DIM_WRAP;
            if (om.x > size.v[0] || om.y > size.v[1] || om.z > size.v[2]) {
                KX7350_LOG(LOG_ERROR,
                           "WRAP check fail, Array Size (%3d,%3d,%3d) Modulus (%3d,%3d,%3d)\n",
                           size.v[0], size.v[1], size.v[2], om.x, om.y, om.z);
                return KX7350_DR_ERR_RANGE;
            }
            // The board mis-addresses a wrapping x span of narrow elements unless the host side
            // starts on an 8-byte boundary.
            const bool crosses_modulus = ((min.x ^ max.x) & ~om.x) != 0;
            if (element_bytes < 8 && crosses_modulus && (host_address & kEightByteMask) != 0) {
                KX7350_LOG(LOG_ERROR,
                           "WRAP hw bug check fail, Range (%3d,%3d,%3d) to (%3d,%3d,%3d), Modulus "
                           "(%3d,%3d,%3d)\n",
                           min.x, min.y, min.z, max.x, max.y, max.z, om.x, om.y, om.z);
                return KX7350_DR_ERR_HW_ERRATUM;
            }
        } else if (check_range && outside_buffer(min, max, om, size)) {
            KX7350_LOG(LOG_ERROR,
                       "Param check fail, Array Size (%3d,%3d,%3d) Offset (%3d,%3d,%3d)\n",
                       size.v[0], size.v[1], size.v[2], om.x, om.y, om.z);
            KX7350_LOG(LOG_ERROR, "handed RangeMin (%3d,%3d,%3d) RangeMax (%3d,%3d,%3d)\n", min.x,
                       min.y, min.z, max.x, max.y, max.z);
            return KX7350_DR_ERR_RANGE;
        }

        value[KX7350_ARRAY_OFFSET_MODULUS] = kx7350_xyz_pack(&om.x);
        value[KX7350_RANGE_MIN] = kx7350_xyz_pack(&min.x);
        value[KX7350_RANGE_MAX] = kx7350_xyz_pack(&max.x);
    }

    // Host codes share the buffer's element size: together they may not exceed it. Negative
    // codes exist for no element and would spill into the buffer's own bits.
    const int32_t board_element_size = static_cast<int32_t>(dims & kElementSizeMask);
    if (host_element_size < 0 || host_alignment < 0 ||
        int64_t{host_element_size} + host_alignment > board_element_size) {
        KX7350_LOG(
            LOG_ERROR,
            "host element size %d (plus alignment %d) must be less than hw element size %d.\n",
            host_element_size, host_alignment, board_element_size);
        return KX7350_DR_ERR_BAD_ARG;
    }
    dims &= ~kHostFieldsMask;
    dims |= static_cast<uint32_t>(host_alignment & kHostAlignmentMask)
            << KX7350_ARRAY_DIM_HOST_ALIGNMENT_SHIFT;
    dims |= static_cast<uint32_t>(host_element_size) << KX7350_ARRAY_DIM_HOST_ELEMENT_SHIFT;
    value[KX7350_ARRAY_DIMENSIONS] = dims;
    return KX7350_DR_OK;
}
