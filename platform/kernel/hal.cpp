// HAL services: register access, ports, PCI bus data and kernel mappings of device windows.
#include "hal.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sys/mman.h>

#include "hal_state.h"
#include "kernel_state.h"
#include "platform/board/board_pci.h"
#include "platform/memory/memory_manager.h"
#include "platform/pci/pci_bus.h"

namespace platform {

namespace {

// Page size for the host reservations: each mapping reserves whole pages, and the returned address
// keeps the physical address's offset within its page.
constexpr uint64_t kPage = 4096;

// A kernel mapping of a device range: an address range of its own that reaches nothing when
// dereferenced (except where board memory is mapped in), looked up by the register routines.
struct IoMapping {
    uintptr_t start;     // the address MmMapIoSpace answered
    std::size_t bytes;   // as asked for
    uint64_t physical;   // physical address of `start`
    // The machine that made the mapping; hal_io_mappings, hal_io_mapping_list and
    // hal_forget_machine select a machine's mappings by it.
    const Kernel* owner;
    PhysicalSpace* space;
    // What munmap releases: the page-aligned reservation of `reserved` bytes, together with any
    // VGA or board memory mapped over it.
    void* reservation;   // page-aligned start of the host mapping
    std::size_t reserved;
};

// Addresses are unique in the process, so one table serves every machine.
std::shared_mutex g_mappings_mutex;
// Keyed by start, so the mapping holding an address is the one with the greatest start not above
// it.
std::map<uintptr_t, IoMapping> g_mappings;  // by start

// The mapping that holds [address, address + bytes), if any.
bool find_mapping(const volatile void* address, std::size_t bytes, uint64_t* physical, PhysicalSpace** space) {
    auto at = reinterpret_cast<uintptr_t>(address);
    std::shared_lock lock(g_mappings_mutex);
    // upper_bound finds the first mapping starting above the address; the one before it is the
    // only candidate.
    auto it = g_mappings.upper_bound(at);
    if (it == g_mappings.begin()) return false;
    --it;
    const IoMapping& m = it->second;
    // The length test subtracts rather than adds, so it cannot overflow. With start 0x1000 and 16
    // bytes, a 4-byte access at 0x100C fits (4 <= 16 - 12), but one at 0x100E does not (4 > 2).
    if (at - m.start >= m.bytes || bytes > m.bytes - (at - m.start)) return false;
    *physical = m.physical + (at - m.start);
    *space = m.space;
    return true;
}

// Unmaps every page of the reservation.
void release(const IoMapping& mapping) { ::munmap(mapping.reservation, mapping.reserved); }

PciBus* pci_bus() { return current_kernel().pci; }

}  // namespace

// Counts the machine's recorded mappings; direct RAM pointers are never recorded, so they are not
// counted.
std::size_t hal_io_mappings(const Kernel& kernel) {
    std::shared_lock lock(g_mappings_mutex);
    return static_cast<std::size_t>(
        std::count_if(g_mappings.begin(), g_mappings.end(), [&](const auto& e) { return e.second.owner == &kernel; }));
}

std::vector<std::string> hal_io_mapping_list(const Kernel& kernel) {
    std::vector<std::string> lines;
    std::shared_lock lock(g_mappings_mutex);
    for (const auto& [start, mapping] : g_mappings) {
        if (mapping.owner != &kernel) continue;
        char line[96];
        // snprintf cuts a line longer than the 96-byte buffer.
        std::snprintf(line, sizeof line, "device mapping (MmMapIoSpace) of %zu bytes at physical 0x%llX", mapping.bytes,
                      static_cast<unsigned long long>(mapping.physical));
        lines.emplace_back(line);
    }
    return lines;
}

// Unmaps and drops every mapping the machine still holds, under the exclusive lock because entries
// are erased; answers how many there were.
std::size_t hal_forget_machine(const Kernel& kernel) {
    std::unique_lock lock(g_mappings_mutex);
    std::size_t count = 0;
    for (auto it = g_mappings.begin(); it != g_mappings.end();) {
        if (it->second.owner == &kernel) {
            release(it->second);
            it = g_mappings.erase(it);
            ++count;
        } else {
            ++it;
        }
    }
    return count;
}

}  // namespace platform

using platform::IoMapping;
using platform::PhysicalSpace;

// The result takes one of three forms. RAM outside the VGA plane comes back as its direct pointer
// and is not recorded. Any other range gets a PROT_NONE reservation, with the VGA frames or
// direct-mappable board memory mapped over it, and is recorded so the register routines can find
// it. A zero length, or an injected failure for the range's allocator, gives nullptr.
void* MmMapIoSpace(PHYSICAL_ADDRESS physical_address, std::size_t bytes, MEMORY_CACHING_TYPE) {
    if (bytes == 0) return nullptr;
    platform::Kernel& kernel = platform::current_kernel();
    PhysicalSpace& space = kernel.memory->physical();
    auto physical = static_cast<uint64_t>(physical_address.QuadPart);
    // The VGA plane is a device window of its own (listed among the device mappings) whose
    // frames lie in RAM; tests write the screen there through the physical space.
    uint64_t vga_end = platform::kVgaPlaneAddress + platform::kVgaPlaneBytes;
    // The whole range must lie inside the plane and in RAM; comparing bytes with vga_end -
    // physical avoids overflow.
    bool vga = physical >= platform::kVgaPlaneAddress && physical < vga_end && bytes <= vga_end - physical &&
               space.ram().contains(physical, bytes);
    if (kernel.memory->injected_failure(vga ? platform::Allocator::vga_plane : platform::Allocator::io_space))
        return nullptr;
    PhysicalSpace::Target target = space.decode(physical);
    if (!vga && target.kind == PhysicalSpace::Target::Kind::ram && space.ram().contains(physical, bytes))
        return space.ram().direct(physical);

    uint64_t page_offset = physical % platform::kPage;
    // Rounds the offset plus the length up to whole pages: offset 0x678 with 0x1000 bytes reserves
    // 0x2000.
    uint64_t reserved = (page_offset + bytes + platform::kPage - 1) / platform::kPage * platform::kPage;
    // PROT_NONE makes a plain dereference of unbacked addresses fault instead of reading host
    // memory; MAP_NORESERVE commits nothing.
    void* reservation = ::mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reservation == MAP_FAILED) return nullptr;

    if (vga) {
        // The RAM file is mapped from the page holding `physical`, so start lands on `physical`
        // itself.
        void* plane = ::mmap(reservation, reserved, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                             space.ram().fd(), static_cast<off_t>(physical - page_offset));
        if (plane == MAP_FAILED) {
            ::munmap(reservation, reserved);
            return nullptr;
        }
    }
    // Board memory seen directly through a memory window is mapped for real, so that plain
    // loads and stores (and the model) see the same bytes.
    else if (target.kind == PhysicalSpace::Target::Kind::device && target.base % platform::kPage == 0) {
        if (auto* direct = dynamic_cast<platform::DirectMappable*>(target.handler.get())) {
            // Offset within the device range of the reservation's first page; the request is
            // clipped to what remains of the range.
            uint64_t range_offset = physical - page_offset - target.base;
            int fd = -1;
            uint64_t fd_offset = 0;
            uint64_t backed = direct->direct_backing(range_offset, std::min(reserved, target.size - range_offset),
                                                     &fd, &fd_offset);
            // Only whole backed pages, at a page-aligned file offset, are mapped; the rest stays
            // PROT_NONE and is reached through the register routines.
            backed -= backed % platform::kPage;
            if (backed != 0 && fd_offset % platform::kPage == 0)
                ::mmap(reservation, backed, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                       static_cast<off_t>(fd_offset));
        }
    }

    auto start = reinterpret_cast<uintptr_t>(reservation) + page_offset;
    std::unique_lock lock(platform::g_mappings_mutex);
    platform::g_mappings.emplace(start, IoMapping{start, bytes, physical, &kernel, &space, reservation, reserved});
    return reinterpret_cast<void*>(start);
}

// The length is ignored; only an exact start that MmMapIoSpace recorded is unmapped.
void MmUnmapIoSpace(void* base_address, std::size_t) {
    std::unique_lock lock(platform::g_mappings_mutex);
    auto it = platform::g_mappings.find(reinterpret_cast<uintptr_t>(base_address));
    // Mappings of host RAM are its kernel mapping: nothing to undo.
    if (it == platform::g_mappings.end()) return;
    platform::release(it->second);
    platform::g_mappings.erase(it);
}

uint32_t READ_REGISTER_ULONG(volatile uint32_t* reg) {
    uint64_t physical = 0;
    PhysicalSpace* space = nullptr;
    // Addresses outside every recorded mapping, such as direct RAM pointers, are read with a plain
    // load; the rest go through the machine's physical space.
    if (!platform::find_mapping(reg, 4, &physical, &space)) return *reg;
    uint32_t value = 0;
    space->read(physical, &value, 4);
    return value;
}

void WRITE_REGISTER_ULONG(volatile uint32_t* reg, uint32_t value) {
    uint64_t physical = 0;
    PhysicalSpace* space = nullptr;
    if (!platform::find_mapping(reg, 4, &physical, &space)) {
        *reg = value;
        return;
    }
    space->write(physical, &value, 4);
}

void READ_REGISTER_BUFFER_ULONG(volatile uint32_t* reg, uint32_t* buffer, uint32_t count) {
    // Each element is looked up separately, so each 4-byte access is resolved on its own.
    for (uint32_t i = 0; i < count; ++i) buffer[i] = READ_REGISTER_ULONG(reg + i);
}

void WRITE_REGISTER_BUFFER_ULONG(volatile uint32_t* reg, const uint32_t* buffer, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) WRITE_REGISTER_ULONG(reg + i, buffer[i]);
}

uint32_t READ_PORT_ULONG(uint16_t port) {
    platform::PciBus* bus = platform::pci_bus();
    // Without a PCI bus a port read answers all ones.
    return bus != nullptr ? bus->read_port(port) : 0xFFFFFFFFu;
}

void WRITE_PORT_ULONG(uint16_t port, uint32_t value) {
    if (platform::PciBus* bus = platform::pci_bus()) bus->write_port(port, value);
}

uint32_t HalGetBusDataByOffset(BUS_DATA_TYPE type, uint32_t bus, uint32_t slot, void* buffer, uint32_t offset,
                               uint32_t length) {
    platform::PciBus* pci = platform::pci_bus();
    // Other bus types, a machine without PCI, or a bus number above 255 answer 0 bytes
    // transferred.
    if (type != PCIConfiguration || pci == nullptr || bus > 255) return 0;
    // The slot packs the device in bits 0 to 4 and the function in bits 5 to 7: slot 0x43 is
    // device 3, function 2.
    platform::PciLocation location{static_cast<uint8_t>(bus), static_cast<uint8_t>(slot & 31),
                                   static_cast<uint8_t>((slot >> 5) & 7)};
    return pci->read_config(location, offset, buffer, length);
}

uint32_t HalSetBusDataByOffset(BUS_DATA_TYPE type, uint32_t bus, uint32_t slot, const void* buffer,
                               uint32_t offset, uint32_t length) {
    platform::PciBus* pci = platform::pci_bus();
    // The same checks and slot decoding as HalGetBusDataByOffset, for writes.
    if (type != PCIConfiguration || pci == nullptr || bus > 255) return 0;
    platform::PciLocation location{static_cast<uint8_t>(bus), static_cast<uint8_t>(slot & 31),
                                   static_cast<uint8_t>((slot >> 5) & 7)};
    return pci->write_config(location, offset, buffer, length);
}
