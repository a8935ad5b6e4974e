// The component initialisers on their own: the board-memory record pool, the memory-window
// portals and the driver-wide host-buffer tables.
#include <gtest/gtest.h>

#include "hostmem/hostmem_init.h"
#include "hwmem/hwmem_init.h"
#include "init_machine.h"

using kx7350_test::BoardValues;
using kx7350_test::InitMachine;
using kx7350_test::log_messages;

namespace {

uint32_t spare_slots(const per_device* board) {
    uint32_t count = 0;
    for (const buffer_record* spare = board->hwmem.free_list; spare; spare = spare->link.next)
        ++count;
    return count;
}

}  // namespace

// The first region takes one spare of the first block; the pool hands out a block's records
// from its last one down and grows by a whole block when empty.
TEST(HwmemPool, GrowsByWholeBlocksAndShrinksOnlyAtCleanup) {
    InitMachine m;
    per_device* board = m.attach(0);
    const std::vector<std::string> kernel_before = m.machine.kernel_allocations();
    ASSERT_EQ(kx7350_hwmem_data_structure_init(board), 0);

    const buffer_record* header = board->hwmem.record_blocks;
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->link.next, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(header->link.prev), KX7350_HWMEM_LINK_BLOCK);
    EXPECT_EQ(header->size, 32 * sizeof(buffer_record));
    EXPECT_EQ(board->hwmem.buffer_list, header + 31);  // the block's last record went first
    EXPECT_EQ(board->hwmem.free_list, header + 30);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(board->hwmem.free_list->link.prev),
              KX7350_HWMEM_LINK_SPARE);
    EXPECT_EQ(spare_slots(board), 30u);

    for (int i = 0; i < 30; ++i) {
        buffer_record* spare = KX7350_HWMEM_BUFFER_RECORD_GET(board);
        ASSERT_NE(spare, nullptr) << i;
        EXPECT_EQ(spare->link.next, spare);
        EXPECT_EQ(spare->buffer_info_index, -1);
    }
    EXPECT_EQ(KX7350_HWMEM_BUFFER_RECORD_GET(board), nullptr);
    kx7350_hwmem_buffer_record_allocation(board);
    EXPECT_EQ(spare_slots(board), 31u);
    EXPECT_EQ(board->hwmem.record_blocks->link.next, header);

    // A record given back is the next one handed out.
    buffer_record* record = KX7350_HWMEM_BUFFER_RECORD_GET(board);
    record->buffer_info_index = 12;
    KX7350_HWMEM_BUFFER_RECORD_PUT(board, record);
    EXPECT_EQ(record->buffer_info_index, -1);
    EXPECT_EQ(KX7350_HWMEM_BUFFER_RECORD_GET(board), record);

    kx7350_hwmem_data_structure_cleanup(board);
    EXPECT_EQ(board->hwmem.record_blocks, nullptr);
    EXPECT_EQ(board->hwmem.free_list, nullptr);
    EXPECT_EQ(board->hwmem.buffer_list, nullptr);
    EXPECT_EQ(m.machine.kernel_allocations(), kernel_before);
}

TEST(HwmemPool, NoBlockLeavesThePoolEmptyAndTheBoardUnset) {
    InitMachine m;
    per_device* board = m.attach(0);
    m.machine.fail_allocations(platform::Allocator::paged_pool);
    EXPECT_EQ(kx7350_hwmem_data_structure_init(board), KX7350_DR_ERR_NO_RECORD_POOL);
    EXPECT_EQ(board->hwmem.record_blocks, nullptr);
    EXPECT_EQ(board->hwmem.free_list, nullptr);
    EXPECT_EQ(board->hwmem.buffer_list, nullptr);
    EXPECT_EQ(board->hwmem.free_bytes, 0u);
    EXPECT_EQ(board->hwmem.compact_enabled, 0u);
    // The identifier slots are released even so.
    EXPECT_EQ(board->hwmem.buffer_info[255].id, 0xFFFFFFFFu);
    EXPECT_EQ(board->hwmem.buffer_info[255].index, 255u);
}

// The memory window is cut into 8 regions; port 3 is reserved for board-to-board copies on the
// top region, or the top two when one region is below 16 MB, or not at all.
TEST(MapInit, ReservesThePeerPortalByWindowSize) {
    struct Case {
        uint32_t window_mb;
        uint32_t region_size;
        uint32_t first_region;  // 8: no reserved port
        uint64_t pci_base;
        uint32_t pci_size;
        uint32_t size;
    };
    const Case cases[] = {
        {0, 0, 8, 0, 0, 0},
        {64, 0x800000, 6, 0x3000000, 0xFFFFFF, 0x1000000},
        {128, 0x1000000, 7, 0x7000000, 0xFFFFFF, 0x1000000},
        {256, 0x2000000, 7, 0xE000000, 0x1FFFFFF, 0x2000000},
        {512, 0x4000000, 7, 0x1C000000, 0x3FFFFFF, 0x4000000},
        {1024, 0x8000000, 7, 0x38000000, 0x7FFFFFF, 0x8000000},
        {2048, 0x10000000, 7, 0x70000000, 0xFFFFFFF, 0x10000000},
        {4096, 0, 8, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "window " << c.window_mb << " MB");
        InitMachine m;
        per_device* board = m.attach(1, BoardValues{.window_mb = c.window_mb});
        board->hw_map_count = 3;
        board->port_record[3].in_use = 1;  // left over from a previous start
        board->port_record[3].port_id = 0x12000003;
        board->region_in_use[7] = 1;

        EXPECT_EQ(kx7350_map_data_structure_init(board), 0);
        EXPECT_EQ(board->hw_map_count, 0u);
        EXPECT_EQ(board->region_size, c.region_size);
        for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(board->port_record[p].index, p);
        for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(board->port_record[p].in_use, 0u);
        for (uint32_t r = 0; r < 8; ++r)
            EXPECT_EQ(board->region_in_use[r], r >= c.first_region ? 1u : 0u) << r;

        const port_record& peer = board->port_record[3];
        const bool unsupported =
            m.log().find("ERROR: kx7350_map_data_structure_init Unsupported BAR0 size.\r\n") !=
            std::string::npos;
        if (c.first_region == 8) {
            EXPECT_TRUE(unsupported);
            EXPECT_EQ(peer.in_use, 0u);
            continue;
        }
        EXPECT_FALSE(unsupported);
        EXPECT_EQ(peer.in_use, 1u);
        EXPECT_EQ(peer.port_id, 0xFFFFFFFFu);
        EXPECT_EQ(peer.first_region, c.first_region);
        EXPECT_EQ(peer.pci_base, c.pci_base);
        EXPECT_EQ(peer.pci_size, c.pci_size);
        EXPECT_EQ(peer.size, c.size);
    }
}

// The host-buffer tables belong to the whole driver: the first board start sets them up, and
// neither another board's start nor a restart touches them again until the driver is reloaded.
TEST(HostmemInit, TablesAreSetUpOncePerDriverLoad) {
    InitMachine m;
    per_device* board0 = m.attach(0);
    per_device* board1 = m.attach(1);
    per_host* host = kx7350_host();

    ASSERT_EQ(kx7350_hostmem_data_structure_init(board0), 0);
    for (uint32_t k = 0; k < KX7350_MAX_HOST_BUFFERS; ++k) {
        const hostmem_buffer_record& record = host->hostmem_buffer_record[k];
        EXPECT_EQ(record.index, static_cast<int32_t>(k));
        EXPECT_EQ(record.state, 0u);
        EXPECT_EQ(record.uva, 0u);
        EXPECT_EQ(record.kva, nullptr);
        EXPECT_EQ(record.kva_extra, nullptr);
        EXPECT_EQ(record.ba, nullptr);
    }
    for (uint32_t map_id : host->kernel_mappings) EXPECT_EQ(map_id, 0xFFFFFFFFu);

    // A client of board 0 holds host buffer 3, mapped into another open's process.
    static char buffer_memory[4096];
    hostmem_buffer_record& held = host->hostmem_buffer_record[3];
    held.state = 1;
    held.uva = 0x10000;
    held.kva = buffer_memory;
    held.id = 0x02000003;
    host->kernel_mappings[0] = 0x05000000;

    ASSERT_EQ(kx7350_hostmem_data_structure_init(board1), 0);  // another board starts
    ASSERT_EQ(kx7350_hostmem_data_structure_cleanup(board0), 0);
    ASSERT_EQ(kx7350_hostmem_data_structure_init(board0), 0);  // and this one restarts
    EXPECT_EQ(held.state, 1u);
    EXPECT_EQ(held.uva, 0x10000u);
    EXPECT_EQ(held.kva, buffer_memory);
    EXPECT_EQ(held.id, 0x02000003u);
    EXPECT_EQ(host->kernel_mappings[0], 0x05000000u);

    const std::vector<std::string> messages = log_messages(m.log());
    EXPECT_EQ(
        std::count(messages.begin(), messages.end(), "kx7350_hostmem_data_structure_init ENTER"),
        3);
}
