// Map argument checks. Values are held in 64 bits, so that no sum or product of client values
// wraps into something that passes; the lines print them as the client's 32-bit values.
#include "hwmem/hwmem_map_check.h"

#include "core/records.h"
#include "hwmem/hwmem_bits.h"

KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);

namespace {

constexpr uint32_t kReadWrite = 3;
constexpr int kAxes = 3;

// Per axis the range's min, max and offset or modulus, widened to 64 bits for the arithmetic
// below.
struct box {
    int64_t min[kAxes];
    int64_t max[kAxes];
    int64_t offset_modulus[kAxes];
};

void axes_of(const Kx7350_dr_xyz& xyz, int64_t* out) {
    out[0] = xyz.x;
    out[1] = xyz.y;
    out[2] = xyz.z;
}

int32_t as_s32(int64_t value) { return static_cast<int32_t>(value); }

// Exactly one of the low 16 bits set.
bool one_bit(int64_t value) { return kx7350_bits_set_count(static_cast<uint32_t>(value), 16) == 1; }

constexpr const char* kOrderLine[kAxes] = {
    "range max X (%d) smaller than range min X (%d)\n",
    "range max Y (%d) smaller than range min Y (%d)\n",
    "range max Z (%d) smaller than range min Z (%d)\n",
};
constexpr const char* kExtentLine[kAxes] = {
    "range X (%d) is not a power of 2. Max is %d, min is %d\n",
    "range Y (%d) is not a power of 2. Max is %d, min is %d\n",
    "range Z (%d) is not a power of 2. Max is %d, min is %d\n",
};
constexpr const char* kOffsetAboveMinLine[kAxes] = {
    "offset_modulus.x (%d) larger than subbuffer_min.x (%d)\n",
    "offset_modulus.y (%d) larger than subbuffer_min.y (%d)\n",
    "offset_modulus.z (%d) larger than subbuffer_min.z (%d)\n",
};
constexpr const char* kMaxBeyondBufferLine[kAxes] = {
    "subbuffer_max.x (%d) larger than offset_modulus.x (%d) + allocated width (%d)\n",
    "subbuffer_max.y (%d) larger than offset_modulus.y (%d) + allocated height (%d)\n",
    "subbuffer_max.z (%d) larger than offset_modulus.z (%d) + allocated depth (%d)\n",
};
constexpr const char* kModulusLine[kAxes] = {
    "offset_modulus.x (%d) is not a power of 2.\n",
    "offset_modulus.y (%d) is not a power of 2.\n",
    "offset_modulus.z (%d) is not a power of 2.\n",
};
constexpr const char* kModulusAboveExtentLine[kAxes] = {
    "offset_modulus.x (%d) too large for diff of range max X (%d) and range min X (%d)\n",
    "offset_modulus.y (%d) too large for diff of range max Y (%d) and range min Y (%d)\n",
    "offset_modulus.z (%d) too large for diff of range max Z (%d) and range min Z (%d)\n",
};
constexpr const char* kModulusBeyondBufferLine[kAxes] = {
    "offset_modulus.x (%d) larger than allocated width (%d)\n",
    "offset_modulus.y (%d) larger than allocated height (%d)\n",
    "offset_modulus.z (%d) larger than allocated depth (%d)\n",
};

// Logs the EXIT trace line so that each refusal pairs with the ENTER line.
int refuse(per_device* pdev, uint32_t per_open_index, int status) {
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}

}  // namespace

int kx7350_hwmem_map_arg_check(per_device* pdev, uint32_t per_open_index, uint32_t* size, uint32_t access_share,
                               const Kx7350_dr_buffer_map* request, const buffer_record* record) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    box b;
    axes_of(request->range.range_min, b.min);
    axes_of(request->range.range_max, b.max);
    axes_of(request->range.offset_modulus, b.offset_modulus);
    // actual_element_size holds bytes minus one, so n is the element's byte count: 3 gives 4-byte
    // elements.
    int64_t n = int64_t{record->actual_element_size} + 1;

    // The board misreads narrow elements of 2-D and 3-D arrays through a portal unless the
    // mapping is exactly read-write.
    if (access_share != kReadWrite && record->dimension != 0 && (n == 1 || n == 2)) {
        KX7350_LOG(LOG_ERROR, "Zephor bug.  Don't map 8 or 16 bit arrays\n");
        return refuse(pdev, per_open_index, KX7350_DR_ERR_HW_ERRATUM);
    }
    // A 1-D array of wider elements is kept as bytes: test the bytes the range covers.
    if (record->dimension == 0 && (record->array_dim_reg & 0xF) != record->actual_element_size) {
        b.min[0] *= n;
        b.offset_modulus[0] *= n;
        b.max[0] = (b.max[0] + 1) * n - 1;
        n = 1;
    }
    for (int a = 0; a < kAxes; ++a)
        if (b.max[a] < b.min[a]) {
            KX7350_LOG(LOG_ERROR, kOrderLine[a], as_s32(b.max[a]), as_s32(b.min[a]));
            return refuse(pdev, per_open_index, KX7350_DR_ERR_RANGE);
        }
    int64_t extent[kAxes];
    for (int a = 0; a < kAxes; ++a) {
        extent[a] = b.max[a] - b.min[a] + 1;
        // Each extent must be a power of two, judged on its low 16 bits: 8 passes, 12 is refused.
        if (!one_bit(extent[a])) {
            KX7350_LOG(LOG_ERROR, kExtentLine[a], as_s32(extent[a]), as_s32(b.max[a]), as_s32(b.min[a]));
            return refuse(pdev, per_open_index, KX7350_DR_ERR_RANGE);
        }
    }
    // The size registers hold each dimension minus one, as the lines print allocated + 1.
    const int64_t allocated[kAxes] = {record->array_size_reg[0], record->array_size_reg[1],
                                      record->array_size_reg[2]};
    // Offset mode: the range is a sub-buffer at offset_modulus, which may not exceed min, and max
    // may reach at most offset plus the last index: offset 2 with width 8 (register 7) allows max
    // up to 9.
    if (request->range.mode == KX7350_DR_RANGE_MODE_OFFSET) {
        for (int a = 0; a < kAxes; ++a)
            if (b.offset_modulus[a] > b.min[a]) {
                KX7350_LOG(LOG_ERROR, kOffsetAboveMinLine[a], as_s32(b.offset_modulus[a]), as_s32(b.min[a]));
                return refuse(pdev, per_open_index, KX7350_DR_ERR_RANGE);
            }
        for (int a = 0; a < kAxes; ++a)
            if (b.max[a] > b.offset_modulus[a] + allocated[a]) {
                KX7350_LOG(LOG_ERROR, kMaxBeyondBufferLine[a], as_s32(b.max[a]), as_s32(b.offset_modulus[a]),
                           as_s32(allocated[a] + 1));
                return refuse(pdev, per_open_index, KX7350_DR_ERR_RANGE);
            }
        // OR-ing the three offsets tests all their low bits at once: any odd offset is refused.
        if ((b.offset_modulus[0] | b.offset_modulus[1] | b.offset_modulus[2]) & 1) {
            KX7350_LOG(LOG_ERROR, "offset_modulus.x (%d), .y (%d), and .z (%d) must be even\n",
                       as_s32(b.offset_modulus[0]), as_s32(b.offset_modulus[1]), as_s32(b.offset_modulus[2]));
            return refuse(pdev, per_open_index, KX7350_DR_ERR_RANGE);
        }
    } else {
        for (int a = 0; a < kAxes; ++a)
            if (!one_bit(b.offset_modulus[a] + 1)) {
                KX7350_LOG(LOG_ERROR, kModulusLine[a], as_s32(b.offset_modulus[a]));
                return refuse(pdev, per_open_index, KX7350_DR_ERR_NOT_POWER_OF_2);
            }
        for (int a = 0; a < kAxes; ++a)
            if (b.max[a] - b.min[a] < b.offset_modulus[a]) {
                KX7350_LOG(LOG_ERROR, kModulusAboveExtentLine[a], as_s32(b.offset_modulus[a]), as_s32(b.max[a]),
                           as_s32(b.min[a]));
                return refuse(pdev, per_open_index, KX7350_DR_ERR_RANGE);
            }
        for (int a = 0; a < kAxes; ++a)
            if (b.offset_modulus[a] > allocated[a]) {
                KX7350_LOG(LOG_ERROR, kModulusBeyondBufferLine[a], as_s32(b.offset_modulus[a]),
                           as_s32(allocated[a] + 1));
                return refuse(pdev, per_open_index, KX7350_DR_ERR_RANGE);
            }
    }
    // The host element size is stored minus one too; its bytes plus the alignment must fit in one
    // board element: with n 4, 2-byte host elements at alignment 2 pass, at alignment 3 are
    // refused.
    const int64_t host_bytes = int64_t{request->host_element_size} + 1;
    if (host_bytes + request->host_alignment > n) {
        KX7350_LOG(LOG_ERROR, "host element size (%d) + alignment (%d) larger than HW element size (%d)\n",
                   as_s32(host_bytes), static_cast<int32_t>(request->host_alignment), as_s32(n));
        return refuse(pdev, per_open_index, KX7350_DR_ERR_RANGE);
    }
    // Saturated at 2^32: every extent is positive here, and the product may pass 64 bits.
    constexpr uint64_t kTooLarge = uint64_t{1} << 32;
    // n 4 with extents 16, 16 and 1 gives 1024 bytes; once either factor reaches 2^32 the product
    // stays there, and 2^32 is answered as 0xFFFFFFFF.
    uint64_t bytes = static_cast<uint64_t>(n);
    for (int64_t e : extent) bytes = (static_cast<uint64_t>(e) >= kTooLarge || bytes >= kTooLarge) ? kTooLarge
                                                                                                   : bytes * e;
    *size = bytes >= kTooLarge ? 0xFFFFFFFF : static_cast<uint32_t>(bytes);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}
