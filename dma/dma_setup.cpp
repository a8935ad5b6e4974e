// Set-up of both ends of a transfer: the board buffer and the caller's rights to it, the host
// array's geometry, and where the host bytes live.
#include "dma/dma_setup.h"

#include <climits>

#include "core/dki_bus_addr.h"
#include "core/dki_lock.h"
#include "core/low32.h"
#include "core/window_views.h"
#include "dma/dma_request.h"
#include "hostmem/hostmem_alloc.h"
#include "hwmem/hwmem_dump.h"
#include "hostmem/hostmem_id.h"
#include "hostmem/hostmem_record.h"
#include "hwmem/hwmem_ids.h"
#include "hwmem/hwmem_record.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DMA);

namespace {

constexpr uint32_t kReadShare = 5;  // the rights a load asks of its host buffer

// The block and the host array in 64 bits: every extent at least 1, no origin negative, the
// block inside the array, and every byte count within 32 bits. A client's numbers that fail
// this would otherwise lock, allocate or copy with wrapped sizes.
bool geometry_fits(const dma_request& request, uint64_t element_bytes) {
    const Kx7350_dr_buffer_load& c = request.client;
    const int32_t size[3] = {request.size[0], request.size[1], request.size[2]};
    const int32_t host_size[3] = {c.host_size.x, c.host_size.y, c.host_size.z};
    const int32_t origin[3] = {c.host_origin.x, c.host_origin.y, c.host_origin.z};
    for (int axis = 0; axis < 3; ++axis)
        if (size[axis] < 1 || host_size[axis] < 1 || origin[axis] < 0) return false;
    const uint64_t array_bytes = uint64_t(uint32_t(host_size[0])) * uint32_t(host_size[1]) * uint32_t(host_size[2]);
    return array_bytes * element_bytes <= 0xFFFFFFFFull;
}

// The extent of a range on one axis, counted in 64 bits: a client's range whose extent is not
// 1 to 2^31 - 1 gives 0, which the geometry check refuses.
int32_t range_extent(int32_t min, int32_t max) {
    const int64_t extent = int64_t(max) - min + 1;
    return extent >= 1 && extent <= INT32_MAX ? int32_t(extent) : 0;
}

// Bytes of the whole host array; geometry_fits has kept them within 32 bits.
uint64_t array_bytes(const dma_request& request, uint64_t element_bytes) {
    const Kx7350_dr_xyz& host = request.client.host_size;
    return uint64_t(uint32_t(host.x)) * uint32_t(host.y) * uint32_t(host.z) * element_bytes;
}

// A host array in the client's memory lies wholly in its user space: row and plane addresses
// are then below 4 GB, and no address computed from them wraps into other memory.
bool array_in_user_space(const dma_request& request, uint64_t element_bytes) {
    const uint64_t first = static_cast<uint32_t>(request.client.host_ptr);
    return first + array_bytes(request, element_bytes) <= MM_USER_PROBE_ADDRESS;
}

// The byte rescale of a one-dimensional transfer of wide elements keeps every extent and
// origin a signed 32-bit value (a host buffer's array is not bounded by the user space).
bool rescale_fits(const dma_request& request, int64_t element_bytes) {
    const Kx7350_dr_buffer_load& c = request.client;
    return int64_t(request.size[0]) * element_bytes <= INT32_MAX && int64_t(c.host_size.x) * element_bytes <= INT32_MAX &&
           int64_t(c.host_origin.x) * element_bytes <= INT32_MAX;
}

bool block_inside(const dma_request& request) {
    const Kx7350_dr_buffer_load& c = request.client;
    return int64_t(request.size[0]) + c.host_origin.x <= c.host_size.x &&
           int64_t(request.size[1]) + c.host_origin.y <= c.host_size.y &&
           int64_t(request.size[2]) + c.host_origin.z <= c.host_size.z;
}

// The transfer's own bus-address list of a host buffer's memory, built through the caller's
// board; the record's shared list, if it has one, is neither used nor changed.
uint32_t build_own_list(per_device* pdev, uint32_t per_open_index, const hostmem_buffer_record* record,
                        dma_request* request) {
    hostmem_buffer_record descriptor = *record;
    descriptor.ba = nullptr;
    kx7350_dki_build_bus_addr(pdev, per_open_index, &descriptor);
    if (!descriptor.ba) {
        KX7350_LOG(LOG_ERROR, "kx7350_dki_build_bus_addr() failed.\n");
        return KX7350_DR_ERR_OS_MAPPING;
    }
    kx7350_DMA_holds_take_list(&request->holds, descriptor.ba);
    return KX7350_DR_OK;
}

// The count of the transfer's direction on its host buffer, raised for the whole transfer: a
// free from now on is deferred until the count comes down again.
uint32_t hold_host_buffer(hostmem_buffer_record* record, uint32_t permission, dma_request* request) {
    const uint32_t shift = permission == kReadShare ? KX7350_HOSTMEM_LOAD_COUNT_SHIFT : KX7350_HOSTMEM_UNLOAD_COUNT_SHIFT;
    if (kx7350_hostmem_field(record->state, shift) == KX7350_HOSTMEM_COUNT_MAX) {
        KX7350_LOG(LOG_ERROR, "Too many pending transfers on Hostmem buffer ID %08Xh.\n", record->id);
        return KX7350_DR_ERR_LIMIT;
    }
    kx7350_DMA_holds_take_host_count(&request->holds, record, shift);
    return KX7350_DR_OK;
}

// The list, then the count; a list taken without the count goes with the request's release.
uint32_t take_host_side(per_device* pdev, uint32_t per_open_index, hostmem_buffer_record* record, uint32_t permission,
                        dma_request* request) {
    uint32_t status = build_own_list(pdev, per_open_index, record, request);
    if (status == KX7350_DR_OK) status = hold_host_buffer(record, permission, request);
    return status;
}

uint32_t use_host_buffer(per_device* pdev, uint32_t per_open_index, uint32_t permission, dma_request* request) {
    hostmem_buffer_record* record = nullptr;
    const uint32_t id = request->client.host_buffer_id;
    if (KX7350_HOSTMEM_ID_CHECK(id, &record) != KX7350_DR_OK) return KX7350_DR_ERR_BAD_ID;
    // A buffer whose free is pending is on its way out; no new transfer may hold it.
    if (kx7350_hostmem_field(record->state, KX7350_HOSTMEM_NEED_TO_FREE_SHIFT)) {
        KX7350_LOG(LOG_ERROR, "Hostmem buffer ID 0x%08X is being freed.\n", id);
        return KX7350_DR_ERR_ALREADY_FREED;
    }
    const bool own = record->per_open_index == per_open_index && record->per_device_index == pdev->per_device_index;
    if ((record->permission_share & permission) != permission && !own) {
        KX7350_LOG(LOG_ERROR, "Hostmem buffer %08Xh has permission, does not give %d\n", id, permission);
        kx7350_dump_permission(pdev, per_open_index, record->permission_share, "Buffer permission", LOG_ERROR, kx7350_trace_shift);
        kx7350_dump_permission(pdev, per_open_index, permission, "Requested permission", LOG_ERROR, kx7350_trace_shift);
        return KX7350_DR_ERR_HOST_PERMISSION;
    }
    request->host_record = record;
    if (uint64_t(request->start) + request->span > record->size) {
        KX7350_LOG(LOG_ERROR, "Host buffer is not big enough.\n");
        return KX7350_DR_ERR_HOST_TOO_SMALL;
    }
    return take_host_side(pdev, per_open_index, record, permission, request);
}

// A load only reads the client's pages, an unload writes them: each locks them for that.
uint32_t lock_in_place(per_device* pdev, uint32_t per_open_index, uint32_t permission, dma_request* request) {
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    const uint32_t user = static_cast<uint32_t>(request->client.host_ptr);
    const uint32_t length = request->start + request->span;
    const LOCK_OPERATION access = permission == kReadShare ? IoReadAccess : IoWriteAccess;
    MDL* mdl = kx7350_dki_lock_user_pages(user, length, UserMode, access);
    if (!mdl) {
        KX7350_LOG(LOG_ERROR, "locking user buffer failed.\n");
        return KX7350_DR_ERR_OS_MAPPING;
    }
    // A view of a board's window may have taken the place of client memory since the set-up
    // looked at the pages: the frames as locked are what the board would reach.
    if (kx7350_window_frames_in(mdl)) {
        KX7350_LOG(LOG_ERROR, "Host array at %08Xh lies in a board's memory window.\n", user);
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        return KX7350_DR_ERR_DMA_PORTAL_CONFLICT;
    }
    KX7350_LOG(LOG_INFO, "Locked user ptr %08Xh (kva extra %08Xh).\n", user, kx7350_low32(mdl));
    hostmem_buffer_record range{};
    range.kva = reinterpret_cast<void*>(uintptr_t{user});
    range.size = length;
    range.kva_extra = mdl;
    kx7350_dki_build_bus_addr(pdev, per_open_index, &range);
    if (!range.ba) {
        KX7350_LOG(LOG_ERROR, "kx7350_dki_build_bus_addr() failed.\n");
        // Without its list the lock never became a hold of the transfer.
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        return KX7350_DR_ERR_OS_MAPPING;
    }
    kx7350_DMA_holds_take_pages(&request->holds, po, mdl, user, range.ba);
    request->host_length = length;
    return KX7350_DR_OK;
}

uint32_t use_temporary(per_device* pdev, uint32_t per_open_index, uint32_t permission, dma_request* request) {
    request->start = 0;
    request->rows_contiguous = request->planes_contiguous = 1;
    request->row_pitch = uint32_t(request->size[0]) * request->host_element_bytes;
    request->plane_pitch = request->row_pitch * uint32_t(request->size[1]);
    request->span = request->plane_pitch * uint32_t(request->size[2]);
    KX7350_LOG(LOG_INFO, "allocating a temporary host buffer.\n");
    // Only this request's open may use it: no rights for anyone else.
    Kx7350_dr_host_buffer_alloc alloc{0, KX7350_HOST_BUFFER_ID_NONE, 0, request->span, 0};
    const int status = kx7350_kernel_buffer_alloc(pdev, per_open_index, 0, &alloc);
    if (status != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "alloc of temporary buffer failed.\n");
        return static_cast<uint32_t>(status);
    }
    request->client.host_buffer_id = alloc.host_buffer_id;
    request->host_record = &kx7350_host()->hostmem_buffer_record[alloc.host_buffer_id & 0xFF];
    kx7350_DMA_holds_take_temporary(&request->holds, request->host_record);
    return take_host_side(pdev, per_open_index, request->host_record, permission, request);
}

// Locking the client's pages in place needs a contiguous block, a wrap-mode range, or a
// workaround level that allows it for the direction; otherwise the block goes through a
// temporary buffer.
bool lock_client_pages(const dma_request& request, uint32_t permission) {
    if (request.rows_contiguous && request.planes_contiguous) return true;
    if (request.client.range.mode != KX7350_DR_RANGE_MODE_OFFSET) return true;
    const uint32_t level = kx7350_host()->dma_workaround_level;
    if (level == 0) return true;
    if (level == 1) return permission != kReadShare;
    return false;
}

}  // namespace

uint32_t kx7350_DMA_setup_hw(per_device* pdev, uint32_t per_open_index, uint32_t permission, dma_request* request) {
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_ENTER(po, pdev->per_device_mutex);
    int status = KX7350_DR_OK;
    if (pdev->hardware_dead) {
        status = KX7350_DR_ERR_HW_DEAD;
    } else if (buffer_info* slot = KX7350_HWMEM_ID_VALIDATE(pdev, request->client.buffer_id, &status)) {
        if (per_open_index != KX7350_PRIVATE_OPEN) status = KX7350_HWMEM_ATTACH_CHECK(slot, per_open_index);
        if (status == KX7350_DR_OK) status = KX7350_HWMEM_PERMISSION_CHECK(slot, per_open_index, permission);
        if (status == KX7350_DR_OK) status = KX7350_HWMEM_MAP_ACCESS_CHECK(slot, per_open_index, permission);
        if (status == KX7350_DR_OK) status = KX7350_HWMEM_DAMAGE_CHECK(slot);
        if (status == KX7350_DR_OK) request->buffer_record = slot->buffer_record;
    }
    MUTEX_EXIT(po, pdev->per_device_mutex);
    return static_cast<uint32_t>(status);
}

uint32_t kx7350_DMA_setup_host(per_device* pdev, uint32_t per_open_index, uint32_t permission,
                               dma_request* request) {
    per_host* host = kx7350_host();
    Kx7350_dr_buffer_load& c = request->client;
    const Kx7350_dr_range& range = c.range;
    request->size[0] = range_extent(range.range_min.x, range.range_max.x);
    request->size[1] = range_extent(range.range_min.y, range.range_max.y);
    request->size[2] = range_extent(range.range_min.z, range.range_max.z);
    request->host_record = nullptr;
    request->holds = dma_holds{};
    uint32_t e = c.host_element_size + 1;
    if (e != 1 && e != 2 && e != 4 && e != 8) {
        KX7350_LOG(LOG_ERROR, "Host element size (%d) is invalid.\n", c.host_element_size);
        return KX7350_DR_ERR_BAD_ARG;
    }
    if (c.host_dimension > 2) {
        KX7350_LOG(LOG_ERROR, "Host array dimensions (%d) is invalid.\n", c.host_dimension);
        return KX7350_DR_ERR_BAD_ARG;
    }
    if (!geometry_fits(*request, e)) {
        KX7350_LOG(LOG_ERROR, "Transfer size (%d,%d,%d) or host array (%d,%d,%d) at (%d,%d,%d) is invalid.\n",
                   request->size[0], request->size[1], request->size[2], c.host_size.x, c.host_size.y,
                   c.host_size.z, c.host_origin.x, c.host_origin.y, c.host_origin.z);
        return KX7350_DR_ERR_BAD_ARG;
    }
    if (c.host_buffer_id == KX7350_HOST_BUFFER_ID_NONE && !array_in_user_space(*request, e)) {
        KX7350_LOG(LOG_ERROR, "Host array at %08Xh of %Xh bytes leaves the user address space.\n",
                   static_cast<uint32_t>(c.host_ptr), static_cast<uint32_t>(array_bytes(*request, e)));
        return KX7350_DR_ERR_BAD_ARG;
    }
    request->row_pitch = uint32_t(c.host_size.x) * e;
    request->plane_pitch = request->row_pitch * uint32_t(c.host_size.y);
    if (!block_inside(*request)) {
        KX7350_LOG(LOG_ERROR,
                   "Host array size (%d,%d,%d) is smaller than data moved origin %d,%d,%d, size %d,%d,%d.\n",
                   c.host_size.x, c.host_size.y, c.host_size.z, c.host_origin.x, c.host_origin.y, c.host_origin.z,
                   request->size[0], request->size[1], request->size[2]);
        return KX7350_DR_ERR_BAD_ARG;
    }
    // The block lies inside an array of at most 4 GB - 1 bytes, so these do not wrap.
    request->start = uint32_t(c.host_origin.y) * request->row_pitch + uint32_t(c.host_origin.z) * request->plane_pitch +
                     uint32_t(c.host_origin.x) * e;
    request->span = uint32_t(request->size[0]) * e + uint32_t(request->size[1] - 1) * request->row_pitch +
                    uint32_t(request->size[2] - 1) * request->plane_pitch;
    const buffer_record* board = request->buffer_record;
    const uint32_t board_code = board->array_dim_reg & 0xF;
    if (board->actual_element_size != board_code) {
        // A 1-D buffer of wide elements that the board addresses in bytes.
        if (c.host_alignment != 0) {
            KX7350_LOG(LOG_ERROR, "Alignment must be 0 on 1 dimensional arrays.\n");
            return KX7350_DR_ERR_BAD_ARG;
        }
        if (!rescale_fits(*request, e)) {
            KX7350_LOG(LOG_ERROR, "Host array (%d) or block (%d at %d) in bytes does not fit 32 bits.\n",
                       c.host_size.x, request->size[0], c.host_origin.x);
            return KX7350_DR_ERR_BAD_ARG;
        }
        request->size[0] *= int32_t(e);
        c.host_size.x *= int32_t(e);
        c.host_origin.x *= int32_t(e);
        e = 1;
    }
    request->host_element_bytes = e;
    request->same_layout = c.host_alignment == 0 && e == board_code + 1;
    request->rows_contiguous = c.host_origin.x == 0 && (request->size[1] == 1 || c.host_size.x == request->size[0]);
    // Planes of single rows narrower than the host rows are a host row apart with a gap between
    // them, whatever the host array's height: they follow each other only when there is one.
    const bool narrow_single_rows = request->size[1] == 1 && c.host_size.x != request->size[0];
    request->planes_contiguous =
        c.host_origin.y == 0 &&
        (request->size[2] == 1 || (c.host_size.y == request->size[1] && !narrow_single_rows));
    request->user_row_pitch = request->row_pitch;
    request->user_plane_pitch = request->plane_pitch;

    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_ENTER(po, host->per_host_mutex);
    uint32_t status;
    if (c.host_buffer_id != KX7350_HOST_BUFFER_ID_NONE) {
        status = use_host_buffer(pdev, per_open_index, permission, request);
    } else if (static_cast<uint32_t>(c.host_ptr) == 0) {
        KX7350_LOG(LOG_ERROR, "Where is the host buffer ?\n");
        status = KX7350_DR_ERR_BAD_ARG;
    } else if (kx7350_window_pages_in(static_cast<uint32_t>(c.host_ptr) + uintptr_t{request->start}, request->span)) {
        // Board memory moves between boards only by the board-to-board copy, which holds what it uses.
        KX7350_LOG(LOG_ERROR, "Host array at %08Xh lies in a board's memory window.\n",
                   static_cast<uint32_t>(c.host_ptr) + request->start);
        status = KX7350_DR_ERR_DMA_PORTAL_CONFLICT;
    } else if (lock_client_pages(*request, permission)) {
        status = lock_in_place(pdev, per_open_index, permission, request);
    } else {
        status = use_temporary(pdev, per_open_index, permission, request);
    }
    MUTEX_EXIT(po, host->per_host_mutex);
    return status;
}
