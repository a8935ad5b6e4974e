// Configuration access through the bus driver, the completion of forwarded Plug and Play
// requests, and the board's bus location.
#include "core/records.h"
#include "win2000/driver/shell.h"

KX7350_TRACE_MODULE(KX7350_MODULE_PCI);

NTSTATUS kx7350_read_write_config_space(DEVICE_OBJECT* device_object, uint32_t write_flag, void* buffer,
                                        uint32_t offset, uint32_t length) {
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        // The log file cannot be written at this level: these lines go to the debugger.
        KX7350_ISR_LOG(LOG_TRACE, "ENTER\n");
        KX7350_ISR_LOG(LOG_ERROR, "Attempt to kx7350_read_write_config_space at IRQL >= DISPATCH_LEVEL\r\n");
        KX7350_ISR_LOG(LOG_TRACE, "EXIT\n");
        return STATUS_UNSUCCESSFUL;
    }
    KX7350_LOG(LOG_TRACE, "ENTER\n");

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // From the top of the stack: once the board's own device object is attached the request
    // passes through its Plug and Play routine, which forwards it unchanged.
    DEVICE_OBJECT* top = IoGetAttachedDeviceReference(device_object);
    IO_STATUS_BLOCK io_status{};
    NTSTATUS status;
    IRP* irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &io_status);
    if (!irp) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
        next->MinorFunction = write_flag == 1 ? IRP_MN_WRITE_CONFIG : IRP_MN_READ_CONFIG;
        next->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
        next->Parameters.ReadWriteConfig.Buffer = buffer;
        next->Parameters.ReadWriteConfig.Offset = offset;
        next->Parameters.ReadWriteConfig.Length = length;
        // Every Plug and Play request carries this until a driver handles it.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        status = IoCallDriver(top, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = io_status.Status;
        }
    }
    ObDereferenceObject(top);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}

NTSTATUS kx7350_pnp_complete(DEVICE_OBJECT* device_object, IRP* irp, void* context) {
    (void)device_object;
    // Runs in whatever context the lower driver completes in: it touches only the request and
    // the event, and traces nothing.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_PNP) {
        switch (stack->MinorFunction) {
            case IRP_MN_START_DEVICE:
            case IRP_MN_CANCEL_REMOVE_DEVICE:
            case IRP_MN_CANCEL_STOP_DEVICE:
            case IRP_MN_QUERY_CAPABILITIES:
                // The sender owns the request again and completes it after its wait.
                KeSetEvent(static_cast<KEVENT*>(context), 0, FALSE);
                return STATUS_MORE_PROCESSING_REQUIRED;
            default:
                break;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS kx7350_get_bus_location(DEVICE_OBJECT* physical_device_object, uint16_t* bus, uint16_t* device,
                                 uint16_t* function) {
    constexpr uint16_t kUnknown = 0xFFFF;
    uint32_t bus_number = 0;
    uint32_t address = 0;
    uint32_t length = 0;
    NTSTATUS bus_status =
        IoGetDeviceProperty(physical_device_object, DevicePropertyBusNumber, sizeof bus_number, &bus_number, &length);
    NTSTATUS address_status =
        IoGetDeviceProperty(physical_device_object, DevicePropertyAddress, sizeof address, &address, &length);
    *bus = NT_SUCCESS(bus_status) ? static_cast<uint16_t>(bus_number) : kUnknown;
    *device = NT_SUCCESS(address_status) ? static_cast<uint16_t>(address >> 16) : kUnknown;
    *function = NT_SUCCESS(address_status) ? static_cast<uint16_t>(address) : kUnknown;
    return NT_SUCCESS(bus_status) ? address_status : bus_status;
}
