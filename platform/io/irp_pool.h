// The request records of one I/O manager, and each thread's spare records of it.
//
// A client thread that sends request after request takes its record from, and gives it back
// to, a small cache of its own; only a cache that is empty or full reaches the pool's lock. So
// clients of different processes or boards share no lock on a request's way. Records are never
// freed while their pool lives (a request completed twice is caught by its record's state, not
// by a freed record); the pool outlives its manager while a thread is handing records back.
// Internal to platform/io.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/io/irp_node.h"

namespace platform {

class IrpPool : public std::enable_shared_from_this<IrpPool> {
public:
    // A free record of this pool, its state still free.
    IrpNode* take();
    // A record back; one whose address was handed out (not reusable) is only marked free.
    void give(IrpNode* request);
    // Records taken and not given back: requests in flight.
    std::size_t in_flight() const;
    // Records made so far.
    std::size_t size() const;

private:
    friend struct IrpCache;
    IrpNode* take_shared();
    void give_shared(IrpNode* const* requests, std::size_t count);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<IrpNode>> records_;  // every record made
    IrpNode* free_ = nullptr;                        // free records no thread holds
};

}  // namespace platform
