// The machine's DPC queue and its thread; internal to the platform.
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
    bool insert(KDPC* dpc, void* argument1, void* argument2);
    void flush();

    uint64_t executed() const;  // DPC routines run so far

private:
    void run();

    Kernel& kernel_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<KDPC*> queue_;
    bool stopping_ = false;
    bool busy_ = false;  // a routine runs now
    uint64_t executed_ = 0;
    std::thread thread_;
};

}  // namespace platform
