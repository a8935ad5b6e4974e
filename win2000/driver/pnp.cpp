// The Plug and Play dispatch of a board's device object: start, the stop and remove queries
// guarded against open handles, stop, remove with the deletion of the device object, and the
// requests passed down unchanged.
#include "core/open_close.h"
#include "core/records.h"
#include "win2000/driver/shell.h"
#include "win2000/driver/shell_trace.h"

KX7350_TRACE_MODULE(KX7350_MODULE_PNP);

namespace {

NTSTATUS kx7350_pass_down(per_device* pdev, IRP* irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(pdev->lower_device_object, irp);
}

// Sends the request down and waits until the lower drivers are done with it; the request is
// this routine's again afterwards, to be completed here.
NTSTATUS kx7350_forward_and_wait(per_device* pdev, IRP* irp) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, kx7350_pnp_complete, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(pdev->lower_device_object, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

// The handles of the board, opens under way included, looked at under the board mutex with which
// an open claims its slot; with `hold` and none found, requests (and creates) are held from now
// on. An open under way has either claimed its slot, and is counted here, or will find the hold
// flag set when it tries and be refused.
int32_t kx7350_handles_or_hold(per_device* pdev, bool hold) {
    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    const auto handles = static_cast<int32_t>(kx7350_open_slots_claimed(pdev));
    if (handles == 0 && hold) __atomic_store_n(&pdev->hold_requests, 1u, __ATOMIC_RELAXED);
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    return handles;
}

// Query-stop and query-remove: refused while handles are open; otherwise requests are held from
// now on and the query goes down once nothing else is in progress.
NTSTATUS kx7350_query_stop_or_remove(per_device* pdev, IRP* irp, bool remove) {
    constexpr const char* kx7350_routine = "kx7350_pnp";
    NTSTATUS status;
    if (!kx7350_board_started(pdev)) {
        status = kx7350_pass_down(pdev, irp);
        kx7350_io_decrement(pdev);
        return status;
    }
    // A removal first lets what is already held go down the stack, and only then holds.
    int32_t handles = kx7350_handles_or_hold(pdev, !remove);
    if (remove && handles == 0) {
        kx7350_process_queued_requests(pdev);
        handles = kx7350_handles_or_hold(pdev, true);
    }
    if (handles > 0) {
        if (remove)
            KX7350_LOG(LOG_INFO, "Attempted to remove device with %d handles open.\r\n", handles);
        else
            KX7350_LOG(LOG_INFO, "Attempted to stop device with %d handles open.\r\n", handles);
        status = kx7350_complete_with(irp, STATUS_FILES_OPEN);
        kx7350_io_decrement(pdev);
        return status;
    }
    kx7350_io_decrement(pdev);
    KeWaitForSingleObject(&pdev->stop_event, Executive, KernelMode, FALSE, nullptr);
    return kx7350_pass_down(pdev, irp);
}

NTSTATUS kx7350_cancel_stop_or_remove(per_device* pdev, IRP* irp) {
    NTSTATUS status;
    if (!kx7350_board_started(pdev)) {
        status = kx7350_pass_down(pdev, irp);
        kx7350_io_decrement(pdev);
        return status;
    }
    // Requests are released whatever the lower drivers answered.
    status = kx7350_forward_and_wait(pdev, irp);
    __atomic_store_n(&pdev->hold_requests, 0u, __ATOMIC_RELAXED);
    kx7350_process_queued_requests(pdev);
    kx7350_complete_with(irp, status);
    kx7350_io_decrement(pdev);
    return status;
}

NTSTATUS kx7350_start_device(DEVICE_OBJECT* device_object, per_device* pdev, IRP* irp) {
    NTSTATUS status = kx7350_forward_and_wait(pdev, irp);
    if (NT_SUCCESS(status)) {
        status = kx7350_start(device_object, irp);
        if (NT_SUCCESS(status)) kx7350_process_queued_requests(pdev);
    }
    kx7350_complete_with(irp, status);
    kx7350_io_decrement(pdev);
    return status;
}

NTSTATUS kx7350_remove_device(DEVICE_OBJECT* device_object, per_device* pdev, IRP* irp) {
    constexpr const char* kx7350_routine = "kx7350_pnp";
    __atomic_store_n(&pdev->hold_requests, 0u, __ATOMIC_RELAXED);
    kx7350_hw_stop(pdev);
    kx7350_detach(pdev);
    kx7350_process_queued_requests(pdev);  // detached: every held request fails
    DEVICE_OBJECT* lower = pdev->lower_device_object;
    NTSTATUS status = kx7350_pass_down(pdev, irp);
    kx7350_io_decrement(pdev);  // this request's reference
    kx7350_io_decrement(pdev);  // the attached device's own
    KeWaitForSingleObject(&pdev->remove_event, Executive, KernelMode, FALSE, nullptr);
    // Nothing of the record is read once the device object is deleted: the last line goes first.
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    IoDetachDevice(lower);
    // The interface name is kept for the life of the device object; it goes with it.
    if (pdev->interface_name.Buffer) RtlFreeUnicodeString(&pdev->interface_name);
    IoDeleteDevice(device_object);
    return status;
}

}  // namespace

NTSTATUS kx7350_pnp(DEVICE_OBJECT* device_object, IRP* irp) {
    auto* pdev = static_cast<per_device*>(device_object->DeviceExtension);
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    if (pdev->attached == 0) {
        KX7350_LOG(LOG_DETAIL, "Called for device that is being removed.\r\n");
        NTSTATUS status = kx7350_complete_with(irp, STATUS_DELETE_PENDING);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return status;
    }
    kx7350_io_increment(pdev);

    NTSTATUS status;
    uint8_t minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    switch (minor) {
        case IRP_MN_START_DEVICE:
            KX7350_LOG(LOG_DETAIL, "PNP IRP minor IRP_MN_START_DEVICE\r\n");
            status = kx7350_start_device(device_object, pdev, irp);
            break;
        case IRP_MN_QUERY_STOP_DEVICE:
            KX7350_LOG(LOG_DETAIL, "PNP IRP minor IRP_MN_QUERY_STOP_DEVICE\r\n");
            status = kx7350_query_stop_or_remove(pdev, irp, false);
            break;
        case IRP_MN_QUERY_REMOVE_DEVICE:
            KX7350_LOG(LOG_DETAIL, "PNP IRP minor IRP_MN_QUERY_REMOVE_DEVICE\r\n");
            status = kx7350_query_stop_or_remove(pdev, irp, true);
            break;
        case IRP_MN_CANCEL_STOP_DEVICE:
            KX7350_LOG(LOG_DETAIL, "PNP IRP minor IRP_MN_CANCEL_STOP_DEVICE\r\n");
            status = kx7350_cancel_stop_or_remove(pdev, irp);
            break;
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            KX7350_LOG(LOG_DETAIL, "PNP IRP minor IRP_MN_CANCEL_REMOVE_DEVICE\r\n");
            status = kx7350_cancel_stop_or_remove(pdev, irp);
            break;
        case IRP_MN_STOP_DEVICE:
            KX7350_LOG(LOG_DETAIL, "PNP IRP minor IRP_MN_STOP_DEVICE\r\n");
            if (kx7350_board_started(pdev)) kx7350_hw_stop(pdev);
            status = kx7350_pass_down(pdev, irp);
            kx7350_io_decrement(pdev);
            break;
        case IRP_MN_REMOVE_DEVICE:
            KX7350_LOG(LOG_DETAIL, "PNP IRP minor IRP_MN_REMOVE_DEVICE\r\n");
            return kx7350_remove_device(device_object, pdev, irp);
        case IRP_MN_QUERY_CAPABILITIES:
            KX7350_LOG(LOG_DETAIL, "PNP IRP minor IRP_MN_QUERY_CAPABILITIES\r\n");
            status = kx7350_forward_and_wait(pdev, irp);
            kx7350_complete_with(irp, status);
            kx7350_io_decrement(pdev);
            break;
        default:
            KX7350_LOG(LOG_DETAIL, "PNP IRP default, minor 0x%0X\r\n", minor);
            status = kx7350_pass_down(pdev, irp);
            kx7350_io_decrement(pdev);
            break;
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}
