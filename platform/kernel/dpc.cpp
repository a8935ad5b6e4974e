// Deferred procedure calls: one queue and one thread at DISPATCH_LEVEL per machine.
#include "dpc_queue.h"

#include <cstdio>
#include <cstdlib>

#include "kernel_state.h"

namespace platform {

namespace {

[[noreturn]] void bug(const char* what) {
    std::fprintf(stderr, "stand-in kernel: %s\n", what);
    std::abort();
}

DpcQueue& queue() {
    DpcQueue* dpcs = current_kernel().dpcs;
    if (!dpcs) bug("DPC service on a machine without a DPC queue");
    return *dpcs;
}

}  // namespace

DpcQueue::DpcQueue(Kernel& kernel) : kernel_(kernel) { thread_ = std::thread([this] { run(); }); }

DpcQueue::~DpcQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void DpcQueue::initialize(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context) {
    std::lock_guard lock(mutex_);
    // A zero-filled DPC, or one that ran, is free to be bound again.
    if (dpc->Inserted && dpc->DeferredRoutine) bug("KeInitializeDpc of a queued DPC");
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = nullptr;
    dpc->SystemArgument2 = nullptr;
    dpc->Inserted = 0;
}

bool DpcQueue::insert(KDPC* dpc, void* argument1, void* argument2) {
    {
        std::lock_guard lock(mutex_);
        if (!dpc->DeferredRoutine) bug("KeInsertQueueDpc of a DPC that was never initialised");
        if (dpc->Inserted) return false;
        dpc->Inserted = 1;
        dpc->SystemArgument1 = argument1;
        dpc->SystemArgument2 = argument2;
        queue_.push_back(dpc);
    }
    changed_.notify_all();
    return true;
}

void DpcQueue::flush() {
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() == thread_.get_id()) bug("KeFlushQueuedDpcs from a DPC routine");
    // Everything queued before the call has run once the queue is empty and no routine runs.
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

uint64_t DpcQueue::executed() const {
    std::lock_guard lock(mutex_);
    return executed_;
}

void DpcQueue::run() {
    KernelScope scope(&kernel_);
    KfRaiseIrql(DISPATCH_LEVEL);
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // DPCs still queued when the machine stops belong to a driver that has gone: dropped.
        if (stopping_) break;
        // Nor are they run on a crashed machine.
        if (kernel_.halted) {
            queue_.clear();
            continue;
        }
        KDPC* dpc = queue_.front();
        queue_.pop_front();
        // Taken off the queue before its routine runs, so that the routine may queue it again.
        dpc->Inserted = 0;
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        void* context = dpc->DeferredContext;
        void* argument1 = dpc->SystemArgument1;
        void* argument2 = dpc->SystemArgument2;
        busy_ = true;
        lock.unlock();
        routine(dpc, context, argument1, argument2);
        if (KeGetCurrentIrql() != DISPATCH_LEVEL) bug("DPC routine returned at another IRQL");
        lock.lock();
        busy_ = false;
        ++executed_;
        changed_.notify_all();
    }
    KfLowerIrql(PASSIVE_LEVEL);
}

}  // namespace platform

void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context) {
    platform::queue().initialize(dpc, routine, context);
}

BOOLEAN KeInsertQueueDpc(KDPC* dpc, void* system_argument1, void* system_argument2) {
    return platform::queue().insert(dpc, system_argument1, system_argument2) ? TRUE : FALSE;
}

void KeFlushQueuedDpcs() {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) platform::bug("KeFlushQueuedDpcs above PASSIVE_LEVEL");
    platform::queue().flush();
}
