// Deferred procedure calls: one queue per machine, run one at a time at DISPATCH_LEVEL by the
// machine's DPC thread or by a thread that served an interrupt in place.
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

thread_local DpcQueue* t_deferring = nullptr;  // the queue whose DPCs this thread keeps to itself now
thread_local DpcQueue* t_deferred = nullptr;   // a queue holding DPCs this thread has not announced
thread_local bool t_draining = false;          // this thread runs DPCs now
thread_local bool t_in_routine = false;        // inside a DPC routine
thread_local char t_thread_token;               // its address names the thread that keeps a DPC

}  // namespace

DpcQueue::DpcQueue(Kernel& kernel) : kernel_(kernel) { thread_ = std::thread([this] { run(); }); }

DpcQueue::~DpcQueue() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    lock.unlock();
    thread_.join();
    // A thread that runs a DPC in place finishes it first.
    lock.lock();
    done_.wait(lock, [&] { return !busy_; });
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
    dpc->KeptBy = nullptr;
}

bool DpcQueue::insert(KDPC* dpc, void* argument1, void* argument2) {
    {
        std::lock_guard lock(mutex_);
        if (!dpc->DeferredRoutine) bug("KeInsertQueueDpc of a DPC that was never initialised");
        if (dpc->Inserted) return false;
        dpc->Inserted = 1;
        dpc->SystemArgument1 = argument1;
        dpc->SystemArgument2 = argument2;
        dpc->KeptBy = t_deferring == this ? &t_thread_token : nullptr;
        queue_.push_back(dpc);
    }
    if (t_deferring == this) {
        if (t_deferred && t_deferred != this) t_deferred->kick();
        t_deferred = this;
    } else {
        work_.notify_one();
    }
    return true;
}

void DpcQueue::kick() {
    {
        std::lock_guard lock(mutex_);
        let_go_kept();
    }
    work_.notify_one();
}

bool DpcQueue::let_go_kept() {
    bool any = false;
    for (KDPC* dpc : queue_)
        if (dpc->KeptBy == &t_thread_token) {
            dpc->KeptBy = nullptr;
            any = true;
        }
    return any;
}

void DpcQueue::flush() {
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() == thread_.get_id() || t_in_routine) bug("KeFlushQueuedDpcs from a DPC routine");
    // DPCs that a thread keeps for itself may be waiting for it: the DPC thread runs them.
    for (KDPC* dpc : queue_) dpc->KeptBy = nullptr;
    work_.notify_one();
    // Everything queued before the call has run once the queue is empty and no routine runs.
    done_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

uint64_t DpcQueue::executed() const {
    std::lock_guard lock(mutex_);
    return executed_;
}

bool DpcQueue::kept(const KDPC* dpc) const {
    std::lock_guard lock(mutex_);
    return dpc->Inserted && dpc->KeptBy != nullptr;
}

std::deque<KDPC*>::iterator DpcQueue::first_for(const void* thread) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
        if (!(*it)->KeptBy || (*it)->KeptBy == thread) return it;
    return queue_.end();
}

void DpcQueue::run_one(std::deque<KDPC*>::iterator at, std::unique_lock<std::mutex>& lock) {
    KDPC* dpc = *at;
    queue_.erase(at);
    // Taken off the queue before its routine runs, so that the routine may queue it again.
    dpc->Inserted = 0;
    dpc->KeptBy = nullptr;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    void* context = dpc->DeferredContext;
    void* argument1 = dpc->SystemArgument1;
    void* argument2 = dpc->SystemArgument2;
    busy_ = true;
    lock.unlock();
    t_in_routine = true;
    routine(dpc, context, argument1, argument2);
    t_in_routine = false;
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) bug("DPC routine returned at another IRQL");
    lock.lock();
    busy_ = false;
    ++executed_;
    done_.notify_all();
}

void DpcQueue::drain_here() {
    KernelScope scope(&kernel_);
    bool outer = t_draining;
    t_draining = true;
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    {
        std::unique_lock lock(mutex_);
        for (auto it = first_for(&t_thread_token); !stopping_ && !kernel_.halted && it != queue_.end() && !busy_;
             it = first_for(&t_thread_token))
            run_one(it, lock);
        // What another thread's routine held up goes to the DPC thread; so do a crashed machine's
        // DPCs, to be dropped.
        const bool left = let_go_kept();
        if (left || (kernel_.halted && !queue_.empty())) work_.notify_one();
    }
    KfLowerIrql(old);
    t_draining = outer;
}

void DpcQueue::run() {
    KernelScope scope(&kernel_);
    KfRaiseIrql(DISPATCH_LEVEL);
    t_draining = true;
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] {
            return stopping_ ||
                   (!busy_ && !queue_.empty() && (kernel_.halted || first_for(nullptr) != queue_.end()));
        });
        // DPCs still queued when the machine stops belong to a driver that has gone: dropped.
        if (stopping_) break;
        // Nor are they run on a crashed machine.
        if (kernel_.halted) {
            queue_.clear();
            done_.notify_all();
            continue;
        }
        run_one(first_for(nullptr), lock);
    }
    lock.unlock();
    KfLowerIrql(PASSIVE_LEVEL);
}

// ---- Deferral ----

DpcDeferral::DpcDeferral(DpcQueue* queue) : queue_(queue), outer_(t_deferring) { t_deferring = queue; }

DpcDeferral::~DpcDeferral() {
    t_deferring = outer_;
    if (t_deferring || !t_deferred) return;
    // A thread that runs DPCs already picks these up in its loop.
    if (t_draining) {
        t_deferred = nullptr;
        return;
    }
    KIRQL irql = KeGetCurrentIrql();
    if (irql == PASSIVE_LEVEL)
        run_deferred_dpcs();
    else if (irql >= DISPATCH_LEVEL)
        hand_over_deferred_dpcs();
    // Below DISPATCH_LEVEL and above PASSIVE_LEVEL they wait for the thread to come down.
}

void run_deferred_dpcs() {
    if (!t_deferred || t_draining || t_deferring) return;
    DpcQueue* queue = t_deferred;
    t_deferred = nullptr;
    queue->drain_here();
}

void hand_over_deferred_dpcs() {
    if (!t_deferred) return;
    DpcQueue* queue = t_deferred;
    t_deferred = nullptr;
    queue->kick();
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
