// The machine's DPC queue and its thread; internal to the platform.
//
// DPCs run one at a time, in the order they were queued, at DISPATCH_LEVEL: on the machine's DPC
// thread, or in a thread that has just served an interrupt in place (dpc_queue.h's deferral). The
// DPCs such a thread keeps for itself are passed over by the DPC thread until it lets them go.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "dpc.h"

namespace platform {

class Kernel;

class DpcQueue {
public:
    explicit DpcQueue(Kernel& kernel);
    ~DpcQueue();  // stops the thread; DPCs still queued are dropped
    DpcQueue(const DpcQueue&) = delete;
    DpcQueue& operator=(const DpcQueue&) = delete;

    void initialize(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context);
    // Queues the DPC; the DPC thread is told unless the calling thread defers its DPCs.
    bool insert(KDPC* dpc, void* argument1, void* argument2);
    void flush();

    // Runs queued DPCs in the calling thread, at DISPATCH_LEVEL, while no other thread runs one;
    // whatever another thread's routine holds up, or another thread keeps, is left to that thread.
    void drain_here();
    // Lets the DPC thread run the DPCs the calling thread kept, and tells it of them.
    void kick();

    uint64_t executed() const;  // DPC routines run so far
    // Whether `dpc` is queued and kept by the thread that queued it while serving an interrupt in
    // place, to run once that thread comes down (an observation for tests, under the queue's lock).
    bool kept(const KDPC* dpc) const;

private:
    void run();
    // The first queued DPC that `thread` may run (the DPC thread: nullptr), or end(); lock held.
    std::deque<KDPC*>::iterator first_for(const void* thread);
    // Runs the DPC at `at` with the lock released; lock held.
    void run_one(std::deque<KDPC*>::iterator at, std::unique_lock<std::mutex>& lock);
    // Lets the DPC thread run the DPCs the calling thread kept; true when there were any. Lock held.
    bool let_go_kept();

    Kernel& kernel_;
    mutable std::mutex mutex_;
    std::condition_variable work_;  // the DPC thread's: something to run
    std::condition_variable done_;  // a routine has finished
    std::deque<KDPC*> queue_;
    bool stopping_ = false;
    bool busy_ = false;  // a routine runs now (in the DPC thread or elsewhere)
    uint64_t executed_ = 0;
    std::thread thread_;
};

// While a thread serves an interrupt in place, the DPCs it queues on `queue` are not announced to
// the DPC thread. When the scope ends they run in this thread if its IRQL is PASSIVE_LEVEL, wait
// for its IRQL to come back to PASSIVE_LEVEL if it is below DISPATCH_LEVEL (a thread holding a
// fast mutex), and go to the DPC thread otherwise.
class DpcDeferral {
public:
    explicit DpcDeferral(DpcQueue* queue);
    ~DpcDeferral();
    DpcDeferral(const DpcDeferral&) = delete;
    DpcDeferral& operator=(const DpcDeferral&) = delete;

private:
    DpcQueue* queue_;
    DpcQueue* outer_;
};

// The calling thread's IRQL has come down to PASSIVE_LEVEL: its deferred DPCs run now.
void run_deferred_dpcs();
// The calling thread is about to sleep or stall: its deferred DPCs go to the DPC thread.
void hand_over_deferred_dpcs();

}  // namespace platform
