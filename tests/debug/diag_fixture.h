// Diagnostic requests driven by clients: a machine whose boards the Plug and Play manager
// started, client processes with handles, and the requests that set up what a diagnostic looks
// at (board buffers and their portal mappings, host buffers and their mappings), all sent
// through the clients' handles.
#pragma once

#include <gtest/gtest.h>

#include "debug_fixture.h"
#include "platform/kernel/kernel_state.h"
#include "platform/pci/pci_bus.h"
#include "tests/support/board_state.h"
#include "tests/support/buffers.h"
#include "tests/support/waits.h"

namespace debug_test {

using namespace std::chrono_literals;

using kx7350_test::ask;
using kx7350_test::eventually;

constexpr uint32_t kNone = kx7350_test::kNoId;
using kx7350_test::kShareAll;

class DiagTest : public DebugTest {
protected:
    using Open = kx7350_test::ClientOpen;
    // A fresh process with a handle of board `number`.
    Open open_client(unsigned number = 0) {
        const Open o = kx7350_test::open_client(*machine, number);
        EXPECT_TRUE(o.handle.valid());
        return o;
    }
    Open first() { return {client, handle}; }

    Kx7350_sim_register_access reg(const Open& o, uint32_t offset, uint32_t kind, uint32_t size, uint64_t value = 0) {
        return ask(o, KX7350_DR_IOCTL_SIM_REGISTER_ACCESS, Kx7350_sim_register_access{0xDEAD, offset, kind, size, value});
    }
    Kx7350_sim_memory_access mem(const Open& o, uint32_t map_id, uint32_t offset, uint32_t kind, uint32_t size,
                                 uint64_t value = 0) {
        return ask(o, KX7350_DR_IOCTL_SIM_MEMORY_ACCESS,
                   Kx7350_sim_memory_access{0xDEAD, map_id, offset, kind, size, 0x5A5A5A5A, value});
    }

    // A one-dimensional byte buffer of `bytes` on the open's board, shared for reading and
    // writing; its identifier.
    uint32_t board_buffer(const Open& o, int32_t bytes) {
        return kx7350_test::allocate_id(o, buffer_descriptor{0, 0, {bytes, 1, 1}}, kShareAll);
    }
    // A portal mapping of bytes 0 to bytes-1 of a byte buffer.
    Kx7350_dr_buffer_map portal(const Open& o, uint32_t buffer_id, int32_t bytes) {
        Kx7350_dr_buffer_map record{};
        record.buffer_id = buffer_id;
        record.access_share = KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE;
        record.range.range_max = {bytes - 1, 0, 0};
        return ask(o, KX7350_DR_IOCTL_BUFFER_MAP, record);
    }
    Kx7350_dr_host_buffer_alloc host_buffer(const Open& o, uint32_t bytes, bool contiguous) {
        return kx7350_test::host_buffer_alloc(o, bytes, kShareAll, contiguous);
    }

    platform::PciBus& pci() { return *machine->kernel().pci; }

    // The length of a circular list of opens whose head `head` points to, read under `lock`.
    unsigned listed(mutex_record& lock, per_open* const& head) {
        return kx7350_test::count_listed<KX7350_MODULE_DEBUG>(*machine, lock, head);
    }
};

}  // namespace debug_test
