// Bus-address lists and user mappings of the kernel-service layer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/dki_bus_addr.h"
#include "core/dki_lock.h"
#include "core/dki_map.h"
#include "core/records.h"
#include "core_machine.h"
#include "platform/memory/physical_space.h"

using kx7350_test::CoreMachine;

namespace {

constexpr uint32_t kMapPage = 4096;
// State bits of a host-buffer record: the first marks contiguous memory, the second a slot in use.
constexpr uint32_t kContiguous = 1u << KX7350_HOSTMEM_KMEMTYPE_SHIFT;
constexpr uint32_t kInUse = 1u << KX7350_HOSTMEM_IN_USE_SHIFT;

// 32 MB of RAM. The placement decides whether consecutive pages of an allocation get consecutive
// frames, which is what merges or splits list entries below.
platform::MachineConfig placed(platform::FramePlacement placement) {
    platform::MachineConfig config;
    config.ram_mb = 32;
    config.frame_placement = placement;
    return config;
}

struct Board : CoreMachine {
    explicit Board(platform::FramePlacement placement = platform::FramePlacement::adjacent)
        : CoreMachine(placed(placement)), board(kx7350_test::zeroed_board(0)) {
        // zeroed_board leaves every per_open_index at 0, so each open is given its own slot number
        // before the per-device locks are set up.
        for (uint32_t i = 0; i < KX7350_MAX_OPENS; ++i) board->per_open[i].per_open_index = static_cast<uint8_t>(i);
        kx7350_per_device_lock_init(board.get());
    }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    std::unique_ptr<per_device> board;
};

// ---- Bus-address lists ----

struct ListCase {
    const char* what;
    bool scattered;
    uint32_t early_revision;
    // Offset and size are in bytes. capacity is the list's expected room, and lengths are the
    // expected entry lengths in order.
    uint32_t offset;  // start within the client's block
    uint32_t size;
    uint32_t capacity;
    std::vector<uint32_t> lengths;
};

TEST(BuildBusAddr, LockedClientRangesMergeAdjacentPagesUnlessEarlyRevision) {
    // Worked case: offset kMapPage - 100 with size kMapPage covers the last 100 bytes of one page
    // and kMapPage - 100 of the next. Adjacent frames merge these into one entry of kMapPage, and
    // scattered frames give {100, kMapPage - 100}. Capacity is 2 either way. An early revision
    // never merges, even adjacent pages.
    const ListCase cases[] = {
        {"one byte", false, 0, 10, 1, 1, {1}},
        {"across a page boundary, adjacent", false, 0, kMapPage - 100, kMapPage, 2, {kMapPage}},
        {"across a page boundary, scattered", true, 0, kMapPage - 100, kMapPage, 2, {100, kMapPage - 100}},
        {"two adjacent pages", false, 0, 0, 2 * kMapPage, 2, {2 * kMapPage}},
        {"two adjacent pages, early revision", false, 1, 0, 2 * kMapPage, 2, {kMapPage, kMapPage}},
        {"three scattered pages", true, 0, 0, 3 * kMapPage, 3, {kMapPage, kMapPage, kMapPage}},
    };
    for (const ListCase& c : cases) {
        Board b(c.scattered ? platform::FramePlacement::scattered : platform::FramePlacement::adjacent);
        b.board->early_revision = c.early_revision;
        platform::Process& process = b.machine.create_process();
        platform::Process::Scope scope(process);
        // Four pages, enough for every case's offset plus size, which reaches at most three pages.
        uint32_t base = process.alloc(4 * kMapPage);
        uintptr_t start = uintptr_t{base} + c.offset;
        hostmem_buffer_record range{};
        range.kva = reinterpret_cast<void*>(start);
        range.size = c.size;
        // The list is built from the MDL kept in kva_extra, so the range must be locked first.
        range.kva_extra = kx7350_dki_lock_user_pages(start, c.size, UserMode);
        ASSERT_NE(range.kva_extra, nullptr) << c.what;

        uint32_t count = kx7350_dki_build_bus_addr(b.board.get(), 3, &range);
        ASSERT_NE(range.ba, nullptr) << c.what;
        sg_list* list = range.ba;
        EXPECT_EQ(count, c.lengths.size()) << c.what;
        EXPECT_EQ(list->sg_count, c.lengths.size()) << c.what;
        EXPECT_EQ(list->capacity, c.capacity) << c.what;
        // The first entry starts at the physical address of the range's own start, offset
        // included, not at its page base.
        uint64_t expected_address = static_cast<uint64_t>(MmGetPhysicalAddress(range.kva).QuadPart);
        for (uint32_t i = 0; i < list->sg_count; ++i) {
            EXPECT_EQ(list->entry[i].length, c.lengths[i]) << c.what << " entry " << i;
            EXPECT_EQ(list->entry[i].increment, 0u);
            if (i == 0) {
                EXPECT_EQ(list->entry[0].pci_address, expected_address) << c.what;
            }
        }
        // A zeroed entry follows the last used one and ends the list.
        const sg_entry& terminator = list->entry[list->sg_count];
        EXPECT_EQ(terminator.pci_address, 0u);
        EXPECT_EQ(terminator.length, 0u);
        EXPECT_EQ(terminator.increment, 0u);

        // The caller owns the returned list and frees it. The MDL is unlocked before it is freed.
        ExFreePool(list);
        MmUnlockPages(static_cast<MDL*>(range.kva_extra));
        IoFreeMdl(static_cast<MDL*>(range.kva_extra));
    }
}

TEST(BuildBusAddr, ContiguousQueueBlockIsOneEntryOnEveryRevision) {
    for (uint32_t early : {0u, 1u}) {
        Board b;
        b.board->early_revision = early;
        PHYSICAL_ADDRESS below_4gb;
        // The highest acceptable physical address, so the block lies below 4 GB.
        below_4gb.QuadPart = 0xFFFFFFFF;
        hostmem_buffer_record block{};
        block.size = 0x40000;
        block.kva = MmAllocateContiguousMemory(block.size, below_4gb);
        block.state = kContiguous;
        // 0x40000 bytes of contiguous memory become a single entry of 262144 bytes, on both the
        // early and the later revision.
        ASSERT_EQ(kx7350_dki_build_bus_addr(b.board.get(), KX7350_PRIVATE_OPEN, &block), 1u);
        EXPECT_EQ(block.ba->capacity, 2u);
        EXPECT_EQ(block.ba->entry[0].length, 262144u);
        EXPECT_EQ(block.ba->entry[0].pci_address, static_cast<uint64_t>(MmGetPhysicalAddress(block.kva).QuadPart));
        EXPECT_EQ(block.ba->entry[1].length, 0u);
        EXPECT_TRUE(b.logged("kva = 0x"));
        EXPECT_TRUE(b.logged(", size = 0x00040000, pages 2\r\n"));
        ExFreePool(block.ba);
        MmFreeContiguousMemory(block.kva);
    }
}

TEST(BuildBusAddr, RefusedRangesLeaveNoList) {
    Board b(platform::FramePlacement::scattered);
    void* pool = ExAllocatePoolWithTag(PagedPool, 2 * kMapPage, 0x20202020);

    // No MDL and no contiguous mark: refused with the error line, and ba stays null.
    hostmem_buffer_record unlocked{};  // locked-pages kind without its MDL
    unlocked.kva = pool;
    unlocked.size = 2 * kMapPage;
    EXPECT_EQ(kx7350_dki_build_bus_addr(b.board.get(), 0, &unlocked), 0u);
    EXPECT_EQ(unlocked.ba, nullptr);
    EXPECT_TRUE(b.logged("ERROR: kx7350_dki_build_bus_addr Attempted to MmGetPhysicalAddress on a non-locked address. Unsafe\r\n"));

    hostmem_buffer_record not_contiguous = unlocked;  // marked contiguous, pages scattered
    // Paged pool on scattered frames is not contiguous, so marking it contiguous is refused too.
    not_contiguous.state = kContiguous;
    EXPECT_EQ(kx7350_dki_build_bus_addr(b.board.get(), 0, &not_contiguous), 0u);
    EXPECT_EQ(not_contiguous.ba, nullptr);

    hostmem_buffer_record no_pool = unlocked;
    no_pool.kva_extra = kx7350_dki_lock_user_pages(reinterpret_cast<uintptr_t>(pool), 2 * kMapPage, KernelMode);
    // Failure is injected only after the pages are locked, so the lock gets its MDL and the list's
    // own allocation is what fails.
    b.machine.fail_allocations(platform::Allocator::paged_pool);
    EXPECT_EQ(kx7350_dki_build_bus_addr(b.board.get(), 0, &no_pool), 0u);
    EXPECT_EQ(no_pool.ba, nullptr);

    MmUnlockPages(static_cast<MDL*>(no_pool.kva_extra));
    IoFreeMdl(static_cast<MDL*>(no_pool.kva_extra));
    ExFreePool(pool);
    // Empty only if none of the three refusals kept an allocation.
    EXPECT_TRUE(b.machine.kernel_allocations().empty());
}

// ---- Host-buffer views ----

struct HostBuffers : Board {
    HostBuffers() : first(machine.create_process()), second(machine.create_process()) {
        second.alloc(kMapPage);  // so that the two processes' views lie at different addresses
    }
    // Each record made is undone by its kind: a record with an MDL is paged pool, unlocked then
    // freed, and one without is contiguous memory. The slot is then zeroed, because the
    // host-buffer table is host-wide and the next fixture's make reuses slots. Last, the section
    // handles that mapping through opens 0 and 1 opened are released.
    ~HostBuffers() {
        for (hostmem_buffer_record* record : made) {
            if (record->ba) ExFreePool(record->ba);
            if (record->kva_extra) {
                MmUnlockPages(static_cast<MDL*>(record->kva_extra));
                IoFreeMdl(static_cast<MDL*>(record->kva_extra));
                ExFreePool(record->kva);
            } else {
                MmFreeContiguousMemory(record->kva);
            }
            *record = hostmem_buffer_record{};
        }
        for (uint32_t i = 0; i < 2; ++i) kx7350_memory_handle_free(board.get(), &board->per_open[i]);
    }

    hostmem_buffer_record* make(uint32_t slot, bool contiguous, uint32_t bytes) {
        // The record lives in the host-wide table at index slot, so two buffers made in one
        // fixture need different slots.
        hostmem_buffer_record* record = &kx7350_host()->hostmem_buffer_record[slot];
        record->id = slot;  // board 0, open 0
        record->index = static_cast<int32_t>(slot);
        record->size = bytes;
        // In use plus, for the contiguous kind, the contiguous bit. The paged kind is locked in
        // kernel mode, and its MDL in kva_extra is what the destructor uses to tell the kinds
        // apart.
        record->state = kInUse | (contiguous ? kContiguous : 0);
        if (contiguous) {
            PHYSICAL_ADDRESS below_4gb;
            below_4gb.QuadPart = 0xFFFFFFFF;
            record->kva = MmAllocateContiguousMemory(bytes, below_4gb);
        } else {
            record->kva = ExAllocatePoolWithTag(PagedPool, bytes, 0x20202020);
            record->kva_extra = kx7350_dki_lock_user_pages(reinterpret_cast<uintptr_t>(record->kva), bytes, KernelMode);
        }
        made.push_back(record);
        return record;
    }

    // Maps host buffer `id` into `process` through open `open`, holding the board and
    // per_host_mutex for the open as the host-buffer requests do.
    int map(platform::Process& process, uint32_t open, uint32_t id, uint32_t* uva) {
        platform::Process::Scope scope(process);
        // The board is taken before per_host_mutex. The locals are destroyed in reverse, so the
        // host mutex is released first.
        const kx7350_test::BoardHeld board_held(board.get(), open);
        const kx7350_test::MutexHeld host_held(board.get(), open, kx7350_host()->per_host_mutex);
        return kx7350_dki_kernel_buffer_map(board.get(), open, id, uva);
    }
    int unmap(platform::Process& process, uint32_t open, uint32_t id, uint32_t uva) {
        platform::Process::Scope scope(process);
        const kx7350_test::BoardHeld board_held(board.get(), open);
        const kx7350_test::MutexHeld host_held(board.get(), open, kx7350_host()->per_host_mutex);
        return kx7350_dki_kernel_buffer_unmap(board.get(), open, id, uva);
    }

    platform::Process& first;
    platform::Process& second;
    std::vector<hostmem_buffer_record*> made;
};

TEST(KernelBufferMap, BothKindsShowTheSameBytesInTwoProcessesAndTheKernel) {
    for (bool contiguous : {true, false}) {
        HostBuffers h;
        hostmem_buffer_record* buffer = h.make(4, contiguous, 2 * kMapPage);
        uint32_t uva1 = 0, uva2 = 0;
        ASSERT_EQ(h.map(h.first, 0, buffer->id, &uva1), 0) << contiguous;
        ASSERT_EQ(h.map(h.second, 1, buffer->id, &uva2), 0) << contiguous;
        // The two views differ because the second process already holds a page.
        EXPECT_NE(uva1, uva2);
        EXPECT_TRUE(h.first.query(uva1).cached);

        // A write through the first process's view shows in the second's view and at the kernel
        // address, so all three reach the same memory.
        EXPECT_TRUE(h.first.write(uva1 + kMapPage + 8, "from the first", 15));
        char seen[16] = {};
        EXPECT_TRUE(h.second.read(uva2 + kMapPage + 8, seen, 15));
        EXPECT_STREQ(seen, "from the first");
        EXPECT_STREQ(static_cast<char*>(buffer->kva) + kMapPage + 8, "from the first");

        if (contiguous) {
            // The first mapping of each open opened its section; a second view reuses it.
            HANDLE section = h.board->per_open[0].per_os.physical_memory_handle;
            EXPECT_NE(section, nullptr);
            uint32_t again = 0;
            ASSERT_EQ(h.map(h.first, 0, buffer->id, &again), 0);
            EXPECT_NE(again, uva1);
            EXPECT_EQ(h.board->per_open[0].per_os.physical_memory_handle, section);
            EXPECT_EQ(h.unmap(h.first, 0, buffer->id, again), 0);
        }
        EXPECT_EQ(h.unmap(h.first, 0, buffer->id, uva1), 0);
        EXPECT_EQ(h.unmap(h.second, 1, buffer->id, uva2), 0);
        // After both unmaps neither address is mapped any more in its process.
        EXPECT_FALSE(h.first.query(uva1).mapped);
        EXPECT_FALSE(h.second.query(uva2).mapped);
    }
}

TEST(KernelBufferUnmap, ViewThatTheCallingProcessDoesNotHoldIsLeftAlone) {
    for (bool contiguous : {true, false}) {
        HostBuffers h;
        hostmem_buffer_record* buffer = h.make(9, contiguous, kMapPage);
        uint32_t uva = 0, other = 0;
        ASSERT_EQ(h.map(h.first, 0, buffer->id, &uva), 0);
        ASSERT_EQ(h.map(h.second, 1, buffer->id, &other), 0);  // the second holds a view elsewhere
        // uva belongs to the first process, so the second, which holds its own view elsewhere, is
        // refused.
        EXPECT_EQ(h.unmap(h.second, 1, buffer->id, uva), KX7350_DR_ERR_OS_MAPPING) << contiguous;
        if (contiguous) {
            char line[160];
            // The contiguous kind goes through a section view, so its refusal logs the unmap
            // status with the address. The paged kind's refusal writes no line that is checked
            // here.
            std::snprintf(line, sizeof line, "ERROR: kx7350_dki_kernel_buffer_unmap ZwUnmapViewOfSection() return %Xh for uva %Xh\r\n",
                          static_cast<uint32_t>(STATUS_NOT_MAPPED_VIEW), uva);
            EXPECT_TRUE(h.logged(line)) << h.log();
        }
        EXPECT_TRUE(h.first.query(uva).mapped);
        EXPECT_TRUE(h.second.query(other).mapped);
        EXPECT_TRUE(h.second.query(uva).mapped);  // its own memory at that address is untouched
        EXPECT_EQ(h.unmap(h.first, 0, buffer->id, uva), 0);
        EXPECT_EQ(h.unmap(h.second, 1, buffer->id, other), 0);
    }
}

TEST(KernelBufferMap, BadIdentifiersAndThePrivateOpen) {
    HostBuffers h;
    hostmem_buffer_record* buffer = h.make(5, true, kMapPage);
    uint32_t uva = 0;
    // All bits set names no valid buffer.
    EXPECT_EQ(h.map(h.first, 0, 0xFFFFFFFF, &uva), KX7350_DR_ERR_BAD_ID);
    EXPECT_TRUE(h.logged("Hostmem buffer ID 0xFFFFFFFF invalid\r\n"));
    EXPECT_EQ(h.map(h.first, 0, 0x01000005, &uva), KX7350_DR_ERR_BAD_ID);  // slot 5 holds another id
    EXPECT_TRUE(h.logged("Hostmem buffer ID 0x01000005 invalid\r\n"));
    // Slot 6 was never made, so its id of 0 does not match 6.
    EXPECT_EQ(h.unmap(h.first, 0, 6, 0x10000), KX7350_DR_ERR_BAD_ID);        // a slot not in use
    // With the id matching but the state lacking the in-use bit, the refusal logs the not-in-use
    // line instead. The id is put back to 0 afterwards because the destructor does not clear slots
    // it did not make.
    kx7350_host()->hostmem_buffer_record[6].id = 6;
    EXPECT_EQ(h.unmap(h.first, 0, 6, 0x10000), KX7350_DR_ERR_BAD_ID);
    EXPECT_TRUE(h.logged("Hostmem buffer ID 0x00000006 is not in use.\r\n"));
    kx7350_host()->hostmem_buffer_record[6].id = 0;
    // The private open gets no client view, even for a valid contiguous buffer.
    EXPECT_EQ(h.map(h.first, KX7350_PRIVATE_OPEN, buffer->id, &uva), KX7350_DR_ERR_OS_MAPPING);

    hostmem_buffer_record* paged = h.make(7, false, kMapPage);
    MDL* mdl = static_cast<MDL*>(paged->kva_extra);
    // Without its MDL the paged kind cannot be mapped. The MDL is restored so the destructor can
    // unlock and free it.
    paged->kva_extra = nullptr;
    EXPECT_EQ(h.map(h.first, 0, paged->id, &uva), KX7350_DR_ERR_OS_MAPPING);
    EXPECT_TRUE(h.logged("ID 0x00000007, MDL is NULL\r\n"));
    paged->kva_extra = mdl;
}

TEST(MemoryHandle, SectionFailuresAreRetriedAndReleased) {
    HostBuffers h;
    per_open* po = &h.board->per_open[2];
    h.machine.fail_allocations(platform::Allocator::section_open);
    EXPECT_EQ(kx7350_memory_handle_allocate(h.board.get(), po), KX7350_DR_ERR_OS_MAPPING);
    EXPECT_TRUE(h.logged("ZwOpenSection() failed, ntstatus = "));
    // A failed section open leaves no handle behind.
    EXPECT_EQ(po->per_os.physical_memory_handle, nullptr);

    h.machine.fail_allocations(platform::Allocator::object_reference);
    EXPECT_EQ(kx7350_memory_handle_allocate(h.board.get(), po), KX7350_DR_ERR_OS_MAPPING);
    EXPECT_TRUE(h.logged("ObReferenceObjectByHandle() failed, ntstatus = "));
    // When the object reference fails after the section opened, the handle is kept but the section
    // is not.
    EXPECT_NE(po->per_os.physical_memory_handle, nullptr);
    EXPECT_EQ(po->per_os.physical_memory_section, nullptr);
    // A second allocate is refused while the handle is still held, and only a free clears it.
    EXPECT_EQ(kx7350_memory_handle_allocate(h.board.get(), po), KX7350_DR_ERR_OS_MAPPING);
    EXPECT_TRUE(h.logged("per_open->per_os.physical_memory_handle != NULL\r\n"));

    EXPECT_EQ(kx7350_memory_handle_free(h.board.get(), po), 0);
    EXPECT_EQ(po->per_os.physical_memory_handle, nullptr);
    EXPECT_EQ(kx7350_memory_handle_allocate(h.board.get(), po), 0);
    EXPECT_NE(po->per_os.physical_memory_section, nullptr);
    EXPECT_EQ(kx7350_memory_handle_free(h.board.get(), po), 0);
    EXPECT_EQ(po->per_os.physical_memory_section, nullptr);
    // Freeing with nothing held also returns 0.
    EXPECT_EQ(kx7350_memory_handle_free(h.board.get(), po), 0);  // nothing left to release
}

// ---- Portal views ----

struct Window : platform::PhysicalRangeHandler {
    // Each access through a view is counted and served from bytes, which stands for the board's
    // memory window.
    void read(uint64_t offset, void* to, uint64_t n) override {
        ++reads;
        std::memcpy(to, bytes + offset, n);
    }
    void write(uint64_t offset, const void* from, uint64_t n) override {
        ++writes;
        std::memcpy(bytes + offset, from, n);
    }
    // 0x10000 bytes, wide enough for the port at 0x2000 plus the offsets written below.
    uint8_t bytes[0x10000] = {};
    int reads = 0;
    int writes = 0;
};

TEST(BufferMap, PortalViewIsUncachedAndReachesTheWindow) {
    Board b;
    auto window = std::make_shared<Window>();
    constexpr uint64_t kWindow = platform::PhysicalSpace::kDeviceHoleBase;
    ASSERT_TRUE(b.machine.physical_space().register_range(kWindow, sizeof window->bytes, window));
    // The port's physical address is memory_physical plus its pci_base, so port 1 covers window
    // offsets 0x2000 to 0x3FFF.
    b.board->hw_mapping.memory_physical = kWindow;
    b.board->port_record[1].in_use = 1;
    b.board->port_record[1].pci_base = 0x2000;
    b.board->port_record[1].size = 0x2000;
    platform::Process& process = b.machine.create_process();
    platform::Process::Scope scope(process);

    mapping_data_structure entry{};
    entry.port = KX7350_HWMEM_NOT_MAPPED_PORT;
    // The not-mapped port value and a port not in use are both bad ids, each with its own line.
    EXPECT_EQ(kx7350_dki_buffer_map(b.board.get(), 0, &entry), KX7350_DR_ERR_BAD_ID);
    EXPECT_TRUE(b.logged("Map Port ID 0x000000FF invalid\r\n"));
    entry.port = 2;
    EXPECT_EQ(kx7350_dki_buffer_map(b.board.get(), 0, &entry), KX7350_DR_ERR_BAD_ID);
    EXPECT_TRUE(b.logged("Map Port ID 0x00000002 is not in use.\r\n"));
    entry.port = 1;
    EXPECT_EQ(kx7350_dki_buffer_map(b.board.get(), KX7350_PRIVATE_OPEN, &entry), KX7350_DR_ERR_FAILED);
    // The private open's failed map leaves nothing mapped in the process.
    EXPECT_EQ(process.query(0x10000).mapped, false);

    ASSERT_EQ(kx7350_dki_buffer_map(b.board.get(), 0, &entry), 0);
    // The logged address is the window base plus the port's pci_base 0x2000, and the size is the
    // port's 0x2000.
    EXPECT_TRUE(b.logged("Physical Address 0 : C0002000h, size 2000h\r\n"));
    EXPECT_TRUE(b.logged("for C0002000h\r\n"));
    EXPECT_FALSE(process.query(entry.uva).cached);
    uint32_t value = 0x12345678;
    process.write(entry.uva + 0x1004, &value, 4);
    // Two identical stores both reach the window, showing the uncached view passes every write
    // through to the device.
    process.write(entry.uva + 0x1004, &value, 4);
    EXPECT_EQ(window->writes, 2);
    uint32_t stored;
    // View offset 0x1004 plus the port's 0x2000 lands at window offset 0x3004.
    std::memcpy(&stored, window->bytes + 0x3004, 4);
    EXPECT_EQ(stored, value);

    EXPECT_EQ(kx7350_dki_buffer_unmap(b.board.get(), 0, &entry), 0);
    EXPECT_FALSE(process.query(entry.uva).mapped);
    // A second unmap of the same view fails and logs the unmap status.
    EXPECT_EQ(kx7350_dki_buffer_unmap(b.board.get(), 0, &entry), KX7350_DR_ERR_FAILED);
    EXPECT_TRUE(b.logged("ZwUnmapViewOfSection() failed, ntstatus = "));
    // Releases open 0's section handle, which the successful map opened.
    kx7350_memory_handle_free(b.board.get(), &b.board->per_open[0]);
}

}  // namespace
