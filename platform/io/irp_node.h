// The I/O manager's bookkeeping of one request. Internal to platform/io.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/kernel/io.h"

namespace platform {

struct IrpNode {
    enum class Kind {
        synchronous,  // IoBuildSynchronousFsdRequest: completion signals its event and frees it
        managed,      // sent by the I/O manager itself, which waits and frees it
    };
    enum class State { active, completing, completed };

    IRP irp{};
    std::vector<IO_STACK_LOCATION> stack;  // location k (1..StackCount) is stack[k]; stack[0] a guard
    Kind kind = Kind::managed;
    State state = State::active;  // guarded by IoManager::irps_mutex_

    // Managed requests: the sender waits here for the completion.
    std::mutex done_mutex;
    std::condition_variable done_changed;
    bool done = false;
};

}  // namespace platform
