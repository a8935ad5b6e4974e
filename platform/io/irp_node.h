// The I/O manager's bookkeeping of one request. Internal to platform/io.
#pragma once

#include <atomic>
#include <vector>

#include "platform/kernel/io.h"

namespace platform {

// Made once by its manager and reused: a request record is never freed while the manager lives,
// so that a request completed twice is caught by its state, not by a freed record.
struct IrpNode {
    enum class Kind {
        synchronous,  // IoBuildSynchronousFsdRequest: completion signals its event and frees it
        managed,      // sent by the I/O manager itself, which waits and frees it
    };
    enum class State { free, active, completing, completed };

    IRP irp{};
    std::vector<IO_STACK_LOCATION> stack;  // location k (1..StackCount) is stack[k]; stack[0] a guard
    Kind kind = Kind::managed;
    std::atomic<State> state{State::free};

    // Managed requests: set when the completing thread is through with the request; the sender
    // waits for it.
    std::atomic<int> done{0};

    IrpNode* next_free = nullptr;  // the pool's free list, under its lock
    bool reusable = true;          // false: left alone once freed (its address was handed out)
};

}  // namespace platform
