// Sizing, placement, identifiers and the buffer checks, called directly on a bare board record.
#include "hwmem/hwmem_ids.h"
#include "hwmem/hwmem_place.h"
#include "hwmem/hwmem_regions.h"
#include "hwmem_fixture.h"

namespace {

using namespace hwmem_test;

// A record sized to `bytes` and placed at `alignment` for open 0; nullptr when placement refused
// (the status in *status).
buffer_record* place(BareBoard& b, uint32_t bytes, uint32_t alignment, int* status = nullptr) {
    buffer_record* r = KX7350_HWMEM_BUFFER_RECORD_GET(b.pdev);
    r->size = bytes;
    const int placed = b.holding(0, [&] { return kx7350_hwmem_allocate(b.pdev, 0, r, alignment); });
    if (status) *status = placed;
    if (placed == 0) return r;
    KX7350_HWMEM_BUFFER_RECORD_PUT(b.pdev, r);
    return nullptr;
}

TEST(HwmemPlacement, LargeGoesUpFromTheBottomSmallDownFromTheTop) {
    struct Case {
        const char* what;
        uint32_t memory_mb, bytes, alignment;
        std::vector<Region> layout;
    } cases[] = {
        {"4 MiB upward, at 0", 16, 4 * kMiB, 1024, {{0, 4 * kMiB, true}, {4 * kMiB, 12 * kMiB, false}}},
        {"4 MiB - 1024 downward", 16, 4 * kMiB - 1024, 1024,
         {{0, 12 * kMiB + 1024, false}, {12 * kMiB + 1024, 4 * kMiB - 1024, true}}},
        {"alignment 0 is 1024", 16, 1024, 0, {{0, 16 * kMiB - 1024, false}, {16 * kMiB - 1024, 1024, true}}},
        {"alignment 1 is 1024", 16, 1024, 1, {{0, 16 * kMiB - 1024, false}, {16 * kMiB - 1024, 1024, true}}},
        {"exact fit", 16, 16 * kMiB, 1024, {{0, 16 * kMiB, true}}},
    };
    for (const Case& c : cases) {
        BareBoard b(c.memory_mb);
        const unsigned spares = spares_of(b.pdev);
        buffer_record* r = place(b, c.bytes, c.alignment);
        ASSERT_NE(r, nullptr) << c.what;
        EXPECT_EQ(regions_of(b.pdev), c.layout) << c.what;
        EXPECT_EQ(r->alignment, 1024u) << c.what;
        EXPECT_EQ(r->lock_per_open[0], 1u) << c.what;
        EXPECT_EQ(b.pdev->hwmem.used_bytes, c.bytes) << c.what;
        EXPECT_EQ(b.pdev->hwmem.next_buffer, r->link.next) << c.what;
        EXPECT_EQ(spares_of(b.pdev), spares - 1 + (c.bytes == 16 * kMiB ? 1u : 0u))
            << c.what << ": the replaced region's record returns to the pool";
    }
}

TEST(HwmemPlacement, AlignmentGapsBecomeFreeRegions) {
    {
        // Upward: a buffer at [0, 512 KiB) and the rest free; 4 MiB at 1 MiB leaves a front gap.
        BareBoard b(16);
        ASSERT_NE(place(b, 0x80000, 4 * kMiB), nullptr);
        buffer_record* r = place(b, 4 * kMiB, kMiB);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(regions_of(b.pdev), (std::vector<Region>{{0, 0x80000, true},
                                                          {0x80000, kMiB - 0x80000, false},
                                                          {kMiB, 4 * kMiB, true},
                                                          {5 * kMiB, 11 * kMiB, false}}));
        EXPECT_EQ(b.pdev->hwmem.next_buffer->address, 5 * kMiB);
    }
    {
        // Downward: free [0, 64 KiB) under a buffer; 6 KiB at 4 KiB leaves a tail gap of 2 KiB.
        BareBoard b(1);
        ASSERT_NE(place(b, kMiB - 0x10000, 1024), nullptr);
        buffer_record* r = place(b, 0x1800, 0x1000);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(regions_of(b.pdev), (std::vector<Region>{{0, 0xE000, false},
                                                          {0xE000, 0x1800, true},
                                                          {0xF800, 0x800, false},
                                                          {0x10000, kMiB - 0x10000, true}}));
        EXPECT_EQ(b.pdev->hwmem.next_buffer->address, 0xF800u);
    }
}

TEST(HwmemPlacement, RefusalsChangeNothing) {
    BareBoard b(16);
    ASSERT_NE(place(b, 15 * kMiB, 1024), nullptr);
    const std::vector<Region> layout = regions_of(b.pdev);
    const unsigned spares = spares_of(b.pdev);
    int status = 0;
    EXPECT_EQ(place(b, 1024, 3000, &status), nullptr);
    EXPECT_EQ(status, KX7350_DR_ERR_NOT_POWER_OF_2);
    EXPECT_NE(b.log().find("alignment 3000 (00000BB8h) is not a power of 2"), std::string::npos);
    EXPECT_EQ(place(b, 2 * kMiB, 1024, &status), nullptr);
    EXPECT_EQ(status, KX7350_DR_ERR_NO_HW_MEMORY);
    EXPECT_EQ(regions_of(b.pdev), layout);
    EXPECT_EQ(spares_of(b.pdev), spares);
    EXPECT_EQ(b.pdev->hwmem.used_bytes, 15 * kMiB);

    // A gap that needs a record when the pool is empty and cannot grow: 18, nothing changed.
    std::vector<buffer_record*> taken;
    while (buffer_record* r = KX7350_HWMEM_BUFFER_RECORD_GET(b.pdev)) taken.push_back(r);
    b.machine.fail_allocations(platform::Allocator::paged_pool, 1);
    buffer_record* r = taken.back();
    taken.pop_back();
    r->size = 1024;
    EXPECT_EQ(b.holding(0, [&] { return kx7350_hwmem_allocate(b.pdev, 0, r, 4096); }), KX7350_DR_ERR_NO_RECORDS);
    EXPECT_NE(b.log().find("Out of HWMEM buffer records"), std::string::npos);
    EXPECT_EQ(regions_of(b.pdev), layout);
    taken.push_back(r);
    for (buffer_record* t : taken) KX7350_HWMEM_BUFFER_RECORD_PUT(b.pdev, t);
}

TEST(HwmemIdentifiers, GenerationsRunFromOneToFFFFEThenWrap) {
    BareBoard b(128, 3);
    EXPECT_EQ(kx7350_hwmem_buffer_id_create(b.pdev, 0, 5), 0x30000105u);
    b.pdev->buffer_id_generation = 0xFFFFD;
    EXPECT_EQ(kx7350_hwmem_buffer_id_create(b.pdev, 0, 5), 0x3FFFFE05u);
    EXPECT_EQ(b.log().find("buffer ID wrap !"), std::string::npos);
    EXPECT_EQ(kx7350_hwmem_buffer_id_create(b.pdev, 0, 5), 0x30000105u);
    EXPECT_NE(b.log().find("buffer ID wrap !\r\n"), std::string::npos);
}

// Who may use a buffer: the owner always, others by the bits the owner granted, the driver by the
// bits alone; while mapped, only accesses the mapping allows, or the open that mapped it.
TEST(HwmemChecks, PermissionAndMapAccessMatrix) {
    BareBoard b(128);
    const uint32_t rights[] = {KX7350_RIGHTS_READ, KX7350_RIGHTS_WRITE, KX7350_RIGHTS_MAP, KX7350_RIGHTS_RESIZE};
    for (uint32_t share : {0u, 1u, 5u, 6u, 7u, 8u, 0xFu}) {
        const uint32_t id = b.allocate(descriptor(0, 0, 1024), 1, share);
        const buffer_info* slot = &b.pdev->hwmem.buffer_info[id & 0xFF];
        for (uint32_t r : rights) {
            const int others = (share & r) == r ? 0 : KX7350_DR_ERR_PERMISSION;
            EXPECT_EQ(KX7350_HWMEM_PERMISSION_CHECK(slot, 1, r), 0) << share << " " << r;
            EXPECT_EQ(KX7350_HWMEM_PERMISSION_CHECK(slot, 2, r), others) << share << " " << r;
            EXPECT_EQ(KX7350_HWMEM_PERMISSION_CHECK(slot, KX7350_PRIVATE_OPEN, r), others) << share << " " << r;
            EXPECT_EQ(KX7350_HWMEM_MAP_ACCESS_CHECK(slot, 2, r), 0) << "not mapped: every access";
        }
    }
    EXPECT_NE(b.log().find("Process 2 does not have permission 5h to operate on Buffer ID 00000100h."),
              std::string::npos);

    const uint32_t id = b.allocate(descriptor(0, 0, 1024), 1, 0xF);
    buffer_info* slot = &b.pdev->hwmem.buffer_info[id & 0xFF];
    slot->buffer_record->map_access = KX7350_PERMISSION_READ;  // open 1 maps it for reading
    slot->buffer_record->map_process = 1;
    EXPECT_EQ(KX7350_HWMEM_MAP_ACCESS_CHECK(slot, 1, KX7350_RIGHTS_WRITE), 0);
    EXPECT_EQ(KX7350_HWMEM_MAP_ACCESS_CHECK(slot, 2, KX7350_PERMISSION_READ), 0);
    EXPECT_EQ(KX7350_HWMEM_MAP_ACCESS_CHECK(slot, 2, KX7350_RIGHTS_WRITE), KX7350_DR_ERR_PERMISSION);
    char first[96];
    std::snprintf(first, sizeof first, "Process 2 can not access Buffer ID %08Xh with permissions 6h\r\n", id);
    EXPECT_NE(b.log().find(first), std::string::npos);
    EXPECT_NE(b.log().find("due to map access 1h by process 1.\r\n"), std::string::npos);
}

// A 4-bit counter refuses its 16th user instead of wrapping to 0, which would make a busy buffer
// look idle; the other fields of the state stay as they were.
TEST(HwmemState, FourBitCountersRefuseTheSixteenthUser) {
    for (kx7350_hwmem_field field : {KX7350_HWMEM_MAP_COUNT, KX7350_HWMEM_LOAD_COUNT, KX7350_HWMEM_UNLOAD_COUNT,
                                     KX7350_HWMEM_RENDER_COUNT}) {
        buffer_record r{};
        r.state = 0x00001101;  // lock_count 1, in_use 1, can_compact 1
        for (int i = 0; i < 15; ++i) ASSERT_EQ(kx7350_hwmem_counter_raise(&r, field), 0);
        const uint32_t full = r.state;
        EXPECT_EQ(kx7350_hwmem_counter_raise(&r, field), KX7350_DR_ERR_LIMIT);
        EXPECT_EQ(r.state, full);
        EXPECT_FALSE(kx7350_hwmem_is_idle(&r));
        for (int i = 0; i < 15; ++i) kx7350_hwmem_counter_lower(&r, field);
        EXPECT_EQ(r.state, 0x00001101u);
        kx7350_hwmem_counter_lower(&r, field);
        EXPECT_EQ(r.state, 0x00001101u) << "a counter at 0 stays 0";
    }
    // The record's own stepping stays within the field's bits.
    buffer_record r{};
    r.state = 0x000011FF;
    kx7350_hwmem_step_up(&r, KX7350_HWMEM_LOCK_COUNT);
    EXPECT_EQ(r.state, 0x00001100u);
    kx7350_hwmem_step_down(&r, KX7350_HWMEM_MAP_COUNT);
    EXPECT_EQ(r.state, 0x000F1100u);
}

}  // namespace
