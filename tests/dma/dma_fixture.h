// One board started through Plug and Play, a client process with a handle of it and a board
// buffer, and the load, unload and sync requests as the client sends them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../shell/shell_fixture.h"
#include "core/records.h"
#include "dma/dma_holds.h"
#include "hostmem/hostmem_record.h"
#include "hwmem/hwmem_record.h"
#include "hwmem/hwmem_state.h"
#include "tests/support/board_state.h"
#include "tests/support/buffers.h"
#include "tests/support/work.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DMA);

namespace dma_test {

using platform::Handle;
using platform::Process;

constexpr uint32_t kNone = kx7350_test::kNoId;

using kx7350_test::Xyz;

class DmaTest : public shell_test::ShellTest {
protected:
    template <typename Look>
    auto with_board(Look look) {
        return kx7350_test::with_board_held<KX7350_MODULE_DMA>(*machine, pdev, look);
    }
    void SetUp() override {
        platform::MachineConfig config;
        config.boards.push_back(platform::BoardConfig{.memory_mb = 256});
        config.boards.back().pci_revision = pci_revision;
        for (const auto& [name, value] : parameters) config.parameters[name] = value;
        config.stall_scale = stall_scale;
        boot(1, std::move(config));
        pdev = board_record(0);
        handle = open_board(0);
        ASSERT_TRUE(handle.valid());
    }

    // A 3-D board buffer of `extents` elements of `element_bytes`, owned by the client.
    uint32_t board_buffer(Xyz extents, uint32_t element_bytes, uint32_t share = 0, int32_t dimension = 2) {
        const Kx7350_dr_buffer_attach record = kx7350_test::allocate(
            {client, handle}, kx7350_test::array_descriptor(extents, element_bytes, dimension), share);
        EXPECT_EQ(record.status, 0);
        padded = record.buffer_descriptor.buffer_size;
        return record.buffer_id;
    }

    // A load or unload record of block `size` at board position `at`, from a host array of
    // `host` elements at `origin`; its event word 0x12345678 until the driver writes it.
    static Kx7350_dr_buffer_load transfer(uint32_t buffer_id, Xyz at, Xyz size, uint32_t host_ptr, Xyz host,
                                          Xyz origin, uint32_t element_bytes) {
        Kx7350_dr_buffer_load r = kx7350_test::transfer_record(buffer_id, at, size, host_ptr, host, origin, element_bytes);
        r.event_id = 0x12345678;
        return r;
    }

    Kx7350_dr_buffer_load send(uint32_t code, Kx7350_dr_buffer_load r, Process* process = nullptr,
                               Handle* on = nullptr) {
        EXPECT_EQ(request(on ? *on : handle, code, &r, process), STATUS_SUCCESS);
        return r;
    }
    Kx7350_dr_buffer_load load(const Kx7350_dr_buffer_load& r) { return send(KX7350_DR_IOCTL_BUFFER_LOAD, r); }
    Kx7350_dr_buffer_load unload(const Kx7350_dr_buffer_load& r) { return send(KX7350_DR_IOCTL_BUFFER_UNLOAD, r); }

    // The sync request on one event, generous time.
    Kx7350_dr_sync sync(uint32_t event_id) { return kx7350_test::sync({client, handle}, {event_id}, 20000); }

    // Client memory holding `bytes` of a pattern that differs per byte and per `seed`.
    uint32_t client_pattern(uint32_t bytes, uint8_t seed) {
        const uint32_t address = client->alloc(bytes);
        std::vector<uint8_t> data(bytes);
        for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
        client->write(address, data.data(), bytes);
        return address;
    }
    std::vector<uint8_t> client_bytes(uint32_t address, uint32_t bytes) {
        std::vector<uint8_t> data(bytes);
        EXPECT_TRUE(client->read(address, data.data(), bytes));
        return data;
    }

    // Where the board keeps the buffer now.
    uint32_t address_of(uint32_t id) { return kx7350_test::buffer_address<KX7350_MODULE_DMA>(*machine, pdev, id); }
    // Board byte address of element (x, y, z) of the buffer: elements lie linearly in the padded array.
    uint64_t board_address(uint32_t buffer_id, Xyz p, uint32_t element_bytes) {
        const uint64_t base = address_of(buffer_id);
        return base + ((uint64_t(p.z) * padded.height + p.y) * padded.width + p.x) * element_bytes;
    }
    std::vector<uint8_t> board_bytes(uint64_t address, uint32_t bytes) {
        std::vector<uint8_t> data(bytes);
        EXPECT_TRUE(machine->board(0).peek(address, data.data(), bytes));
        return data;
    }

    uint32_t board_count(uint32_t buffer_id, kx7350_hwmem_field field) {
        return with_board([&](per_device* d) { return kx7350_hwmem_get(d->hwmem.buffer_info[buffer_id & 0xFF].buffer_record, field); });
    }
    // Raised by a set-up under per_host_mutex alone, so read as the driver reads it.
    uint32_t locked_user_buffers(uint32_t open = 0) {
        return with_board([&](per_device* d) { return kx7350_locked_buffers(&d->per_open[open]); });
    }
    // The host-buffer table is per_host_mutex's, taken after the board's as the driver takes it.
    uint32_t host_buffers_in_use() {
        return with_board([&](per_device*) {
            per_host* host = kx7350_host();
            MUTEX_ENTER(nullptr, host->per_host_mutex);
            uint32_t n = 0;
            for (const hostmem_buffer_record& r : host->hostmem_buffer_record)
                n += kx7350_hostmem_field(r.state, KX7350_HOSTMEM_IN_USE_SHIFT) != 0;
            MUTEX_EXIT(nullptr, host->per_host_mutex);
            return n;
        });
    }
    // Opens on the sleeper list, read under per_host_mutex.
    unsigned sleepers() {
        platform::Machine::KernelThread thread(*machine);
        per_host* host = kx7350_host();
        return kx7350_test::count_listed<KX7350_MODULE_DMA>(*machine, host->per_host_mutex, host->sync_sleeper_list);
    }

    // The physically contiguous runs of the client's frames under [address, address + bytes),
    // read page by page from the client's address space: {first physical byte, bytes}.
    struct Run {
        uint64_t physical;
        uint64_t bytes;
    };
    std::vector<Run> client_runs(uint32_t address, uint32_t bytes) {
        std::vector<Run> runs;
        for (uint64_t at = address; at < uint64_t(address) + bytes;) {
            const Process::PageInfo page = client->query(static_cast<uint32_t>(at));
            EXPECT_TRUE(page.mapped);
            const uint64_t piece = std::min<uint64_t>(4096 - (at & 4095), uint64_t(address) + bytes - at);
            if (!runs.empty() && runs.back().physical + runs.back().bytes == page.physical)
                runs.back().bytes += piece;
            else
                runs.push_back({page.physical, piece});
            at += piece;
        }
        return runs;
    }
    // Every block of every pair the board executed lies inside one run.
    static bool pairs_inside_runs(const std::vector<platform::BoardModel::DmaPair>& log, const std::vector<Run>& runs) {
        for (const platform::BoardModel::DmaPair& pair : log) {
            for (uint64_t b = 0; b <= pair.count; ++b) {
                const uint64_t start = pair.host + b * pair.increment;
                bool inside = false;
                for (const Run& run : runs)
                    inside |= start >= run.physical && start + pair.length <= run.physical + run.bytes;
                if (!inside) return false;
            }
        }
        return true;
    }

    uint8_t pci_revision = 2;  // a fixture may set another before SetUp
    // Real time of the driver's busy stalls per requested time; a fixture whose board work is long
    // (under a sanitizer, on a busy machine) gives the driver's bounded polls more real time.
    double stall_scale = 1.0;
    // Registry values for the driver; without ForcePCIRev 0 the driver treats every board as
    // revision 1.
    std::map<std::string, platform::RegistryValue> parameters;
    per_device* pdev = nullptr;
    Handle handle;
    buffer_size padded{};
};

}  // namespace dma_test
