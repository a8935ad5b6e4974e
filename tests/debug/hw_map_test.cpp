// The window-mapping diagnostic through clients' handles: both windows mapped into the caller,
// the mapping entries the views hold (the board's table of 256, shared with portal and
// host-buffer mappings), and the close that removes the views and gives the entries back.
#include <gtest/gtest.h>

#include <array>

#include "diag_fixture.h"

namespace {

using namespace debug_test;

constexpr uint32_t kWindow = 64u << 20;
constexpr uint32_t kPerProcess = 16;  // 64 MB views: a process's 2 GB hold a few dozen

class HwMap : public DiagTest {
protected:
    Kx7350_diag_hw_map hw_map(const Open& o) {
        Kx7350_diag_hw_map record{0xDEAD, 0x11111111, 0x2222, 0x3333, 0x44444444, 0x5555, 0x6666, 0x77777777};
        record = ask(o, KX7350_DR_IOCTL_DIAG_HW_MAP, record);
        EXPECT_EQ(record.padding0, 0x11111111u);
        EXPECT_EQ(record.padding1, 0x44444444u);
        EXPECT_EQ(record.padding2, 0x77777777u);
        return record;
    }
    // The board's mapping entries, read under its mutex.
    std::array<mapping_data_structure, KX7350_MAX_MAPPINGS> entries() {
        platform::Machine::KernelThread thread(*machine);
        per_device* pdev = board0();
        std::array<mapping_data_structure, KX7350_MAX_MAPPINGS> copy;
        MUTEX_ENTER(nullptr, pdev->per_device_mutex);
        for (uint32_t k = 0; k < KX7350_MAX_MAPPINGS; ++k) copy[k] = pdev->mapping_data_structure[k];
        MUTEX_EXIT(nullptr, pdev->per_device_mutex);
        return copy;
    }
    unsigned taken() {
        unsigned n = 0;
        for (const mapping_data_structure& e : entries()) n += e.in_use != 0;
        return n;
    }
    // `count` window mappings through `o`, each expected to succeed.
    void fill(const Open& o, unsigned count) {
        for (unsigned k = 0; k < count; ++k) ASSERT_EQ(hw_map(o).status, 0u) << "request " << k;
    }
    Kx7350_dr_kernel_buffer_map host_map(const Open& o, uint32_t host_buffer_id) {
        return kx7350_test::host_buffer_map(o, host_buffer_id);
    }
    uint32_t host_unmap(const Open& o, uint32_t map_id) { return kx7350_test::host_buffer_unmap(o, map_id).status; }
};

TEST_F(HwMap, BothWindowsAreMappedUncachedAndReachTheBoard) {
    boot_with(1);
    const Kx7350_diag_hw_map got = hw_map(first());
    ASSERT_EQ(got.status, 0u);
    EXPECT_EQ(got.register_size, 4096u);
    EXPECT_EQ(got.memory_size, kWindow);
    EXPECT_LT(got.register_uva, 0x80000000ull);
    EXPECT_LT(got.memory_uva, 0x80000000ull);
    const auto reg_uva = static_cast<uint32_t>(got.register_uva);
    const auto mem_uva = static_cast<uint32_t>(got.memory_uva);
    EXPECT_FALSE(client->query(reg_uva).cached);
    EXPECT_FALSE(client->query(mem_uva).cached);

    uint32_t status = 0;
    ASSERT_TRUE(client->read(reg_uva + HwStatus, &status, 4));
    EXPECT_EQ(status, machine->board(0).register_value(HwStatus));
    const uint32_t word = 0xCAFE0001;
    ASSERT_TRUE(client->write(mem_uva + kWindow - 4, &word, 4));  // the whole window, not only a part
    uint32_t seen = 0;
    ASSERT_TRUE(machine->board(0).peek(kWindow - 4, &seen, 4));
    EXPECT_EQ(seen, word);

    // The two entries: the lower for the register window, neither with a port or a buffer.
    const auto table = entries();
    unsigned windows = 0;
    for (const mapping_data_structure& e : table) {
        if (!e.in_use) continue;
        ++windows;
        EXPECT_EQ(e.kind, KX7350_MAPPING_KIND_HW);
        EXPECT_EQ(e.port, 0xFF);
        EXPECT_EQ(e.buffer_id, kNone);
        EXPECT_EQ(e.map_id, uint32_t{client_index()} << 24 | e.index);
    }
    EXPECT_EQ(windows, 2u);
    EXPECT_EQ(table[0].uva, reg_uva);
    EXPECT_EQ(table[1].uva, mem_uva);

    // The close removes both views, then gives back both entries.
    client->close(handle);
    EXPECT_FALSE(client->query(reg_uva).mapped);
    EXPECT_FALSE(client->query(mem_uva).mapped);
    EXPECT_EQ(taken(), 0u);
}

TEST_F(HwMap, TheLastTwoFreeEntriesAreTakenInOrderAndOneIsNotEnough) {
    boot_with(1);
    const Open mapper = open_client();
    const Kx7350_dr_host_buffer_alloc host = host_buffer(first(), 4096, false);
    ASSERT_EQ(host.status, 0u);
    const unsigned before = taken();
    ASSERT_EQ(before, 0u);
    // Entries 0-15 and 18-199 and 202-255 by window mappings of several processes, 16, 17, 200
    // and 201 by host-buffer mappings, each of one entry.
    std::vector<Open> holders;
    auto windows_from = [&](unsigned requests) {
        while (requests > 0) {
            holders.push_back(open_client());
            const unsigned now = std::min(requests, kPerProcess);
            fill(holders.back(), now);
            requests -= now;
        }
    };
    windows_from(8);
    uint32_t singles[4];
    singles[0] = host_map(mapper, host.host_buffer_id).map_id;
    singles[1] = host_map(mapper, host.host_buffer_id).map_id;
    windows_from(91);
    singles[2] = host_map(mapper, host.host_buffer_id).map_id;
    singles[3] = host_map(mapper, host.host_buffer_id).map_id;
    windows_from(27);
    ASSERT_EQ(taken(), KX7350_MAX_MAPPINGS);
    EXPECT_EQ(singles[1] & 0xFF, 17u);
    EXPECT_EQ(singles[2] & 0xFF, 200u);

    ASSERT_EQ(host_unmap(mapper, singles[1]), 0u);
    ASSERT_EQ(host_unmap(mapper, singles[2]), 0u);
    const Open late = open_client();
    const Kx7350_diag_hw_map got = hw_map(late);
    ASSERT_EQ(got.status, 0u);
    auto table = entries();
    EXPECT_EQ(table[17].uva, static_cast<uint32_t>(got.register_uva));
    EXPECT_EQ(table[200].uva, static_cast<uint32_t>(got.memory_uva));
    EXPECT_EQ(table[17].port, 0xFF);
    EXPECT_EQ(table[200].kind, KX7350_MAPPING_KIND_HW);
    EXPECT_EQ(taken(), KX7350_MAX_MAPPINGS);

    // A full table, then one free entry: both refused, and the free entry stays free.
    Kx7350_diag_hw_map refused = hw_map(late);
    EXPECT_EQ(refused.status, static_cast<uint32_t>(KX7350_DR_ERR_TABLE_FULL));
    EXPECT_EQ(refused.register_uva + refused.memory_uva + refused.register_size + refused.memory_size, 0u);
    EXPECT_EQ(count_of(log(), "Maximum of 256 mapping data structures allocated"), 1u);
    ASSERT_EQ(host_unmap(mapper, singles[3]), 0u);
    refused = hw_map(late);
    EXPECT_EQ(refused.status, static_cast<uint32_t>(KX7350_DR_ERR_TABLE_FULL));
    EXPECT_FALSE(entries()[201].in_use);
    // Other requests that need an entry are refused while the table is full.
    EXPECT_EQ(host_map(mapper, host.host_buffer_id).map_id & 0xFF, 201u);
    EXPECT_EQ(host_map(mapper, host.host_buffer_id).status, static_cast<uint32_t>(KX7350_DR_ERR_TABLE_FULL));

    // Each close removes its own views and gives back its own entries.
    const auto late_register = static_cast<uint32_t>(got.register_uva);
    late.process->close(late.handle);
    EXPECT_FALSE(late.process->query(late_register).mapped);
    table = entries();
    EXPECT_FALSE(table[17].in_use);
    EXPECT_FALSE(table[200].in_use);
    EXPECT_EQ(taken(), KX7350_MAX_MAPPINGS - 2);
    for (const Open& o : holders) o.process->close(o.handle);
    EXPECT_EQ(taken(), 2u);  // the mapper's host-buffer mappings, at 16 and 201
    mapper.process->close(mapper.handle);
    ASSERT_EQ(taken(), 0u);

    // Two entries a request: 128 requests fill the table.
    holders.clear();
    windows_from(128);
    EXPECT_EQ(taken(), KX7350_MAX_MAPPINGS);
    EXPECT_EQ(hw_map(first()).status, static_cast<uint32_t>(KX7350_DR_ERR_TABLE_FULL));
}

TEST_F(HwMap, ABoardWithoutAMemoryWindowGivesTheRegisterWindowOnly) {
    MachineConfig config;
    config.boards.push_back(platform::BoardConfig{.window_mb = 0});
    boot(1, std::move(config));
    handle = open_board(0);
    ASSERT_TRUE(handle.valid());
    const Kx7350_diag_hw_map got = hw_map(first());
    EXPECT_EQ(got.status, 0u);
    EXPECT_EQ(got.register_size, 4096u);
    EXPECT_NE(got.register_uva, 0u);
    EXPECT_EQ(got.memory_uva, 0u);
    EXPECT_EQ(got.memory_size, 0u);
    EXPECT_EQ(taken(), 1u);
}

TEST_F(HwMap, AFailedMemoryViewKeepsTheRegisterViewAndAFailedBoardStillMaps) {
    boot_with(1);
    // The second view of the request cannot be made.
    machine->fail_allocations(platform::Allocator::user_mapping, 1, 1);
    const Kx7350_diag_hw_map half = hw_map(first());
    EXPECT_EQ(half.status, static_cast<uint32_t>(KX7350_DR_ERR_OS_MAPPING));
    EXPECT_EQ(half.register_size, 4096u);
    EXPECT_EQ(half.memory_uva, 0u);
    EXPECT_EQ(taken(), 1u);
    EXPECT_EQ(count_of(log(), "KX7350_DKI_DIAG_PCI_MAP() failed for memory window, status = 15"), 1u);

    fail_board(0);
    const Kx7350_diag_hw_map got = hw_map(first());
    ASSERT_EQ(got.status, 0u);
    uint32_t status = 0;
    ASSERT_TRUE(client->read(static_cast<uint32_t>(got.register_uva) + HwStatus, &status, 4));
    EXPECT_EQ(status, 0xFFFFFFFFu);
}

}  // namespace
