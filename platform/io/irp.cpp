// Requests: allocation, sending down a stack, completion with its routines, cancellation.
#include <atomic>
#include <cstring>

#include "platform/io/bug.h"
#include "platform/io/io_manager.h"
#include "platform/io/irp_node.h"
#include "platform/io/irp_pool.h"

namespace platform {

namespace {

// Set when an injected fault left this thread's level raised at a completion; the client call
// that sent the request lowers it again.
thread_local bool t_raised_by_fault = false;

}  // namespace

IrpNode* IoManager::irp_node(IRP* irp) { return irp ? static_cast<IrpNode*>(irp->Platform) : nullptr; }

bool IoManager::irp_active(IRP* irp) {
    IrpNode* request = irp_node(irp);
    return request && request->state.load() == IrpNode::State::active;
}

IRP* IoManager::start_irp(IrpNode* request, int8_t stack_size, bool synchronous, KEVENT* event, IO_STATUS_BLOCK* iosb) {
    if (stack_size < 1) io_bug(kBugDriverFault, "request for a device without stack locations");
    request->kind = synchronous ? IrpNode::Kind::synchronous : IrpNode::Kind::managed;
    request->done.store(0);
    request->reusable = true;
    // One location more than asked for, below the first: a driver that fills the location after
    // the last one writes there harmlessly before IoCallDriver stops the machine.
    request->stack.assign(static_cast<std::size_t>(stack_size) + 1, IO_STACK_LOCATION{});
    IRP& irp = request->irp;
    irp = IRP{};
    irp.Type = 6;
    irp.Size = sizeof(IRP);
    irp.StackCount = stack_size;
    irp.CurrentLocation = static_cast<int8_t>(stack_size + 1);
    irp.Tail.Overlay.CurrentStackLocation = request->stack.data() + stack_size + 1;
    irp.UserEvent = event;
    irp.UserIosb = iosb;
    irp.Platform = request;
    request->state.store(IrpNode::State::active);
    return &irp;
}

IRP* IoManager::allocate_irp(int8_t stack_size, bool synchronous, KEVENT* event, IO_STATUS_BLOCK* iosb) {
    return start_irp(irps_->take(), stack_size, synchronous, event, iosb);
}

void IoManager::free_irp(IRP* irp) { irps_->give(static_cast<IrpNode*>(irp->Platform)); }

std::size_t IoManager::request_records() const { return irps_->size(); }

void IoManager::complete_request(IRP* irp) {
    IrpNode* request = irp_node(irp);
    IrpNode::State expected = IrpNode::State::active;
    if (!request || !request->state.compare_exchange_strong(expected, IrpNode::State::completing))
        io_bug(kBugMultipleComplete, "request completed twice (or never sent)", reinterpret_cast<uintptr_t>(irp));
    if (irp->IoStatus.Status == STATUS_PENDING)
        io_bug(kBugMultipleComplete, "request completed with STATUS_PENDING", reinterpret_cast<uintptr_t>(irp));
    if (irp->CancelRoutine)
        io_bug(kBugCancelStateInCompletedIrp, "request completed with its cancel routine still set",
               reinterpret_cast<uintptr_t>(irp));
    if (irp->CurrentLocation > irp->StackCount)
        io_bug(kBugMultipleComplete, "request completed before any driver received it",
               reinterpret_cast<uintptr_t>(irp));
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
            request->state.store(IrpNode::State::active);
            if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
            IrpNode::State still = IrpNode::State::active;
            if (!request->state.compare_exchange_strong(still, IrpNode::State::completing))
                io_bug(kBugMultipleComplete, "request completed by a driver whose completion routine let it go on",
                       reinterpret_cast<uintptr_t>(irp));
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
        free_irp(irp);
        if (event) KeSetEvent(event, 0, FALSE);
    } else {
        // Read before the exchange: completions on many threads do not all write the flag.
        raise = raise_at_completion_.load(std::memory_order_relaxed) && raise_at_completion_.exchange(false);
        request->state.store(IrpNode::State::completed);
        // Once the sender sees `done` this thread is through with the request, which the sender
        // then frees; records are never freed, so the wake-up may come late to a new request.
        request->done.store(1, std::memory_order_release);
        request->done.notify_all();
    }
    if (raise) {
        KfRaiseIrql(DISPATCH_LEVEL);
        t_raised_by_fault = true;
    }
}

void IoManager::raise_irql_at_next_completion() { raise_at_completion_ = true; }

namespace {

void wait_done(IrpNode* request) {
    while (!request->done.load(std::memory_order_acquire)) request->done.wait(0);
}

}  // namespace

NTSTATUS IoManager::send_and_wait(DEVICE_OBJECT* device, IRP* irp) {
    NTSTATUS status = call_and_wait(device, irp);
    free_irp(irp);
    return status;
}

NTSTATUS IoManager::call_and_wait(DEVICE_OBJECT* device, IRP* irp) {
    IrpNode* request = irp_node(irp);
    KIRQL entry = KeGetCurrentIrql();
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        wait_done(request);
        status = irp->IoStatus.Status;
    } else if (request->state.load() != IrpNode::State::completed) {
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
    wait_done(request);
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
