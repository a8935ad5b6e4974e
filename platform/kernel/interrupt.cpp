// Interrupt connection and the machine's interrupt controller.
#include "interrupt_controller.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "kernel_state.h"
#include "platform/memory/memory_manager.h"

// The kernel's record of one connection; opaque to drivers.
struct KINTERRUPT {
    PKSERVICE_ROUTINE routine;
    void* context;
    KSPIN_LOCK* lock;
    KSPIN_LOCK own_lock;
    uint32_t vector;
    KIRQL synchronize_irql;
    bool shared;
};

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// A vector that nobody claims is tried again after this pause, so that a stuck line does not
// keep a processor busy.
constexpr auto kUnclaimedBackOff = std::chrono::milliseconds(1);

[[noreturn]] void bug(const char* what) {
    std::fprintf(stderr, "stand-in kernel: %s\n", what);
    std::abort();
}

}  // namespace

struct InterruptState {
    std::mutex mutex;
    std::condition_variable changed;  // a line, a connection or the stop request changed
    std::condition_variable idle;     // a routine chain has finished
    bool stopping = false;
    bool busy = false;                // a routine chain runs now
    bool settled = false;             // the dispatch thread found nothing to run since the last change
    std::thread::id dispatcher;
    uint64_t next_line = 1;
    struct LineLevel {
        uint32_t vector;
        bool asserted;
    };
    std::map<uint64_t, LineLevel> lines;
    std::map<uint32_t, std::vector<KINTERRUPT*>> chains;
    std::map<uint32_t, uint64_t> dispatches;
    std::map<uint32_t, uint64_t> unclaimed;
    std::map<uint32_t, Clock::time_point> quiet_until;
    uint32_t last_vector = 0;
};

// ---- Lines ----

InterruptController::Line::Line(std::shared_ptr<InterruptState> state, uint64_t id, uint32_t vector)
    : state_(std::move(state)), id_(id), vector_(vector) {}

InterruptController::Line::~Line() {
    {
        std::lock_guard lock(state_->mutex);
        state_->lines.erase(id_);
        state_->settled = false;
    }
    state_->changed.notify_all();
}

void InterruptController::Line::set(bool asserted) {
    {
        std::lock_guard lock(state_->mutex);
        state_->lines[id_] = {vector_, asserted};
        state_->settled = false;
    }
    state_->changed.notify_all();
}

// ---- Controller ----

InterruptController::InterruptController(Kernel& kernel)
    : kernel_(kernel), state_(std::make_shared<InterruptState>()) {
    thread_ = std::thread([this] { run(); });
    std::lock_guard lock(state_->mutex);
    state_->dispatcher = thread_.get_id();
}

InterruptController::~InterruptController() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    thread_.join();
    std::lock_guard lock(state_->mutex);
    for (auto& [vector, chain] : state_->chains)
        for (KINTERRUPT* object : chain) delete object;
    state_->chains.clear();
}

std::shared_ptr<InterruptController::Line> InterruptController::attach_line(uint32_t vector) {
    uint64_t id;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->next_line++;
        state_->lines[id] = {vector, false};
    }
    return std::shared_ptr<Line>(new Line(state_, id, vector));
}

NTSTATUS InterruptController::connect(KINTERRUPT** object, PKSERVICE_ROUTINE routine, void* context,
                                      KSPIN_LOCK* lock, uint32_t vector, KIRQL irql, KIRQL synchronize_irql,
                                      KINTERRUPT_MODE mode, bool shared, uintptr_t processors) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) bug("IoConnectInterrupt above PASSIVE_LEVEL");
    if (!object || !routine || synchronize_irql < irql || synchronize_irql > HIGH_LEVEL || processors == 0 ||
        mode != LevelSensitive)
        return STATUS_INVALID_PARAMETER;
    auto* connection = new KINTERRUPT{routine, context, lock, 0, vector, synchronize_irql, shared};
    if (!lock) connection->lock = &connection->own_lock;
    {
        std::lock_guard guard(state_->mutex);
        std::vector<KINTERRUPT*>& chain = state_->chains[vector];
        bool conflict = !chain.empty() && (!shared || std::any_of(chain.begin(), chain.end(),
                                                                  [](KINTERRUPT* o) { return !o->shared; }));
        if (conflict) {
            delete connection;
            return STATUS_INVALID_PARAMETER;
        }
        chain.push_back(connection);
        state_->settled = false;
    }
    state_->changed.notify_all();  // the line may be asserted already
    *object = connection;
    return STATUS_SUCCESS;
}

void InterruptController::disconnect(KINTERRUPT* object) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) bug("IoDisconnectInterrupt above PASSIVE_LEVEL");
    std::unique_lock lock(state_->mutex);
    if (std::this_thread::get_id() == state_->dispatcher) bug("IoDisconnectInterrupt from an interrupt routine");
    bool removed = false;
    for (auto& [vector, chain] : state_->chains) {
        auto it = std::find(chain.begin(), chain.end(), object);
        if (it != chain.end()) {
            chain.erase(it);
            removed = true;
            break;
        }
    }
    if (!removed) bug("IoDisconnectInterrupt of an interrupt that is not connected");
    // A chain that started before the removal may still hold the object.
    state_->idle.wait(lock, [&] { return !state_->busy; });
    delete object;
    state_->settled = false;
    lock.unlock();
    state_->changed.notify_all();
}

std::size_t InterruptController::connected() const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    for (const auto& [vector, chain] : state_->chains) count += chain.size();
    return count;
}

uint64_t InterruptController::dispatches(uint32_t vector) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->dispatches.find(vector);
    return it == state_->dispatches.end() ? 0 : it->second;
}

uint64_t InterruptController::unclaimed(uint32_t vector) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->unclaimed.find(vector);
    return it == state_->unclaimed.end() ? 0 : it->second;
}

bool InterruptController::wait_settled(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, limit, [&] { return state_->settled; });
}

void InterruptController::run() {
    KernelScope scope(&kernel_);
    InterruptState& s = *state_;
    std::unique_lock lock(s.mutex);
    while (!s.stopping) {
        // A crashed machine serves no interrupt; it waits to be taken apart.
        if (kernel_.halted) {
            s.changed.wait(lock);
            continue;
        }
        // Asserted vectors with someone connected, taken in turn after the one served last.
        std::vector<uint32_t> asserted;
        for (const auto& [id, line] : s.lines) {
            auto chain = s.chains.find(line.vector);
            if (line.asserted && chain != s.chains.end() && !chain->second.empty()) asserted.push_back(line.vector);
        }
        std::sort(asserted.begin(), asserted.end());
        asserted.erase(std::unique(asserted.begin(), asserted.end()), asserted.end());
        std::rotate(asserted.begin(), std::upper_bound(asserted.begin(), asserted.end(), s.last_vector),
                    asserted.end());
        Clock::time_point now = Clock::now();
        Clock::time_point retry = Clock::time_point::max();
        bool found = false;
        uint32_t vector = 0;
        for (uint32_t candidate : asserted) {
            auto quiet = s.quiet_until.find(candidate);
            if (quiet != s.quiet_until.end() && quiet->second > now) {
                retry = std::min(retry, quiet->second);
                continue;
            }
            vector = candidate;
            found = true;
            break;
        }
        if (!found) {
            if (retry == Clock::time_point::max()) {
                s.settled = true;
                s.idle.notify_all();
                s.changed.wait(lock);
            } else {
                s.changed.wait_until(lock, retry);
            }
            continue;
        }

        std::vector<KINTERRUPT*> chain = s.chains[vector];
        s.busy = true;
        ++s.dispatches[vector];
        lock.unlock();
        bool claimed = false;
        for (KINTERRUPT* object : chain) {
            KIRQL old = KfRaiseIrql(object->synchronize_irql);
            KeAcquireSpinLockAtDpcLevel(object->lock);
            claimed = object->routine(object, object->context) != FALSE;
            KeReleaseSpinLockFromDpcLevel(object->lock);
            if (KeGetCurrentIrql() != object->synchronize_irql) bug("interrupt routine returned at another IRQL");
            KfLowerIrql(old);
            if (claimed) break;
        }
        lock.lock();
        s.busy = false;
        s.last_vector = vector;
        if (!claimed) {
            ++s.unclaimed[vector];
            s.quiet_until[vector] = Clock::now() + kUnclaimedBackOff;
        }
        s.idle.notify_all();
    }
}

}  // namespace platform

NTSTATUS IoConnectInterrupt(KINTERRUPT** interrupt_object, PKSERVICE_ROUTINE service_routine, void* service_context,
                            KSPIN_LOCK* spin_lock, uint32_t vector, KIRQL irql, KIRQL synchronize_irql,
                            KINTERRUPT_MODE interrupt_mode, BOOLEAN share_vector, uintptr_t processor_enable_mask,
                            BOOLEAN) {
    platform::InterruptController* controller = platform::current_kernel().interrupts;
    if (!controller) platform::bug("IoConnectInterrupt on a machine without an interrupt controller");
    if (platform::current_kernel().memory->injected_failure(platform::Allocator::interrupt_connection))
        return STATUS_INSUFFICIENT_RESOURCES;
    return controller->connect(interrupt_object, service_routine, service_context, spin_lock, vector, irql,
                               synchronize_irql, interrupt_mode, share_vector != FALSE, processor_enable_mask);
}

void IoDisconnectInterrupt(KINTERRUPT* interrupt_object) {
    platform::InterruptController* controller = platform::current_kernel().interrupts;
    if (!controller) platform::bug("IoDisconnectInterrupt on a machine without an interrupt controller");
    controller->disconnect(interrupt_object);
}
