// The device-control entry: every client request reaches the dispatcher through here.
#include "core/dispatch.h"
#include "core/irql_check.h"
#include "core/low32.h"
#include "core/records.h"
#include "win2000/driver/shell.h"

KX7350_TRACE_MODULE(KX7350_MODULE_IOCTL);

namespace {

// Device-control requests complete with this boost for the waiting client.
constexpr int8_t KX7350_IOCTL_BOOST = 2;

}  // namespace

NTSTATUS kx7350_ioctl(DEVICE_OBJECT* device_object, IRP* irp) {
    KIRQL entry_irql = KeGetCurrentIrql();
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    // The open stored the handle's slot in the file object; a request without one is the
    // driver's own.
    uint32_t per_open_index = stack->FileObject
                                  ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stack->FileObject->FsContext))
                                  : KX7350_PRIVATE_OPEN;
    per_device* pdev = static_cast<per_device*>(device_object->DeviceExtension);
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    KX7350_LOG(LOG_DETAIL, "per_open_index = %d\n", per_open_index);
    KX7350_LOG(LOG_INFO, "per_device = 0x%X\n", kx7350_low32(pdev));

    int result;
    if (!pdev) {
        KX7350_LOG(LOG_ERROR, "per_device == NULL\n");
        result = KX7350_DR_ERR_FAILED;
    } else {
        // Method neither: the client's record address goes to the handler unprobed; the
        // handler's copies check it.
        result = kx7350_ioctl_do_the_work(pdev, per_open_index, stack->Parameters.DeviceIoControl.Type3InputBuffer,
                                          stack->Parameters.DeviceIoControl.IoControlCode);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (result != KX7350_DR_OK) {
        KX7350_LOG(LOG_INFO, "failure, status = %d\n", result);
        status = STATUS_UNSUCCESSFUL;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, KX7350_IOCTL_BOOST);

    // A handler that left the level raised fails the call; the request keeps the status it was
    // completed with.
    NTSTATUS returned = status;
    KX7350_IRQL_CHECK(entry_irql, returned);
    const KIRQL exit_irql = KeGetCurrentIrql();
    if (exit_irql > APC_LEVEL)
        KX7350_ISR_LOG(LOG_TRACE, "EXIT\n");
    else
        KX7350_LOG(LOG_TRACE, "EXIT\n");
    return returned;
}
