// Two boards with the driver loaded and two client processes: A holds open 3 of board 0 (it
// opens 0 to 2 first), B holds open 0 of board 1. Host-buffer requests as clients send them, and
// a look at the driver-wide host-buffer table between requests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../shell/shell_fixture.h"
#include "core/records.h"
#include "tests/core/core_machine.h"
#include "tests/support/buffers.h"

namespace hostmem_test {

using platform::Handle;
using platform::Machine;
using platform::Process;

constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kPage = 4096;
// Trace bits: module 5 (user mappings) and module 6 (host buffers), every level.
constexpr uint64_t kMappingAndHostmemTrace = 0xFFull << 20;

inline std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

using kx7350_test::log_lines;

class HostmemTest : public shell_test::ShellTest {
protected:
    void SetUp() override {
        boot(2);
        a = client;
        b = &machine->create_process();
        for (int i = 0; i < 3; ++i) a_spare.push_back(open_on(*a, 0));
        a0 = open_on(*a, 0);
        b1 = open_on(*b, 1);
        ASSERT_TRUE(a0.valid());
        ASSERT_TRUE(b1.valid());
    }

    Handle open_on(Process& process, unsigned board) { return kx7350_test::open_board(process, board); }

    void trace(uint64_t mask) {
        Kx7350_debug_data record = kx7350_test::trace_mask_record(mask);
        ASSERT_EQ(request(a0, KX7350_DR_IOCTL_DEBUG_LEVEL_SET, &record, a), STATUS_SUCCESS);
    }

    // The identifier and view words hold 0x12345678 and 0xAAAAAAAABBBBBBBB until the driver writes them.
    Kx7350_dr_host_buffer_alloc alloc(Process& process, Handle handle, uint32_t size, uint32_t share = 7,
                                      bool contiguous = false) {
        Kx7350_dr_host_buffer_alloc record = kx7350_test::host_buffer_alloc_record(size, share);
        record.host_buffer_id = 0x12345678;
        record.uva = 0xAAAAAAAABBBBBBBBull;
        return kx7350_test::ask({&process, handle}, kx7350_test::host_buffer_alloc_code(contiguous), record);
    }
    Kx7350_dr_kernel_buffer_map map(Process& process, Handle handle, uint32_t id, uint32_t map_id = 0x5A5A5A5A) {
        Kx7350_dr_kernel_buffer_map record{0xDEAD, id, map_id, 0x11111111, 0x2222222233333333ull, 0x44444444, 0x55555555};
        EXPECT_EQ(request(handle, KX7350_DR_IOCTL_KERNEL_BUFFER_MAP, &record, &process), STATUS_SUCCESS);
        EXPECT_EQ(record.reserved0, 0x11111111u);
        EXPECT_EQ(record.reserved1, 0x55555555u);
        return record;
    }
    uint32_t unmap(Process& process, Handle handle, uint32_t map_id) {
        Kx7350_dr_kernel_buffer_unmap record{0xDEAD, map_id, {1, 2, 3, 4}};
        EXPECT_EQ(request(handle, KX7350_DR_IOCTL_KERNEL_BUFFER_UNMAP, &record, &process), STATUS_SUCCESS);
        EXPECT_EQ(record.map_id, map_id);
        EXPECT_EQ(record.reserved[3], 4u);
        return record.status;
    }
    uint32_t free(Process& process, Handle handle, uint32_t id) {
        Kx7350_dr_host_buffer_free record{0xDEAD, id, {5, 6, 7, 8}};
        EXPECT_EQ(request(handle, KX7350_DR_IOCTL_KERNEL_BUFFER_FREE, &record, &process), STATUS_SUCCESS);
        EXPECT_EQ(record.host_buffer_id, id);
        EXPECT_EQ(record.reserved[0], 5u);
        return record.status;
    }

    // A copy of the record in the ID's slot, read between requests. The host-buffer table and
    // kernel_mappings are guarded by per_host_mutex: the service thread frees a buffer under it
    // when a transfer retires.
    hostmem_buffer_record record(uint32_t id) {
        Machine::KernelThread thread(*machine);
        const kx7350_test::MutexHeld host_held(nullptr, KX7350_PRIVATE_OPEN, kx7350_host()->per_host_mutex);
        return kx7350_host()->hostmem_buffer_record[id & 0xFF];
    }
    uint32_t field(uint32_t id, uint32_t shift) { return kx7350_hostmem_field(record(id).state, shift); }
    uint32_t live_kernel_mappings() {
        Machine::KernelThread thread(*machine);
        const kx7350_test::MutexHeld host_held(nullptr, KX7350_PRIVATE_OPEN, kx7350_host()->per_host_mutex);
        uint32_t count = 0;
        for (uint32_t slot : kx7350_host()->kernel_mappings) count += slot != kNone;
        return count;
    }

    bool readable(Process& process, uint32_t address, uint32_t bytes = 1) {
        std::vector<uint8_t> data(bytes);
        return process.read(address, data.data(), bytes);
    }

    Process* a = nullptr;
    Process* b = nullptr;
    std::vector<Handle> a_spare;
    Handle a0;  // A's open 3 of board 0
    Handle b1;  // B's open 0 of board 1
};

}  // namespace hostmem_test
