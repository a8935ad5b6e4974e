/*
 * Gives the calling process views of host buffers and of the board's memory window. Contiguous
 * buffers and window slices are mapped through one kernel handle per open to the physical-memory
 * section. That handle is opened by the first mapping that needs it and closed by
 * kx7350_memory_handle_free. Buffers held by locked pages are mapped from their MDL instead. Each
 * map routine has an unmap counterpart that must run in the same process. Window views are counted
 * through kx7350_window_view_made and kx7350_window_view_gone around each map and unmap.
 */
#include "core/dki_map.h"

#include "core/dki_bus_addr.h"
#include "core/low32.h"
#include "core/records.h"
#include "core/window_views.h"
#include "hostmem/hostmem_dump.h"
#include "hostmem/hostmem_id.h"
#include "hwmem/hwmem_mapping_entry.h"

KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);

namespace {

// A buffer's kmemtype decides the mapping path: contiguous buffers go through the physical-memory
// section, all others through their MDL.
bool kx7350_contiguous(const hostmem_buffer_record* record) {
    return kx7350_hostmem_field(record->state, KX7350_HOSTMEM_KMEMTYPE_SHIFT) == KX7350_HOSTMEM_KMEMTYPE_CONTIGUOUS;
}

// Views are kept as 32-bit values; this widens one back into an address.
void* user_address(uint32_t uva) { return reinterpret_cast<void*>(uintptr_t{uva}); }

struct kx7350_map_args {
    MDL* mdl;
    void* address;
};

// Runs under KeRunGuarded. The caller treats a non-success status or a null address as a failed
// mapping.
void kx7350_map_locked_guarded(void* context) {
    auto* a = static_cast<kx7350_map_args*>(context);
    a->address = MmMapLockedPages(a->mdl, UserMode);
}

// Maps `bytes` of physical memory from `physical` into the calling process through the open's
// section; answers the system's status and the view's address in *uva.
NTSTATUS kx7350_map_view(per_open* po, uint64_t physical, uint32_t bytes, uint32_t protection, uint32_t* uva) {
    // base starts null so the system picks where the view goes, and view_size asks for `bytes`
    // from the physical offset.
    void* base = nullptr;
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<int64_t>(physical);
    std::size_t view_size = bytes;
    NTSTATUS status = ZwMapViewOfSection(po->per_os.physical_memory_handle, NtCurrentProcess(), &base, 1, bytes,
                                         &offset, &view_size, ViewShare, 0, protection);
    // The view's address is kept as its low 32 bits, like every uva here.
    if (NT_SUCCESS(status)) *uva = kx7350_low32(base);
    return status;
}

}  // namespace

int kx7350_memory_handle_allocate(per_device* pdev, per_open* po) {
    uint32_t per_open_index = po->per_open_index;
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    per_os_record* os = &po->per_os;
    // A handle or section already present is refused rather than replaced, so a second allocate
    // cannot lose the first reference.
    if (os->physical_memory_handle) {
        KX7350_LOG(LOG_ERROR, "per_open->per_os.physical_memory_handle != NULL\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_OS_MAPPING;
    }
    if (os->physical_memory_section) {
        KX7350_LOG(LOG_ERROR, "per_open->per_os.physical_memory_section != NULL\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_OS_MAPPING;
    }
    // The name lives in static storage: the attribute block keeps pointing at it.
    static WCHAR name_text[] = u"\\Device\\PhysicalMemory";
    static UNICODE_STRING name = {sizeof name_text - sizeof(WCHAR), sizeof name_text, name_text};
    // A kernel handle, so views can later be made through it from whatever process the mapping
    // request runs in.
    InitializeObjectAttributes(&os->object_attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status = ZwOpenSection(&handle, SECTION_ALL_ACCESS, &os->object_attributes);
    if (!NT_SUCCESS(status)) {
        KX7350_LOG(LOG_ERROR, "ZwOpenSection() failed, ntstatus = %d\n", status);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_OS_MAPPING;
    }
    // Stored before the reference is taken. If referencing fails, the handle stays recorded and
    // kx7350_memory_handle_free still closes it.
    os->physical_memory_handle = handle;
    void* section = nullptr;
    status = ObReferenceObjectByHandle(handle, SECTION_ALL_ACCESS, nullptr, KernelMode, &section, nullptr);
    if (!NT_SUCCESS(status)) {
        KX7350_LOG(LOG_ERROR, "ObReferenceObjectByHandle() failed, ntstatus = %d\n", status);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_OS_MAPPING;
    }
    os->physical_memory_section = section;
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_memory_handle_free(per_device* pdev, per_open* po) {
    uint32_t per_open_index = po->per_open_index;
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    per_os_record* os = &po->per_os;
    // Each part is cleared as it is dropped. A second call, or a call after a half-finished
    // allocate, therefore does no more than is left to do.
    if (os->physical_memory_section) {
        ObDereferenceObject(os->physical_memory_section);
        os->physical_memory_section = nullptr;
    }
    if (os->physical_memory_handle) {
        HANDLE handle = os->physical_memory_handle;
        os->physical_memory_handle = nullptr;
        ZwClose(handle);
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_dki_kernel_buffer_map(per_device* pdev, uint32_t per_open_index, uint32_t host_buffer_id, uint32_t* uva) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    hostmem_buffer_record* record = nullptr;
    int result = KX7350_HOSTMEM_ID_CHECK(host_buffer_id, &record);
    if (result != KX7350_DR_OK) {
        // The check's line says why.
    } else if (kx7350_contiguous(record)) {
        per_open* po = kx7350_find_per_open(pdev, per_open_index);
        if (!po) {
            result = KX7350_DR_ERR_OS_MAPPING;
        } else if (!record->ba && (kx7350_dki_build_bus_addr(pdev, per_open_index, record), !record->ba)) {
            result = KX7350_DR_ERR_OS_MAPPING;
        } else {
            // The open's result is not used; the handle is tested again below. A failed open thus
            // ends in KX7350_DR_ERR_OS_MAPPING, with status still 0 in the log line.
            if (!po->per_os.physical_memory_handle) kx7350_memory_handle_allocate(pdev, po);
            *uva = 0;
            NTSTATUS status = 0;
            if (po->per_os.physical_memory_handle)
                status = kx7350_map_view(po, record->ba->entry[0].pci_address, record->size, PAGE_READWRITE, uva);
            if (!po->per_os.physical_memory_handle || !NT_SUCCESS(status)) {
                KX7350_LOG(LOG_ERROR, "ZwMapViewOfSection() returned %Xh\n", static_cast<uint32_t>(status));
                result = KX7350_DR_ERR_OS_MAPPING;
            } else {
                KX7350_LOG(LOG_DETAIL, "ZwMapViewOfSection() returned success, uva %Xh\n", *uva);
            }
        }
    } else {
        // A non-contiguous buffer keeps its locked-pages MDL in kva_extra.
        auto* mdl = static_cast<MDL*>(record->kva_extra);
        kx7350_map_args args{mdl, nullptr};
        if (!mdl) {
            KX7350_LOG(LOG_ERROR, "ID 0x%08X, MDL is NULL\n", host_buffer_id);
            result = KX7350_DR_ERR_OS_MAPPING;
        } else if (KeRunGuarded(kx7350_map_locked_guarded, &args) != STATUS_SUCCESS || !args.address) {
            result = KX7350_DR_ERR_OS_MAPPING;
        } else {
            *uva = kx7350_low32(args.address);
            KX7350_LOG(LOG_DETAIL, "uva                 = 0x%08X\n", *uva);
            KX7350_LOG(LOG_DETAIL, "mdl->Size           = %d\n", static_cast<int>(mdl->Size));
            KX7350_LOG(LOG_DETAIL, "mdl->MdlFlags       = 0x%04X\n", static_cast<unsigned>(mdl->MdlFlags));
            KX7350_LOG(LOG_DETAIL, "mdl->MappedSystemVa = 0x%08X\n", kx7350_low32(mdl->MappedSystemVa));
            KX7350_LOG(LOG_DETAIL, "mdl->StartVa        = 0x%08X\n", kx7350_low32(mdl->StartVa));
            KX7350_LOG(LOG_DETAIL, "mdl->ByteCount      = %d\n", static_cast<int>(mdl->ByteCount));
            KX7350_LOG(LOG_DETAIL, "mdl->ByteOffset     = %d\n", static_cast<int>(mdl->ByteOffset));
        }
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

int kx7350_dki_kernel_buffer_unmap(per_device* pdev, uint32_t per_open_index, uint32_t host_buffer_id, uint32_t uva) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    KX7350_LOG(LOG_INFO, "host_buffer_id = 0x%08X\n", host_buffer_id);
    KX7350_LOG(LOG_INFO, "uva            = 0x%08X\n", uva);
    hostmem_buffer_record* record = nullptr;
    int result = KX7350_HOSTMEM_ID_CHECK(host_buffer_id, &record);
    if (result == KX7350_DR_OK) {
        KX7350_LOG(LOG_INFO, "dumping hostmem_buffer_record -> 0x%08X :\n", kx7350_low32(record));
        // The record is dumped at info level under the driver-wide trace shift before anything is
        // unmapped.
        kx7350_dump_hostmem_buffer_record(pdev, per_open_index, record, LOG_INFO, kx7350_trace_shift);
        if (kx7350_contiguous(record)) {
            per_open* po = kx7350_find_per_open(pdev, per_open_index);
            if (!po) {
                result = KX7350_DR_ERR_OS_MAPPING;
            } else if (!po->per_os.physical_memory_handle) {
                KX7350_LOG(LOG_ERROR, "phys mem handle is NULL\n");
                result = KX7350_DR_ERR_OS_MAPPING;
            } else {
                KX7350_LOG(LOG_DETAIL, "un-mapping contiguous memory - uva %Xh\n", uva);
                // The section view at uva is removed from the calling process.
                NTSTATUS status = ZwUnmapViewOfSection(NtCurrentProcess(), user_address(uva));
                if (!NT_SUCCESS(status)) {
                    KX7350_LOG(LOG_ERROR, "ZwUnmapViewOfSection() return %Xh for uva %Xh\n",
                               static_cast<uint32_t>(status), uva);
                    result = KX7350_DR_ERR_OS_MAPPING;
                }
            }
        } else {
            auto* mdl = static_cast<MDL*>(record->kva_extra);
            if (!mdl) {
                KX7350_LOG(LOG_ERROR, "ID 0x%08X, MDL is NULL\n", host_buffer_id);
                result = KX7350_DR_ERR_OS_MAPPING;
            } else if (uva == 0 || MmGetPhysicalAddress(user_address(uva)).QuadPart !=
                                       MmGetPhysicalAddress(MmGetMdlVirtualAddress(mdl)).QuadPart) {
                // The view lives in another process: unmapping here would tear down whatever
                // this process has at that address.
                KX7350_LOG(LOG_ERROR, "ID 0x%08X is not mapped at uva %Xh in this process\n", host_buffer_id, uva);
                result = KX7350_DR_ERR_OS_MAPPING;
            } else {
                // Only the view is removed; the pages stay locked and the MDL stays with the
                // record.
                MmUnmapLockedPages(user_address(uva), mdl);
            }
        }
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

int kx7350_dki_buffer_map(per_device* pdev, uint32_t per_open_index, mapping_data_structure* entry) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    // With no per-open record (none, or the private open, as the log line says), the request gets
    // KX7350_DR_ERR_FAILED.
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    if (!po) {
        KX7350_LOG(LOG_ERROR, "per_open is NULL or private\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_FAILED;
    }
    int refused = KX7350_DR_OK;
    // The port check yields the port, or null with its refusal code stored in refused.
    const port_record* port = KX7350_MAP_PORT_CHECK(pdev, entry, &refused);
    if (!port) {
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return refused;
    }
    // The port's slice of the board's window: a window base of 0xE0000000 plus a pci_base of
    // 0x100000 gives 0xE0100000.
    uint64_t physical = pdev->hw_mapping.memory_physical + port->pci_base;
    KX7350_LOG(LOG_DETAIL, "Physical Address %X : %Xh, size %Xh\n", static_cast<uint32_t>(physical >> 32),
               static_cast<uint32_t>(physical), port->size);
    // Cleared before anything can fail, so a refused request leaves no stale address in the entry.
    entry->uva = 0;
    if (!po->per_os.physical_memory_handle) {
        int status = kx7350_memory_handle_allocate(pdev, po);
        if (status != KX7350_DR_OK) {
            KX7350_LOG(LOG_ERROR, "kx7350_memory_handle_allocate\n");
            KX7350_LOG(LOG_TRACE, "EXIT\n");
            return status;
        }
    }
    uint32_t uva = 0;
    // Counted before the mapping and uncounted if the mapping fails. kx7350_dki_buffer_unmap
    // uncounts only after a successful unmap.
    kx7350_window_view_made();
    // Uncached, because the view reaches the board's window; port->size bytes are mapped.
    NTSTATUS status = kx7350_map_view(po, physical, port->size, PAGE_READWRITE | PAGE_NOCACHE, &uva);
    if (!NT_SUCCESS(status)) {
        kx7350_window_view_gone();
        KX7350_LOG(LOG_ERROR, "ZwMapViewOfSection() failed, ntstatus = %d\n", status);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_OS_MAPPING;
    }
    entry->uva = uva;
    KX7350_LOG(LOG_DETAIL, "return uva %08Xh for %llXh\n", uva, static_cast<unsigned long long>(physical));
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_dki_buffer_unmap(per_device* pdev, uint32_t per_open_index, mapping_data_structure* entry) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    // Only the open is checked here; whatever view the calling process has at entry->uva is
    // removed.
    if (!kx7350_find_per_open(pdev, per_open_index)) {
        KX7350_LOG(LOG_ERROR, "per_open is NULL or private\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_FAILED;
    }
    KX7350_LOG(LOG_DETAIL, "removing mapping for uva %08Xh\n", entry->uva);
    NTSTATUS status = ZwUnmapViewOfSection(NtCurrentProcess(), user_address(entry->uva));
    if (!NT_SUCCESS(status)) {
        KX7350_LOG(LOG_ERROR, "ZwUnmapViewOfSection() failed, ntstatus = %d\n", status);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_FAILED;
    }
    // Pairs with kx7350_window_view_made in kx7350_dki_buffer_map; a failed unmap leaves the count
    // alone.
    kx7350_window_view_gone();
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}
