// Interim shell routines: what the driver object's remaining entry points do until their full
// versions are built (request bookkeeping and the hold queue, Plug and Play with its queries,
// power, the full board start and stop, crash capture). Each does the least that lets a board be
// attached, started, used by clients, stopped and removed:
//   - requests of other major functions, cleanup and power go to the lower driver;
//   - shutdown cancels itself;
//   - Plug and Play: start after the lower driver, the stop and remove queries refused while
//     handles are open, stop, remove (stop, detach, drop from the stack, delete);
//   - start maps the register window, sizes board memory and runs the data-structure set-up;
//     no reset, no interrupt, no service thread;
//   - the crash callback does nothing: no board arms the capture yet.
#include "core/data_structure_init.h"
#include "core/records.h"
#include "hwctl/registers.h"
#include "platform/kernel/hal.h"
#include "win2000/driver/shell.h"

KX7350_TRACE_MODULE(KX7350_MODULE_ENTRY);

namespace {

// Length of the memory resource taken as the register window at start, and the length that is
// mapped and later unmapped, so the map and unmap calls always agree.
constexpr uint32_t KX7350_PCI_BAR1_SIZE = 0x1000;
// Bytes of configuration space read at start; the revision byte (0x08) and the subsystem bytes
// (0x2E, 0x2F) read from it all lie within it.
constexpr uint32_t KX7350_CONFIG_HEADER_SIZE = 256;

// Completes the request with no bytes transferred and hands back the same status, so a caller can
// complete and return in one statement.
NTSTATUS kx7350_complete(IRP* irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// This driver's stack location is skipped, so no completion routine of this driver runs and the
// request is not this routine's to touch once IoCallDriver returns.
NTSTATUS kx7350_pass_down(per_device* pdev, IRP* irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(pdev->lower_device_object, irp);
}

// Sends the request down and waits until the lower driver has finished with it; the request is
// ours again afterwards.
NTSTATUS kx7350_forward_and_wait(per_device* pdev, IRP* irp) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Success, error and cancel are all selected, so kx7350_pnp_complete is handed the event
    // whatever the lower driver answers.
    IoSetCompletionRoutine(irp, kx7350_pnp_complete, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(pdev->lower_device_object, irp);
    // A synchronous answer already is the final status; only a pending one waits, and then the
    // status is read back from the request itself.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

// Unmaps only when a mapping exists and then clears the pointer, so a second call, or one after a
// failed map, does nothing.
void kx7350_unmap_registers(per_device* pdev) {
    if (pdev->hw_mapping.register_kva) MmUnmapIoSpace(pdev->hw_mapping.register_kva, KX7350_PCI_BAR1_SIZE);
    pdev->hw_mapping.register_kva = nullptr;
}

}  // namespace

// Requests of other major functions go down untouched while the board is attached; once detached
// they fail as delete pending without reaching the lower driver.
NTSTATUS kx7350_dispatch_pass_through(DEVICE_OBJECT* device_object, IRP* irp) {
    auto* pdev = static_cast<per_device*>(device_object->DeviceExtension);
    if (!pdev->attached) return kx7350_complete(irp, STATUS_DELETE_PENDING);
    return kx7350_pass_down(pdev, irp);
}

// Passed down without looking at the attached flag.
NTSTATUS kx7350_cleanup(DEVICE_OBJECT* device_object, IRP* irp) {
    return kx7350_pass_down(static_cast<per_device*>(device_object->DeviceExtension), irp);
}

// Shutdown is failed as cancelled here and never reaches the lower driver.
NTSTATUS kx7350_shutdown(DEVICE_OBJECT* device_object, IRP* irp) {
    (void)device_object;
    return kx7350_complete(irp, STATUS_CANCELLED);
}

// Power requests go down unchanged; nothing is answered or recorded here.
NTSTATUS kx7350_power(DEVICE_OBJECT* device_object, IRP* irp) {
    return kx7350_pass_down(static_cast<per_device*>(device_object->DeviceExtension), irp);
}

// A detached board fails every request as delete pending. Start, capabilities and the two cancels
// are completed here once the lower drivers are done; the queries, stop, remove and any other
// minor code end up passed down.
NTSTATUS kx7350_pnp(DEVICE_OBJECT* device_object, IRP* irp) {
    auto* pdev = static_cast<per_device*>(device_object->DeviceExtension);
    if (!pdev->attached) return kx7350_complete(irp, STATUS_DELETE_PENDING);
    NTSTATUS status;
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE:
            // The board is set up only after the lower drivers have started; a lower failure
            // completes the request without touching the board. Example: the lower driver answers
            // success, kx7350_start finds no BAR1 range and returns STATUS_UNSUCCESSFUL, and that
            // status completes the request.
            status = kx7350_forward_and_wait(pdev, irp);
            if (NT_SUCCESS(status)) status = kx7350_start(device_object, irp);
            return kx7350_complete(irp, status);
        case IRP_MN_QUERY_CAPABILITIES:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            status = kx7350_forward_and_wait(pdev, irp);
            // The two cancels lift the hold a query may have set; a capabilities query leaves it
            // as it is. The minor code can be read again after the wait because the current stack
            // location is still this driver's.
            if (IoGetCurrentIrpStackLocation(irp)->MinorFunction != IRP_MN_QUERY_CAPABILITIES)
                __atomic_store_n(&pdev->hold_requests, 0u, __ATOMIC_RELAXED);
            return kx7350_complete(irp, status);
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
            // Refused only while the board is started and a handle is open; a board that is not
            // started passes the query down and holds nothing.
            if (pdev->started && pdev->open_count > 0) return kx7350_complete(irp, STATUS_FILES_OPEN);
            // The hold is lifted again by a cancel, by remove, or by the next successful start.
            if (pdev->started) __atomic_store_n(&pdev->hold_requests, 1u, __ATOMIC_RELAXED);
            return kx7350_pass_down(pdev, irp);
        case IRP_MN_STOP_DEVICE:
            // The board is released only if it was started; the lower driver gets the stop either
            // way.
            if (pdev->started) kx7350_hw_stop(pdev);
            return kx7350_pass_down(pdev, irp);
        case IRP_MN_REMOVE_DEVICE: {
            // kx7350_hw_stop runs before kx7350_detach because it refuses a started board that is
            // no longer attached; on a board never started it returns at once.
            __atomic_store_n(&pdev->hold_requests, 0u, __ATOMIC_RELAXED);
            kx7350_hw_stop(pdev);
            kx7350_detach(pdev);
            // Read before the request goes down, since the device object and its extension are
            // deleted below.
            DEVICE_OBJECT* lower = pdev->lower_device_object;
            status = kx7350_pass_down(pdev, irp);
            if (pdev->interface_name.Buffer) RtlFreeUnicodeString(&pdev->interface_name);
            IoDetachDevice(lower);
            IoDeleteDevice(device_object);
            return status;
        }
        default:
            return kx7350_pass_down(pdev, irp);
    }
}

// Collects the resources, reads configuration space, maps the register window, sizes board memory
// and runs the data-structure set-up; only a complete run sets started and lifts the hold.
NTSTATUS kx7350_start(DEVICE_OBJECT* device_object, IRP* irp) {
    auto* pdev = static_cast<per_device*>(device_object->DeviceExtension);
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    if (pdev->started) {
        // Refused as it is: the board keeps running.
        KX7350_LOG(LOG_ERROR, "Attempt to start device that is already started\r\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return STATUS_UNSUCCESSFUL;
    }
    if (!pdev->attached) {
        KX7350_LOG(LOG_ERROR, "Attempt to start device that is not attached\r\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return STATUS_DELETE_PENDING;
    }
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    CM_RESOURCE_LIST* raw = stack->Parameters.StartDevice.AllocatedResources;
    CM_RESOURCE_LIST* translated = stack->Parameters.StartDevice.AllocatedResourcesTranslated;
    // Both lists must be present; only the first full descriptor list of each is read, and raw and
    // translated descriptors are paired by their index.
    if (!raw || !translated) {
        KX7350_LOG(LOG_ERROR, "AllocatedResources list bad.\r\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return STATUS_UNSUCCESSFUL;
    }
    const CM_PARTIAL_RESOURCE_LIST& raw_list = raw->List[0].PartialResourceList;
    const CM_PARTIAL_RESOURCE_LIST& translated_list = translated->List[0].PartialResourceList;
    for (uint32_t i = 0; i < raw_list.Count; ++i) {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR& r = raw_list.PartialDescriptors[i];
        const CM_PARTIAL_RESOURCE_DESCRIPTOR& t = translated_list.PartialDescriptors[i];
        // A memory range exactly 0x1000 bytes long is the register window, any other memory range
        // is board memory (a later one overwrites an earlier one), and an interrupt keeps its
        // level as the line. Example: ranges of 0x1000 and 0x4000000 bytes give registers from the
        // first and memory from the second.
        if (r.Type == CmResourceTypeMemory && r.u.Memory.Length == KX7350_PCI_BAR1_SIZE) {
            pdev->hw_mapping.register_bus = static_cast<uint64_t>(r.u.Memory.Start.QuadPart);
            pdev->hw_mapping.register_physical = static_cast<uint64_t>(t.u.Memory.Start.QuadPart);
        } else if (r.Type == CmResourceTypeMemory) {
            pdev->hw_mapping.memory_bus = static_cast<uint64_t>(r.u.Memory.Start.QuadPart);
            pdev->hw_mapping.memory_physical = static_cast<uint64_t>(t.u.Memory.Start.QuadPart);
        } else if (r.Type == CmResourceTypeInterrupt) {
            pdev->interrupt_line = static_cast<uint8_t>(r.u.Interrupt.Level);
        }
    }
    // Only the register window is required; a missing memory range or interrupt does not fail
    // start here.
    if (!pdev->hw_mapping.register_physical) {
        KX7350_LOG(LOG_ERROR, "Invalid PCI configuration, required resource not allocated. Need BAR1 memory window.");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return STATUS_UNSUCCESSFUL;
    }
    uint8_t header[KX7350_CONFIG_HEADER_SIZE] = {};
    NTSTATUS read = kx7350_read_write_config_space(pdev->physical_device_object, 0, header, 0, sizeof header);
    if (!NT_SUCCESS(read)) {
        KX7350_LOG(LOG_ERROR, "KX7350_read_write_config_space() failed for read. Code 0x%0X\r\n", read);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return STATUS_UNSUCCESSFUL;
    }
    per_host* host = kx7350_host();
    // A nonzero forced revision on the host overrides the byte at 0x08. The subsystem ID is
    // assembled low byte first: 0x34 at 0x2E and 0x12 at 0x2F give 0x1234.
    pdev->pci_revision = static_cast<uint8_t>(host->force_pci_rev ? host->force_pci_rev : header[0x08]);
    pdev->pci_subsystem_id = static_cast<uint16_t>(header[0x2E] | header[0x2F] << 8);

    PHYSICAL_ADDRESS registers;
    registers.QuadPart = static_cast<int64_t>(pdev->hw_mapping.register_physical);
    // Mapped uncached, so each register read and write reaches the board.
    pdev->hw_mapping.register_kva = static_cast<uint8_t*>(MmMapIoSpace(registers, KX7350_PCI_BAR1_SIZE, MmNonCached));
    if (!pdev->hw_mapping.register_kva) {
        KX7350_LOG(LOG_ERROR, "MmMapIoSpace(kx7350_PCI_BAR1_SIZE) failed\r\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return STATUS_UNSUCCESSFUL;
    }
    // One read of the status register gives both the memory size and the window size, in
    // megabytes, through the two helpers.
    uint32_t hw_status =
        READ_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(pdev->hw_mapping.register_kva + HwStatus));
    pdev->memory_size = kx7350_hwstatus_memory_mb(hw_status);
    pdev->bar0_size_mb = kx7350_hwstatus_window_mb(hw_status);

    int initialised = kx7350_driver_data_structure_init(pdev);
    uint16_t function = 0;
    // The bus location is read whatever the set-up answered; failure is handled only afterwards.
    kx7350_get_bus_location(pdev->physical_device_object, &pdev->pci_bus, &pdev->pci_slot, &function);
    // The mapping is undone and the set-up's cleanup runs; started stays 0, so a later start is
    // not refused as already started.
    if (initialised != KX7350_DR_OK) {
        kx7350_unmap_registers(pdev);
        kx7350_driver_data_structure_cleanup(pdev);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return STATUS_UNSUCCESSFUL;
    }
    pdev->started = 1;
    __atomic_store_n(&pdev->hold_requests, 0u, __ATOMIC_RELAXED);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return STATUS_SUCCESS;
}

// Undoes start in reverse order: unmap, data-structure cleanup, then started cleared. A board that
// is not started counts as success, so stop and remove may call this without checking first; a
// started board that is detached is refused and stays started.
int kx7350_hw_stop(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    if (!pdev) {
        KX7350_LOG(LOG_ERROR, "per_device is NULL");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_FAILED;
    }
    if (!pdev->started) {
        KX7350_LOG(LOG_ERROR, "Attempt to stop device that is already stopped\r\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_OK;
    }
    if (!pdev->attached) {
        KX7350_LOG(LOG_ERROR, "Attempt to stop device that is not attached\r\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_FAILED;
    }
    kx7350_unmap_registers(pdev);
    kx7350_driver_data_structure_cleanup(pdev);
    pdev->started = 0;
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

// Both arguments are ignored and nothing is captured.
void kx7350_bugcheck_callback(void* buffer, uint32_t length) {
    (void)buffer;
    (void)length;
}
