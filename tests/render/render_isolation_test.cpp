// What a render can reach, tried as a careless or hostile client would with two opens in two
// processes: only the buffers its request names, written only where the request says so and the
// rights allow, and board memory only through the driver's own words.
#include <algorithm>
#include <array>

#include "hwmem/hwmem_addressing.h"
#include "render/render_block.h"
#include "render_fixture.h"

namespace render_test {
namespace {

constexpr uint32_t kCopyVolumeIntoImage0 = 0x1F550000;
constexpr uint32_t kReadShare = KX7350_PERMISSION_READ | KX7350_PERMISSION_SHARE;

uint64_t load_reg_word(uint32_t reg, uint64_t mask) { return uint64_t{0x4} << 60 | mask << 12 | reg; }
uint64_t incr_reg(uint32_t reg) { return uint64_t{0x6} << 60 | uint64_t{1} << 12 | reg; }

// The view range over the 16 x 16 corner, then the words that start the operation.
std::vector<uint64_t> corner_then(std::initializer_list<uint64_t> start) {
    std::vector<uint64_t> list = {load_reg_word(ViewFrustumRangeMin, 3), 0, 0x000F000F};
    list.insert(list.end(), start);
    return list;
}
std::vector<uint64_t> copy_list() { return corner_then({load_reg_word(RenderOperation, 1), kCopyVolumeIntoImage0}); }

class RenderIsolation : public RenderTest {
protected:
    // A 16 x 16 buffer of bytes owned by `o`, its corner filled with `fill` on the board.
    struct Buffer {
        uint32_t id;
        uint32_t address;
        uint32_t stride;
    };
    Buffer filled(const Open& o, uint8_t fill, uint32_t permission = 0) {
        const Kx7350_dr_buffer_attach a = alloc(o, descriptor(1, 0, 16, 16), permission);
        EXPECT_EQ(a.status, 0);
        Buffer b{a.buffer_id, address(a.buffer_id), static_cast<uint32_t>(a.buffer_descriptor.buffer_size.width)};
        const std::vector<uint8_t> row(16, fill);
        for (uint32_t y = 0; y < 16; ++y) EXPECT_TRUE(model().poke(b.address + y * b.stride, row.data(), 16));
        return b;
    }
    std::vector<uint8_t> corner(const Buffer& b) {
        std::vector<uint8_t> seen(256);
        for (uint32_t y = 0; y < 16; ++y) EXPECT_TRUE(model().peek(b.address + y * b.stride, &seen[y * 16], 16));
        return seen;
    }
    static bool all(const std::vector<uint8_t>& bytes, uint8_t value) {
        return std::all_of(bytes.begin(), bytes.end(), [&](uint8_t x) { return x == value; });
    }
    // Sends the render from `o` and, when it was queued, waits for it; the request's status.
    uint32_t render(const Open& o, Render& r) {
        const Kx7350_dr_render out = send(o, r);
        if (out.status == 0) {
            EXPECT_EQ(sync(out.render_id, o).status, 0u);
        }
        return out.status;
    }
    // The owner copies its own volume into its own image: the board's Volume and Image0
    // registers then describe the owner's buffers.
    void owner_copies(const Buffer& volume, const Buffer& image) {
        Render r;
        r.buffer(0, volume.id);
        r.buffer(1, image.id);
        r.record.written[0] = 1;
        r.list = copy_list();
        ASSERT_EQ(render(owner, r), 0u);
    }
};

// A position the request leaves empty reaches nothing, whatever an earlier block loaded there:
// the other open's render copies zeros, not the owner's volume, into its own image.
TEST_F(RenderIsolation, EmptyPositionReachesNoBufferAnEarlierBlockLoaded) {
    boot_render();
    const Buffer volume = filled(owner, 0xAA), image = filled(owner, 0x00);
    owner_copies(volume, image);
    ASSERT_TRUE(all(corner(image), 0xAA));
    // Whatever lies where the empty position's array starts is not reached either.
    const uint8_t marker = 0xEE;
    ASSERT_TRUE(model().poke(kx7350_render_no_array[KX7350_ARRAY_BASE], &marker, 1));

    const Open other = open_client();
    const Buffer mine = filled(other, 0x11);
    Render r;
    r.buffer(1, mine.id);  // no Volume named
    r.record.written[0] = 1;
    r.list = copy_list();
    EXPECT_EQ(render(other, r), 0u);
    EXPECT_TRUE(all(corner(mine), 0x00)) << "the other open's image took bytes of memory its request never named";
    EXPECT_TRUE(all(corner(volume), 0xAA));

    // Every block loads all five positions, a request that names none included.
    Render none;
    ASSERT_EQ(render(other, none), 0u);
    const std::vector<uint64_t> block = last_block();
    for (uint32_t first : kx7350_render_array_first)
        EXPECT_EQ(std::count(block.begin(), block.end(), load_reg_word(first, 0x3F)), 1) << std::hex << first;
}

// An operation that writes a position needs that position named for writing (and so checked
// for write rights); operations that change no memory need nothing.
TEST_F(RenderIsolation, OperationsWriteOnlyPositionsNamedForWriting) {
    boot_render();
    const Buffer volume = filled(owner, 0x22);
    const Buffer granted = filled(owner, 0xAA, kReadShare);  // others may read it, not write it
    const Buffer image = filled(owner, 0x00);
    owner_copies(volume, image);  // leaves the owner's image loaded as Image0

    const Open other = open_client();
    ASSERT_EQ(attach(other, granted.id).status, 0);
    const Buffer source = filled(other, 0x55);
    const Buffer target = filled(other, 0x00);

    struct Case {
        const char* name;
        bool name_granted;  // Image0: the buffer granted for reading; else the other's own, when `image`
        bool image;
        bool written;
        std::vector<uint64_t> list;
        uint32_t status;
    };
    const Case cases[] = {
        {"only a Volume named", false, false, false, copy_list(), KX7350_DR_ERR_BAD_ARG},
        {"Image0 granted for reading, named unwritten", true, true, false, copy_list(), KX7350_DR_ERR_BAD_ARG},
        {"written flag without an Image0", false, false, true, copy_list(), KX7350_DR_ERR_BAD_ARG},
        {"own Image0 unwritten", false, true, false, copy_list(), KX7350_DR_ERR_BAD_ARG},
        {"mask from below reaches the operation", false, false, false,
         corner_then({load_reg_word(ImageControl_DepthControl - 8, 0x4), kCopyVolumeIntoImage0}), KX7350_DR_ERR_BAD_ARG},
        {"high half of an unaligned load", false, false, false,
         corner_then({load_reg_word(RenderOperation - 4, 1), uint64_t{kCopyVolumeIntoImage0} << 32}), KX7350_DR_ERR_BAD_ARG},
        {"raised operation", false, false, false, corner_then({incr_reg(RenderOperation)}), KX7350_DR_ERR_BAD_ARG},
        {"the operation in the State list", false, false, false, {}, KX7350_DR_ERR_BAD_ARG},
        {"an operation that changes no memory", false, false, false,
         corner_then({load_reg_word(RenderOperation, 1), 0x12345678}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t producer = 0;
        inspect([&](per_device* p) { producer = p->cqueue[p->queue_map[kRenderClass]].producer; });
        Render r;
        r.buffer(0, source.id);
        if (c.image) r.buffer(1, c.name_granted ? granted.id : target.id);
        r.record.written[0] = c.written;
        if (c.list.empty()) r.state = copy_list();
        else r.list = c.list;
        EXPECT_EQ(render(other, r), c.status);
        if (c.status != 0) {
            inspect([&](per_device* p) { EXPECT_EQ(p->cqueue[p->queue_map[kRenderClass]].producer, producer); });
        }
        EXPECT_TRUE(all(corner(granted), 0xAA));
        EXPECT_TRUE(all(corner(image), 0x22));
        EXPECT_TRUE(all(corner(target), 0x00));
    }
    // Named for writing, its own buffer: the copy runs.
    Render r;
    r.buffer(0, source.id);
    r.buffer(1, target.id);
    r.record.written[0] = 1;
    r.list = copy_list();
    EXPECT_EQ(render(other, r), 0u);
    EXPECT_TRUE(all(corner(target), 0x55));
    // The reader asking to write the granted buffer fails its rights check.
    r.buffer(1, granted.id);
    EXPECT_EQ(render(other, r), static_cast<uint32_t>(KX7350_DR_ERR_PERMISSION));
    EXPECT_TRUE(all(corner(granted), 0xAA));
}

// Only the driver's table-load words point the engine at board memory, and a table load reads
// nothing past the end of its table buffer.
TEST_F(RenderIsolation, TableLoadsStayInsideTheirTableBuffer) {
    boot_render();
    // One-dimensional, four-byte elements: each element is one table entry.
    const Kx7350_dr_buffer_attach t = alloc(owner, descriptor(0, 3, 300), kReadShare);
    ASSERT_EQ(t.status, 0);
    const uint32_t capacity = static_cast<uint32_t>(t.buffer_descriptor.buffer_size.width);
    ASSERT_LT(capacity, 4096u);
    const Open other = open_client();
    ASSERT_EQ(attach(other, t.buffer_id).status, 0);
    for (const Open* o : std::array<const Open*, 2>{&owner, &other}) {
        uint32_t producer = 0;
        inspect([&](per_device* p) { producer = p->cqueue[p->queue_map[kRenderClass]].producer; });
        Render past;
        past.lut(3, t.buffer_id, 1, static_cast<uint16_t>(capacity + 1));
        EXPECT_EQ(send(*o, past).status, static_cast<uint32_t>(KX7350_DR_ERR_BAD_ARG));
        inspect([&](per_device* p) { EXPECT_EQ(p->cqueue[p->queue_map[kRenderClass]].producer, producer); });
        EXPECT_EQ(render_count(t.buffer_id), 0u);
        Render whole;
        whole.lut(3, t.buffer_id, o == &owner ? 1 : 2, static_cast<uint16_t>(capacity));
        EXPECT_EQ(render(*o, whole), 0u);
    }
    EXPECT_NE(log().find("reads past the end of Buffer ID"), std::string::npos);
}

}  // namespace
}  // namespace render_test
