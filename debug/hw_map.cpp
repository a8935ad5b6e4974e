// The window-mapping diagnostic.
#include "debug/hw_map.h"

#include "core/copy.h"
#include "core/dki_map.h"
#include "core/low32.h"
#include "core/records.h"
#include "core/window_views.h"
#include "hwctl/registers.h"

// Maps the board's register window, and its memory window when bar0_size_mb is nonzero, into the
// calling process as views of the open's physical-memory section. The ioctl claims two free
// mapping entries under per_device_mutex and maps each view outside it, because map_window and
// give_back each take that mutex themselves just to store the address or free the entry. Every
// view made is counted through kx7350_window_view_made and uncounted when its map fails or when it
// is unmapped. At close, the cleanup finds this open's window entries by the open index packed
// into map_id, unmaps their views and frees the entries.
KX7350_TRACE_MODULE(KX7350_MODULE_DEBUG);

namespace {

// Uncached, so every access through the view reaches the board rather than a cached copy.
constexpr uint32_t kViewProtection = PAGE_READWRITE | PAGE_NOCACHE;

// A window view's entry: a board mapping without a port and without a buffer.
bool is_window_entry(const mapping_data_structure& entry) {
    // The port and buffer-id sentinels set by fill_window_entry are what tell these entries apart
    // from the table's other board mappings.
    return entry.in_use && entry.kind == KX7350_MAPPING_KIND_HW && entry.port == KX7350_HWMEM_NOT_MAPPED_PORT &&
           entry.buffer_id == KX7350_MAP_ID_NONE;
}

void fill_window_entry(per_device* pdev, uint32_t per_open_index, mapping_data_structure* entry) {
    entry->in_use = 1;
    entry->buffer_id = KX7350_MAP_ID_NONE;
    entry->kind = KX7350_MAPPING_KIND_HW;
    entry->port = KX7350_HWMEM_NOT_MAPPED_PORT;
    // The device index goes in bits 28 and up and the open index in bits 24 to 27, for example
    // device 1, open 3 and entry 5 give 0x13000005; the cleanup reads the open index back from
    // bits 24 to 27.
    entry->map_id = pdev->per_device_index << 28 | per_open_index << 24 | entry->index;
    entry->uva = 0;
}

// Takes the first two free entries, the lower for the register window; false (and nothing
// taken) when fewer than two are free. Caller holds per_device_mutex.
bool take_two_entries(per_device* pdev, uint32_t per_open_index, mapping_data_structure** taken) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    uint32_t found = 0;
    for (mapping_data_structure& entry : pdev->mapping_data_structure) {
        if (entry.in_use) continue;
        entry.in_use = 1;
        taken[found++] = &entry;
        if (found == 2) break;
    }
    // With only one entry free it is released again, so a failure never leaves an entry marked in
    // use.
    if (found < 2) {
        if (found == 1) taken[0]->in_use = 0;
        return false;
    }
    // Both entries are filled only after both have been claimed, in table order.
    for (uint32_t k = 0; k < 2; ++k) fill_window_entry(pdev, per_open_index, taken[k]);
    return true;
}

// Takes the mutex itself, so the caller must not already hold it.
void give_back(per_device* pdev, per_open* po, mapping_data_structure* entry) {
    MUTEX_ENTER(po, pdev->per_device_mutex);
    entry->in_use = 0;
    MUTEX_EXIT(po, pdev->per_device_mutex);
}

// Maps `bytes` of a window at `physical` into the calling process through the open's section,
// set up first when the open has none; the view's address is stored in the entry.
bool map_window(per_device* pdev, per_open* po, mapping_data_structure* entry, uint64_t physical,
                uint64_t bytes, uint32_t* uva) {
    // The open's section is created on first use and kept for later maps.
    if (!po->per_os.physical_memory_handle) kx7350_memory_handle_allocate(pdev, po);
    if (!po->per_os.physical_memory_handle) return false;
    void* base = nullptr;
    LARGE_INTEGER offset;
    // The section covers physical memory, so the offset into it is the window's physical address.
    offset.QuadPart = static_cast<int64_t>(physical);
    std::size_t view_size = static_cast<std::size_t>(bytes);
    kx7350_window_view_made();
    NTSTATUS status = ZwMapViewOfSection(po->per_os.physical_memory_handle, NtCurrentProcess(), &base, 1, view_size,
                                         &offset, &view_size, ViewShare, 0, kViewProtection);
    // The view counted above is uncounted, so each failed map leaves the count as it was.
    if (!NT_SUCCESS(status)) {
        kx7350_window_view_gone();
        return false;
    }
    *uva = kx7350_low32(base);
    MUTEX_ENTER(po, pdev->per_device_mutex);
    entry->uva = *uva;
    MUTEX_EXIT(po, pdev->per_device_mutex);
    return true;
}

}  // namespace

int kx7350_ioctl_diag_hw_map(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_diag_hw_map record;
    if (kx7350_copyin(user, &record, sizeof record) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_diag_hw_map failed, arg = 0X%X\n", static_cast<uint32_t>(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    uint32_t status = KX7350_DR_OK;
    if (!po) {
        KX7350_LOG(LOG_ERROR, "per_open is NULL or private\n");
        status = KX7350_DR_ERR_FAILED;
    } else {
        record.memory_uva = 0;
        record.memory_size = 0;
        record.register_uva = 0;
        record.register_size = 0;
        mapping_data_structure* entries[2] = {nullptr, nullptr};
        MUTEX_ENTER(po, pdev->per_device_mutex);
        // The mutex is dropped before mapping, since map_window and give_back take it themselves.
        const bool taken = take_two_entries(pdev, per_open_index, entries);
        MUTEX_EXIT(po, pdev->per_device_mutex);
        const hw_mapping& mapping = pdev->hw_mapping;
        // The size is in megabytes: 256 gives 0x10000000 bytes.
        const uint64_t memory_bytes = uint64_t{pdev->bar0_size_mb} << 20;
        uint32_t uva = 0;
        if (!taken) {
            KX7350_LOG(LOG_ERROR, "Maximum of %d mapping data structures allocated\n", KX7350_MAX_MAPPINGS);
            status = KX7350_DR_ERR_TABLE_FULL;
        } else if (!map_window(pdev, po, entries[0], mapping.register_physical, KX7350_REGISTER_WINDOW_SIZE,
                               &uva)) {
            KX7350_LOG(LOG_ERROR, "KX7350_DKI_DIAG_PCI_MAP() failed for register window, status = %d\n",
                       KX7350_DR_ERR_OS_MAPPING);
            // Neither window is mapped, so both entries go back.
            give_back(pdev, po, entries[0]);
            give_back(pdev, po, entries[1]);
            status = KX7350_DR_ERR_OS_MAPPING;
        } else {
            record.register_uva = uva;
            record.register_size = KX7350_REGISTER_WINDOW_SIZE;
            KX7350_LOG(LOG_DETAIL, "Mapped register BAR (PCI %016llXh) to %016llXh\n",
                       static_cast<unsigned long long>(mapping.register_bus), static_cast<unsigned long long>(uva));
            // A board without a memory window keeps a status of 0, with memory_uva and memory_size
            // left at 0.
            if (pdev->bar0_size_mb == 0) {
                give_back(pdev, po, entries[1]);
            } else if (!map_window(pdev, po, entries[1], mapping.memory_physical, memory_bytes, &uva)) {
                // The register view stays, with its entry, until the handle closes.
                KX7350_LOG(LOG_ERROR, "KX7350_DKI_DIAG_PCI_MAP() failed for memory window, status = %d\n",
                           KX7350_DR_ERR_OS_MAPPING);
                give_back(pdev, po, entries[1]);
                status = KX7350_DR_ERR_OS_MAPPING;
            } else {
                record.memory_uva = uva;
                record.memory_size = static_cast<uint32_t>(memory_bytes);
                KX7350_LOG(LOG_DETAIL, "Mapped memory BAR (PCI %016llXh) to %016llXh\n",
                           static_cast<unsigned long long>(mapping.memory_bus), static_cast<unsigned long long>(uva));
            }
        }
    }
    record.status = status;
    int result = kx7350_copyout(&record, user, sizeof record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

void kx7350_diag_hw_map_per_open_cleanup(per_device* pdev, uint32_t per_open_index) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    const hw_mapping& mapping = pdev->hw_mapping;
    for (mapping_data_structure& entry : pdev->mapping_data_structure) {
        // Only this open's window entries are handled; other opens' entries share the table.
        if (!is_window_entry(entry) || (entry.map_id >> 24 & 0xF) != per_open_index) continue;
        void* view = reinterpret_cast<void*>(uintptr_t{entry.uva});
        // Only a view this process holds of one of the board's windows is removed: whatever
        // else lies at that address belongs to someone else.
        const auto physical = static_cast<uint64_t>(MmGetPhysicalAddress(view).QuadPart);
        // A view starts at its window's start, so its first page maps to the window's physical
        // base.
        if (entry.uva != 0 && (physical == mapping.register_physical || physical == mapping.memory_physical)) {
            NTSTATUS status = ZwUnmapViewOfSection(NtCurrentProcess(), view);
            if (NT_SUCCESS(status))
                kx7350_window_view_gone();
            else
                KX7350_LOG(LOG_ERROR, "ZwUnmapViewOfSection() failed, ntstatus = %d\n", status);
        } else if (entry.uva != 0) {
            KX7350_LOG(LOG_ERROR, "window view at uva %08Xh is not in this process\n", entry.uva);
        }
        // The entry is freed even when its view could not be removed or it never had one.
        entry.uva = 0;
        entry.in_use = 0;
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}
