// Buffer sizing and placement.
#include "hwmem/hwmem_place.h"

#include "core/records.h"
#include "hwmem/hwmem_bits.h"
#include "hwmem/hwmem_damage.h"
#include "hwmem/hwmem_init.h"
#include "hwmem/hwmem_regions.h"
#include "hwmem/hwmem_state.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

namespace {

// An array padded to the board's tiles, in the units the board addresses.
struct padded_array {
    uint64_t extent[3];  // width, height, depth
    uint32_t code;       // element size code of ArrayDimensions
    uint64_t bytes;      // raised to a multiple of 1024
};

int64_t raise_to(int64_t value, int64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// The tile multiples by dimension and bytes per element. 64-bit, so that no request can wrap.
int kx7350_hwmem_pad(const buffer_descriptor* d, padded_array* out) {
    const int64_t n = int64_t{d->element_size} + 1;
    int64_t width = d->buffer_size.width;
    int64_t height = 1;
    int64_t depth = 1;
    int64_t bytes_per_element = n;
    out->code = static_cast<uint32_t>(d->element_size);
    switch (d->dimension) {
    case 2:
        width = raise_to(width, 8);
        height = raise_to(d->buffer_size.height, n == 1 || n == 2 ? 8 : 4);
        depth = raise_to(d->buffer_size.depth, n == 1 ? 8 : n == 8 ? 2 : 4);
        break;
    case 1:
        width = raise_to(width, n == 1 || n == 2 ? 32 : 16);
        height = raise_to(d->buffer_size.height, n == 8 ? 8 : 16);
        break;
    case 0:
        // Wider elements are described to the board as bytes.
        if (d->element_size != 0) {
            width *= n;
            out->code = 0;
            bytes_per_element = 1;
        }
        break;
    default:
        return KX7350_DR_ERR_BAD_ARG;
    }
    out->extent[0] = static_cast<uint64_t>(width);
    out->extent[1] = static_cast<uint64_t>(height);
    out->extent[2] = static_cast<uint64_t>(depth);
    // Unsigned: extents the check refuses may make the product wrap, never undefined.
    const uint64_t bytes = out->extent[0] * out->extent[1] * out->extent[2] * static_cast<uint64_t>(bytes_per_element);
    out->bytes = (bytes + KX7350_HWMEM_MIN_ALIGNMENT - 1) / KX7350_HWMEM_MIN_ALIGNMENT * KX7350_HWMEM_MIN_ALIGNMENT;
    return KX7350_DR_OK;
}

bool aligned(uint32_t address, uint32_t alignment) { return (address & (alignment - 1)) == 0; }

}  // namespace

int kx7350_hwmem_descriptor_check(per_device* pdev, uint32_t per_open_index, const buffer_descriptor* d) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    const int32_t dimension = d->dimension;
    if (!kx7350_hwmem_dimension_valid(dimension)) {
        KX7350_LOG(LOG_ERROR, "dimension %d is not a valid\n", dimension);
        return KX7350_DR_ERR_BAD_ARG;
    }
    if (d->element_size < 0 || d->element_size > KX7350_HWMEM_MAX_ELEMENT_CODE) {
        KX7350_LOG(LOG_ERROR, "element size %d is not valid\n", d->element_size);
        return KX7350_DR_ERR_BAD_ARG;
    }
    // Extents a dimension does not use are taken as 1 whatever they hold.
    const buffer_size& s = d->buffer_size;
    if (s.width < 1 || (dimension >= 1 && s.height < 1) || (dimension == 2 && s.depth < 1)) {
        KX7350_LOG(LOG_ERROR, "extent %d x %d x %d is not valid\n", s.width, s.height, s.depth);
        return KX7350_DR_ERR_BAD_ARG;
    }
    padded_array padded;
    kx7350_hwmem_pad(d, &padded);
    for (uint64_t extent : padded.extent) {
        if (extent > KX7350_HWMEM_MAX_EXTENT) {
            KX7350_LOG(LOG_ERROR, "padded extent %llu is above %u\n", static_cast<unsigned long long>(extent),
                       KX7350_HWMEM_MAX_EXTENT);
            return KX7350_DR_ERR_BAD_ARG;
        }
    }
    // Each extent is now at most 2^16, so the product cannot wrap in 64 bits.
    const uint64_t memory_bytes = uint64_t{pdev->memory_size} << 20;
    if (padded.bytes > memory_bytes) {
        KX7350_LOG(LOG_ERROR, "buffer of %llu bytes is larger than board memory of %llu bytes\n",
                   static_cast<unsigned long long>(padded.bytes), static_cast<unsigned long long>(memory_bytes));
        return KX7350_DR_ERR_BAD_ARG;
    }
    return KX7350_DR_OK;
}

int kx7350_hwmem_compute_allocation_amount(per_device* pdev, uint32_t per_open_index, buffer_record* record,
                                           const buffer_descriptor* descriptor) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    record->dimension = static_cast<uint8_t>(descriptor->dimension);
    record->actual_element_size = static_cast<uint8_t>(descriptor->element_size);
    padded_array padded;
    if (kx7350_hwmem_pad(descriptor, &padded) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "dimension %d is not a valid\n", descriptor->dimension);
        return KX7350_DR_ERR_BAD_ARG;
    }
    record->size = static_cast<uint32_t>(padded.bytes);
    for (int i = 0; i < 3; ++i) record->array_size_reg[i] = static_cast<uint32_t>(padded.extent[i] - 1);
    record->array_dim_reg = static_cast<uint32_t>(descriptor->dimension) << 4 | padded.code;
    return KX7350_DR_OK;
}

int kx7350_hwmem_allocate(per_device* pdev, uint32_t per_open_index, buffer_record* b, uint32_t alignment) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    hwmem_record* hwmem = &pdev->hwmem;
    const uint32_t a = alignment < KX7350_HWMEM_MIN_ALIGNMENT ? KX7350_HWMEM_MIN_ALIGNMENT : alignment;
    if (kx7350_bits_set_count(a, 32) != 1) {
        KX7350_LOG(LOG_ERROR, "alignment %d (%08Xh) is not a power of 2\n", a, a);
        return KX7350_DR_ERR_NOT_POWER_OF_2;
    }
    const uint32_t size = b->size;
    const uint64_t need = uint64_t{size} + a - 1;
    const bool upward = need >= KX7350_HWMEM_LARGE_REQUEST;

    // First fit: a free region that holds the buffer at an aligned address.
    buffer_record* const start = upward ? hwmem->buffer_list : kx7350_hwmem_last_region(pdev);
    buffer_record* r = start;
    buffer_record* fit = nullptr;
    do {
        // Free space that the copies of a compaction still under way may reach is passed over.
        if (!kx7350_hwmem_is_buffer(r) && r->size >= size && (aligned(r->address, a) || r->size >= need) &&
            !kx7350_hwmem_reached_by_moves(pdev, r)) {
            fit = r;
            break;
        }
        r = upward ? r->link.next : r->link.prev;
    } while (r != start);
    if (!fit) return KX7350_DR_ERR_NO_HW_MEMORY;
    r = fit;

    // The gap left by the alignment becomes a free region of its own: below the buffer when
    // placing upward, above it when placing downward. Its record is taken before anything changes.
    uint32_t address;
    if (upward) {
        if (!aligned(r->address, a)) {
            buffer_record* gap = kx7350_hwmem_spare_take(pdev, per_open_index);
            if (!gap) return KX7350_DR_ERR_NO_RECORDS;
            const uint32_t first = (r->address + a - 1) & ~(a - 1);
            kx7350_hwmem_region_make_free(gap, r->address, first - r->address);
            r->address = first;
            r->size -= gap->size;
            kx7350_hwmem_region_insert_before(pdev, r, gap);
        }
        address = r->address;
    } else {
        const uint32_t end = r->address + r->size;
        address = (end - size) & ~(a - 1);
        if (!aligned(end - size, a)) {
            buffer_record* gap = kx7350_hwmem_spare_take(pdev, per_open_index);
            if (!gap) return KX7350_DR_ERR_NO_RECORDS;
            kx7350_hwmem_region_make_free(gap, address + size, end - address - size);
            r->size -= gap->size;
            kx7350_hwmem_region_insert_after(pdev, r, gap);
        }
    }

    const uint32_t record_size = b->size;
    kx7350_hwmem_region_make_free(b, address, record_size);
    b->alignment = a;
    kx7350_hwmem_set(b, KX7350_HWMEM_IN_USE, 1);
    KX7350_HWMEM_LOCK_TAKE(pdev, per_open_index, b);  // the first lock: never refused

    if (r->size == size) {
        kx7350_hwmem_region_replace(pdev, r, b);
        KX7350_HWMEM_BUFFER_RECORD_PUT(pdev, r);
    } else if (upward) {
        r->size -= size;
        r->address += size;
        kx7350_hwmem_region_insert_before(pdev, r, b);
    } else {
        r->size -= size;
        kx7350_hwmem_region_insert_after(pdev, r, b);
    }
    hwmem->next_buffer = b->link.next;
    return KX7350_DR_OK;
}
