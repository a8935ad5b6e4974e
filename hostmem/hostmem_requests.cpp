// The allocation and free requests of host buffers.
#include "hostmem/hostmem_requests.h"

#include "core/dki_bus_addr.h"
#include "core/dki_map.h"
#include "core/records.h"
#include "hostmem/hostmem_alloc.h"
#include "hostmem/hostmem_id.h"
#include "hostmem/hostmem_request_frame.h"

// Log lines below are filed under the host-memory trace module.
KX7350_TRACE_MODULE(KX7350_MODULE_HOSTMEM);

namespace {

// The owner's view of a new buffer; on success its address goes back to the client.
int kx7350_hostmem_owner_view(per_device* pdev, uint32_t per_open_index, Kx7350_dr_host_buffer_alloc* request) {
    // The buffer's record is picked by the low eight bits of its ID. The map writes the view's
    // address straight into the record, so the owner's later map request can answer with it
    // without mapping again.
    hostmem_buffer_record* record = &kx7350_host()->hostmem_buffer_record[request->host_buffer_id & 0xFF];
    // Zeroed first, so a failed map hands the client no address.
    request->uva = 0;
    const int status = KX7350_DKI_KERNEL_BUFFER_MAP(pdev, per_open_index, request->host_buffer_id, &record->uva);
    if (status != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "KX7350_DKI_KERNEL_BUFFER_MAP failed\n");
        return status;
    }
    request->uva = record->uva;
    return KX7350_DR_OK;
}

// A buffer made but not finished goes straight back: it is new, unmapped and unused.
void kx7350_hostmem_undo(per_device* pdev, uint32_t per_open_index, int status,
                         const Kx7350_dr_host_buffer_alloc* request) {
    // Called on the success and failure paths alike. Nothing is freed on success, or when the
    // allocator never handed out an ID, which the caller's reset to KX7350_HOST_BUFFER_ID_NONE
    // lets this test see.
    if (status != KX7350_DR_OK && request->host_buffer_id != KX7350_HOST_BUFFER_ID_NONE)
        kx7350_kernel_buffer_free(pdev, per_open_index, request->host_buffer_id);
}

int kx7350_hostmem_paged_alloc(per_device* pdev, uint32_t per_open_index, Kx7350_dr_host_buffer_alloc* request) {
    // Reset before the allocation so that undo can tell whether an ID exists. The allocator's
    // third argument is 0 here and 1 in the contiguous request.
    request->host_buffer_id = KX7350_HOST_BUFFER_ID_NONE;
    int status = kx7350_kernel_buffer_alloc(pdev, per_open_index, 0, request);
    if (status != KX7350_DR_OK)
        KX7350_LOG(LOG_ERROR, "kx7350_kernel_buffer_alloc() failed\n");
    else
        status = kx7350_hostmem_owner_view(pdev, per_open_index, request);
    kx7350_hostmem_undo(pdev, per_open_index, status, request);
    return status;
}

int kx7350_hostmem_contig_alloc(per_device* pdev, uint32_t per_open_index, Kx7350_dr_host_buffer_alloc* request) {
    request->host_buffer_id = KX7350_HOST_BUFFER_ID_NONE;
    int status = kx7350_kernel_buffer_alloc(pdev, per_open_index, 1, request);
    if (status != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "kx7350_kernel_buffer_alloc(-contig-) failed\n");
    } else {
        // The view of a contiguous buffer is made at the address of its list's first run, so the
        // list must exist and cover the buffer before the view is made.
        hostmem_buffer_record* record = &kx7350_host()->hostmem_buffer_record[request->host_buffer_id & 0xFF];
        // No status comes back from building the list; a failure shows only as a null ba, which is
        // tested next and must be non-null before the contiguity check reads entry[0].
        kx7350_dki_build_bus_addr(pdev, per_open_index, record);
        if (!record->ba) {
            KX7350_LOG(LOG_ERROR, "Failed to allocate a scatter/gather list for contiguous memory\n");
            status = KX7350_DR_ERR_OS_MAPPING;
        } else if (!kx7350_hostmem_contiguous_check(pdev, per_open_index, record)) {
            status = KX7350_DR_ERR_OS_MAPPING;
        } else {
            status = kx7350_hostmem_owner_view(pdev, per_open_index, request);
        }
    }
    kx7350_hostmem_undo(pdev, per_open_index, status, request);
    return status;
}

// Only an open on the same board with the same per-open index may free. A record whose
// need-to-free field is already 1 is refused, so a free left pending cannot be asked for twice.
int kx7350_hostmem_free_request(per_device* pdev, uint32_t per_open_index, uint32_t id) {
    hostmem_buffer_record* record = nullptr;
    int status = KX7350_HOSTMEM_ID_CHECK(id, &record);
    if (status != KX7350_DR_OK) return status;
    if (record->per_device_index != pdev->per_device_index || record->per_open_index != per_open_index) {
        KX7350_LOG(LOG_ERROR, "Hostmem buffer ID %08Xh is not owned by this open.\n", id);
        return KX7350_DR_ERR_PERMISSION;
    }
    if (kx7350_hostmem_field(record->state, KX7350_HOSTMEM_NEED_TO_FREE_SHIFT) == 1) {
        KX7350_LOG(LOG_ERROR, "Hostmem buffer ID %08Xh has already been freed.\n", id);
        return KX7350_DR_ERR_ALREADY_FREED;
    }
    // A temporary buffer that a failed transfer left to its open has no owner's view.
    if (record->uva != 0) {
        // The owner's view goes first. If unmapping fails, the function returns before the free,
        // and the buffer stays allocated.
        status = KX7350_DKI_KERNEL_BUFFER_UNMAP(pdev, per_open_index, id, record->uva);
        if (status != KX7350_DR_OK) {
            KX7350_LOG(LOG_ERROR, "KX7350_DKI_KERNEL_BUFFER_UNMAP failed\n");
            return status;
        }
    }
    // Whether the memory is released now, or the free is left pending for other opens' mappings,
    // is decided inside kx7350_kernel_buffer_free.
    status = kx7350_kernel_buffer_free(pdev, per_open_index, id);
    if (status != KX7350_DR_OK) KX7350_LOG(LOG_ERROR, "kx7350_kernel_buffer_free() failed\n");
    return status;
}

}  // namespace

bool kx7350_hostmem_contiguous_check(per_device* pdev, uint32_t per_open_index, const hostmem_buffer_record* record) {
    // Only the first run is looked at. A 64 KiB buffer whose first entry is 64 KiB passes; the
    // same buffer split into 48 KiB and 16 KiB runs fails.
    if (record->ba->entry[0].length >= record->size) return true;
    KX7350_LOG(LOG_ERROR, "contiguous memory isn''t contiguous\n");
    return false;
}

int kx7350_ioctl_kernel_buffer_alloc(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    // The frame copies the record in, holds both mutexes around the lambda and stores its answer
    // in the record's status. The lambda captures pdev and per_open_index by reference, which live
    // for the whole call.
    return kx7350_hostmem_request<Kx7350_dr_host_buffer_alloc>(
        KX7350_LOG_SITE, pdev, per_open_index, user, "Kx7350_dr_host_buffer_alloc",
        [&](Kx7350_dr_host_buffer_alloc* record) { return kx7350_hostmem_paged_alloc(pdev, per_open_index, record); });
}

int kx7350_ioctl_contig_buffer_alloc(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    return kx7350_hostmem_request<Kx7350_dr_host_buffer_alloc>(
        KX7350_LOG_SITE, pdev, per_open_index, user, "Kx7350_dr_host_buffer_alloc",
        [&](Kx7350_dr_host_buffer_alloc* record) { return kx7350_hostmem_contig_alloc(pdev, per_open_index, record); });
}

int kx7350_ioctl_kernel_buffer_free(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    return kx7350_hostmem_request<Kx7350_dr_host_buffer_free>(
        KX7350_LOG_SITE, pdev, per_open_index, user, "Kx7350_dr_host_buffer_free",
        [&](Kx7350_dr_host_buffer_free* record) {
            return kx7350_hostmem_free_request(pdev, per_open_index, record->host_buffer_id);
        });
}
