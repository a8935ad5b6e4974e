// Row copies between a client's sparse array and a packed temporary buffer.
#include "dma/dma_strided.h"

#include "core/copy.h"
#include "core/low32.h"
#include "dma/dma_request.h"
#include "hostmem/hostmem_record.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DMA);

namespace {

// Every row of the block in order, with its user address and its place in the packed buffer.
// Addresses are computed in 64 bits: one past the user space is refused by the copy, never
// wrapped into other memory of the client.
template <typename CopyRow>
uint32_t for_each_row(const dma_request& r, CopyRow copy_row) {
    auto* kernel = static_cast<uint8_t*>(r.host_record->kva);
    const uint64_t x_offset = uint64_t(r.host_element_bytes) * uint32_t(r.client.host_origin.x);
    const uint64_t base = static_cast<uint32_t>(r.client.host_ptr);
    for (int32_t z = r.client.host_origin.z; z < r.client.host_origin.z + r.size[2]; ++z) {
        for (int32_t y = r.client.host_origin.y; y < r.client.host_origin.y + r.size[1]; ++y) {
            const uintptr_t user = base + uint64_t(uint32_t(y)) * r.user_row_pitch +
                                   uint64_t(uint32_t(z)) * r.user_plane_pitch + x_offset;
            const int status = copy_row(kernel, user, y, z);
            if (status != KX7350_DR_OK) return static_cast<uint32_t>(status);
            kernel += r.row_pitch;
        }
    }
    return KX7350_DR_OK;
}

}  // namespace

uint32_t kx7350_complex_copy_in(per_device* pdev, uint32_t per_open_index, dma_request* request) {
    KX7350_LOG(LOG_DETAIL, "copying %Xh bytes user src data from sparce array at %Xh\n", request->span,
               static_cast<uint32_t>(request->client.host_ptr));
    return for_each_row(*request, [&](uint8_t* kernel, uintptr_t user, int32_t, int32_t) {
        return kx7350_copyin(user, kernel, request->row_pitch);
    });
}

uint32_t kx7350_complex_copy_out(per_device* pdev, uint32_t per_open_index, dma_request* request) {
    KX7350_LOG(LOG_DETAIL, "copying back %Xh bytes into sparce array at user ptr %Xh\n", request->span,
               static_cast<uint32_t>(request->client.host_ptr));
    return for_each_row(*request, [&](uint8_t* kernel, uintptr_t user, int32_t y, int32_t z) {
        KX7350_LOG(LOG_DETAIL, "copying kernel %Xh to user %Xh (x, %d, %d)\n", kx7350_low32(kernel),
                   kx7350_low32(user), y, z);
        return kx7350_copyout(kernel, user, request->row_pitch);
    });
}
