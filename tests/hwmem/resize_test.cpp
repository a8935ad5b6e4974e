// Buffer resize through clients' handles: rights only, new extents with the common sub-volume
// carried over on the board, and the refusals that change nothing.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "hwctl/registers.h"

#include "hwmem_fixture.h"
#include "tests/support/waits.h"
#include "tests/support/work.h"

namespace hwmem_test {
namespace {

// Each test starts on one freshly booted board, set up by boot_board(128), and the helpers below
// read it back through the board model.
class ResizeTest : public HwmemTest {
protected:
    void SetUp() override { boot_board(128); }

    // Calls straight through to kx7350_test::resize. A mismatched buffer_id is a non-fatal
    // expectation, so the record still comes back and refused cases can check their status and
    // echoed descriptor too.
    Kx7350_dr_buffer_attach resize(const Open& o, uint32_t id, const buffer_descriptor& d, uint32_t permission = 0) {
        const Kx7350_dr_buffer_attach record = kx7350_test::resize(o, id, d, permission);
        EXPECT_EQ(record.buffer_id, id);
        return record;
    }
    // Waits up to 20 s for the board to go idle before reading, so copies queued by a resize have
    // finished. It reads from the buffer's current address, which after a move is the new region.
    std::vector<uint8_t> peek(uint32_t id, uint32_t bytes) {
        std::vector<uint8_t> data(bytes);
        EXPECT_TRUE(machine->board(0).wait_idle(std::chrono::seconds(20)));
        EXPECT_TRUE(machine->board(0).peek(address(id), data.data(), bytes));
        return data;
    }
};

TEST_F(ResizeTest, SameShapeChangesOnlyTheRights) {
    const Open owner = open_client(), other = open_client();
    // One-dimensional arrays of wider elements are kept in bytes but described in elements.
    for (const buffer_descriptor& d : {descriptor(0, 0, 4096), descriptor(1, 1, 64, 32), descriptor(2, 3, 16, 16, 8),
                                       descriptor(0, 3, 1000), descriptor(0, 7, 100), descriptor(0, 1, 4096)}) {
        const auto made = alloc(owner, d, 1);
        ASSERT_EQ(made.status, 0);
        const uint32_t before = address(made.buffer_id);
        // Passes back the descriptor the allocation returned, so width is in the form the driver
        // keeps. For a one-dimensional array of wider elements that is bytes, and it must come
        // back unchanged with the address.
        const auto r = resize(owner, made.buffer_id, made.buffer_descriptor, 7);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.buffer_descriptor.buffer_size.width, made.buffer_descriptor.buffer_size.width);
        EXPECT_EQ(address(made.buffer_id), before);
        // The other open attaches after the resize and sees share rights 7, so the rights in the
        // resize request replaced the ones given at allocation.
        EXPECT_EQ(attach(other, made.buffer_id).permission_share, 7u);
    }
}

// Element code, old and new padded extents; the common sub-volume must survive.
TEST_F(ResizeTest, NewExtentsCarryTheCommonSubVolumeAndTheAttachments) {
    // Each case shrinks at least one extent and grows or keeps another. For example, code 0 goes
    // from 64x32x16 to 32x64x16: x halves and y doubles, so both truncation and padding of rows
    // are exercised.
    const struct {
        int32_t code;
        uint32_t old_x, old_y, old_z, new_x, new_y, new_z;
    } cases[] = {
        {0, 64, 32, 16, 32, 64, 16},
        {1, 32, 16, 8, 64, 8, 8},
        {3, 16, 16, 16, 16, 32, 8},
        {7, 16, 8, 8, 8, 16, 8},
    };
    const Open owner = open_client(), other = open_client();
    for (const auto& t : cases) {
        SCOPED_TRACE("code " + std::to_string(t.code));
        // The test takes code + 1 as the bytes per element, so code 7 gives 8-byte elements and
        // old_bytes for 16x8x8 is 8192.
        const uint32_t e = t.code + 1;
        const auto made = alloc(owner, descriptor(2, t.code, t.old_x, t.old_y, t.old_z), 8);
        ASSERT_EQ(made.status, 0);
        ASSERT_EQ(attach(other, made.buffer_id).status, 0);
        const uint32_t old_bytes = e * t.old_x * t.old_y * t.old_z;
        std::vector<uint8_t> data(old_bytes);
        // i * 31 changes every byte. The (i >> 8) and code terms shift the pattern each 256 bytes
        // and each case, so a row copied from the wrong offset, or bytes left over from an earlier
        // case, will not match.
        for (uint32_t i = 0; i < old_bytes; ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 8) + t.code);
        ASSERT_TRUE(machine->board(0).poke(address(made.buffer_id), data.data(), old_bytes));

        // The resize goes through the other open, not the owner, using the rights the owner shared
        // with 8 at allocation.
        const auto r = resize(other, made.buffer_id, descriptor(2, t.code, t.new_x, t.new_y, t.new_z), 8);
        ASSERT_EQ(r.status, 0);
        const auto out = peek(made.buffer_id, e * t.new_x * t.new_y * t.new_z);
        // x counts bytes, e * min(width). For code 1 (e = 2), moving from 32x16x8 to 64x8x8, each
        // row compares 64 bytes. Row y = 3, z = 1 starts at (1*8+3)*128 = 1408 in the new layout
        // and at (1*16+3)*64 = 1216 in the old one.
        for (uint32_t z = 0; z < std::min(t.old_z, t.new_z); ++z)
            for (uint32_t y = 0; y < std::min(t.old_y, t.new_y); ++y)
                for (uint32_t x = 0; x < e * std::min(t.old_x, t.new_x); ++x)
                    ASSERT_EQ(out[(z * t.new_y + y) * e * t.new_x + x], data[(z * t.old_y + y) * e * t.old_x + x])
                        << x << "," << y << "," << z;
        // Consistency is checked both after the resize and after both detaches, so releasing the
        // last attachment of a resized buffer is covered as well.
        inspect([&](per_device* p) { expect_consistent(p); });
        EXPECT_EQ(detach(other, made.buffer_id), 0);
        EXPECT_EQ(detach(owner, made.buffer_id), 0);
        inspect([&](per_device* p) { expect_consistent(p); });
    }
}

TEST_F(ResizeTest, RefusalsChangeNothing) {
    const Open owner = open_client(), other = open_client();
    const auto cube = alloc(owner, descriptor(2, 0, 32, 32, 32));
    const auto flat = alloc(owner, descriptor(1, 0, 64, 64));
    const auto wide = alloc(owner, descriptor(2, 7, 8192, 8, 8), 8);
    ASSERT_EQ(cube.status, 0);
    ASSERT_EQ(flat.status, 0);
    ASSERT_EQ(wide.status, 0);
    const uint32_t at = address(cube.buffer_id);
    // Cases in order: changed element code, reshaped two-dimensional buffer, dimension change,
    // other open without rights, and an id with bit 8 flipped. Flipping that bit keeps the low
    // byte that indexes buffer_info, so the id names a live slot but is still refused. Then come
    // an oversized width and a grown wide buffer.
    const struct {
        const Open* who;
        uint32_t id;
        buffer_descriptor d;
        int32_t status;
    } cases[] = {
        {&owner, cube.buffer_id, descriptor(2, 1, 32, 32, 32), KX7350_DR_ERR_RANGE},
        {&owner, flat.buffer_id, descriptor(1, 0, 128, 64), KX7350_DR_ERR_RANGE},
        {&owner, cube.buffer_id, descriptor(1, 0, 64, 64), KX7350_DR_ERR_RANGE},
        {&other, cube.buffer_id, descriptor(2, 0, 64, 32, 32), KX7350_DR_ERR_PERMISSION},
        {&owner, cube.buffer_id ^ 0x100, descriptor(2, 0, 64, 32, 32), KX7350_DR_ERR_BAD_ID},
        {&owner, cube.buffer_id, descriptor(2, 0, 131072, 32, 32), KX7350_DR_ERR_BAD_ARG},
        {&owner, wide.buffer_id, descriptor(2, 7, 16384, 8, 8), KX7350_DR_ERR_RANGE},
    };
    for (const auto& t : cases) {
        const auto r = resize(*t.who, t.id, t.d);
        EXPECT_EQ(r.status, t.status) << t.d.dimension << " " << t.d.buffer_size.width;
        // Even a refused request gets its asked-for width echoed back in the returned descriptor.
        EXPECT_EQ(r.buffer_descriptor.buffer_size.width, t.d.buffer_size.width);
    }
    // Checked once after every case, so none of the refusals moved the cube.
    EXPECT_EQ(address(cube.buffer_id), at);
    inspect([&](per_device* p) { expect_consistent(p); });
}

// The owner's portal made before the resize keeps showing the old region's bytes; that region stays
// allocated, held by the driver (a full reset included), until the portal goes. While the owner's
// mapping is live another open may not resize the buffer, RESIZE right or not.
TEST_F(ResizeTest, APortalMadeBeforeTheResizeKeepsTheOldRegionUntilItsUnmap) {
    const Open owner = open_client(), other = open_client();
    const auto made = alloc(owner, descriptor(2, 0, 64, 16, 8), 15);
    ASSERT_EQ(made.status, 0);
    const uint32_t id = made.buffer_id;
    const uint32_t old_at = address(id);
    std::vector<uint8_t> data(64 * 16 * 8);
    for (uint32_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 11 + (i >> 9));
    ASSERT_TRUE(machine->board(0).poke(old_at, data.data(), data.size()));
    ASSERT_EQ(attach(other, id).status, 0);
    // The mapping covers x 0..63, y 0..15 and z 0..3, which is half the depth of the 64x16x8
    // buffer.
    const auto m = portal_map(owner, id, {0, 0, 0}, {63, 15, 3});
    ASSERT_EQ(m.status, 0u);

    EXPECT_EQ(resize(other, id, descriptor(2, 0, 32, 32, 8), 15).status, KX7350_DR_ERR_PERMISSION);
    EXPECT_EQ(address(id), old_at);

    // Going from 64x16x8 to 32x32x8 moves the buffer. The common part is 32x16x8, and that is what
    // the loops compare.
    ASSERT_EQ(resize(owner, id, descriptor(2, 0, 32, 32, 8), 15).status, 0);
    EXPECT_NE(address(id), old_at);
    const auto out = peek(id, 32 * 32 * 8);
    for (uint32_t z = 0; z < 8; ++z)
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 32; ++x)
                ASSERT_EQ(out[(z * 32 + y) * 32 + x], data[(z * 16 + y) * 64 + x]) << x << "," << y << "," << z;
    // 4096 bytes are exactly z slices 0..3 of the old 64x16 layout (1024 bytes each), so this is
    // the whole mapped extent.
    std::vector<uint8_t> seen(4096);
    ASSERT_TRUE(owner.process->read(static_cast<uint32_t>(m.uva), seen.data(), 4096));
    EXPECT_EQ(seen, std::vector<uint8_t>(data.begin(), data.begin() + 4096)) << "the portal shows the old region";

    // Only the old region is held, and only while the portal exists.
    EXPECT_EQ(driver_held(), std::vector<uint32_t>{old_at});
    full_reset(open_board(0));
    EXPECT_EQ(driver_held(), std::vector<uint32_t>{old_at}) << "a reset leaves what a portal still shows";
    inspect([&](per_device* p) { expect_consistent(p); });

    EXPECT_EQ(portal_unmap(owner, m.map_id), 0u);
    EXPECT_TRUE(driver_held().empty());
    inspect([&](per_device* p) {
        expect_consistent(p);
        // Skips records that end at or before old_at, so the first record reached is the one
        // covering old_at. This relies on buffer_list being in address order with some record
        // covering that address.
        const buffer_record* r = p->hwmem.buffer_list;
        while (r->address + r->size <= old_at) r = r->link.next;
        EXPECT_FALSE(kx7350_hwmem_is_buffer(r)) << "the old region is free again";
        EXPECT_EQ(p->hw_map_count, 0u);
    });
    // Both opens still hold the resized buffer, and it can be mapped again.
    const auto again = portal_map(other, id, {0, 0, 0}, {31, 31, 3});
    EXPECT_EQ(again.status, 0u);
    EXPECT_EQ(portal_unmap(other, again.map_id), 0u);
    EXPECT_EQ(detach(other, id), 0);
    EXPECT_EQ(detach(owner, id), 0);
    inspect([&](per_device* p) { expect_consistent(p); });
}

// A load queued before the resize, still waiting in its queue when the resize copies, lands in
// the old region before the copy reads it: the new region holds the loaded bytes.
// Loads and copies on queues of their own: a board of revision 2.
class ResizeRevision2Test : public ResizeTest {
protected:
    // Revision 2 gives loads and copies separate queues, so hanging the load queue does not also
    // stall the resize's copy.
    void SetUp() override { boot_board(128, 2); }
};

TEST_F(ResizeRevision2Test, ALoadQueuedBeforeTheResizeLandsBeforeItsCopy) {
    const Open owner = open_client();
    const auto made = alloc(owner, descriptor(2, 0, 32, 16, 8), 8);
    ASSERT_EQ(made.status, 0);
    const uint32_t id = made.buffer_id;
    const uint32_t bytes = 32 * 16 * 8;
    std::vector<uint8_t> data(bytes);
    for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + 5 + (i >> 8));
    const uint32_t source = owner.process->alloc(bytes);
    ASSERT_TRUE(owner.process->write(source, data.data(), bytes));

    // queue_map[0] is read from the driver state as the queue that carries buffer loads. Hanging
    // it keeps the load queued until it is released.
    uint32_t load_queue = 0;
    inspect([&](per_device* p) { load_queue = p->queue_map[0]; });
    machine->board(0).hang_queue(load_queue);
    Kx7350_dr_buffer_load load = kx7350_test::transfer_record(id, {0, 0, 0}, {32, 16, 8}, source, {32, 16, 8}, {0, 0, 0});
    ASSERT_EQ(request(owner.handle, KX7350_DR_IOCTL_BUFFER_LOAD, &load, owner.process), STATUS_SUCCESS);
    ASSERT_EQ(load.status, 0u);

    // The resize waits, before it copies, for the standing load queue to start the load; the queue
    // is let go once the resize has polled it a while.
    machine->board(0).record_accesses(true);
    Kx7350_dr_buffer_attach r{};
    std::thread resizing([&] { r = resize(owner, id, descriptor(2, 0, 16, 16, 8), 8); });
    // Counts reads of the load queue's DmaInConsumer register, with queues spaced 0x38 bytes
    // apart. Twenty such reads show the resize is polling that queue rather than having copied
    // already.
    auto polls = [&] {
        const auto accesses = machine->board(0).accesses();
        return std::count_if(accesses.begin(), accesses.end(), [&](const auto& a) {
            return !a.write && a.offset == DmaInConsumer + 0x38 * load_queue;
        });
    };
    kx7350_test::eventually([&] { return polls() >= 20; }, std::chrono::seconds(20));
    machine->board(0).record_accesses(false);
    machine->board(0).release_queue(load_queue);
    resizing.join();
    ASSERT_EQ(r.status, 0);

    // Waits up to 20000 for the load's event, so the load has finished before the bytes are read
    // back.
    Kx7350_dr_sync sync = kx7350_test::sync_record({load.event_id}, KX7350_DR_SYNC_MODE_ALL, 20000);
    ASSERT_EQ(request(owner.handle, KX7350_DR_IOCTL_SYNC, &sync, owner.process), STATUS_SUCCESS);
    EXPECT_EQ(sync.status, 0u);
    // The new 16x16x8 buffer keeps the first 16 bytes of each old 32-byte row, so old row (z, y)
    // starts at (z*16+y)*32.
    const auto out = peek(id, 16 * 16 * 8);
    for (uint32_t z = 0; z < 8; ++z)
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x)
                ASSERT_EQ(out[(z * 16 + y) * 16 + x], data[(z * 16 + y) * 32 + x]) << x << "," << y << "," << z;
    inspect([&](per_device* p) {
        expect_consistent(p);
        // id & 0xFF selects the buffer's slot. A load count of 0 shows the finished load no longer
        // counts against the buffer.
        EXPECT_EQ(kx7350_hwmem_get(p->hwmem.buffer_info[id & 0xFF].buffer_record, KX7350_HWMEM_LOAD_COUNT), 0u);
    });
}

}  // namespace
}  // namespace hwmem_test
