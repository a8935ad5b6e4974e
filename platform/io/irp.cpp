// Requests: allocation, sending down a stack, completion with its routines, cancellation.
#include <atomic>
#include <cstring>

#include "platform/io/bug.h"
#include "platform/io/io_manager.h"
#include "platform/io/irp_node.h"

namespace platform {

namespace {

// Set when an injected fault left this thread's level raised at a completion; the client call
// that sent the request lowers it again.
thread_local bool t_raised_by_fault = false;

}  // namespace

IrpNode* IoManager::irp_node(IRP* irp) {
    std::lock_guard lock(irps_mutex_);
    auto it = irps_.find(irp);
    return it == irps_.end() ? nullptr : it->second.get();
}

bool IoManager::irp_active(IRP* irp) {
    std::lock_guard lock(irps_mutex_);
    auto it = irps_.find(irp);
    return it != irps_.end() && it->second->state == IrpNode::State::active;
}

IRP* IoManager::allocate_irp(int8_t stack_size, bool synchronous, KEVENT* event, IO_STATUS_BLOCK* iosb) {
    if (stack_size < 1) io_bug(kBugDriverFault, "request for a device without stack locations");
    auto fresh = std::make_unique<IrpNode>();
    fresh->kind = synchronous ? IrpNode::Kind::synchronous : IrpNode::Kind::managed;
    // One location more than asked for, below the first: a driver that fills the location after
    // the last one writes there harmlessly before IoCallDriver stops the machine.
    fresh->stack.resize(static_cast<std::size_t>(stack_size) + 1);
    IRP& irp = fresh->irp;
    irp.Type = 6;
    irp.Size = sizeof(IRP);
    irp.StackCount = stack_size;
    irp.CurrentLocation = static_cast<int8_t>(stack_size + 1);
    irp.Tail.Overlay.CurrentStackLocation = fresh->stack.data() + stack_size + 1;
    irp.UserEvent = event;
    irp.UserIosb = iosb;
    irp.Platform = fresh.get();
    std::lock_guard lock(irps_mutex_);
    irps_[&irp] = std::move(fresh);
    return &irp;
}

void IoManager::complete_request(IRP* irp) {
    IrpNode* request = nullptr;
    {
        std::lock_guard lock(irps_mutex_);
        auto it = irps_.find(irp);
        if (it == irps_.end() || it->second->state != IrpNode::State::active)
            io_bug(kBugMultipleComplete, "request completed twice (or never sent)",
                   reinterpret_cast<uintptr_t>(irp));
        request = it->second.get();
        if (irp->IoStatus.Status == STATUS_PENDING)
            io_bug(kBugMultipleComplete, "request completed with STATUS_PENDING", reinterpret_cast<uintptr_t>(irp));
        if (irp->CancelRoutine)
            io_bug(kBugCancelStateInCompletedIrp, "request completed with its cancel routine still set",
                   reinterpret_cast<uintptr_t>(irp));
        if (irp->CurrentLocation > irp->StackCount)
            io_bug(kBugMultipleComplete, "request completed before any driver received it",
                   reinterpret_cast<uintptr_t>(irp));
        request->state = IrpNode::State::completing;
    }
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        io_bug(kBugDriverFault, "request completed above DISPATCH_LEVEL", reinterpret_cast<uintptr_t>(irp));

    // From the completing driver's location up to the sender's, each location's routine (set by
    // the driver above it) sees the request once.
    IO_STACK_LOCATION* location = irp->Tail.Overlay.CurrentStackLocation;
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
    while (irp->CurrentLocation <= irp->StackCount + 1) {
        irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        NTSTATUS status = irp->IoStatus.Status;
        PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        void* context = location->Context;
        bool call = routine && ((NT_SUCCESS(status) && (location->Control & SL_INVOKE_ON_SUCCESS)) ||
                                (!NT_SUCCESS(status) && (location->Control & SL_INVOKE_ON_ERROR)) ||
                                (irp->Cancel && (location->Control & SL_INVOKE_ON_CANCEL)));
        if (call) {
            DEVICE_OBJECT* device = irp->CurrentLocation == irp->StackCount + 1
                                        ? nullptr
                                        : irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
            // The routine may hand the request back to its driver, which may complete it again
            // on another thread before the routine has even returned: from here the request is
            // that driver's, and after STATUS_MORE_PROCESSING_REQUIRED it is not touched again.
            {
                std::lock_guard lock(irps_mutex_);
                request->state = IrpNode::State::active;
            }
            if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
            std::lock_guard lock(irps_mutex_);
            if (request->state != IrpNode::State::active)
                io_bug(kBugMultipleComplete, "request completed by a driver whose completion routine let it go on",
                       reinterpret_cast<uintptr_t>(irp));
            request->state = IrpNode::State::completing;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            IoMarkIrpPending(irp);
        }
        std::memset(location, 0, sizeof *location);
        ++location;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
    }

    bool raise = false;
    if (request->kind == IrpNode::Kind::synchronous) {
        KEVENT* event = irp->UserEvent;
        if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
        {
            std::lock_guard lock(irps_mutex_);
            irps_.erase(irp);
        }
        if (event) KeSetEvent(event, 0, FALSE);
    } else {
        {
            std::lock_guard lock(irps_mutex_);
            request->state = IrpNode::State::completed;
            raise = raise_at_completion_;
            raise_at_completion_ = false;
        }
        // Notified under the lock: once the sender sees `done` this thread is through with the
        // request, which the sender then frees.
        std::lock_guard lock(request->done_mutex);
        request->done = true;
        request->done_changed.notify_all();
    }
    if (raise) {
        KfRaiseIrql(DISPATCH_LEVEL);
        t_raised_by_fault = true;
    }
}

void IoManager::raise_irql_at_next_completion() {
    std::lock_guard lock(irps_mutex_);
    raise_at_completion_ = true;
}

NTSTATUS IoManager::send_and_wait(DEVICE_OBJECT* device, IRP* irp) {
    IrpNode* request = irp_node(irp);
    KIRQL entry = KeGetCurrentIrql();
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        std::unique_lock lock(request->done_mutex);
        request->done_changed.wait(lock, [&] { return request->done; });
        status = irp->IoStatus.Status;
    } else {
        std::lock_guard lock(irps_mutex_);
        if (request->state != IrpNode::State::completed)
            io_bug(kBugDriverFault, "dispatch routine returned without completing or pending the request",
                   reinterpret_cast<uintptr_t>(irp), static_cast<uint32_t>(status));
    }
    if (KeGetCurrentIrql() != entry) {
        if (!t_raised_by_fault)
            io_bug(kBugIrqlAtSystemService, "request returned to its sender at a raised IRQL",
                   KeGetCurrentIrql(), entry);
        t_raised_by_fault = false;
        KfLowerIrql(entry);
    }
    // A request that went pending may still be in its completion on another thread.
    {
        std::unique_lock lock(request->done_mutex);
        request->done_changed.wait(lock, [&] { return request->done; });
    }
    std::lock_guard lock(irps_mutex_);
    irps_.erase(irp);
    return status;
}

}  // namespace platform

// ---- Kernel entry points ----
using platform::io_manager;

NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
    if (!io_manager().irp_active(irp))
        platform::io_bug(platform::kBugDriverFault, "IoCallDriver with a request that is not in flight",
                         reinterpret_cast<uintptr_t>(irp));
    if (!device || !device->DriverObject)
        platform::io_bug(platform::kBugDriverFault, "IoCallDriver without a device",
                         reinterpret_cast<uintptr_t>(irp));
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0)
        platform::io_bug(platform::kBugNoMoreStackLocations, "request sent past its last stack location",
                         reinterpret_cast<uintptr_t>(irp));
    IO_STACK_LOCATION* stack = --irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = device;
    if (stack->MajorFunction == IRP_MJ_POWER) io_manager().power_delivered(irp, device);
    PDRIVER_DISPATCH routine = device->DriverObject->MajorFunction[stack->MajorFunction];
    if (!routine)
        platform::io_bug(platform::kBugDriverFault, "driver without a routine for the request's major function",
                         stack->MajorFunction);
    return routine(device, irp);
}

void IoCompleteRequest(IRP* irp, int8_t) { io_manager().complete_request(irp); }

IRP* IoBuildSynchronousFsdRequest(uint32_t major_function, DEVICE_OBJECT* device, void*, uint32_t,
                                  LARGE_INTEGER*, KEVENT* event, IO_STATUS_BLOCK* io_status) {
    platform::IoManager& manager = io_manager();
    if (manager.injected(platform::IoFault::allocate_irp)) return nullptr;
    IRP* irp = manager.allocate_irp(device->StackSize, true, event, io_status);
    irp->RequestorMode = KernelMode;
    IoGetNextIrpStackLocation(irp)->MajorFunction = static_cast<uint8_t>(major_function);
    return irp;
}

void IoAcquireCancelSpinLock(KIRQL* irql) { KeAcquireSpinLock(io_manager().cancel_lock(), irql); }

void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(io_manager().cancel_lock(), irql); }

PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine) {
    return std::atomic_ref<PDRIVER_CANCEL>(irp->CancelRoutine).exchange(routine);
}

BOOLEAN IoCancelIrp(IRP* irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    irp->CancelIrql = irql;
    // The routine releases the cancel lock at irp->CancelIrql.
    routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
    return TRUE;
}
