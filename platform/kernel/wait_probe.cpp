/*
 * Counts, for each object address, the threads now inside a BlockedWait on it, in one map that a
 * single mutex guards, so tests can ask how many threads are blocked there.
 */
#include "wait_probe.h"

#include <map>
#include <mutex>

namespace platform {

namespace {

std::mutex g_blocked_mutex;
std::map<const void*, unsigned> g_blocked;  // objects with at least one blocked thread

}  // namespace

unsigned threads_blocked_on(const void* object) {
    std::lock_guard lock(g_blocked_mutex);
    auto it = g_blocked.find(object);
    return it == g_blocked.end() ? 0 : it->second;
}

BlockedWait::BlockedWait(const void* object) : object_(object) {
    std::lock_guard lock(g_blocked_mutex);
    ++g_blocked[object_];
}

BlockedWait::~BlockedWait() {
    std::lock_guard lock(g_blocked_mutex);
    // Erasing at zero keeps in the map only objects that have a waiter.
    if (--g_blocked[object_] == 0) g_blocked.erase(object_);
}

}  // namespace platform
