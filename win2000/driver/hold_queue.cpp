// The requests a board's device object has in progress, the hold queue that keeps requests back
// while a stop or removal is pending, and the dispatch routines of the major functions without
// a routine of their own, of cleanup and of shutdown.
#include <cstddef>

#include "core/records.h"
#include "win2000/driver/shell.h"

KX7350_TRACE_MODULE(KX7350_MODULE_CLEANUP);

namespace {

IRP* kx7350_irp_of(LIST_ENTRY* entry) {
    return reinterpret_cast<IRP*>(reinterpret_cast<char*>(entry) - offsetof(IRP, Tail.Overlay.ListEntry));
}

// A released or passed request: counted while it is handed on, to the lower driver while the
// board is attached, else failed.
NTSTATUS kx7350_forward_counted(per_device* pdev, IRP* irp) {
    kx7350_io_increment(pdev);
    NTSTATUS status;
    if (pdev->attached == 1) {
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(pdev->lower_device_object, irp);
    } else {
        status = kx7350_complete_with(irp, STATUS_DELETE_PENDING);
    }
    kx7350_io_decrement(pdev);
    return status;
}

// Takes the oldest held request off the queue, or nullptr when none is left. A request whose
// cancel routine the I/O manager has already taken is left to that routine: it is unlinked
// here and linked to itself, so that the routine's own unlinking changes nothing.
IRP* kx7350_take_held(per_device* pdev) {
    KIRQL irql;
    KeAcquireSpinLock(&pdev->hold_queue_lock, &irql);
    IRP* taken = nullptr;
    while (!taken && !IsListEmpty(&pdev->hold_queue)) {
        LIST_ENTRY* entry = RemoveHeadList(&pdev->hold_queue);
        IRP* irp = kx7350_irp_of(entry);
        if (IoSetCancelRoutine(irp, nullptr))
            taken = irp;
        else
            InitializeListHead(entry);
    }
    KeReleaseSpinLock(&pdev->hold_queue_lock, irql);
    return taken;
}

}  // namespace

NTSTATUS kx7350_complete_with(IRP* irp, NTSTATUS status) {
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

int32_t kx7350_io_increment(per_device* pdev) {
    int32_t count = InterlockedIncrement(&pdev->io_count);
    if (count == 2) KeClearEvent(&pdev->stop_event);
    return count;
}

int32_t kx7350_io_decrement(per_device* pdev) {
    int32_t count = InterlockedDecrement(&pdev->io_count);
    if (count == 1) KeSetEvent(&pdev->stop_event, IO_NO_INCREMENT, FALSE);
    if (count == 0) KeSetEvent(&pdev->remove_event, IO_NO_INCREMENT, FALSE);
    return count;
}

NTSTATUS kx7350_queue_request(per_device* pdev, IRP* irp) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    if (irp->Cancel) {
        kx7350_complete_with(irp, STATUS_CANCELLED);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return STATUS_CANCELLED;
    }
    irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&pdev->hold_queue_lock, &irql);
    // A release clears the flag before it empties the queue under this lock: a request that finds
    // the flag cleared here would come after the release's last look and stay held for good, so
    // it goes on as if it had never been held.
    const bool released = __atomic_load_n(&pdev->hold_requests, __ATOMIC_RELAXED) == 0;
    bool cancelled_meanwhile = false;
    if (!released) {
        IoSetCancelRoutine(irp, kx7350_cancel_queued);
        // Cancelled between the test above and the routine's installation: nobody called it, so
        // the request is failed here (it was already marked pending, hence the pending answer).
        cancelled_meanwhile = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
        if (!cancelled_meanwhile) InsertTailList(&pdev->hold_queue, &irp->Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(&pdev->hold_queue_lock, irql);
    if (released)
        kx7350_forward_counted(pdev, irp);
    else if (cancelled_meanwhile)
        kx7350_complete_with(irp, STATUS_CANCELLED);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return STATUS_PENDING;
}

void kx7350_process_queued_requests(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    while (IRP* irp = kx7350_take_held(pdev)) kx7350_forward_counted(pdev, irp);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}

void kx7350_cancel_queued(DEVICE_OBJECT* device_object, IRP* irp) {
    auto* pdev = static_cast<per_device*>(device_object->DeviceExtension);
    // Entered with the system cancel lock held: the log file cannot be written at this level.
    KX7350_ISR_LOG(LOG_TRACE, "ENTER\n");
    IoSetCancelRoutine(irp, nullptr);
    KeAcquireSpinLockAtDpcLevel(&pdev->hold_queue_lock);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLockFromDpcLevel(&pdev->hold_queue_lock);
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (KeGetCurrentIrql() <= APC_LEVEL)
        KX7350_LOG(LOG_TRACE, "EXIT\n");
    else
        KX7350_ISR_LOG(LOG_TRACE, "EXIT\n");
}

NTSTATUS kx7350_dispatch_pass_through(DEVICE_OBJECT* device_object, IRP* irp) {
    KX7350_TRACE_MODULE(KX7350_MODULE_ENTRY);
    auto* pdev = static_cast<per_device*>(device_object->DeviceExtension);
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    NTSTATUS status;
    if (__atomic_load_n(&pdev->hold_requests, __ATOMIC_RELAXED) == 0) {
        status = kx7350_forward_counted(pdev, irp);
    } else if (pdev->attached == 0) {
        KX7350_LOG(LOG_ERROR, "Attempt to queue IRP for non-attached device.\r\n");
        status = kx7350_complete_with(irp, STATUS_UNSUCCESSFUL);
    } else {
        status = kx7350_queue_request(pdev, irp);
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}

NTSTATUS kx7350_cleanup(DEVICE_OBJECT* device_object, IRP* irp) {
    auto* pdev = static_cast<per_device*>(device_object->DeviceExtension);
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    kx7350_io_increment(pdev);
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(pdev->lower_device_object, irp);
    kx7350_io_decrement(pdev);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}

NTSTATUS kx7350_shutdown(DEVICE_OBJECT* device_object, IRP* irp) {
    auto* pdev = static_cast<per_device*>(device_object->DeviceExtension);
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    kx7350_io_increment(pdev);
    FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;

    // The held requests of the shutdown's own file object are set aside; the others go back in
    // the order they were held.
    LIST_ENTRY cancelled;
    LIST_ENTRY kept;
    InitializeListHead(&cancelled);
    InitializeListHead(&kept);
    KIRQL irql;
    KeAcquireSpinLock(&pdev->hold_queue_lock, &irql);
    while (!IsListEmpty(&pdev->hold_queue)) {
        LIST_ENTRY* entry = RemoveHeadList(&pdev->hold_queue);
        IRP* held = kx7350_irp_of(entry);
        if (IoGetCurrentIrpStackLocation(held)->FileObject != file) {
            InsertTailList(&kept, entry);
        } else if (IoSetCancelRoutine(held, nullptr)) {
            held->Cancel = TRUE;
            InsertTailList(&cancelled, entry);
        } else {
            InitializeListHead(entry);  // its cancel routine is already under way
        }
    }
    while (!IsListEmpty(&kept)) InsertTailList(&pdev->hold_queue, RemoveHeadList(&kept));
    KeReleaseSpinLock(&pdev->hold_queue_lock, irql);

    while (!IsListEmpty(&cancelled)) kx7350_complete_with(kx7350_irp_of(RemoveHeadList(&cancelled)), STATUS_CANCELLED);
    kx7350_complete_with(irp, STATUS_CANCELLED);
    kx7350_io_decrement(pdev);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return STATUS_CANCELLED;
}
