// Requests that other kernel components send to a device stack (a read from a filter above, a
// shutdown notice), each from a thread of its own so that a request a driver holds does not
// hold up its sender's caller; and their cancellation.
#include "platform/io/bug.h"
#include "platform/io/io_manager.h"
#include "platform/io/irp_node.h"

namespace platform {

IoManager::SentRequest IoManager::send_request(DEVICE_OBJECT* physical_device, uint8_t major, FILE_OBJECT* file) {
    auto returned = std::make_shared<std::promise<NTSTATUS>>();
    auto final = std::make_shared<std::promise<NTSTATUS>>();
    SentRequest sent{nullptr, returned->get_future().share(), final->get_future().share()};
    KernelScope scope(&kernel_);
    DEVICE_OBJECT* top = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (node(physical_device)) top = top_of_stack(physical_device);
    }
    if (!top) {
        returned->set_value(STATUS_NO_SUCH_DEVICE);
        final->set_value(STATUS_NO_SUCH_DEVICE);
        return sent;
    }
    IRP* irp = allocate_irp(top->StackSize, false, nullptr, nullptr);
    irp->RequestorMode = KernelMode;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    sent.irp = irp;
    IrpNode* request = irp_node(irp);
    // Its address goes to the caller, who may still name it after it has completed.
    request->reusable = false;

    std::lock_guard lock(request_threads_mutex_);
    request_threads_.emplace_back([this, top, irp, request, returned, final] {
        KernelScope sender(&kernel_);
        returned->set_value(IoCallDriver(top, irp));
        while (!request->done.load(std::memory_order_acquire)) request->done.wait(0);
        NTSTATUS status = irp->IoStatus.Status;
        free_irp(irp);
        final->set_value(status);
    });
    return sent;
}

bool IoManager::cancel_request(IRP* irp) {
    KernelScope scope(&kernel_);
    if (!irp || !irp_active(irp)) return false;
    return IoCancelIrp(irp) != FALSE;
}

}  // namespace platform
