// The load and unload requests: a block between a client's host array (its own memory or a host
// buffer) and a region of a board buffer.
#include "dma/dma_requests.h"

#include "core/copy.h"
#include "core/low32.h"
#include "dma/dma_request.h"
#include "dma/dma_setup.h"
#include "dma/dma_stream.h"
#include "dma/dma_strided.h"
#include "dma/dma_wait.h"
#include "hwctl/events.h"
#include "hwmem/hwmem_ids.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DMA);

namespace {

// An unload waits this long per sleep for its own event.
constexpr uint32_t kUnloadWaitMs = 50000;
constexpr uint32_t kReturnedBytes = 8;  // status and event_id

uint32_t set_up(per_device* pdev, uint32_t per_open_index, dma_request* request, uint32_t board_rights,
                uint32_t host_rights) {
    uint32_t status = kx7350_DMA_setup_hw(pdev, per_open_index, board_rights, request);
    if (status != KX7350_DR_OK) {
        if (status != KX7350_DR_ERR_HW_DEAD) KX7350_LOG(LOG_ERROR, "DMA setup failed.\n");
        return status;
    }
    status = kx7350_DMA_setup_host(pdev, per_open_index, host_rights, request);
    if (status != KX7350_DR_OK) KX7350_LOG(LOG_ERROR, "DMA setup failed.\n");
    return status;
}

// The client's block into the packed temporary buffer.
uint32_t fill_temporary(per_device* pdev, uint32_t per_open_index, dma_request* request) {
    const uint32_t status = kx7350_complex_copy_in(pdev, per_open_index, request);
    if (status != KX7350_DR_OK)
        KX7350_LOG(LOG_ERROR, "copyin of data failed, host ptr = %Xh\n", static_cast<uint32_t>(request->client.host_ptr));
    return status;
}

// Waits for the unload's own event, then copies the packed block back. An event that failed or
// did not end in time has not delivered the data: 4, and nothing is copied back.
uint32_t finish_unload(per_device* pdev, uint32_t per_open_index, dma_request* request) {
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    bool failed = false;
    MUTEX_ENTER(po, pdev->per_device_mutex);
    const uint32_t result =
        kx7350_DMA_wait_events(pdev, per_open_index, &request->client.event_id, 1, kUnloadWaitMs, &failed);
    MUTEX_EXIT(po, pdev->per_device_mutex);
    if (result != KX7350_DR_SYNC_WAIT_STATUS_OCCURRED || failed) return KX7350_DR_ERR_HW_HANG;
    const uint32_t status = kx7350_complex_copy_out(pdev, per_open_index, request);
    if (status != KX7350_DR_OK)
        KX7350_LOG(LOG_ERROR, "copyout of data failed, host ptr = %Xh\n", static_cast<uint32_t>(request->client.host_ptr));
    return status;
}

int answer(dma_request* request, uint32_t status, uintptr_t user) {
    request->client.status = status;
    return kx7350_copyout(&request->client, user, kReturnedBytes);
}

// One load or unload request. The two differ in the rights they ask of each end, in the
// unload's pre-copy where the transfer would leave parts of the packed block unwritten (the
// client's own values then come back there), and in who ends a temporary buffer (dma_holds.h): a
// queued load hands it to its transfer's event, an unload waits, copies back and gives it back.
int transfer_request(per_device* pdev, uint32_t per_open_index, uintptr_t user, uint32_t tag) {
    const bool load = tag == KX7350_EVENT_ID_LOAD_TAG;
    dma_request request{};
    if (kx7350_copyin(user, &request.client, sizeof request.client) != KX7350_DR_OK) {
        if (load)
            KX7350_LOG(LOG_ERROR, "copyin of Kx7350_dr_buffer_load failed, arg = %Xh\n", kx7350_low32(user));
        else
            KX7350_LOG(LOG_ERROR, "copyin of Kx7350_dr_buffer_unload failed, arg = %Xh\n", kx7350_low32(user));
        return KX7350_DR_ERR_COPY_FAULT;
    }
    uint32_t status = load ? set_up(pdev, per_open_index, &request, KX7350_RIGHTS_WRITE, KX7350_RIGHTS_READ)
                           : set_up(pdev, per_open_index, &request, KX7350_RIGHTS_READ, KX7350_RIGHTS_WRITE);
    if (status == KX7350_DR_OK && request.holds.temporary && (load || !request.same_layout))
        status = fill_temporary(pdev, per_open_index, &request);
    if (status == KX7350_DR_OK) status = kx7350_DMA_buffer_move(pdev, per_open_index, tag, &request, 0);
    if (!load && status == KX7350_DR_OK && request.holds.temporary)
        status = finish_unload(pdev, per_open_index, &request);
    // Whatever no event took over goes back.
    kx7350_DMA_holds_release(pdev, per_open_index, &request.holds);
    const int result = answer(&request, status, user);
    if (load)
        KX7350_EVENT_LOG("Started load event 0x%08X\n", request.client.event_id);
    else
        KX7350_EVENT_LOG("Started unload event 0x%08X\n", request.client.event_id);
    return result;
}

}  // namespace

int kx7350_ioctl_DMA_load(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    return transfer_request(pdev, per_open_index, user, KX7350_EVENT_ID_LOAD_TAG);
}

int kx7350_ioctl_DMA_unload(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    return transfer_request(pdev, per_open_index, user, KX7350_EVENT_ID_UNLOAD_TAG);
}
