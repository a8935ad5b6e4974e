// The stand-in's memory: frames, kernel allocations, the physical address decoder, client
// address spaces, MDLs and the physical-memory section.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/machine.h"
#include "platform/memory/host_memory.h"
#include "platform/memory/physical_space.h"

namespace {

using platform::Allocator;
using platform::FramePlacement;
using platform::Machine;
using platform::MachineConfig;
using platform::PhysicalSpace;
using platform::Process;

// The page size in bytes, used for frames, block sizes and in-page offsets throughout.
constexpr uint32_t kPage = 4096;
constexpr uint32_t kTagDdk = 0x206B6444;  // "Ddk " in memory order

// Builds a 16 MB machine with the chosen frame placement. Adjacent is the default; scattered puts
// neighbouring pages of one block on frames that are not neighbours.
MachineConfig small_machine(FramePlacement placement = FramePlacement::adjacent) {
    MachineConfig config;
    config.ram_mb = 16;
    config.frame_placement = placement;
    return config;
}

uint64_t physical_of(const void* address) {
    // Translates a kernel or current-process address to its physical address. The const_cast only
    // fits the routine's non-const parameter.
    return static_cast<uint64_t>(MmGetPhysicalAddress(const_cast<void*>(address)).QuadPart);
}

// Widens a 32-bit client address through uintptr_t into a pointer, for routines that take void*.
void* user_pointer(uint32_t address) { return reinterpret_cast<void*>(uintptr_t{address}); }

// A device window that counts its accesses and keeps its bytes.
struct CountingDevice : platform::PhysicalRangeHandler {
    // The buffer starts as size zero bytes. read and write copy straight into bytes, so offset
    // plus length must stay within size.
    explicit CountingDevice(uint64_t size) : bytes(size, 0) {}
    void read(uint64_t offset, void* to, uint64_t n) override {
        ++reads;
        std::memcpy(to, bytes.data() + offset, n);
    }
    void write(uint64_t offset, const void* from, uint64_t n) override {
        ++writes;
        std::memcpy(bytes.data() + offset, from, n);
    }
    std::vector<uint8_t> bytes;
    // The counters are atomic so that counting stays consistent if accesses come from several
    // threads.
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
};

// ---- Frames and kernel allocations ----

TEST(HostMemory, FramesAreReferenceCountedAndFreedMemoryReadsZero) {
    // 1 MB of host RAM is 256 frames of 4096 bytes.
    platform::HostMemory ram(1 << 20);
    uint32_t frame = 0;
    ASSERT_TRUE(ram.allocate_frames(1, &frame));
    EXPECT_NE(frame, 0u);  // frame 0 is never handed out
    // direct takes a physical byte offset, here the frame number times the page size, and gives a
    // host pointer to it.
    std::memset(ram.direct(uint64_t{frame} * kPage), 0xAB, kPage);
    // One reference plus one release leaves the count at 1 with the bytes kept. The final release
    // drops it to 0, and the page then reads as zero.
    ram.reference(frame);
    ram.release(frame);
    EXPECT_EQ(ram.references(frame), 1u);
    EXPECT_EQ(ram.direct(uint64_t{frame} * kPage)[100], 0xAB);
    ram.release(frame);
    EXPECT_EQ(ram.references(frame), 0u);
    EXPECT_EQ(ram.direct(uint64_t{frame} * kPage)[100], 0);
}

TEST(HostMemory, PlacementDecidesWhetherNeighbouringPagesAreAdjacent) {
    platform::HostMemory ram(1 << 20);
    uint32_t frames[4];
    ASSERT_TRUE(ram.allocate_frames(4, frames));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(frames[i], frames[i - 1] + 1);
    // With the default placement the four frames were consecutive; after switching to scattered,
    // no frame may follow its neighbour.
    ram.set_placement(FramePlacement::scattered);
    ASSERT_TRUE(ram.allocate_frames(4, frames));
    for (int i = 1; i < 4; ++i) EXPECT_NE(frames[i], frames[i - 1] + 1);
}

TEST(HostMemory, RunHonoursItsLimitAndRefusesWhenNoneFits) {
    platform::HostMemory ram(1 << 20);  // 256 frames
    // allocate_run returns the first of count consecutive frames lying below the byte limit, or 0
    // when none fit. 0 can mean failure because frame 0 is never handed out.
    uint32_t first = ram.allocate_run(16, 64 * kPage);
    ASSERT_NE(first, 0u);
    // The run's end, first+16 frames times 4096, must not pass 64 pages, which is 262144 bytes.
    EXPECT_LE((first + 16) * uint64_t{kPage}, 64u * kPage);
    // 300 frames is more than the 256 this RAM holds.
    EXPECT_EQ(ram.allocate_run(300, UINT64_MAX), 0u);
    EXPECT_EQ(ram.allocate_run(64, 64 * kPage), 0u);  // frame 0 is taken: only 63 below the limit
}

TEST(KernelMemory, ScatteredPoolBlockIsOneKernelRangeOverItsFrames) {
    Machine machine(small_machine(FramePlacement::scattered));
    Machine::KernelThread kt(machine);
    // Three pages of paged pool on scattered frames: contiguous in kernel addresses, but each page
    // maps to its own frame.
    auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, 3 * kPage, kTagDdk));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, 3 * kPage);
    for (uint32_t page = 0; page < 3; ++page) {
        // Offset 7 in each page checks that translation keeps the in-page offset, so physical %
        // 4096 is 7.
        uint64_t physical = physical_of(block + page * kPage + 7);
        ASSERT_NE(physical, 0u);
        EXPECT_EQ(physical % kPage, 7u);
        if (page > 0) {
            EXPECT_NE(physical, physical_of(block + (page - 1) * kPage + 7) + kPage);
        }
        uint8_t seen = 0;
        // Reading through the physical decoder sees the 0x5A written through the kernel address,
        // so both reach the same RAM.
        machine.physical_space().read(physical, &seen, 1);
        EXPECT_EQ(seen, 0x5A);
    }
    ExFreePool(block);
    EXPECT_TRUE(machine.kernel_allocations().empty());
}

TEST(KernelMemory, ContiguousMemoryIsAdjacentAndBelowItsLimit) {
    Machine machine(small_machine(FramePlacement::scattered));
    Machine::KernelThread kt(machine);
    PHYSICAL_ADDRESS highest;
    // The limit is the highest allowed physical byte address, inclusive.
    highest.QuadPart = 0x7FFFFF;  // below 8 MB
    auto* block = static_cast<uint8_t*>(MmAllocateContiguousMemory(256 * 1024, highest));
    ASSERT_NE(block, nullptr);
    uint64_t first = physical_of(block);
    // Each page sits exactly offset bytes after the first, which proves physical adjacency even
    // under scattered placement.
    for (uint32_t offset = 0; offset < 256 * 1024; offset += kPage) EXPECT_EQ(physical_of(block + offset), first + offset);
    EXPECT_LE(first + 256 * 1024 - 1, 0x7FFFFFu);
    // Addresses up to 0x3FFF cover frames 0 to 3. Frame 0 is never handed out, so a four-page run
    // cannot fit below this limit.
    highest.QuadPart = 0x3FFF;  // room for three pages at most
    EXPECT_EQ(MmAllocateContiguousMemory(4 * kPage, highest), nullptr);
    MmFreeContiguousMemory(block);
}

TEST(KernelMemory, InjectedFailuresHitTheNamedAllocatorAfterItsSuccesses) {
    Machine machine(small_machine());
    Machine::KernelThread kt(machine);
    // The calls below show the pattern: the paged pool succeeds once, fails once, then succeeds
    // again. Calls to other allocators do not count against it.
    machine.fail_allocations(Allocator::paged_pool, 1, 1);
    void* first = ExAllocatePoolWithTag(PagedPool, 16, 'a');
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 16, 'b'), nullptr);
    void* third = ExAllocatePoolWithTag(NonPagedPool, 16, 'c');  // other allocators unaffected
    EXPECT_NE(third, nullptr);
    void* fourth = ExAllocatePoolWithTag(PagedPool, 16, 'd');
    EXPECT_NE(fourth, nullptr);
    // A request larger than all of RAM returns null rather than stopping the machine.
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, SIZE_MAX, 'e'), nullptr);  // more than all of RAM
    // With no counts given, the very next contiguous allocation fails, as the following
    // expectation shows.
    machine.fail_allocations(Allocator::contiguous);
    PHYSICAL_ADDRESS any;
    // -1LL >> 1 is the largest positive int64, so the address limit cannot be why the allocation
    // fails.
    any.QuadPart = -1LL >> 1;
    EXPECT_EQ(MmAllocateContiguousMemory(kPage, any), nullptr);
    machine.fail_allocations(Allocator::mdl);
    EXPECT_EQ(IoAllocateMdl(first, 16, FALSE, TRUE, nullptr), nullptr);
    // Only the three blocks that were actually returned are freed.
    for (void* block : {first, third, fourth}) ExFreePool(block);
}

TEST(KernelMemory, LeakReportNamesWhatIsStillHeld) {
    Machine machine(small_machine());
    Machine::KernelThread kt(machine);
    void* block = ExAllocatePoolWithTag(PagedPool, 100, kTagDdk);
    MDL* mdl = IoAllocateMdl(block, 100, FALSE, TRUE, nullptr);
    std::vector<std::string> report = machine.kernel_allocations();
    ASSERT_EQ(report.size(), 2u);
    // Report entries are in allocation order. The pool entry names the pool type, the tag as text
    // and the byte count; the MDL entry follows it.
    EXPECT_NE(report[0].find("PagedPool 'Ddk ' 100 bytes"), std::string::npos) << report[0];
    EXPECT_NE(report[1].find("1 MDL"), std::string::npos) << report[1];
    IoFreeMdl(mdl);
    ExFreePool(block);
    EXPECT_TRUE(machine.kernel_allocations().empty());
}

// ---- The physical address decoder ----

TEST(PhysicalSpace, ReachesRamAndRegisteredRangesAndFloatsElsewhere) {
    Machine machine(small_machine());
    PhysicalSpace& space = machine.physical_space();
    auto device = std::make_shared<CountingDevice>(2 * kPage);
    // kDeviceHoleBase is a physical address at which a device range may be registered.
    constexpr uint64_t kBase = PhysicalSpace::kDeviceHoleBase;
    ASSERT_TRUE(space.register_range(kBase, 2 * kPage, device));
    // Registration refuses ranges that overlap a registered range or RAM, and the refusals leave
    // the first range in place.
    EXPECT_FALSE(space.register_range(kBase + kPage, kPage, device));  // overlap
    EXPECT_FALSE(space.register_range(0x1000, kPage, device));          // RAM

    uint32_t value = 0x11223344;
    // The write goes to the device at offset 8 and counts as one device write.
    EXPECT_TRUE(space.write(kBase + 8, &value, 4));
    EXPECT_EQ(device->writes, 1);
    uint32_t back = 0;
    EXPECT_TRUE(space.read(kBase + 8, &back, 4));
    EXPECT_EQ(back, value);

    // A move across the range's end: the device part, then nothing (reads as all ones).
    uint8_t bytes[8];
    // The read takes the device's last 4 bytes plus 4 bytes beyond its end. It returns false
    // because not every byte reached a target.
    EXPECT_FALSE(space.read(kBase + 2 * kPage - 4, bytes, 8));
    EXPECT_EQ(bytes[7], 0xFF);

    // An address inside the 16 MB of RAM decodes to RAM, and writes to it succeed.
    EXPECT_TRUE(space.write(0x2000, &value, 4));
    EXPECT_EQ(space.decode(0x2000).kind, PhysicalSpace::Target::Kind::ram);
    // unregister_range takes the range's base. Afterwards that address decodes to none, and reads
    // there fail and fill with all ones.
    EXPECT_TRUE(space.unregister_range(kBase));
    EXPECT_EQ(space.decode(kBase).kind, PhysicalSpace::Target::Kind::none);
    EXPECT_FALSE(space.read(kBase, &back, 4));
    EXPECT_EQ(back, 0xFFFFFFFFu);
}

// ---- Client processes ----

TEST(ProcessMemory, AllocReadWriteFreeAndTheGuardPageBehindARegion) {
    Machine machine(small_machine());
    Process& process = machine.create_process();
    // alloc returns a page-aligned client address below 0x80000000, or 0 on failure.
    uint32_t address = process.alloc(kPage);
    ASSERT_NE(address, 0u);
    EXPECT_LT(address, 0x80000000u);
    EXPECT_EQ(address % kPage, 0u);
    const char text[] = "client bytes";
    // The write covers the page's last sizeof text bytes and succeeds.
    EXPECT_TRUE(process.write(address + kPage - sizeof text, text, sizeof text));  // ends at the page end
    char back[sizeof text] = {};
    EXPECT_TRUE(process.read(address + kPage - sizeof text, back, sizeof text));
    EXPECT_STREQ(back, text);
    // Only one page was asked for, so the next page is unmapped. A read crossing into it fails as
    // a whole.
    EXPECT_FALSE(process.read(address + kPage - 4, back, 5));  // one byte into the guard page
    EXPECT_FALSE(process.query(address + kPage).mapped);

    // Even a one-byte request gets a region of its own at a different address.
    uint32_t second = process.alloc(1);
    EXPECT_NE(second, address);
    process.free(address);
    EXPECT_FALSE(process.read(address, back, 1));
    EXPECT_TRUE(process.read(second, back, 1));
    // A zero-byte request returns 0, the failure value.
    EXPECT_EQ(process.alloc(0), 0u);
}

TEST(ProcessMemory, ReadOnlyMemoryReadsZeroAndRefusesWrites) {
    Machine machine(small_machine());
    Process& process = machine.create_process();
    // Passing false asks for read-only memory. It reads as zero on every page, refuses writes, and
    // is reported mapped, not writable and cached.
    uint32_t address = process.alloc(2 * kPage, false);
    ASSERT_NE(address, 0u);
    uint32_t word = 1;
    EXPECT_TRUE(process.read(address + kPage, &word, 4));
    EXPECT_EQ(word, 0u);
    EXPECT_FALSE(process.write(address, &word, 4));
    Process::PageInfo page = process.query(address);
    EXPECT_TRUE(page.mapped);
    EXPECT_FALSE(page.writable);
    EXPECT_TRUE(page.cached);
}

TEST(ProcessMemory, UserCopiesFaultOnUnmappedReadOnlyAndKernelRanges) {
    Machine machine(small_machine());
    Process& process = machine.create_process();
    uint32_t writable = process.alloc(kPage);
    uint32_t read_only = process.alloc(kPage, false);
    // The scope makes this process the current one for the user-memory routines called below.
    Process::Scope scope(process);

    struct Copy {
        uintptr_t address;
        uint32_t bytes;
        bool write;
        NTSTATUS expected;
    };
    // writable + 1 with a full page reaches one byte into the next page. 0x7FFFFFFE + 4 runs past
    // 0x80000000.
    const Copy cases[] = {
        {writable, kPage, true, STATUS_SUCCESS},
        {writable, kPage, false, STATUS_SUCCESS},
        {writable + 1, kPage, false, STATUS_ACCESS_VIOLATION},   // one byte past the page
        {read_only, 4, false, STATUS_SUCCESS},
        {read_only, 4, true, STATUS_ACCESS_VIOLATION},
        {0, 4, false, STATUS_ACCESS_VIOLATION},                  // null
        {0x7FFFFFFE, 4, false, STATUS_ACCESS_VIOLATION},         // runs out of user space
        {0x80000000u, 4, false, STATUS_ACCESS_VIOLATION},        // kernel space
    };
    for (const Copy& c : cases) {
        struct Args {
            const Copy* copy;
            std::vector<uint8_t> buffer;
        } args{&c, std::vector<uint8_t>(c.bytes)};
        // KeRunGuarded returns the status of an access fault raised inside the callback instead of
        // letting it escape. It returns STATUS_SUCCESS when the callback returns normally.
        NTSTATUS status = KeRunGuarded(
            [](void* context) {
                auto* a = static_cast<Args*>(context);
                if (a->copy->write) MmWriteUserMemory(a->copy->address, a->buffer.data(), a->copy->bytes);
                else MmReadUserMemory(a->buffer.data(), a->copy->address, a->copy->bytes);
            },
            &args);
        EXPECT_EQ(status, c.expected) << std::hex << c.address << " write " << c.write;
    }
}

TEST(ProcessMemory, ClientsAndTheKernelAllocateConcurrently) {
    Machine machine(small_machine());
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    // Four processes, each on its own thread, mix client allocations with pool allocations.
    // Failures are counted in an atomic and checked after the joins.
    for (int t = 0; t < 4; ++t) {
        Process& process = machine.create_process();
        clients.emplace_back([&process, &failures, t] {
            Process::Scope scope(process);
            for (int round = 0; round < 50; ++round) {
                // Client sizes cycle through 1, 2 and 3 pages, and the pool type alternates
                // between rounds.
                uint32_t address = process.alloc((round % 3 + 1) * kPage);
                void* block = ExAllocatePoolWithTag(round % 2 ? PagedPool : NonPagedPool, kPage, 0x20202020);
                // t*1000+round is unique per thread and round (round < 50), so reading another
                // thread's value would count as a failure.
                uint32_t value = static_cast<uint32_t>(t * 1000 + round), back = 0;
                if (!address || !block || !process.write(address + 8, &value, 4) || !process.read(address + 8, &back, 4) ||
                    back != value)
                    ++failures;
                // Each round frees what it took, so the leak report is expected empty at the end.
                ExFreePool(block);
                process.free(address);
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(machine.kernel_allocations().empty());
}

// ---- MDLs ----

struct LockArgs {
    MDL* mdl;
    KPROCESSOR_MODE mode;
    LOCK_OPERATION operation;
};

// Locks the MDL's pages inside KeRunGuarded, so a probe that raises returns its status to the
// test. The operation defaults to write access.
NTSTATUS guarded_lock(MDL* mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation = IoWriteAccess) {
    LockArgs args{mdl, mode, operation};
    return KeRunGuarded([](void* c) {
        auto* a = static_cast<LockArgs*>(c);
        MmProbeAndLockPages(a->mdl, a->mode, a->operation);
    }, &args);
}

TEST(Mdl, LockingPinsUserFramesUntilUnlockedEvenWhenTheClientFreesThem) {
    Machine machine(small_machine());
    Process& process = machine.create_process();
    uint32_t address = process.alloc(2 * kPage);
    Process::Scope scope(process);
    // An MDL for one page starting 100 bytes into the region. ByteOffset keeps that offset within
    // the first page.
    MDL* mdl = IoAllocateMdl(user_pointer(address + 100), kPage, FALSE, TRUE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(mdl->ByteOffset, 100u);
    ASSERT_EQ(guarded_lock(mdl, UserMode), STATUS_SUCCESS);
    EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
    uint64_t physical = physical_of(user_pointer(address + 100));
    // The first PFN entry times the page size, plus ByteOffset, equals the physical address of the
    // buffer's start.
    EXPECT_EQ(uint64_t{MmGetMdlPfnArray(mdl)[0]} * kPage + 100, physical);

    uint32_t frame = static_cast<uint32_t>(physical / kPage);
    // Freeing the region does not give up the frame while the MDL pins it, so the 16-page
    // allocation below must avoid that frame.
    process.free(address);
    uint32_t pattern = 0xCAFEF00D;
    machine.physical_space().write(physical, &pattern, 4);  // a device writing into the locked page
    uint32_t other = process.alloc(16 * kPage);              // must not get the locked frame
    for (uint32_t page = 0; page < 16; ++page)
        EXPECT_NE(physical_of(user_pointer(other + page * kPage)) / kPage, frame);
    // Unlock comes before IoFreeMdl. After both, no kernel allocation remains.
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    EXPECT_TRUE(machine.kernel_allocations().empty());
}

TEST(Mdl, ProbeRaisesForUnmappedReadOnlyAndKernelRangesInUserMode) {
    Machine machine(small_machine());
    Process& process = machine.create_process();
    uint32_t writable = process.alloc(kPage);
    uint32_t read_only = process.alloc(kPage, false);
    Process::Scope scope(process);
    void* kernel_block = ExAllocatePoolWithTag(PagedPool, kPage, 'k');

    struct Case {
        void* address;
        uint32_t length;
        KPROCESSOR_MODE mode;
        LOCK_OPERATION operation;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {user_pointer(writable), kPage, UserMode, IoWriteAccess, STATUS_SUCCESS},
        {user_pointer(writable), kPage + 1, UserMode, IoWriteAccess, STATUS_ACCESS_VIOLATION},
        {user_pointer(read_only), 8, UserMode, IoReadAccess, STATUS_SUCCESS},
        {user_pointer(read_only), 8, UserMode, IoWriteAccess, STATUS_ACCESS_VIOLATION},
        {kernel_block, kPage, UserMode, IoWriteAccess, STATUS_ACCESS_VIOLATION},
        {kernel_block, kPage, KernelMode, IoWriteAccess, STATUS_SUCCESS},
        {user_pointer(writable), 8, KernelMode, IoWriteAccess, STATUS_SUCCESS},
        {user_pointer(0x90000000u), 8, KernelMode, IoWriteAccess, STATUS_ACCESS_VIOLATION},
    };
    for (const Case& c : cases) {
        MDL* mdl = IoAllocateMdl(c.address, c.length, FALSE, TRUE, nullptr);
        ASSERT_NE(mdl, nullptr);
        EXPECT_EQ(guarded_lock(mdl, c.mode, c.operation), c.expected) << c.address;
        // Only MDLs whose pages got locked are unlocked; a failed probe leaves the flag clear.
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    ExFreePool(kernel_block);
    EXPECT_TRUE(machine.kernel_allocations().empty());
}

TEST(Mdl, LockedKernelPagesMappedIntoAProcessShowTheKernelBytes) {
    Machine machine(small_machine(FramePlacement::scattered));
    Process& process = machine.create_process();
    Process::Scope scope(process);
    auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, 2 * kPage, 'k'));
    MDL* mdl = IoAllocateMdl(block, 2 * kPage, FALSE, TRUE, nullptr);
    // The pool pages are locked in kernel mode before being mapped into the process.
    ASSERT_EQ(guarded_lock(mdl, KernelMode), STATUS_SUCCESS);

    struct MapArgs {
        MDL* mdl;
        void* address;
    } args{mdl, nullptr};
    // The user-mode map runs guarded because its failure is raised, as seen below with
    // STATUS_INSUFFICIENT_RESOURCES.
    ASSERT_EQ(KeRunGuarded([](void* c) {
        auto* a = static_cast<MapArgs*>(c);
        a->address = MmMapLockedPages(a->mdl, UserMode);
    }, &args), STATUS_SUCCESS);
    auto user = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(args.address));
    ASSERT_LT(user, 0x80000000u);
    // This is written through the kernel address after mapping. The client sees it at the same
    // page offset, so the view shares the frames rather than holding a copy.
    std::strcpy(reinterpret_cast<char*>(block + kPage), "kernel side");
    char seen[16] = {};
    EXPECT_TRUE(process.read(user + kPage, seen, 12));
    EXPECT_STREQ(seen, "kernel side");
    EXPECT_TRUE(process.write(user, "client side", 12));
    EXPECT_STREQ(reinterpret_cast<char*>(block), "client side");

    // A second kernel mapping of the same pages sees the same bytes too.
    auto* kernel_view = static_cast<char*>(MmMapLockedPages(mdl, KernelMode));
    ASSERT_NE(kernel_view, nullptr);
    EXPECT_STREQ(kernel_view + kPage, "kernel side");
    MmUnmapLockedPages(kernel_view, mdl);

    // While the user-mapping allocator fails, a second user mapping raises. The earlier view
    // stays, since unmapping it below succeeds.
    machine.fail_allocations(Allocator::user_mapping);
    EXPECT_EQ(KeRunGuarded([](void* c) {
        auto* a = static_cast<MapArgs*>(c);
        a->address = MmMapLockedPages(a->mdl, UserMode);
    }, &args), STATUS_INSUFFICIENT_RESOURCES);

    // Unmapping removes the view from the process. Then the pages are unlocked, the MDL is freed
    // and the block is freed, in that order.
    MmUnmapLockedPages(user_pointer(user), mdl);
    EXPECT_FALSE(process.query(user).mapped);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    ExFreePool(block);
    EXPECT_TRUE(machine.kernel_allocations().empty());
}

// ---- The physical-memory section ----

class PhysicalMemorySection : public ::testing::Test {
protected:
    // Members are built in declaration order: machine, then process from it, then the scope making
    // that process current. The section handle is opened last, in the constructor body.
    PhysicalMemorySection() : process(machine.create_process()), scope(process) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        EXPECT_EQ(ZwOpenSection(&section, SECTION_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    }
    // The destructor body closes the handle while the scope and the machine still exist.
    ~PhysicalMemorySection() override { ZwClose(section); }

    // Maps bytes of physical memory at the given physical offset into the current process and lets
    // the kernel pick the base. It stores the base through user, which is 0 when nothing was
    // mapped.
    NTSTATUS map(uint64_t physical, std::size_t bytes, uint32_t protection, uint32_t* user) {
        void* base = nullptr;
        LARGE_INTEGER offset;
        offset.QuadPart = static_cast<int64_t>(physical);
        NTSTATUS status = ZwMapViewOfSection(section, NtCurrentProcess(), &base, 1, bytes, &offset, &bytes,
                                             ViewShare, 0, protection);
        *user = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
        return status;
    }

    Machine machine{small_machine()};
    Process& process;
    Process::Scope scope;
    HANDLE section = nullptr;
};

TEST_F(PhysicalMemorySection, OnlyTheOneNameOpens) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\device\\physicalmemory");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE other = nullptr;
    EXPECT_EQ(ZwOpenSection(&other, SECTION_ALL_ACCESS, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
    attributes.Attributes |= OBJ_CASE_INSENSITIVE;
    machine.fail_allocations(Allocator::section_open);
    EXPECT_EQ(ZwOpenSection(&other, SECTION_ALL_ACCESS, &attributes), STATUS_INSUFFICIENT_RESOURCES);

    void* object = nullptr;
    // Referencing the section appears in the leak report. After ObDereferenceObject the report is
    // empty again, even though the fixture's handle is still open.
    ASSERT_EQ(ObReferenceObjectByHandle(section, SECTION_ALL_ACCESS, nullptr, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_FALSE(machine.kernel_allocations().empty());
    ObDereferenceObject(object);
    EXPECT_TRUE(machine.kernel_allocations().empty());
}

TEST_F(PhysicalMemorySection, ViewOfContiguousMemoryInTwoProcessesShowsTheKernelBytes) {
    PHYSICAL_ADDRESS any;
    // The limit 0xFFFFFFFF lets any RAM frame serve the block.
    any.QuadPart = 0xFFFFFFFF;
    auto* block = static_cast<char*>(MmAllocateContiguousMemory(2 * kPage, any));
    ASSERT_NE(block, nullptr);
    uint64_t physical = physical_of(block);
    // The second process has no allocation of its own, so its view is expected at the same address
    // as own, as checked below.
    uint32_t own = process.alloc(kPage);  // so that the two views lie at different addresses
    uint32_t first = 0;
    ASSERT_EQ(map(physical, 2 * kPage, PAGE_READWRITE, &first), STATUS_SUCCESS);
    // A view of RAM is cached.
    EXPECT_TRUE(process.query(first).cached);

    Process& other = machine.create_process();
    uint32_t second = 0;
    {
        Process::Scope inner(other);
        ASSERT_EQ(map(physical, 2 * kPage, PAGE_READWRITE, &second), STATUS_SUCCESS);
    }
    EXPECT_TRUE(process.write(first + kPage, "shared", 7));
    char seen[8] = {};
    EXPECT_TRUE(other.read(second + kPage, seen, 7));
    EXPECT_STREQ(seen, "shared");
    EXPECT_STREQ(block + kPage, "shared");

    ASSERT_EQ(second, own);
    // From the first process, second is only the address of own, not a view. The unmap is refused
    // and own stays mapped.
    EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), user_pointer(second)), STATUS_NOT_MAPPED_VIEW);
    EXPECT_TRUE(process.query(own).mapped);
    EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), user_pointer(first)), STATUS_SUCCESS);
    {
        Process::Scope inner(other);
        EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), user_pointer(second)), STATUS_SUCCESS);
    }
    MmFreeContiguousMemory(block);
}

TEST_F(PhysicalMemorySection, UncachedViewOfADeviceReachesItAtEveryAccess) {
    auto device = std::make_shared<CountingDevice>(2 * kPage);
    constexpr uint64_t kBase = PhysicalSpace::kDeviceHoleBase + 0x100000;
    ASSERT_TRUE(machine.physical_space().register_range(kBase, 2 * kPage, device));
    uint32_t user = 0;
    // PAGE_NOCACHE maps the device's second page uncached, so each client access reaches the
    // device.
    ASSERT_EQ(map(kBase + kPage, kPage, PAGE_READWRITE | PAGE_NOCACHE, &user), STATUS_SUCCESS);
    EXPECT_FALSE(process.query(user).cached);
    uint32_t value = 7;
    process.write(user + 16, &value, 4);
    process.write(user + 16, &value, 4);
    // Two identical writes count as two device writes.
    EXPECT_EQ(device->writes, 2);
    // The view starts at device offset kPage, so user + 16 lands on bytes[kPage + 16].
    EXPECT_EQ(device->bytes[kPage + 16], 7);
    device->bytes[kPage + 20] = 9;
    // A byte changed on the device side is read straight back through the view.
    process.read(user + 20, &value, 4);
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), user_pointer(user)), STATUS_SUCCESS);
}

TEST_F(PhysicalMemorySection, RefusedViewsLeaveNothingMapped) {
    uint32_t user = 0;
    // A zero size and an unaccepted protection value are each refused with their own status.
    EXPECT_EQ(map(0x10000, 0, PAGE_READWRITE, &user), STATUS_INVALID_VIEW_SIZE);
    EXPECT_EQ(map(0x10000, kPage, 0x40, &user), STATUS_INVALID_PAGE_PROTECTION);
    machine.fail_allocations(Allocator::user_mapping);
    EXPECT_EQ(map(0x10000, kPage, PAGE_READWRITE, &user), STATUS_INSUFFICIENT_RESOURCES);
    // Each refused map, including the failed user mapping, leaves the base at 0.
    EXPECT_EQ(user, 0u);
    void* base = nullptr;
    LARGE_INTEGER offset{};
    std::size_t size = kPage;
    // A handle value that no open returned is refused with STATUS_INVALID_HANDLE.
    EXPECT_EQ(ZwMapViewOfSection(reinterpret_cast<HANDLE>(0x7777), NtCurrentProcess(), &base, 1, size, &offset,
                                 &size, ViewShare, 0, PAGE_READWRITE),
              STATUS_INVALID_HANDLE);
}

}  // namespace
