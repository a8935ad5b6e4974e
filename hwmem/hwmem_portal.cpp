// Mapping ports: allocation, release and programming.
#include "hwmem/hwmem_portal.h"

#include "core/records.h"
#include "hwctl/registers.h"

KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);

namespace {

// Port register sets are spaced evenly: port n's register is port 0's plus n strides.
constexpr uint32_t kPortRegisterStride = Port1pciBase - Port0pciBase;

// The register of this port that answers to port 0's `port0_register`.
uint32_t port_register(const port_record* port, uint32_t port0_register) {
    return port0_register + kPortRegisterStride * port->index;
}

// 1, 2 or 4 regions hold `bytes`; 0 when not even 4 do.
uint32_t regions_for(uint32_t bytes, uint32_t region_size) {
    // The limits are computed in 64 bits so that four regions cannot wrap. Three regions' worth
    // rounds up to four: with regions of 0x100000, 0x180000 bytes needs 2 and 0x300000 needs 4.
    const uint64_t region = region_size;
    if (bytes <= region) return 1;
    if (bytes <= 2 * region) return 2;
    if (bytes <= 4 * region) return 4;
    return 0;
}

// Splits a packed triple into x (bits 15-0), y (bits 31-16) and z (bits 63-32). Used only for log
// lines.
int32_t x_of(uint64_t packed) { return static_cast<int32_t>(packed & 0xFFFF); }
int32_t y_of(uint64_t packed) { return static_cast<int32_t>((packed >> 16) & 0xFFFF); }
int32_t z_of(uint64_t packed) { return static_cast<int32_t>(packed >> 32); }

}  // namespace

int kx7350_hwmem_portal_alloc(per_device* pdev, uint32_t per_open_index, const buffer_record* record,
                              uint32_t size, port_record** out) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    *out = nullptr;
    port_record* port = nullptr;
    // The lowest free port is taken. It is marked in use only once regions are found, so every
    // failure leaves ports and regions as they were.
    for (port_record& candidate : pdev->port_record)
        if (!candidate.in_use) {
            port = &candidate;
            break;
        }
    if (!port) {
        KX7350_LOG(LOG_ERROR, "Maximum of %d mapping ports already in use.\n", KX7350_MAX_PORTS);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_NO_PORT;
    }
    const uint32_t region_size = pdev->region_size;
    const uint32_t count = regions_for(size, region_size);
    if (count == 0) {
        KX7350_LOG(LOG_ERROR, "Requested mapping of %d bytes to large, max mapping is %d\n", size, 4 * region_size);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_NO_PCI_SPACE;
    }
    uint32_t first = KX7350_PORTAL_REGIONS;
    // Windows are searched only at multiples of their own length, so a 4-region window starts at
    // 0, 4, 8 and so on. The first fully free window wins.
    for (uint32_t candidate = 0; candidate + count <= KX7350_PORTAL_REGIONS && first == KX7350_PORTAL_REGIONS;
         candidate += count) {
        bool free = true;
        for (uint32_t r = candidate; r < candidate + count; ++r) free = free && pdev->region_in_use[r] == 0;
        if (free) first = candidate;
    }
    if (first == KX7350_PORTAL_REGIONS) {
        KX7350_LOG(LOG_ERROR, "Request to map %d bytes of HW memory failed.  Cannot get PCI address space.\n", size);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_NO_PCI_SPACE;
    }
    KX7350_LOG(LOG_DETAIL, "portal %d will be opened up in region %d - %d\n", port->index, first, first + count - 1);
    KX7350_LOG(LOG_DETAIL, "mapping ArrayBase %08X to memory base + %X\n", record->address, first * region_size);
    KX7350_LOG(LOG_DETAIL, "Array size is %Xh, portal size is %Xh\n", size, count * region_size);
    for (uint32_t r = first; r < first + count; ++r) pdev->region_in_use[r] = 1;
    port->in_use = 1;
    // Board index sits in bits 31-28, per-open index in bits 27-24 and port index in the low bits,
    // the layout kx7350_map_id_check tests. Board 1, open 2 and port 3 give 0x12000003.
    port->port_id = ((pdev->per_device_index << 4) | per_open_index) << 24 | port->index;
    port->first_region = first;
    port->pci_base = uint64_t{first} * region_size;
    // pci_size holds the window's last offset, one less than its length; kx7350_hwmem_portal_free
    // turns it back into a region count.
    port->pci_size = count * region_size - 1;
    port->size = size;
    *out = port;
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_hwmem_portal_free(per_device* pdev, uint32_t per_open_index, port_record* port) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    const uint64_t region_size = pdev->region_size;
    uint32_t count = 0;
    // This inverts the allocation: a top of count * region - 1 falls below count * region but not
    // below half of it, giving 1, 2 or 4. A larger top frees no region but still frees the port.
    if (port->pci_size < region_size) count = 1;
    else if (port->pci_size < 2 * region_size) count = 2;
    else if (port->pci_size < 4 * region_size) count = 4;
    else KX7350_LOG(LOG_ERROR, "region_count = 0, port_record->pci_size = %d\n", port->pci_size);
    for (uint32_t r = port->first_region; r < port->first_region + count && r < KX7350_PORTAL_REGIONS; ++r)
        pdev->region_in_use[r] = 0;
    port->in_use = 0;
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_portal_setup(per_device* pdev, uint32_t per_open_index, const port_record* port) {
    KX7350_TRACE_MODULE(KX7350_MODULE_PCI);
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    // regs holds, in order, array base, array size, offset and modulus, dimensions, range minimum
    // and range maximum. Only the dimensions value is written as 32 bits.
    const uint64_t* regs = port->regs.value;
    kx7350_register_write64(pdev, port_register(port, Port0pciBase), port->pci_base);
    kx7350_register_write32(pdev, port_register(port, Port0pciTop), port->pci_size);
    kx7350_register_write64(pdev, port_register(port, Port0ArrayBase), regs[0]);
    kx7350_register_write64(pdev, port_register(port, Port0ArraySize), regs[1]);
    kx7350_register_write64(pdev, port_register(port, Port0ArrayOffsetModulus), regs[2]);
    kx7350_register_write32(pdev, port_register(port, Port0ArrayDimensions), static_cast<uint32_t>(regs[3]));
    kx7350_register_write64(pdev, port_register(port, Port0RangeMin), regs[4]);
    kx7350_register_write64(pdev, port_register(port, Port0RangeMax), regs[5]);
    KX7350_LOG(LOG_DETAIL, "Portal (%d) base %08X %08Xh, top %08Xh array base %08Xh\n", port->index,
               static_cast<uint32_t>(port->pci_base >> 32), static_cast<uint32_t>(port->pci_base), port->pci_size,
               static_cast<uint32_t>(regs[0]));
    KX7350_LOG(LOG_DETAIL, "array dim %Xh, size (%d, %d, %d)\n", static_cast<uint32_t>(regs[3]), x_of(regs[1]),
               y_of(regs[1]), z_of(regs[1]));
    KX7350_LOG(LOG_DETAIL, "min (%d, %d, %d), max (%d, %d, %d), off (%d, %d, %d)\n", x_of(regs[4]), y_of(regs[4]),
               z_of(regs[4]), x_of(regs[5]), y_of(regs[5]), z_of(regs[5]), x_of(regs[2]), y_of(regs[2]),
               z_of(regs[2]));
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

void kx7350_portals_restore(per_device* pdev, uint32_t per_open_index) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    // Reprograms every port that an in-use hardware mapping still owns. A released entry keeps its
    // fields, and a port may since serve another mapping, so a port is set up only from the entry
    // whose map ID it holds.
    for (const mapping_data_structure& entry : pdev->mapping_data_structure) {
        if (!entry.in_use || entry.kind != KX7350_MAPPING_KIND_HW || entry.port >= KX7350_MAX_PORTS) continue;
        const port_record* port = &pdev->port_record[entry.port];
        if (port->in_use && port->map_id == entry.map_id) kx7350_portal_setup(pdev, per_open_index, port);
    }
}

void kx7350_portal_close(per_device* pdev, uint32_t per_open_index, const port_record* port) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    // Zeroing base and top closes the window. The array registers keep their values, and regions
    // and in_use are released by kx7350_hwmem_portal_free.
    kx7350_register_write64(pdev, port_register(port, Port0pciBase), 0);
    kx7350_register_write32(pdev, port_register(port, Port0pciTop), 0);
}
