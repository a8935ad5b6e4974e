// Board-memory tests: a machine booted through the Plug and Play manager whose clients allocate,
// attach and detach through their handles, and a bare board record for the allocator's routines
// called one by one. Layouts are read back from the driver's records under the board's mutex.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../core/core_machine.h"
#include "../shell/shell_fixture.h"
#include "core/records.h"
#include "hwmem/hwmem_alloc.h"
#include "hwmem/hwmem_attach.h"
#include "hwmem/hwmem_init.h"
#include "hwmem/hwmem_place.h"
#include "hwmem/hwmem_state.h"
#include "tests/support/board_state.h"
#include "tests/support/buffers.h"

namespace hwmem_test {

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

using platform::Handle;
using platform::Process;

inline constexpr uint32_t kMiB = 1u << 20;

// One region of the list as a test sees it.
struct Region {
    uint32_t address;
    uint32_t size;
    bool buffer;
    bool operator==(const Region&) const = default;
};

inline std::vector<Region> regions_of(const per_device* pdev) {
    std::vector<Region> out;
    const buffer_record* head = pdev->hwmem.buffer_list;
    const buffer_record* r = head;
    do {
        out.push_back({r->address, r->size, kx7350_hwmem_is_buffer(r)});
        r = r->link.next;
    } while (r != head && out.size() < 2048);
    return out;
}

inline unsigned spares_of(const per_device* pdev) {
    unsigned n = 0;
    for (const buffer_record* s = pdev->hwmem.free_list; s; s = s->link.next) ++n;
    return n;
}

// The region list's invariants: in order from 0 without holes to the board's end, links mirrored,
// every buffer in its slot and every free region in none, and the byte counters matching the
// locked buffers. `adjacent_free_allowed`: a purge leaves the free region below its run alone.
inline void expect_consistent(const per_device* pdev, bool adjacent_free_allowed = false) {
    const hwmem_record& hwmem = pdev->hwmem;
    const uint64_t memory = uint64_t{pdev->memory_size} << 20;
    uint64_t expected_address = 0;
    uint64_t locked = 0;
    bool previous_free = false;
    const buffer_record* r = hwmem.buffer_list;
    unsigned count = 0;
    do {
        ASSERT_LT(++count, 4096u) << "region list does not close";
        EXPECT_EQ(r->address, expected_address);
        EXPECT_EQ(r->link.next->link.prev, r);
        expected_address += r->size;
        const bool buffer = kx7350_hwmem_is_buffer(r);
        if (buffer) {
            ASSERT_GE(r->buffer_info_index, 0);
            const buffer_info& slot = hwmem.buffer_info[r->buffer_info_index];
            EXPECT_EQ(slot.buffer_record, r);
            EXPECT_TRUE(slot.in_use);
            EXPECT_EQ(slot.id & 0xFF, static_cast<uint32_t>(r->buffer_info_index));
            EXPECT_EQ(r->address % r->alignment, 0u);
            EXPECT_EQ(r->size % 1024, 0u);
            if (kx7350_hwmem_get(r, KX7350_HWMEM_LOCK_COUNT) != 0) locked += r->size;
        } else {
            EXPECT_EQ(r->buffer_info_index, -1);
            if (!adjacent_free_allowed) {
                EXPECT_FALSE(previous_free) << "free regions side by side at " << r->address;
            }
        }
        previous_free = !buffer;
        r = r->link.next;
    } while (r != hwmem.buffer_list);
    EXPECT_EQ(expected_address, memory);
    EXPECT_EQ(uint64_t{hwmem.free_bytes} + hwmem.used_bytes, memory);
    EXPECT_EQ(hwmem.used_bytes, locked);
    for (const buffer_info& slot : hwmem.buffer_info)
        if (slot.in_use) {
            EXPECT_NE(slot.buffer_record, nullptr);
        }
}

inline buffer_descriptor descriptor(int32_t dimension, int32_t code, int32_t width, int32_t height = 1,
                                    int32_t depth = 1) {
    return buffer_descriptor{dimension, code, {width, height, depth}};
}

// A board record of `memory_mb` brought up by the board-memory initialiser and its locks alone,
// for calling the allocator's routines directly from a kernel thread.
struct BareBoard : kx7350_test::CoreMachine {
    explicit BareBoard(uint32_t memory_mb, uint32_t index = 0) : pdev_owner(kx7350_test::zeroed_board(index)) {
        pdev = pdev_owner.get();
        pdev->memory_size = memory_mb;
        kx7350_per_device_lock_init(pdev);
        kx7350_per_open_lock_init(pdev);
        EXPECT_EQ(kx7350_hwmem_data_structure_init(pdev), 0);
    }
    ~BareBoard() {
        kx7350_hwmem_data_structure_cleanup(pdev);
        kx7350_per_open_lock_cleanup(pdev);
        kx7350_per_device_lock_cleanup(pdev);
    }

    // Answers `call()`, run as a request of open `open` runs the routines: with the board's mutex
    // held.
    template <typename Call>
    auto holding(uint32_t open, Call call) {
        const kx7350_test::BoardHeld held(pdev, open);
        return call();
    }

    // A buffer made by the allocation routine for `open`; its identifier, or all ones.
    uint32_t allocate(const buffer_descriptor& d, uint32_t open = 0, uint32_t permission = 0) {
        Kx7350_dr_buffer_attach record{};
        record.permission_share = permission;
        record.buffer_descriptor = d;
        const int status = holding(open, [&] { return kx7350_hwmem_buffer_allocate(pdev, open, &record, 1); });
        EXPECT_EQ(record.status, status);
        return status == 0 ? record.buffer_id : KX7350_BUFFER_ID_NONE;
    }
    // A buffer of exactly `kib` KiB: a one-dimensional array of bytes up to 64 KiB, above that a
    // two-dimensional one 1024 wide (kib a multiple of 16).
    uint32_t allocate_kib(uint32_t kib, uint32_t open = 0) {
        if (kib <= 64) return allocate(descriptor(0, 0, static_cast<int32_t>(kib * 1024)), open);
        EXPECT_EQ(kib % 16, 0u);
        return allocate(descriptor(1, 0, 1024, static_cast<int32_t>(kib)), open);
    }
    buffer_record* record(uint32_t id) { return pdev->hwmem.buffer_info[id & 0xFF].buffer_record; }
    bool valid(uint32_t id) {
        const buffer_info& slot = pdev->hwmem.buffer_info[id & 0xFF];
        return slot.in_use && slot.id == id;
    }
    // The open's last lock given back: the buffer is stale when nobody else holds it.
    void make_stale(uint32_t id, uint32_t open = 0) {
        EXPECT_EQ(holding(open, [&] { return kx7350_hwmem_buffer_unlock(pdev, open, id); }), 0);
    }

    std::unique_ptr<per_device> pdev_owner;
    per_device* pdev;
};

// A machine with one board of `memory_mb` started through Plug and Play, and client processes
// that hold handles of it.
class HwmemTest : public shell_test::ShellTest {
protected:
    // One board of `board`'s kind, the driver given the registry values `parameters`; pdev is
    // its record. `stall_scale`: the real time of the driver's busy stalls per requested time.
    void boot_one(platform::BoardConfig board, kx7350_test::RegistryValues parameters = {}, double stall_scale = 1.0) {
        platform::MachineConfig config;
        config.boards.push_back(board);
        config.parameters = std::move(parameters);
        config.stall_scale = stall_scale;
        boot(1, std::move(config));
        pdev = board_record(0);
        ASSERT_NE(pdev, nullptr);
    }
    // `revision` not 0: the driver is told to treat the board as of that PCI revision.
    void boot_board(uint32_t memory_mb = 256, uint32_t revision = 0, double stall_scale = 1.0) {
        kx7350_test::RegistryValues parameters;
        if (revision) parameters["ForcePCIRev"] = platform::RegistryValue::dword(revision);
        boot_one(platform::BoardConfig{.memory_mb = memory_mb}, std::move(parameters), stall_scale);
    }

    using Open = kx7350_test::ClientOpen;
    // A fresh process with a handle of board 0.
    Open open_client() {
        const Open o = kx7350_test::open_client(*machine, 0);
        EXPECT_TRUE(o.handle.valid());
        return o;
    }

    // The identifier word holds 0xAAAAAAAA, and an attach's rights 0xBBBB, until the driver writes them.
    Kx7350_dr_buffer_attach alloc(const Open& o, const buffer_descriptor& d, uint32_t permission = 0) {
        Kx7350_dr_buffer_attach record = kx7350_test::buffer_alloc_record(d, permission);
        record.buffer_id = 0xAAAAAAAA;
        return kx7350_test::ask(o, KX7350_DR_IOCTL_BUFFER_ALLOC, record);
    }
    Kx7350_dr_buffer_attach attach(const Open& o, uint32_t id) { return kx7350_test::attach(o, id, 0xBBBB); }
    int32_t detach(const Open& o, uint32_t id) {
        const Kx7350_dr_buffer_detach record = kx7350_test::detach(o, id);
        EXPECT_EQ(record.buffer_id, id);
        return record.status;
    }
    // A portal mapping of the box `first` to `last` (elements, offset addressing) of the buffer
    // into `o`'s process, read-write unless told; the record as it came back (map_id and uva on
    // success).
    Kx7350_dr_buffer_map portal_map(const Open& o, uint32_t id, Kx7350_dr_xyz first, Kx7350_dr_xyz last,
                                    uint32_t access = 3) {
        Kx7350_dr_buffer_map record{};
        record.status = 0xDEAD;
        record.buffer_id = id;
        record.access_share = access;
        record.range.range_min = first;
        record.range.range_max = last;
        EXPECT_EQ(request(o.handle, KX7350_DR_IOCTL_BUFFER_MAP, &record, o.process), STATUS_SUCCESS);
        return record;
    }
    uint32_t portal_unmap(const Open& o, uint32_t map_id) {
        Kx7350_dr_buffer_unmap record{0xDEAD, map_id, {}};
        EXPECT_EQ(request(o.handle, KX7350_DR_IOCTL_BUFFER_UNMAP, &record, o.process), STATUS_SUCCESS);
        return record.status;
    }
    // The identifier names a buffer now.
    bool id_valid(uint32_t id) {
        bool valid = false;
        inspect([&](per_device* p) {
            const buffer_info& slot = p->hwmem.buffer_info[id & 0xFF];
            valid = slot.in_use && slot.id == id;
        });
        return valid;
    }
    // Identifier slots the driver holds for itself (owner 99), with their regions' addresses.
    std::vector<uint32_t> driver_held() {
        std::vector<uint32_t> at;
        inspect([&](per_device* p) {
            for (const buffer_info& slot : p->hwmem.buffer_info)
                if (slot.in_use && slot.per_open_index == KX7350_PRIVATE_OPEN) at.push_back(slot.buffer_record->address);
        });
        return at;
    }

    // Free and used bytes as the configuration request reports them.
    std::pair<uint32_t, uint32_t> bytes(const Open& o) {
        Kx7350_dr_configuration record{};
        EXPECT_EQ(request(o.handle, KX7350_DR_IOCTL_CONFIGURATION_GET, &record, o.process), STATUS_SUCCESS);
        return {record.memory_free, record.memory_used};
    }

    // Runs `look` on the board's records with its mutex held, from a kernel thread.
    template <typename Look>
    void inspect(Look look) {
        kx7350_test::with_board_held<KX7350_MODULE_HWMEM>(*machine, pdev, look);
    }
    // Where the board keeps the buffer now (compaction moves buffers).
    uint32_t address(uint32_t id) { return kx7350_test::buffer_address<KX7350_MODULE_HWMEM>(*machine, pdev, id); }

    per_device* pdev = nullptr;
};

}  // namespace hwmem_test
