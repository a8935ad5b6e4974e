#include "platform/io/irp_pool.h"

#include <algorithm>

namespace platform {

// A thread's spare records, all of one pool. It names its pool weakly: records of a pool that has
// gone are never touched, and a thread that ends hands its records back to a pool still alive.
struct IrpCache {
    static constexpr std::size_t kSpares = 4;

    ~IrpCache() {
        if (std::shared_ptr<IrpPool> alive = owner.lock()) alive->give_shared(spare, count);
    }
    // Whether this thread may keep records of `pool`: the cache holds the pool's, or holds nothing
    // that still counts (empty, or of a pool that has gone) and is handed over to it.
    bool holds(IrpPool* pool) {
        if (pool == pool_ && !owner.expired()) return true;
        if (count != 0 && !owner.expired()) return false;
        pool_ = pool;
        owner = pool->weak_from_this();
        count = 0;
        return true;
    }

    IrpPool* pool_ = nullptr;  // compared only; owner tells whether it is alive
    std::weak_ptr<IrpPool> owner;
    IrpNode* spare[kSpares] = {};
    std::size_t count = 0;
};

namespace {
thread_local IrpCache t_cache;
}

IrpNode* IrpPool::take() {
    IrpCache& cache = t_cache;
    if (cache.holds(this) && cache.count != 0) return cache.spare[--cache.count];
    return take_shared();
}

void IrpPool::give(IrpNode* request) {
    request->state.store(IrpNode::State::free, std::memory_order_release);
    if (!request->reusable) return;
    IrpCache& cache = t_cache;
    if (cache.holds(this) && cache.count < IrpCache::kSpares) {
        cache.spare[cache.count++] = request;
        return;
    }
    give_shared(&request, 1);
}

IrpNode* IrpPool::take_shared() {
    std::lock_guard lock(mutex_);
    if (IrpNode* request = free_) {
        free_ = request->next_free;
        return request;
    }
    records_.push_back(std::make_unique<IrpNode>());
    return records_.back().get();
}

void IrpPool::give_shared(IrpNode* const* requests, std::size_t count) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
        requests[i]->next_free = free_;
        free_ = requests[i];
    }
}

std::size_t IrpPool::in_flight() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [](const auto& request) {
        return request->state.load(std::memory_order_acquire) != IrpNode::State::free;
    }));
}

std::size_t IrpPool::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

}  // namespace platform
