// Release, purge and the freeing of stale buffers, called directly on a bare board record.
#include "hwmem/hwmem_purge.h"
#include "hwmem/hwmem_regions.h"
#include "hwmem_fixture.h"
#include "tests/support/breakpoint_hits.h"

namespace {

using namespace hwmem_test;

constexpr uint32_t kKiB = 1024;

// A 1 MiB board: a locked buffer over [0, 832 KiB) and three 64 KiB buffers above it, from the
// top down: top [960, 1024), middle [896, 960), low [832, 896).
struct ThreeOnTop : BareBoard {
    ThreeOnTop() : BareBoard(1) {
        top = allocate_kib(64);
        middle = allocate_kib(64);
        low = allocate_kib(64);
        filler = allocate_kib(832);
        EXPECT_EQ(record(low)->address, 832 * kKiB);
        EXPECT_EQ(record(filler)->address, 0u);
    }
    uint32_t top, middle, low, filler;
};

TEST(HwmemPurge, TakesTheUpperPartOfARunDownToWhereItSuffices) {
    ThreeOnTop b;
    for (uint32_t id : {b.top, b.middle, b.low}) b.make_stale(id);
    buffer_record* middle = b.record(b.middle);
    EXPECT_EQ(b.holding(0, [&] { return kx7350_hwmem_purge(b.pdev, 0, 100 * kKiB, 1); }), 0);
    EXPECT_FALSE(b.valid(b.top));
    EXPECT_FALSE(b.valid(b.middle));
    EXPECT_TRUE(b.valid(b.low)) << "not needed: keeps its identifier";
    EXPECT_EQ(regions_of(b.pdev), (std::vector<Region>{{0, 832 * kKiB, true},
                                                      {832 * kKiB, 64 * kKiB, true},
                                                      {896 * kKiB, 128 * kKiB, false}}));
    EXPECT_EQ(b.pdev->hwmem.next_buffer, middle) << "the run's lowest region spans it";
    EXPECT_NE(b.log().find("ABOUT TO PURGE, size_needed_aligned = 102400, size_found = 131072"), std::string::npos);
    expect_consistent(b.pdev);
}

TEST(HwmemPurge, AllocationFallsBackToPurgeWhenNoRegionFits) {
    ThreeOnTop b;
    for (uint32_t id : {b.top, b.middle, b.low}) b.make_stale(id);
    const uint32_t id = b.allocate_kib(96);
    ASSERT_NE(id, KX7350_BUFFER_ID_NONE);
    EXPECT_EQ(id & 0xFF, 4u) << "slots 0 to 3 stay with the stale buffers until a purge";
    EXPECT_FALSE(b.valid(b.top));
    EXPECT_FALSE(b.valid(b.middle));
    EXPECT_TRUE(b.valid(b.low));
    EXPECT_EQ(b.record(id)->address, 928 * kKiB) << "placed at the top of the purged region";
    EXPECT_NE(b.log().find("kx7350_hwmem_allocate() failed, try to purge."), std::string::npos);
    EXPECT_EQ(b.log().find("try to compact"), std::string::npos);
    expect_consistent(b.pdev);
}

TEST(HwmemPurge, AnUnalignedRunMustAlsoCoverTheAlignment) {
    ThreeOnTop b;
    for (uint32_t id : {b.top, b.middle, b.low}) b.make_stale(id);
    const std::vector<Region> layout = regions_of(b.pdev);
    // 192 KiB of stale buffers would hold 64 KiB, but none starts on 256 KiB.
    EXPECT_EQ(b.holding(0, [&] { return kx7350_hwmem_purge(b.pdev, 0, 64 * kKiB, 256 * kKiB); }),
              KX7350_DR_ERR_NO_HW_MEMORY);
    EXPECT_NE(b.log().find("Rejecting candidate buffer at address 0x000F0000, 0x00030000 bytes. Needed 0x0004FFFF"),
              std::string::npos);
    EXPECT_EQ(regions_of(b.pdev), layout);
    for (uint32_t id : {b.top, b.middle, b.low}) EXPECT_TRUE(b.valid(id));
    // The middle buffer starts on 128 KiB: with it lowest, 64 KiB are enough.
    EXPECT_EQ(b.holding(0, [&] { return kx7350_hwmem_purge(b.pdev, 0, 64 * kKiB, 128 * kKiB); }), 0);
    EXPECT_FALSE(b.valid(b.middle));
    EXPECT_FALSE(b.valid(b.top));
    EXPECT_TRUE(b.valid(b.low));
}

TEST(HwmemPurge, BusyBuffersSplitRunsAndAreNeverPurged) {
    // The middle buffer is stale, or held, mapped or with work pending (raised counters stand
    // for the mapping and the transfers and renders).
    struct Case {
        const char* what;
        bool stale;
        const kx7350_hwmem_field* counter;
        bool purged;
    } cases[] = {
        {"stale", true, nullptr, true},
        {"locked", false, nullptr, false},
        {"mapped", true, &KX7350_HWMEM_MAP_COUNT, false},
        {"load pending", true, &KX7350_HWMEM_LOAD_COUNT, false},
        {"unload pending", true, &KX7350_HWMEM_UNLOAD_COUNT, false},
        {"render pending", true, &KX7350_HWMEM_RENDER_COUNT, false},
    };
    for (const Case& c : cases) {
        ThreeOnTop b;
        b.make_stale(b.top);
        b.make_stale(b.low);
        if (c.stale) b.make_stale(b.middle);
        if (c.counter) {
            EXPECT_EQ(kx7350_hwmem_counter_raise(b.record(b.middle), *c.counter), 0);
        }
        const std::vector<Region> layout = regions_of(b.pdev);
        const int status = b.holding(0, [&] { return kx7350_hwmem_purge(b.pdev, 0, 100 * kKiB, 1); });
        EXPECT_EQ(status, c.purged ? 0 : KX7350_DR_ERR_NO_HW_MEMORY) << c.what;
        EXPECT_EQ(b.valid(b.middle), !c.purged) << c.what;
        if (!c.purged) {
            EXPECT_EQ(regions_of(b.pdev), layout) << c.what;
            EXPECT_TRUE(b.valid(b.top)) << c.what;
            EXPECT_TRUE(b.valid(b.low)) << c.what;
        }
    }
}

// Size + alignment - 1 of 0x3FFFFF scans down from the last region, 0x400000 up from the lowest:
// with a stale 4 MiB buffer at the bottom and a stale 4 MiB - 1 KiB one at the top, each purge
// takes the first that suffices in its direction.
TEST(HwmemPurge, DirectionFollowsSizePlusAlignment) {
    for (const bool upward : {false, true}) {
        BareBoard b(16);
        const uint32_t bottom = b.allocate_kib(4096);
        const uint32_t top = b.allocate(descriptor(2, 1, 8, 8, 32760));  // 4 MiB - 1 KiB
        ASSERT_EQ(b.record(bottom)->address, 0u);
        ASSERT_EQ(b.record(top)->address, 12 * kMiB + 1024);
        b.make_stale(bottom);
        b.make_stale(top);
        const uint32_t needed = upward ? 4 * kMiB : 4 * kMiB - 1024;
        EXPECT_EQ(b.holding(0, [&] { return kx7350_hwmem_purge(b.pdev, 0, needed, 1); }), 0);
        EXPECT_EQ(b.valid(bottom), !upward);
        EXPECT_EQ(b.valid(top), upward);
        expect_consistent(b.pdev, true);
    }
}

TEST(HwmemPurge, FreeingStaleBuffersGoesUpFromTheBottom) {
    ThreeOnTop b;
    b.make_stale(b.top);
    b.make_stale(b.low);
    b.make_stale(b.filler);
    int32_t freed = -1;
    b.holding(0, [&] { kx7350_hwmem_free_some_buffers(b.pdev, 0, 1, &freed); });
    EXPECT_EQ(freed, 1);
    EXPECT_FALSE(b.valid(b.filler)) << "the lowest";
    EXPECT_TRUE(b.valid(b.low));
    EXPECT_TRUE(b.valid(b.top));

    b.holding(0, [&] { kx7350_hwmem_free_some_buffers(b.pdev, 0, 512, &freed); });
    EXPECT_EQ(freed, 2);
    EXPECT_TRUE(b.valid(b.middle)) << "locked";
    EXPECT_EQ(regions_of(b.pdev), (std::vector<Region>{{0, 896 * kKiB, false},
                                                      {896 * kKiB, 64 * kKiB, true},
                                                      {960 * kKiB, 64 * kKiB, false}}));
    EXPECT_NE(b.log().find("number_freed = 2"), std::string::npos);
    expect_consistent(b.pdev);
}

// A purge entered without the board's mutex reports its caller at its entry (the region routines
// it calls report too) and does its work all the same, for a client's open and for the driver's
// own work alike.
TEST(HwmemPurge, EnteredWithoutTheBoardItReportsAndGoesOn) {
    for (const uint32_t open : {0u, KX7350_PRIVATE_OPEN}) {
        ThreeOnTop b;
        for (uint32_t id : {b.top, b.middle, b.low}) b.make_stale(id);
        ASSERT_TRUE(platform::take_breakpoint_hits().empty());
        EXPECT_EQ(kx7350_hwmem_purge(b.pdev, open, 100 * kKiB, 1), 0) << open;
        const std::vector<platform::BreakpointHit> stops = platform::take_breakpoint_hits();
        ASSERT_FALSE(stops.empty()) << open;
        EXPECT_NE(stops[0].file.find("hwmem/hwmem_purge.cpp"), std::string::npos) << stops[0].describe();
        for (const platform::BreakpointHit& stop : stops)
            EXPECT_EQ(stop.message, "Required mutex not held. Require 0x00000004, have 0x00000000") << open;
        EXPECT_FALSE(b.valid(b.top)) << open;
        EXPECT_FALSE(b.valid(b.middle)) << open;
        EXPECT_NE(b.log().find("Required mutex not held"), std::string::npos) << open;
        expect_consistent(b.pdev);
    }
}

TEST(HwmemFree, AReleasedBufferJoinsItsFreeNeighbours) {
    BareBoard b(1);
    const uint32_t top = b.allocate_kib(64);
    const uint32_t middle = b.allocate_kib(64);
    const uint32_t low = b.allocate_kib(64);
    // The last region merges only downward; the lowest region is never joined with it.
    EXPECT_EQ(b.holding(0, [&] { return kx7350_hwmem_buffer_free(b.pdev, 0, top & 0xFF); }), 0);
    EXPECT_EQ(b.holding(0, [&] { return kx7350_hwmem_buffer_free(b.pdev, 0, low & 0xFF); }), 0);
    EXPECT_EQ(regions_of(b.pdev), (std::vector<Region>{{0, 896 * kKiB, false},
                                                      {896 * kKiB, 64 * kKiB, true},
                                                      {960 * kKiB, 64 * kKiB, false}}));
    buffer_record* above = b.pdev->hwmem.buffer_list->link.next->link.next;
    b.pdev->hwmem.next_buffer = above;
    const unsigned spares = spares_of(b.pdev);
    const uint32_t free_before = b.pdev->hwmem.free_bytes;
    EXPECT_EQ(b.holding(0, [&] { return kx7350_hwmem_buffer_free(b.pdev, 0, middle & 0xFF); }), 0);
    EXPECT_EQ(regions_of(b.pdev), (std::vector<Region>{{0, kMiB, false}}));
    EXPECT_EQ(spares_of(b.pdev), spares + 2);
    EXPECT_EQ(b.pdev->hwmem.next_buffer, b.pdev->hwmem.buffer_list) << "moved to the survivor";
    EXPECT_EQ(b.pdev->hwmem.free_bytes, free_before + 64 * kKiB);
    const buffer_info& slot = b.pdev->hwmem.buffer_info[middle & 0xFF];
    EXPECT_EQ(slot.id, KX7350_BUFFER_ID_NONE);
    EXPECT_EQ(slot.in_use, 0);
    EXPECT_EQ(slot.per_open_index, 0xFF);
    EXPECT_EQ(slot.buffer_record, nullptr);
    expect_consistent(b.pdev);
}

TEST(HwmemFree, AFreeWhileOthersHoldOrUseTheBufferIsDeferred) {
    BareBoard b(1);
    const uint32_t id = b.allocate_kib(64);
    Kx7350_dr_buffer_attach lock{};
    lock.buffer_id = id;
    ASSERT_EQ(b.holding(1, [&] { return kx7350_hwmem_buffer_lock(b.pdev, 1, &lock); }), 0);

    // The owner's free while open 1 holds a lock: marked, still valid.
    EXPECT_EQ(b.holding(0, [&] { return kx7350_hwmem_buffer_free(b.pdev, 0, id & 0xFF); }), 0);
    EXPECT_TRUE(b.valid(id));
    EXPECT_EQ(kx7350_hwmem_get(b.record(id), KX7350_HWMEM_NEED_TO_FREE), 1u);
    EXPECT_EQ(b.pdev->hwmem.used_bytes, 64 * kKiB);

    // Open 1's free drops the last lock while a render is pending: still marked, now stale.
    ASSERT_EQ(kx7350_hwmem_counter_raise(b.record(id), KX7350_HWMEM_RENDER_COUNT), 0);
    EXPECT_EQ(b.holding(1, [&] { return kx7350_hwmem_buffer_free(b.pdev, 1, id & 0xFF); }), 0);
    EXPECT_TRUE(b.valid(id));
    EXPECT_EQ(b.pdev->hwmem.used_bytes, 0u);
    kx7350_hwmem_counter_lower(b.record(id), KX7350_HWMEM_RENDER_COUNT);
    EXPECT_TRUE(kx7350_hwmem_is_stale(b.record(id))) << "the retirement never runs free";

    // A free by an open that holds nothing releases an unlocked, idle buffer; no bytes move.
    EXPECT_EQ(b.holding(2, [&] { return kx7350_hwmem_buffer_free(b.pdev, 2, id & 0xFF); }), 0);
    EXPECT_FALSE(b.valid(id));
    EXPECT_EQ(b.pdev->hwmem.free_bytes, kMiB);
    expect_consistent(b.pdev);
}

}  // namespace
