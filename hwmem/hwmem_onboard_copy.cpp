// On-board copies through the render pipeline.
#include "hwmem/hwmem_onboard_copy.h"

#include <algorithm>

#include "core/records.h"
#include "hwctl/cqueue_space.h"
#include "hwmem/hwmem_bits.h"
#include "core/trace.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

namespace {

// Room reserved on the queue for each piece: one word more than the block that is written.
constexpr uint32_t kReserveQwords = KX7350_COPY_BLOCK_QWORDS + 1;

// Value of the two element-format registers for the element codes the pipeline copies as such.
uint64_t element_format(uint32_t code) {
    // Codes other than 1 and 3, including 0 and every code copied as bytes, get the same value.
    // The result goes into both w[38] and w[85].
    switch (code) {
        case 1: return 0x1210;
        case 3: return 0x16141210;
        default: return 0x10;
    }
}

// Extents are handed over as a signed three-element vector for kx7350_xyz_pack. Callers in this
// file pass extents less one.
uint64_t pack3(uint32_t x, uint32_t y, uint32_t z) {
    const int32_t xyz[3] = {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(z)};
    return kx7350_xyz_pack(xyz);
}

// Places a value in the upper 32 bits. It is used for the extents less one, times 256, in w[55] to
// w[57].
uint64_t high(uint64_t v) { return v << 32; }

}  // namespace

uint64_t kx7350_copy_byte_chunk(uint64_t b, kx7350_copy_chunk* cp) {
    kx7350_copy_chunk& c = *cp;
    uint64_t bytes;
    // Three fixed shapes of byte elements are chosen by size; b is a multiple of 512. Up to
    // 0x80000 the shape is x by 8 by 8 with x = b / 64, which is exact (0x1000 gives x 64). Up to
    // 0x20000000, y is 8192, z is 8 and x is b / 65536 rounded down to 8; 0x90200 gives x 8,
    // covering 0x80000 and leaving 0x10200 for the next piece. Beyond that the shape is 8192 by
    // 8192 with z = b >> 26 rounded down to 8.
    if (b <= 0x80000) {
        c.x = static_cast<uint32_t>(b / 64), c.y = 8, c.z = 8;
        bytes = b;
    } else if (b <= 0x20000000) {
        c.x = static_cast<uint32_t>((b / 65536) & ~uint64_t{7}), c.y = 8192, c.z = 8;
        bytes = uint64_t{c.x} * 65536;
    } else {
        c.x = 8192, c.y = 8192, c.z = static_cast<uint32_t>((b >> 26) & ~uint64_t{7});
        bytes = uint64_t{c.z} << 26;
    }
    c.element_code = 0;
    // Byte mode reads and writes the same shape, so both packed sizes are the piece's own extents
    // less one.
    c.source_size = c.destination_size = pack3(c.x - 1, c.y - 1, c.z - 1);
    return bytes;
}

bool kx7350_copy_as_elements(uint32_t element_code) {
    return element_code == 0 || element_code == 1 || element_code == 3;
}

uint64_t kx7350_copy_width(uint32_t element_code, uint64_t width) {
    // Code 2 (3 bytes) of width 10 becomes 30 byte units; codes 0, 1 and 3 keep the width.
    return kx7350_copy_as_elements(element_code) ? width : width * (element_code + 1);
}

namespace {

// Padded extent of one axis in the units the copy addresses.
uint64_t scaled_extent(const buffer_record* r, int axis) {
    const uint64_t extent = uint64_t{r->array_size_reg[axis]} + 1;
    return axis == 0 ? kx7350_copy_width(r->array_dim_reg & 0xF, extent) : extent;
}

}  // namespace

bool kx7350_copy_record_chunk(const buffer_record* src, const buffer_record* dst, kx7350_copy_chunk* cp) {
    kx7350_copy_chunk& c = *cp;
    uint64_t s[3], d[3], common[3];
    for (int a = 0; a < 3; ++a) {
        s[a] = scaled_extent(src, a);
        d[a] = scaled_extent(dst, a);
        const int32_t sr = static_cast<int32_t>(src->array_size_reg[a]);
        const int32_t dr = static_cast<int32_t>(dst->array_size_reg[a]);
        // The per-axis extent is taken from whichever buffer has the smaller raw size register.
        // Example with code 1: source registers 15, 7, 7 and destination 7, 15, 7 give 8 x 8 x 8,
        // with source size (15, 7, 7) and destination size (7, 15, 7).
        common[a] = sr <= dr ? s[a] : d[a];
        // A false return leaves the chunk untouched, since it is written only after all three axes
        // pass.
        if (s[a] > KX7350_HWMEM_MAX_EXTENT || d[a] > KX7350_HWMEM_MAX_EXTENT) return false;
    }
    const uint32_t code = src->array_dim_reg & 0xF;
    c.element_code = kx7350_copy_as_elements(code) ? code : 0;
    c.x = static_cast<uint32_t>(common[0]), c.y = static_cast<uint32_t>(common[1]),
    c.z = static_cast<uint32_t>(common[2]);
    c.source_size = pack3(s[0] - 1, s[1] - 1, s[2] - 1);
    c.destination_size = pack3(d[0] - 1, d[1] - 1, d[2] - 1);
    return true;
}

void kx7350_copy_block_build(uint64_t* w, uint64_t source, uint64_t destination, const kx7350_copy_chunk& c) {
    std::fill(w, w + KX7350_COPY_BLOCK_QWORDS, 0);
    const uint64_t format = element_format(c.element_code);
    const uint64_t dims = c.element_code | 0x20;
    w[0] = 0x4000000000001248ull;  // LoadReg Scratch7: the board counts this copy from 0
    w[2] = 0x400003FFFFFFF560ull;  // the volume, depth and image array registers
    w[3] = source;
    w[4] = c.source_size;
    w[6] = dims;
    w[8] = c.source_size;
    w[12] = 0x13;
    w[14] = 0x0000FFFFFFFFFFFFull;
    w[18] = 0x13;
    w[20] = 0x0000FFFFFFFFFFFFull;
    w[21] = destination;
    w[22] = c.destination_size;
    w[24] = dims;
    w[26] = 0xFFFFFFFFFFFFFFFFull;
    w[33] = 0x40000000000076B0ull;  // view frustum and transform
    // These are the copied volume's extents less one. The source is read through w[3], w[4] and
    // the dims word, and the destination written through w[21], w[22] and the same dims word.
    w[35] = pack3(c.x - 1, c.y - 1, c.z - 1);
    w[36] = 0x240;
    w[37] = 0x4007FFFDFFFFD700ull;  // field selection, cut planes, crop, trim, origin, steps
    w[38] = format;
    w[55] = high(uint64_t{c.x - 1} * 256);
    w[56] = high(uint64_t{c.y - 1} * 256);
    w[57] = high(uint64_t{c.z - 1} * 256);
    w[61] = w[62] = w[63] = 0x0000010000000000ull;
    w[75] = 0x40000000000FF880ull;  // second-order steps
    w[84] = 0x400000073FFFF900ull;  // voxel format through the render operation
    w[85] = format;
    w[87] = w[88] = 0x2020202020202020ull;
    w[89] = 0x0503000000000503ull;
    w[90] = 0x0000000005050303ull;
    w[94] = 0x7FC0000000000000ull;
    w[95] = 0x00000FF00FF00FF0ull;
    w[96] = 0x00008000FF000000ull;
    // Built from the x and y extents capped at 32, each divided by 4, less one. For x 64 and y 8
    // this gives (2 - 1) * 256 + (8 - 1) = 263.
    w[102] = (std::min(c.y, 32u) / 4 - 1) * 256 + (std::min(c.x, 32u) / 4 - 1);
    w[103] = 0x0000020000000000ull;
    w[104] = 0x18040000FC030300ull;
    w[105] = 0x000000001F550000ull;  // starts the copy
    // SyncReg Scratch7 GE 1: the queue goes on once the copy is done. The copy holds the queue until
    // it has raised the counter; an operation that a reset of the queue cut loose from its block
    // may still raise it once more on its own, which must not stop the queue for good.
    w[106] = 0x3000000000014248ull;
}

int kx7350_copy_hw_memory(per_device* pdev, uint32_t per_open_index, uint64_t source, uint64_t destination,
                          const buffer_record* src_rec, const buffer_record* dst_rec, uint32_t byte_count) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    if (byte_count != 0) {
        KX7350_LOG(LOG_INFO, "Copying 0x%08X bytes from 0x%08X to 0x%08X\n", byte_count,
                   static_cast<uint32_t>(source), static_cast<uint32_t>(destination));
    }
    // Equal addresses answer 0 before the alignment check, so they need no alignment. The check
    // looks at the low 32 bits only.
    if (source == destination) {
        KX7350_LOG(LOG_INFO, "Nothing to do. src == dst\n");
        return 0;
    }
    if ((static_cast<uint32_t>(source) | static_cast<uint32_t>(destination)) % KX7350_COPY_ALIGNMENT != 0) {
        KX7350_LOG(LOG_INFO, "Source or destination not at a %d byte boundary. Not supported\n",
                   KX7350_COPY_ALIGNMENT);
        return KX7350_DR_ERR_FAILED;
    }
    bool record_mode = false;
    uint64_t remaining = byte_count;
    // Byte count 0 copies a whole record. Both records are needed, with equal element sizes and
    // equal dimension bits 5-4.
    if (byte_count == 0) {
        if (!src_rec || !dst_rec) return KX7350_DR_ERR_FAILED;
        if (src_rec->actual_element_size != dst_rec->actual_element_size) {
            KX7350_LOG(LOG_INFO, "Source and destination buffers must have the same element size.\n");
            return KX7350_DR_ERR_FAILED;
        }
        if ((src_rec->array_dim_reg & 0x30) != (dst_rec->array_dim_reg & 0x30)) {
            KX7350_LOG(LOG_INFO, "Source and destination buffers must have the same number of dimensions.\n");
            return KX7350_DR_ERR_FAILED;
        }
        const uint32_t dimension = (src_rec->array_dim_reg >> 4) & 3;
        record_mode = dimension == 2;
        // Other dimensions copy the source's padded bytes. A one-dimensional array's width
        // register already counts bytes (kx7350_hwmem_pad folds wider elements into it), so only
        // dimension 1 multiplies by the element bytes.
        if (!record_mode) {
            remaining = uint64_t{src_rec->array_size_reg[0] + 1} * (src_rec->array_size_reg[1] + 1) *
                        (src_rec->array_size_reg[2] + 1);
            if (dimension != 0) remaining *= (src_rec->array_dim_reg & 0xF) + 1;
        }
    }
    const uint32_t queue = pdev->queue_map[KX7350_EVENT_CLASS_RENDER];
    for (;;) {
        kx7350_copy_chunk c{};
        uint64_t chunk_bytes = 0;
        if (record_mode) {
            if (!kx7350_copy_record_chunk(src_rec, dst_rec, &c)) {
                KX7350_LOG(LOG_INFO, "Zero sized volume. Can't move.\n");
                return KX7350_DR_ERR_FAILED;
            }
            // A record-mode copy is one block, so the loop ends after it.
            remaining = 0;
            KX7350_LOG(LOG_INFO, "Copying (%Xh bytes from from 0x%08X to 0x%08X\n", (c.element_code + 1) * c.x * c.y * c.z,
                       static_cast<uint32_t>(source), static_cast<uint32_t>(destination));
            KX7350_LOG(LOG_INFO, "Using supplied buffer dimensions (x,y,z,element) 0x%0X, 0x%0X, 0x%0X, 0x%0X\n", c.x,
                       c.y, c.z, c.element_code);
            KX7350_LOG(LOG_INFO, "(Source 0x%0X, 0x%0X, 0x%0X Destination 0x%0X, 0x%0X, 0x%0X)\n",
                       src_rec->array_size_reg[0] + 1, src_rec->array_size_reg[1] + 1, src_rec->array_size_reg[2] + 1,
                       dst_rec->array_size_reg[0] + 1, dst_rec->array_size_reg[1] + 1, dst_rec->array_size_reg[2] + 1);
        } else {
            // Byte mode rounds what is left up to 512. Example: 0x90200 bytes gives a first piece
            // of 0x80000 and leaves 0x10200, which the second pass covers whole (x 0x408).
            const uint64_t b = (remaining + KX7350_COPY_ALIGNMENT - 1) & ~uint64_t{KX7350_COPY_ALIGNMENT - 1};
            KX7350_LOG(LOG_INFO, "Calculating volume dimensions for 0x%08X bytes\n", static_cast<uint32_t>(b));
            // An empty request leaves the chunk all zero, which the zero-extent check below
            // refuses.
            chunk_bytes = b == 0 ? 0 : kx7350_copy_byte_chunk(b, &c);
            remaining = chunk_bytes >= b ? 0 : b - chunk_bytes;
        }
        KX7350_LOG(LOG_INFO, "Using a volume size of 0x%0X, 0x%0X, 0x%0X %dbit. Remining bytes 0x%0X.\n", c.x, c.y,
                   c.z, 8 * (c.element_code + 1), static_cast<uint32_t>(remaining));
        if (c.x == 0 || c.y == 0 || c.z == 0) {
            KX7350_LOG(LOG_INFO, "Zero sized volume. Can't move.\n");
            return KX7350_DR_ERR_FAILED;
        }
        uint32_t status = 0;
        // The caller drains the board: a wait for room lets it go, and nothing of another client's
        // lands between the copies and the fence that ends them (hwctl/board_drain.h).
        uint64_t* block = kx7350_cqueue_free_space_draining(pdev, per_open_index, queue, kReserveQwords, &status);
        if (!block) {
            KX7350_LOG(LOG_ERROR, "Could not access the command queue (1). Probable HW buffer damage.\n");
            return static_cast<int>(status);
        }
        // The block is built in the reserved queue space itself and submitted from there.
        kx7350_copy_block_build(block, source, destination, c);
        const int written = kx7350_cqueue_write(pdev, per_open_index, queue, block, KX7350_COPY_BLOCK_QWORDS, nullptr);
        if (written != 0) {
            KX7350_LOG(LOG_ERROR, "Could not access the command queue (2). Posible HW buffer damage.\n");
            return written;
        }
        if (remaining == 0) return 0;
        // Only byte mode gets here; the next piece starts where this piece's covered bytes end.
        source += chunk_bytes;
        destination += chunk_bytes;
    }
}
