// The machine's system threads; internal to the platform.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "thread.h"

namespace platform {

class Kernel;
class SystemThread;

class SystemThreads {
public:
    // How long the machine's end waits for threads that have not ended before it stops the
    // process loudly: a driver must end its threads before it is unloaded.
    static constexpr std::chrono::seconds kShutdownWait{10};

    explicit SystemThreads(Kernel& kernel);
    ~SystemThreads();
    SystemThreads(const SystemThreads&) = delete;
    SystemThreads& operator=(const SystemThreads&) = delete;

    NTSTATUS create(HANDLE* handle, CLIENT_ID* client_id, PKSTART_ROUTINE routine, void* context);

    std::size_t running() const;  // threads not ended yet

private:
    void reap_locked();

    Kernel& kernel_;
    mutable std::mutex mutex_;
    std::condition_variable ended_changed_;
    std::vector<std::shared_ptr<SystemThread>> threads_;
    uint64_t next_id_ = 8;
};

}  // namespace platform
