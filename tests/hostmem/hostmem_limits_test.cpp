// The limits of the host-buffer tables and of one buffer's mappings, and injected failures.
#include "core/dki_bus_addr.h"
#include "hostmem/hostmem_requests.h"
#include "hostmem_fixture.h"
#include "platform/memory/memory_settings.h"

namespace hostmem_test {
namespace {

using platform::Allocator;

TEST_F(HostmemTest, TheTableHolds256BuffersOfAllBoardsAndSizesThatRoundToZeroAreRefusedFirst) {
    // Rounding up to 4096 in 32 bits wraps these to 0: 0xFFFFF001 + 0xFFF carries out of the word,
    // leaving 0.
    for (uint32_t size : {0u, 0xFFFFF001u, 0xFFFFFFFFu}) {
        Kx7350_dr_host_buffer_alloc refused = alloc(*a, a0, size);
        EXPECT_EQ(refused.status, static_cast<uint32_t>(KX7350_DR_ERR_NO_HOST_MEMORY)) << size;
        // Refused before any record is taken: no identifier, and the fixture's uva words stay as
        // they were.
        EXPECT_EQ(refused.host_buffer_id, kNone);
        EXPECT_EQ(refused.size, size);
        EXPECT_EQ(refused.uva, 0xAAAAAAAABBBBBBBBull);
    }
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < KX7350_MAX_HOST_BUFFERS; ++i) {
        // Alternating A's open on board 0 with B's open on board 1 shows one table shared by both
        // boards.
        Kx7350_dr_host_buffer_alloc made = i % 2 ? alloc(*b, b1, kPage) : alloc(*a, a0, kPage);
        ASSERT_EQ(made.status, 0u) << i;
        EXPECT_EQ(made.host_buffer_id & 0xFF, i);  // lowest slot first: nothing was taken before
        ids.push_back(made.host_buffer_id);
    }
    // Once the table is full, both kinds of allocation are refused the same way.
    for (bool contiguous : {false, true}) {
        Kx7350_dr_host_buffer_alloc full = alloc(*a, a0, 100, 7, contiguous);
        EXPECT_EQ(full.status, static_cast<uint32_t>(KX7350_DR_ERR_TOO_MANY_BUFFERS));
        EXPECT_EQ(full.host_buffer_id, kNone);
        EXPECT_EQ(full.size, 100u);
        EXPECT_EQ(full.uva, 0xAAAAAAAABBBBBBBBull);
    }
    EXPECT_NE(log().find("Maximum of 256 host buffers allocated"), std::string::npos);
    // Slot 3 was made by B (i = 3 is odd); freeing it leaves the only free slot, which A's next
    // allocation must take.
    EXPECT_EQ(free(*b, b1, ids[3]), 0u);
    EXPECT_EQ(alloc(*a, a0, kPage).host_buffer_id, 0x03000003u);  // board 0, open 3, slot 3
}

TEST_F(HostmemTest, AFailedAllocationLeavesNoBufferAndItsSlotIsTakenAgain) {
    trace(kMappingAndHostmemTrace);
    struct Case {
        const char* what;
        Allocator allocator;
        bool contiguous;
        uint32_t status;
        bool id_made;  // the failure came after the record was taken
        const char* line;
    };
    // Every case asks for 5000 bytes, which the driver rounds up to two pages, 8192.
    const Case cases[] = {
        {"contiguous memory", Allocator::contiguous, true, KX7350_DR_ERR_NO_HOST_MEMORY, false, "KMEMORY_ALLOC of 8192 failed"},
        {"paged pool", Allocator::paged_pool, false, KX7350_DR_ERR_NO_HOST_MEMORY, false, "KMEMORY_ALLOC of 8192 failed"},
        {"page lock", Allocator::mdl, false, KX7350_DR_ERR_NO_HOST_MEMORY, false, "KMEMORY_ALLOC of 8192 failed"},
        {"bus-address list", Allocator::paged_pool, true, KX7350_DR_ERR_OS_MAPPING, true,
         "Failed to allocate a scatter/gather list for contiguous memory"},
        {"owner's view, paged", Allocator::user_mapping, false, KX7350_DR_ERR_OS_MAPPING, true,
         "KX7350_DKI_KERNEL_BUFFER_MAP failed"},
        {"owner's view, contiguous", Allocator::user_mapping, true, KX7350_DR_ERR_OS_MAPPING, true,
         "KX7350_DKI_KERNEL_BUFFER_MAP failed"},
    };
    // The open's physical-memory section, opened by its first contiguous view, stays until close.
    ASSERT_EQ(free(*a, a0, alloc(*a, a0, kPage, 7, true).host_buffer_id), 0u);
    // The kernel allocations after the section is opened; every failed case must end with exactly
    // these.
    const std::vector<std::string> held = machine->kernel_allocations();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The retry at the end of each case succeeds, so the injected failure does not outlast the
        // failed request.
        machine->fail_allocations(c.allocator);
        Kx7350_dr_host_buffer_alloc failed = alloc(*a, a0, 5000, 7, c.contiguous);
        EXPECT_EQ(failed.status, c.status);
        EXPECT_EQ(failed.size, 8192u);
        // Slot 0 of board 0, open 3: the identifier is reported only when the record was taken
        // before the failure.
        EXPECT_EQ(failed.host_buffer_id, c.id_made ? 0x03000000u : kNone);
        // The owner's view is written as 0 only when making that view failed; every other case
        // leaves the sentinel.
        EXPECT_EQ(failed.uva, c.id_made && c.allocator == Allocator::user_mapping ? 0u : 0xAAAAAAAABBBBBBBBull);
        EXPECT_NE(log().find(c.line), std::string::npos);
        EXPECT_EQ(field(0x03000000, KX7350_HOSTMEM_IN_USE_SHIFT), 0u);
        if (c.id_made) {
            // The record was given back, so its reported identifier no longer names a buffer.
            EXPECT_EQ(free(*a, a0, failed.host_buffer_id), static_cast<uint32_t>(KX7350_DR_ERR_BAD_ID));
        }
        EXPECT_EQ(machine->kernel_allocations(), held);
        // The same request now succeeds in the same slot and is freed, so the next case starts
        // from the same table.
        Kx7350_dr_host_buffer_alloc again = alloc(*a, a0, 5000, 7, c.contiguous);
        EXPECT_EQ(again.status, 0u);
        EXPECT_EQ(again.host_buffer_id, 0x03000000u);
        EXPECT_EQ(free(*a, a0, again.host_buffer_id), 0u);
    }
}

TEST_F(HostmemTest, AContiguousBufferWhoseFirstRunIsShortIsRefused) {
    Kx7350_dr_host_buffer_alloc made = alloc(*a, a0, 2 * kPage, 7, true);
    ASSERT_EQ(made.status, 0u);
    Machine::KernelThread thread(*machine);
    per_device* pdev = board_record(0);
    {
        // Held as the allocation request of A's open 3 holds them.
        const kx7350_test::BoardHeld board_held(pdev, 3);
        const kx7350_test::MutexHeld host_held(pdev, 3, kx7350_host()->per_host_mutex);
        hostmem_buffer_record* record = &kx7350_host()->hostmem_buffer_record[made.host_buffer_id & 0xFF];
        // The first run covers both pages, so the check passes.
        EXPECT_TRUE(kx7350_hostmem_contiguous_check(pdev, 3, record));
        record->ba->entry[0].length = kPage;  // as a list of two runs would start
        EXPECT_FALSE(kx7350_hostmem_contiguous_check(pdev, 3, record));
        // Restored so the buffer's list is as the allocation left it.
        record->ba->entry[0].length = 2 * kPage;
    }
    EXPECT_NE(log().find("contiguous memory isn''t contiguous"), std::string::npos);
}

TEST_F(HostmemTest, MappingLimitsRefuseBeforeAnythingChanges) {
    // A second open of B, on board 0, so kernel mappings can be spread over both boards.
    Handle b0 = open_on(*b, 0);
    // Sixteen mappings of one buffer would wrap its four-bit count.
    const uint32_t one = alloc(*a, a0, kPage).host_buffer_id;
    // Fifteen mappings are the most the four-bit count holds.
    for (int i = 0; i < 15; ++i) ASSERT_EQ(map(*b, b1, one).status, 0u) << i;
    Kx7350_dr_kernel_buffer_map sixteenth = map(*b, b1, one);
    EXPECT_EQ(sixteenth.status, static_cast<uint32_t>(KX7350_DR_ERR_LIMIT));
    EXPECT_EQ(sixteenth.map_id, kNone);
    // The refused sixteenth mapping changed neither the count nor the table.
    EXPECT_EQ(field(one, KX7350_HOSTMEM_MAP_COUNT_SHIFT), 15u);
    EXPECT_EQ(live_kernel_mappings(), 15u);

    // 256 kernel mappings over both boards fill the driver-wide table.
    std::vector<uint32_t> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(alloc(*a, a0, kPage).host_buffer_id);
    // The table already holds 15 mappings of `one`; 241 more fill it to 256, spread over 20
    // buffers (at most 13 each) so no buffer reaches its count limit, with odd n going to board 0.
    for (uint32_t n = 15; n < KX7350_MAX_KERNEL_MAPPINGS; ++n) {
        const bool on_0 = n % 2;
        ASSERT_EQ(map(*b, on_0 ? b0 : b1, ids[n % ids.size()]).status, 0u) << n;
    }
    Kx7350_dr_kernel_buffer_map full = map(*b, b0, ids[0]);
    EXPECT_EQ(full.status, static_cast<uint32_t>(KX7350_DR_ERR_KERNEL_MAPPINGS_FULL));
    EXPECT_EQ(full.map_id, kNone);
    EXPECT_EQ(unmap(*b, b1, kNone), static_cast<uint32_t>(KX7350_DR_ERR_NOT_PRESENT));  // no slot holds -1
    EXPECT_NE(log().find("Maximum of 256 kernel mappings."), std::string::npos);
    // Closing both of B's opens removes all 256 kernel mappings.
    b->close(b0);
    b->close(b1);
    EXPECT_EQ(live_kernel_mappings(), 0u);
    // B's open of board 1 is made again for the requests that follow.
    b1 = open_on(*b, 1);

    // Board 1's 256 entries are shared with portal mappings: with all taken, a free slot of the
    // kernel-mapping table does not help. The entries are changed and read with the board's mutex
    // and per_host_mutex held, as a kernel mapping request holds them.
    {
        Machine::KernelThread thread(*machine);
        per_device* const board = board_record(1);
        const kx7350_test::BoardHeld board_held(board, KX7350_PRIVATE_OPEN);
        const kx7350_test::MutexHeld host_held(board, KX7350_PRIVATE_OPEN, kx7350_host()->per_host_mutex);
        // Every mapping entry of board 1 is marked taken while the kernel-mapping table itself is
        // empty.
        for (mapping_data_structure& entry : board->mapping_data_structure) entry.in_use = 1;
    }
    Kx7350_dr_kernel_buffer_map no_entry = map(*b, b1, one);
    EXPECT_EQ(no_entry.status, static_cast<uint32_t>(KX7350_DR_ERR_TABLE_FULL));
    EXPECT_EQ(no_entry.map_id, kNone);
    // The refusal took no kernel-mapping slot and left the buffer's count at 0.
    EXPECT_EQ(live_kernel_mappings(), 0u);
    EXPECT_EQ(field(one, KX7350_HOSTMEM_MAP_COUNT_SHIFT), 0u);
    {
        Machine::KernelThread thread(*machine);
        per_device* const board = board_record(1);
        const kx7350_test::BoardHeld board_held(board, KX7350_PRIVATE_OPEN);
        const kx7350_test::MutexHeld host_held(board, KX7350_PRIVATE_OPEN, kx7350_host()->per_host_mutex);
        // The entries are given back so the next step can find one.
        for (mapping_data_structure& entry : board->mapping_data_structure) entry.in_use = 0;
    }

    // A view that cannot be made gives its entry back.
    machine->fail_allocations(Allocator::user_mapping);
    Kx7350_dr_kernel_buffer_map no_view = map(*b, b1, one);
    EXPECT_EQ(no_view.status, static_cast<uint32_t>(KX7350_DR_ERR_OS_MAPPING));
    EXPECT_EQ(no_view.map_id, kNone);
    {
        Machine::KernelThread thread(*machine);
        per_device* const board = board_record(1);
        const kx7350_test::BoardHeld board_held(board, KX7350_PRIVATE_OPEN);
        const kx7350_test::MutexHeld host_held(board, KX7350_PRIVATE_OPEN, kx7350_host()->per_host_mutex);
        // The failed view left every entry of board 1 free.
        for (const mapping_data_structure& entry : board->mapping_data_structure) EXPECT_EQ(entry.in_use, 0u);
    }
    // The view is made in entry 0, the one the failed request gave back.
    EXPECT_EQ(map(*b, b1, one).map_id, 0x10000000u);  // board 1, open 0, entry 0
}

}  // namespace
}  // namespace hostmem_test
