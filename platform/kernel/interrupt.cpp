// Interrupt connection and the machine's interrupt controller.
#include "interrupt_controller.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "dpc_queue.h"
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
// keep a processor busy; so is one whose routine has claimed it this many times in a row with
// the line still asserted after each (a storm).
constexpr auto kBackOff = std::chrono::milliseconds(1);
constexpr uint32_t kStormClaims = 2000;
// Chains a thread runs in place before it leaves a line that stays asserted to the dispatch
// thread.
constexpr int kInPlaceChains = 8;

[[noreturn]] void bug(const char* what) {
    std::fprintf(stderr, "stand-in kernel: %s\n", what);
    std::abort();
}

thread_local bool t_serving = false;  // this thread runs an interrupt routine now

bool try_lock(KSPIN_LOCK* lock) {
    KSPIN_LOCK expected = 0;
    return std::atomic_ref<KSPIN_LOCK>(*lock).compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

}  // namespace

struct InterruptState {
    explicit InterruptState(Kernel& kernel) : kernel(kernel) {}

    Kernel& kernel;
    std::mutex mutex;
    std::condition_variable changed;  // the dispatch thread's: a line, a connection or the stop changed
    std::condition_variable idle;     // a routine chain has finished, or a line or connection changed
    bool stopping = false;
    bool dispatcher_asked = false;    // the dispatch thread has something to look at
    bool busy = false;                // a routine chain runs now
    uint64_t chains_started = 0;
    uint64_t chains_finished = 0;
    std::thread::id dispatcher;
    uint64_t next_line = 1;
    struct LineLevel {
        uint32_t vector;
        bool asserted;
    };
    std::map<uint64_t, LineLevel> lines;
    std::map<uint32_t, std::vector<KINTERRUPT*>> chains;
    struct VectorCounts {
        uint64_t dispatches = 0;
        uint64_t unclaimed = 0;
        uint64_t storms = 0;
        uint32_t claims_in_a_row = 0;  // claimed chains after which the line stayed asserted
        Clock::time_point quiet_until{};
    };
    std::map<uint32_t, VectorCounts> counts;
    uint32_t last_vector = 0;

    // Mutex held.
    bool asserted(uint32_t vector) const {
        for (const auto& [id, line] : lines)
            if (line.vector == vector && line.asserted) return true;
        return false;
    }
    bool has_routines(uint32_t vector) const {
        auto chain = chains.find(vector);
        return chain != chains.end() && !chain->second.empty();
    }
    // An asserted vector with routines, taken in turn after the one served last, that is not
    // backing off; `retry` receives the earliest end of a back-off among the others. False when
    // there is none.
    bool next_vector(Clock::time_point now, uint32_t* vector, Clock::time_point* retry) const {
        *retry = Clock::time_point::max();
        bool found = false;
        uint32_t best = 0;
        for (const auto& [id, line] : lines) {
            if (!line.asserted || !has_routines(line.vector)) continue;
            auto c = counts.find(line.vector);
            if (c != counts.end() && c->second.quiet_until > now) {
                *retry = std::min(*retry, c->second.quiet_until);
                continue;
            }
            // Rotation: vectors above the last served come first, in order, then the others.
            auto rank = [&](uint32_t v) { return std::pair<bool, uint32_t>(v <= last_vector, v); };
            if (!found || rank(line.vector) < rank(best)) best = line.vector;
            found = true;
        }
        *vector = best;
        return found;
    }
    // Nothing to run now or later without a change of a line or a connection.
    bool settled() const {
        if (busy) return false;
        for (const auto& [id, line] : lines)
            if (line.asserted && has_routines(line.vector)) return false;
        return true;
    }
    void ask_dispatcher() {
        dispatcher_asked = true;
        changed.notify_one();
    }

    // Runs the routines of `vector` until one claims the interrupt; the mutex held on entry and
    // exit, released while they run. In place (`here`), a routine whose lock is taken stops the
    // chain: false, and the dispatch thread runs it instead. True when the chain ran.
    bool run_chain(uint32_t vector, std::unique_lock<std::mutex>& lock, bool here);
};

// ---- Running the routines ----

bool InterruptState::run_chain(uint32_t vector, std::unique_lock<std::mutex>& lock, bool here) {
    thread_local std::vector<KINTERRUPT*> chain;
    chain = chains[vector];
    busy = true;
    ++chains_started;
    ++counts[vector].dispatches;
    lock.unlock();
    bool claimed = false;
    bool stopped = false;
    bool outer = t_serving;
    t_serving = true;
    for (KINTERRUPT* object : chain) {
        // In place only below every routine's level (a routine connected since the caller looked).
        if (here && KeGetCurrentIrql() >= object->synchronize_irql) {
            stopped = true;
            break;
        }
        KIRQL old = KfRaiseIrql(object->synchronize_irql);
        if (here) {
            if (!try_lock(object->lock)) {
                KfLowerIrql(old);
                stopped = true;
                break;
            }
        } else {
            KeAcquireSpinLockAtDpcLevel(object->lock);
        }
        claimed = object->routine(object, object->context) != FALSE;
        KeReleaseSpinLockFromDpcLevel(object->lock);
        if (KeGetCurrentIrql() != object->synchronize_irql) bug("interrupt routine returned at another IRQL");
        KfLowerIrql(old);
        if (claimed) break;
    }
    t_serving = outer;
    lock.lock();
    busy = false;
    ++chains_finished;
    last_vector = vector;
    VectorCounts& c = counts[vector];
    if (stopped) {
        ask_dispatcher();
    } else if (!claimed) {
        ++c.unclaimed;
        c.claims_in_a_row = 0;
        c.quiet_until = Clock::now() + kBackOff;
    } else if (!asserted(vector)) {
        c.claims_in_a_row = 0;
    } else if (++c.claims_in_a_row >= kStormClaims) {
        // The routine claims an interrupt that it does not clear.
        if (c.claims_in_a_row == kStormClaims) {
            ++c.storms;
            std::fprintf(stderr,
                         "stand-in kernel: interrupt storm on vector 0x%X: its routine claimed the interrupt %u "
                         "times in a row and the line stayed asserted each time\n",
                         vector, kStormClaims);
        }
        c.quiet_until = Clock::now() + kBackOff;
    }
    idle.notify_all();
    return !stopped;
}

// ---- Lines ----

InterruptController::Line::Line(std::shared_ptr<InterruptState> state, uint64_t id, uint32_t vector)
    : state_(std::move(state)), id_(id), vector_(vector) {}

InterruptController::Line::~Line() {
    std::lock_guard lock(state_->mutex);
    state_->lines.erase(id_);
    state_->idle.notify_all();
}

void InterruptController::Line::set(bool asserted) {
    if (asserted)
        serve_line(true);
    else
        set_level(false);
}

void InterruptController::Line::set_level(bool asserted) {
    std::lock_guard lock(state_->mutex);
    state_->lines[id_] = {vector_, asserted};
    if (!asserted) state_->idle.notify_all();
}

void InterruptController::Line::serve() { serve_line(false); }

void InterruptController::Line::serve_line(bool assert_line) {
    InterruptState& s = *state_;
    Kernel* current = current_kernel_or_null();
    const bool here = (!current || current == &s.kernel) && !t_serving;
    // The DPCs the routines queue run in this thread too, once it may run them. Set up before the
    // lock is taken, so that asserting the line and taking its chain here are one step: the
    // dispatch thread, which a connection may have asked to look at the lines, cannot come between.
    std::optional<KernelScope> scope;
    std::optional<DpcDeferral> deferral;
    if (here) {
        scope.emplace(&s.kernel);
        deferral.emplace(s.kernel.dpcs);
    }
    std::unique_lock lock(s.mutex);
    if (assert_line) s.lines[id_] = {vector_, true};
    // A chain that runs now looks at the lines again when it ends.
    if (s.stopping || s.busy || s.kernel.halted) return;
    for (int round = 0;; ++round) {
        uint32_t vector = 0;
        Clock::time_point retry;
        if (!s.next_vector(Clock::now(), &vector, &retry)) {
            // Lines backing off are retried by the dispatch thread.
            if (retry != Clock::time_point::max()) s.ask_dispatcher();
            return;
        }
        bool below = true;
        for (KINTERRUPT* object : s.chains[vector])
            if (KeGetCurrentIrql() >= object->synchronize_irql) below = false;
        if (!here || !below || round == kInPlaceChains) {
            s.ask_dispatcher();
            return;
        }
        if (!s.run_chain(vector, lock, true)) return;
        // This chain's DPCs run before the next chain.
        lock.unlock();
        deferral.reset();
        deferral.emplace(s.kernel.dpcs);
        lock.lock();
        if (s.stopping || s.busy || s.kernel.halted) return;
    }
}

// ---- Controller ----

InterruptController::InterruptController(Kernel& kernel) : state_(std::make_shared<InterruptState>(kernel)) {
    thread_ = std::thread([this] { run(); });
    std::lock_guard lock(state_->mutex);
    state_->dispatcher = thread_.get_id();
}

InterruptController::~InterruptController() {
    {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        state_->changed.notify_all();
        // A chain that runs in some thread now ends first.
        state_->idle.wait(lock, [&] { return !state_->busy; });
    }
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
        // The line may be asserted already: the dispatch thread serves it.
        state_->ask_dispatcher();
    }
    *object = connection;
    return STATUS_SUCCESS;
}

void InterruptController::disconnect(KINTERRUPT* object) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) bug("IoDisconnectInterrupt above PASSIVE_LEVEL");
    if (t_serving) bug("IoDisconnectInterrupt from an interrupt routine");
    std::unique_lock lock(state_->mutex);
    bool removed = false;
    uint32_t vector = 0;
    for (auto& [v, chain] : state_->chains) {
        auto it = std::find(chain.begin(), chain.end(), object);
        if (it != chain.end()) {
            chain.erase(it);
            removed = true;
            vector = v;
            break;
        }
    }
    if (!removed) bug("IoDisconnectInterrupt of an interrupt that is not connected");
    // A chain that started before the removal may still hold the object; every later chain is
    // without it. Chains run one at a time, so the one running now is the last to wait for.
    const uint64_t started = state_->chains_started;
    if (!state_->idle.wait_for(lock, kDisconnectWait, [&] { return state_->chains_finished >= started; })) {
        std::fprintf(stderr,
                     "stand-in kernel: IoDisconnectInterrupt waited %lld s for a routine chain of vector 0x%X that "
                     "has not returned\n",
                     static_cast<long long>(kDisconnectWait.count()), state_->last_vector);
        std::fprintf(stderr, "stand-in kernel: disconnecting vector 0x%X\n", vector);
        std::abort();
    }
    delete object;
    state_->idle.notify_all();
}

std::size_t InterruptController::connected() const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    for (const auto& [vector, chain] : state_->chains) count += chain.size();
    return count;
}

uint64_t InterruptController::dispatches(uint32_t vector) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->counts.find(vector);
    return it == state_->counts.end() ? 0 : it->second.dispatches;
}

uint64_t InterruptController::unclaimed(uint32_t vector) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->counts.find(vector);
    return it == state_->counts.end() ? 0 : it->second.unclaimed;
}

uint64_t InterruptController::storms(uint32_t vector) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->counts.find(vector);
    return it == state_->counts.end() ? 0 : it->second.storms;
}

bool InterruptController::wait_settled(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, limit, [&] { return state_->settled(); });
}

void InterruptController::run() {
    InterruptState& s = *state_;
    KernelScope scope(&s.kernel);
    std::unique_lock lock(s.mutex);
    while (!s.stopping) {
        s.dispatcher_asked = false;
        // A crashed machine serves no interrupt; it waits to be taken apart.
        if (s.kernel.halted) {
            s.changed.wait(lock, [&] { return s.stopping || s.dispatcher_asked; });
            continue;
        }
        uint32_t vector = 0;
        Clock::time_point retry;
        // A chain running elsewhere looks at the lines again when it ends.
        if (s.busy || !s.next_vector(Clock::now(), &vector, &retry)) {
            if (s.busy || retry == Clock::time_point::max())
                s.changed.wait(lock, [&] { return s.stopping || s.dispatcher_asked; });
            else
                s.changed.wait_until(lock, retry, [&] { return s.stopping || s.dispatcher_asked; });
            continue;
        }
        s.run_chain(vector, lock, false);
        // Between two chains the lock is let go, so that a disconnection gets its turn.
        lock.unlock();
        lock.lock();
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
