// Board-memory bookkeeping at board start and stop.
#include "hwmem/hwmem_init.h"

#include "core/records.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

namespace {

constexpr uint32_t kPoolTag = 0x6D68584B;                               // "KXhm"
// Record 0 of each block is its header, so one block yields KX7350_HWMEM_RECORDS_PER_BLOCK spares.
constexpr uint32_t kBlockRecords = KX7350_HWMEM_RECORDS_PER_BLOCK + 1;  // header and spares
constexpr uint32_t kBlockBytes = kBlockRecords * sizeof(buffer_record);
constexpr uint32_t kPeerPortalMinBytes = 0x1000000;  // 16 MB

// Markers go into link.prev as pointer values: a block header carries the BLOCK marker and a
// pooled spare the SPARE marker, while a record handed out by get links to itself instead.
buffer_record* link_marker(uintptr_t marker) {
    return reinterpret_cast<buffer_record*>(marker);
}

}  // namespace

// Header and spares come from one pool allocation, so freeing the header's address in cleanup
// frees every spare of that block at once. On allocation failure nothing changes; the caller can
// only tell by looking at free_list.
void kx7350_hwmem_buffer_record_allocation(per_device* pdev) {
    auto* block =
        static_cast<buffer_record*>(ExAllocatePoolWithTag(PagedPool, kBlockBytes, kPoolTag));
    if (!block) return;
    hwmem_record* hwmem = &pdev->hwmem;

    buffer_record* header = &block[0];
    header->state = 0;  // in_use 0
    header->size = kBlockBytes;
    header->link.prev = link_marker(KX7350_HWMEM_LINK_BLOCK);
    // Blocks form a stack chained through the header's link.next, newest first, which is the chain
    // cleanup walks.
    header->link.next = hwmem->record_blocks;
    hwmem->record_blocks = header;

    // In address order, so the block's last record is the first spare handed out.
    for (uint32_t i = 1; i < kBlockRecords; ++i) {
        buffer_record* spare = &block[i];
        spare->buffer_info_index = -1;
        spare->link.next = hwmem->free_list;
        spare->link.prev = link_marker(KX7350_HWMEM_LINK_SPARE);
        hwmem->free_list = spare;
    }
}

// Pops the free list's head; the self-link makes the record a one-element ring, which is how
// init's first region starts. It never adds a block, so an empty free list gives nullptr.
buffer_record* kx7350_hwmem_buffer_record_get(per_device* pdev) {
    buffer_record* record = pdev->hwmem.free_list;
    if (!record) return nullptr;
    pdev->hwmem.free_list = record->link.next;
    record->link.prev = record;
    record->link.next = record;
    return record;
}

// The record put back last is the next one get hands out. The caller must give back only a record
// of this board's pool that is not already free; nothing here checks it.
void kx7350_hwmem_buffer_record_put(per_device* pdev, buffer_record* record) {
    record->buffer_info_index = -1;
    record->link.next = pdev->hwmem.free_list;
    record->link.prev = link_marker(KX7350_HWMEM_LINK_SPARE);
    pdev->hwmem.free_list = record;
}

int kx7350_hwmem_data_structure_init(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    hwmem_record* hwmem = &pdev->hwmem;

    for (uint32_t i = 0; i < KX7350_MAX_HW_BUFFERS; ++i) {
        buffer_info* slot = &hwmem->buffer_info[i];
        slot->id = KX7350_BUFFER_ID_NONE;
        slot->in_use = 0;
        slot->per_open_index = 0xFF;
        slot->index = static_cast<uint16_t>(i);
        slot->buffer_record = nullptr;
    }

    kx7350_hwmem_buffer_record_allocation(pdev);
    // Judged by the free list, since the allocation reports nothing.
    if (!hwmem->free_list) {
        KX7350_LOG(LOG_ERROR, "kx7350_hwmem_buffer_record_allocation() failed\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_NO_RECORD_POOL;
    }

    hwmem->used_bytes = 0;
    // memory_size is in MB, as the INFO line prints it: 512 gives 512 << 20 = 0x20000000 bytes
    // free.
    hwmem->free_bytes = pdev->memory_size << 20;
    pdev->buffer_id_generation = 0;

    // The whole board as one free region, linked to itself.
    buffer_record* region = KX7350_HWMEM_BUFFER_RECORD_GET(pdev);
    if (!region) {
        KX7350_LOG(LOG_ERROR, "KX7350_HWMEM_BUFFER_RECORD_GET() failed\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_NO_RECORD_POOL;
    }
    region->state = KX7350_HWMEM_STATE_NEW_REGION;
    for (uint8_t& locks : region->lock_per_open) locks = 0;
    region->map_port = KX7350_HWMEM_NOT_MAPPED_PORT;
    region->address = 0;
    region->map_access = KX7350_HWMEM_NOT_MAPPED_ACCESS;
    region->map_process = KX7350_PRIVATE_OPEN;
    region->size = hwmem->free_bytes;
    region->damage = 0;

    KX7350_LOG(LOG_INFO, "HW memory size = %d MB\n", pdev->memory_size);

    hwmem->buffer_list = region;
    hwmem->next_buffer = region;
    hwmem->compact_enabled = 1;
    // A map request takes the first slot still holding KX7350_MAP_ID_NONE.
    for (uint32_t& map_id : hwmem->hw_map_ids) map_id = KX7350_MAP_ID_NONE;
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

void kx7350_hwmem_data_structure_cleanup(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    hwmem_record* hwmem = &pdev->hwmem;
    // Freeing a header frees its whole block, spares included, so free_list and buffer_list would
    // point into freed memory and are cleared after the loop.
    while (hwmem->record_blocks) {
        buffer_record* block = hwmem->record_blocks;
        hwmem->record_blocks = block->link.next;
        ExFreePool(block);
    }
    // The slots and next_buffer are rewritten by the next initialisation.
    hwmem->free_list = nullptr;
    hwmem->buffer_list = nullptr;
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}

int kx7350_map_data_structure_init(per_device* pdev) {
    KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);
    KX7350_LOG(LOG_TRACE, "ENTER\n");

    pdev->hw_map_count = 0;
    // Only the low 12 bits of bar0_size_mb count, each MB giving 2^17 bytes of region: 256 gives
    // 0x2000000 (32 MB).
    pdev->region_size = (pdev->bar0_size_mb & 0xFFF) << 17;

    for (uint32_t i = 0; i < KX7350_MAX_MAPPINGS; ++i) {
        pdev->mapping_data_structure[i].in_use = 0;
        pdev->mapping_data_structure[i].index = static_cast<uint8_t>(i);
    }
    for (uint32_t p = 0; p < KX7350_MAX_PORTS; ++p) {
        pdev->port_record[p].index = p;
        pdev->port_record[p].in_use = 0;
    }
    for (uint32_t& region : pdev->region_in_use) region = 0;

    // The peer portal takes the top region, or the top two when one region is too small.
    const uint32_t region_size = pdev->region_size;
    uint32_t regions = 0;
    // With 256 MB the 32 MB region suffices alone; 64 MB gives 8 MB regions and takes two; 32 MB
    // gives 4 MB, too small even doubled, so no port is reserved, the error is logged and the
    // function still answers KX7350_DR_OK.
    if (region_size >= kPeerPortalMinBytes) {
        regions = 1;
    } else if (2ull * region_size >= kPeerPortalMinBytes) {
        regions = 2;
    } else {
        KX7350_LOG(LOG_ERROR, "Unsupported BAR0 size.\n");
    }

    if (regions) {
        port_record* port = &pdev->port_record[KX7350_PEER_PORT];
        // first_region counts back from KX7350_PORTAL_REGIONS, so the peer portal always ends at
        // the window's top region.
        port->first_region = KX7350_PORTAL_REGIONS - regions;
        for (uint32_t r = port->first_region; r < KX7350_PORTAL_REGIONS; ++r)
            pdev->region_in_use[r] = 1;
        port->in_use = 1;
        port->port_id = KX7350_RESERVED_PORT_ID;
        // With 8 MB regions and first_region 6: base 0x3000000 and size 0x1000000; pci_size is the
        // inclusive last offset, size minus one.
        port->pci_base = static_cast<uint64_t>(port->first_region) * region_size;
        port->size = regions * region_size;
        port->pci_size = port->size - 1;
    }

    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}
