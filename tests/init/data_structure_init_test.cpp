// Board-start initialisation of every component's tables, and their release at stop.
#include <gtest/gtest.h>

#include "hwmem/hwmem_init.h"
#include "init_machine.h"

using kx7350_test::BoardValues;
using kx7350_test::InitMachine;
using kx7350_test::log_messages;

namespace {

// Marks an empty slot in the initial-state checks: a buffer identifier, a hardware map id or a
// render lookup-table entry.
constexpr uint32_t kNone = 0xFFFFFFFF;

// The routines whose "ENTER" lines appear, in log order.
std::vector<std::string> entered(const std::string& log) {
    std::vector<std::string> names;
    const std::string suffix = " ENTER";
    // Keeps only messages that end in " ENTER" and are longer than it, with the suffix cut off.
    // EXIT and error lines drop out, leaving the order in which routines were entered.
    for (const std::string& message : log_messages(log))
        if (message.size() > suffix.size() && message.ends_with(suffix))
            names.push_back(message.substr(0, message.size() - suffix.size()));
    return names;
}

uint32_t spare_count(const per_device* board) {
    uint32_t count = 0;
    // Walks the null-terminated spare list through link.next, so the count is the number of
    // records the pool can still hand out.
    for (const buffer_record* spare = board->hwmem.free_list; spare; spare = spare->link.next)
        ++count;
    return count;
}

// What a previous start and its requests may have left in the board record.
void leave_traces_of_use(per_device* board) {
    // Each line puts a non-initial value into one member that a start must reset.
    // expect_initial_state passes only if init rewrote every one of them. The failed-start test
    // reads some of them back to show which steps never ran.
    board->per_open[4].in_use = 1;
    board->open_count = 3;
    board->hwmem.buffer_info[7] = {0x00000107, 1, 4, 9, nullptr};
    board->hwmem.used_bytes = 4096;
    board->hwmem.hw_map_ids[1] = 0x04000003;
    board->buffer_id_generation = 41;
    for (event_table& table : board->event_table) {
        table.slot[17].in_use = 1;
        table.slot[17].ring_end = 12;
        table.generation = 99;
        table.oldest = 17;
        table.next = 18;
    }
    board->hw_map_count = 2;
    board->mapping_data_structure[9].in_use = 1;
    board->mapping_data_structure[9].index = 200;
    board->port_record[1].in_use = 1;
    board->region_in_use[2] = 1;
    board->render_cache.luts[6].buffer_id = 0x00000304;
    board->peer_index = 1;
    board->pci_bus = 3;
    board->pci_slot = 4;
    board->bridge_bus = 2;
    board->bridge_slot = 1;
    board->timers.event_life[0] = 10;
    board->timers.event_life[1] = 11;
    board->timers.retired_count[0] = 12;
    board->timers.retired_count[1] = 13;
    board->timers.interrupt_time = 14;
    board->timers.interrupt_count = 15;
}

void expect_initial_state(const per_device* board) {
    SCOPED_TRACE("initial state");
    for (uint32_t i = 0; i < KX7350_MAX_OPENS; ++i) {
        EXPECT_EQ(board->per_open[i].in_use, 0u) << i;
        EXPECT_EQ(board->per_open[i].per_open_index, i);
        EXPECT_EQ(board->per_open[i].per_device, board);
    }
    EXPECT_EQ(board->open_count, 0u);

    const hwmem_record& hwmem = board->hwmem;
    for (uint32_t i = 0; i < KX7350_MAX_HW_BUFFERS; ++i) {
        const buffer_info& slot = hwmem.buffer_info[i];
        EXPECT_EQ(slot.id, kNone) << i;
        EXPECT_EQ(slot.in_use, 0u) << i;
        EXPECT_EQ(slot.per_open_index, 0xFFu) << i;
        EXPECT_EQ(slot.index, i);
        EXPECT_EQ(slot.buffer_record, nullptr) << i;
    }
    // memory_size is in MB, so shifting by 20 gives bytes: 256 MB becomes 0x10000000.
    const uint32_t memory_bytes = board->memory_size << 20;
    // After a start, all board memory is one region record linked to itself both ways, at address
    // 0, owned by no identifier slot. next_buffer points at it as well.
    const buffer_record* region = hwmem.buffer_list;
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(hwmem.next_buffer, region);
    EXPECT_EQ(region->link.next, region);
    EXPECT_EQ(region->link.prev, region);
    EXPECT_EQ(region->address, 0u);
    EXPECT_EQ(region->size, memory_bytes);
    EXPECT_EQ(region->state, 0x1000u);
    EXPECT_EQ(region->buffer_info_index, -1);
    EXPECT_EQ(region->map_port, 0xFFu);
    EXPECT_EQ(region->map_access, 0x0Fu);
    EXPECT_EQ(region->map_process, KX7350_PRIVATE_OPEN);
    for (uint8_t locks : region->lock_per_open) EXPECT_EQ(locks, 0u);
    // A 32-record block spends one record on its header and one on this region, which leaves 30
    // spares.
    EXPECT_EQ(spare_count(board), 30u);
    EXPECT_EQ(hwmem.free_bytes, memory_bytes);
    EXPECT_EQ(hwmem.used_bytes, 0u);
    // leave_traces_of_use set the generation to 41, so 0 shows the counter was restarted.
    EXPECT_EQ(board->buffer_id_generation, 0u);
    EXPECT_EQ(hwmem.compact_enabled, 1u);
    for (uint32_t map_id : hwmem.hw_map_ids) EXPECT_EQ(map_id, kNone);

    for (const event_table& table : board->event_table) {
        // Every event table restarts at generation 1 with empty slots, whatever generation, oldest
        // and next the traces left.
        EXPECT_EQ(table.generation, 1u);
        EXPECT_EQ(table.oldest, 0u);
        EXPECT_EQ(table.next, 0u);
        for (const event_slot& slot : table.slot) {
            EXPECT_EQ(slot.in_use, 0u);
            EXPECT_EQ(slot.ring_end, 0u);
        }
    }

    EXPECT_EQ(board->hw_map_count, 0u);
    // The window is cut into 8 regions, so the region size is the window MB shifted by 17. For
    // example, 128 MB gives 0x1000000. A window of 4096 MB masks to 0, so its size is 0.
    EXPECT_EQ(board->region_size, (board->bar0_size_mb & 0xFFF) << 17);
    for (uint32_t i = 0; i < KX7350_MAX_MAPPINGS; ++i) {
        EXPECT_EQ(board->mapping_data_structure[i].in_use, 0u) << i;
        EXPECT_EQ(board->mapping_data_structure[i].index, i);
    }
    // Port 3 is left out because whether it is reserved depends on the window size. Another test
    // checks it.
    for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(board->port_record[p].in_use, 0u) << p;

    for (const render_cache_lut& lut : board->render_cache.luts) EXPECT_EQ(lut.buffer_id, kNone);

    // -1 and 0xFFFF mark the peer and the PCI locations as unknown again, replacing the trace
    // values.
    EXPECT_EQ(board->peer_index, -1);
    EXPECT_EQ(board->pci_bus, 0xFFFF);
    EXPECT_EQ(board->pci_slot, 0xFFFF);
    EXPECT_EQ(board->bridge_bus, 0xFFFF);
    EXPECT_EQ(board->bridge_slot, 0xFFFF);
    EXPECT_EQ(board->per_device_mutex.count, 0u);
    EXPECT_EQ(board->per_device_mutex.held_total, 0u);
    EXPECT_EQ(board->per_device_mutex.wait_total, 0u);
    for (uint32_t k = 0; k < 2; ++k) {
        EXPECT_EQ(board->timers.event_life[k], 0u) << k;
        EXPECT_EQ(board->timers.retired_count[k], 0u) << k;
    }
    EXPECT_EQ(board->timers.interrupt_time, 0u);
    EXPECT_EQ(board->timers.interrupt_count, 0u);
    // Only a nonzero start timestamp is checked, since its value depends on the machine clock.
    EXPECT_GT(board->timers.start_tsc, 0u);
}

}  // namespace

TEST(DataStructureInit, RunsTheComponentsInTheirFixedOrder) {
    InitMachine m;
    per_device* board = m.attach(2);
    ASSERT_EQ(kx7350_driver_data_structure_init(board), 0);

    // Render and map log ENTER during a start but not during cleanup. The queue step adds two
    // nested routines after the eight component steps.
    const std::vector<std::string> expected = {
        "kx7350_driver_data_structure_init", "kx7350_open_data_structure_init",
        "kx7350_hwmem_data_structure_init",  "kx7350_hostmem_data_structure_init",
        "kx7350_load_data_structure_init",   "kx7350_render_data_structure_init",
        "kx7350_map_data_structure_init",    "kx7350_cqueue_data_structure_init",
        // Creating the queues builds the bus-address list of their host block.
        "kx7350_cqueue_create",              "kx7350_dki_build_bus_addr"};
    EXPECT_EQ(entered(m.log()), expected);
    // The queue step takes the board mutex as the driver's own work, after the components.
    const std::vector<std::string> messages = log_messages(m.log());
    // This keeps the messages.size() - 2 index below in range.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.back(), "kx7350_driver_data_structure_init EXIT");
    // Only the start of the line is compared; the rest of it is not fixed here.
    EXPECT_TRUE(messages[messages.size() - 2].starts_with(
        "kx7350_driver_data_structure_init below MUTEX_EXIT"))
        << messages[messages.size() - 2];
}

TEST(DataStructureInit, LeavesEveryTableInItsInitialState) {
    InitMachine m;
    // The board reports 256 MB, and the hwmem step is expected to log that figure.
    per_device* board = m.attach(2, BoardValues{.memory_mb = 256, .window_mb = 128});
    leave_traces_of_use(board);
    ASSERT_EQ(kx7350_driver_data_structure_init(board), 0);
    expect_initial_state(board);
    EXPECT_NE(m.log().find("kx7350_hwmem_data_structure_init HW memory size = 256 MB\r\n"),
              std::string::npos);
}

// Board memory without a record pool: the start fails with 9 at that step, the later steps do
// not run, and the cleanup of the failed start releases everything.
TEST(DataStructureInit, BoardMemoryWithoutRecordPoolFailsTheStart) {
    InitMachine m;
    per_device* board = m.attach(1);
    const std::vector<std::string> kernel_before = m.machine.kernel_allocations();
    leave_traces_of_use(board);

    // With paged-pool allocations failing, hwmem cannot get its first record block. The start
    // stops there, after the open step.
    m.machine.fail_allocations(platform::Allocator::paged_pool);
    EXPECT_EQ(kx7350_driver_data_structure_init(board), KX7350_DR_ERR_NO_RECORD_POOL);

    const std::vector<std::string> messages = log_messages(m.log());
    const std::vector<std::string> expected_entered = {"kx7350_driver_data_structure_init",
                                                       "kx7350_open_data_structure_init",
                                                       "kx7350_hwmem_data_structure_init"};
    EXPECT_EQ(entered(m.log()), expected_entered);
    auto has = [&](const std::string& text) {
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    };
    EXPECT_TRUE(has(
        "ERROR: kx7350_hwmem_data_structure_init kx7350_hwmem_buffer_record_allocation() failed"));
    EXPECT_TRUE(
        has("ERROR: kx7350_driver_data_structure_init kx7350_hwmem_data_structure_init() failed"));
    EXPECT_EQ(messages.back(), "kx7350_driver_data_structure_init EXIT");
    // Nothing after board memory ran.
    EXPECT_EQ(board->event_table[1].generation, 99u);
    EXPECT_EQ(board->render_cache.luts[6].buffer_id, 0x00000304u);
    EXPECT_EQ(board->mapping_data_structure[9].in_use, 1u);
    EXPECT_EQ(board->peer_index, 1);

    // Cleanup must accept a start that failed halfway. It returns every kernel allocation, leaving
    // the same list as before the start.
    kx7350_driver_data_structure_cleanup(board);
    EXPECT_EQ(board->hwmem.free_list, nullptr);
    EXPECT_EQ(board->hwmem.buffer_list, nullptr);
    EXPECT_EQ(m.machine.kernel_allocations(), kernel_before);

    // The next start finds memory again and starts from scratch.
    ASSERT_EQ(kx7350_driver_data_structure_init(board), 0);
    expect_initial_state(board);
    kx7350_driver_data_structure_cleanup(board);
    EXPECT_EQ(m.machine.kernel_allocations(), kernel_before);
}

// Stop and start again: the pool of the first start, grown by use, goes back to the kernel, and
// the second start finds nothing of the first.
TEST(DataStructureInit, RestartAfterCleanupStartsFresh) {
    InitMachine m;
    // A 256 MB window reserves port 3 on the top region, so the restart below can be seen to
    // reserve it again.
    per_device* board = m.attach(3, BoardValues{.memory_mb = 128, .window_mb = 256});
    const std::vector<std::string> kernel_before = m.machine.kernel_allocations();

    ASSERT_EQ(kx7350_driver_data_structure_init(board), 0);
    // This drains all 30 spares, so the explicit allocation adds a second block with 31 more.
    while (KX7350_HWMEM_BUFFER_RECORD_GET(board)) {
    }
    kx7350_hwmem_buffer_record_allocation(board);  // a second block
    ASSERT_EQ(spare_count(board), 31u);
    // Two record-pool blocks and the command-queue block.
    EXPECT_EQ(m.machine.kernel_allocations().size(), kernel_before.size() + 3);
    leave_traces_of_use(board);
    // Clearing port 3 here means its in_use of 1 after the restart can only come from the new
    // start.
    board->port_record[3].in_use = 0;

    EXPECT_EQ(kx7350_driver_data_structure_cleanup(board), 0);
    EXPECT_EQ(m.machine.kernel_allocations(), kernel_before);

    ASSERT_EQ(kx7350_driver_data_structure_init(board), 0);
    expect_initial_state(board);
    EXPECT_EQ(board->port_record[3].in_use, 1u);
    // Only the first pool block and the command-queue block come back, so the grown second block
    // is not carried into the new start.
    EXPECT_EQ(m.machine.kernel_allocations().size(), kernel_before.size() + 2);

    kx7350_driver_data_structure_cleanup(board);
    // After a full cleanup the pool pointers are null, so a second cleanup frees nothing and the
    // allocation list stays unchanged.
    kx7350_driver_data_structure_cleanup(board);  // a second stop finds nothing left to free
    EXPECT_EQ(m.machine.kernel_allocations(), kernel_before);
}

TEST(DataStructureInit, CleanupReleasesInItsOrder) {
    InitMachine m;
    per_device* board = m.attach(0);
    ASSERT_EQ(kx7350_driver_data_structure_init(board), 0);
    // The messages the start wrote are counted here and removed below, so only cleanup's lines are
    // compared.
    const std::size_t start_lines = log_messages(m.log()).size();

    EXPECT_EQ(kx7350_driver_data_structure_cleanup(board), 0);
    std::vector<std::string> messages = log_messages(m.log());
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(start_lines));
    // Cleanup runs the queue first, then hwmem, hostmem and load, each nested inside the driver's
    // ENTER and EXIT. The open, render and map components write no lines here.
    const std::vector<std::string> expected = {
        "kx7350_driver_data_structure_cleanup ENTER", "kx7350_cqueue_data_structure_cleanup ENTER",
        "kx7350_cqueue_destroy ENTER",                "kx7350_cqueue_destroy EXIT",
        "kx7350_cqueue_data_structure_cleanup EXIT",  "kx7350_hwmem_data_structure_cleanup ENTER",
        "kx7350_hwmem_data_structure_cleanup EXIT",   "kx7350_hostmem_data_structure_cleanup ENTER",
        "kx7350_hostmem_data_structure_cleanup EXIT", "kx7350_load_data_structure_cleanup ENTER",
        "kx7350_load_data_structure_cleanup EXIT",    "kx7350_driver_data_structure_cleanup EXIT"};
    EXPECT_EQ(messages, expected);
}

// A board worked at a revision below 2 counts as an early revision; 0 means the revision was
// never read, which is reported. The mark is never taken back by a start.
TEST(DataStructureInit, RevisionDecidesEarlyRevision) {
    struct Case {
        uint8_t revision;
        uint32_t early_before;
        uint32_t early_after;
        bool reported;
    };
    // Revision 0 is marked early and reported. Revision 1 is marked early without a report.
    // Revisions 2 and 3 stay unmarked. A board already marked early stays marked at revision 2.
    const Case cases[] = {
        {0, 0, 1, true}, {1, 0, 1, false}, {2, 0, 0, false}, {3, 0, 0, false}, {2, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "revision " << int(c.revision) << ", early " << c.early_before);
        InitMachine m;
        // The revision comes in through attach, just as a start would read it from the hardware.
        per_device* board = m.attach(0, BoardValues{.pci_revision = c.revision});
        board->early_revision = c.early_before;
        ASSERT_EQ(kx7350_driver_data_structure_init(board), 0);
        EXPECT_EQ(board->early_revision, c.early_after);
        // The report is found by the text of its error line in the log.
        const bool reported = m.log().find(
                                  "ERROR: kx7350_driver_data_structure_init PCI Revision was not "
                                  "read from the hardware.\r\n") != std::string::npos;
        EXPECT_EQ(reported, c.reported);
    }
}
