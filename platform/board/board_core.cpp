// Register file, windows, PCI hooks, interrupt line, faults and observation of the board model.
#include "board_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board_pci.h"
#include "hwctl/registers.h"
#include "platform/memory/physical_space.h"

namespace platform {

namespace {

// Upper bound on guest_log_: guest_error drops the oldest line once the log holds more than this,
// while guest_errors_ keeps counting every error.
constexpr size_t kGuestLogLines = 64;

// Each queue's copy of a register lies one stride further on from queue 0's copy. For example,
// queue 2's copy is at queue0_offset + 2 * KX7350_QUEUE_REGISTER_STRIDE.
constexpr uint32_t queue_register(uint32_t queue0_offset, unsigned q) {
    return queue0_offset + KX7350_QUEUE_REGISTER_STRIDE * q;
}

// The register window as the bus sees it: 32-bit accesses, or runs of them.
class RegisterWindow : public PhysicalRangeHandler {
public:
    // Holding the core by shared_ptr keeps it alive for as long as the bus keeps this handler
    // registered.
    explicit RegisterWindow(std::shared_ptr<BoardCore> core) : core_(std::move(core)) {}

    // A misaligned offset or size is logged, and every byte reads as 0xFF. Otherwise each dword
    // goes through bus_read_register, which takes the lock per dword, so a run of registers is not
    // read as one atomic step.
    void read(uint64_t offset, void* to, uint64_t bytes) override {
        auto* out = static_cast<uint8_t*>(to);
        if (offset % 4 != 0 || bytes % 4 != 0) {
            core_->guest_error(bad_access("read", offset, bytes));
            std::memset(out, 0xFF, bytes);
            return;
        }
        for (uint64_t i = 0; i < bytes; i += 4) {
            uint32_t value = core_->bus_read_register(static_cast<uint32_t>(offset + i));
            std::memcpy(out + i, &value, 4);
        }
    }

    // A misaligned write is logged and dropped whole: no register is written.
    void write(uint64_t offset, const void* from, uint64_t bytes) override {
        const auto* in = static_cast<const uint8_t*>(from);
        if (offset % 4 != 0 || bytes % 4 != 0) {
            core_->guest_error(bad_access("write", offset, bytes));
            return;
        }
        // Low dword first, as the register file expects of a 64-bit register.
        for (uint64_t i = 0; i < bytes; i += 4) {
            uint32_t value = 0;
            std::memcpy(&value, in + i, 4);
            core_->bus_write_register(static_cast<uint32_t>(offset + i), value);
        }
    }

private:
    // snprintf cuts the text to fit the 96-byte buffer.
    static std::string bad_access(const char* what, uint64_t offset, uint64_t bytes) {
        char text[96];
        std::snprintf(text, sizeof text, "register %s of %llu bytes at 0x%llX", what,
                      static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(offset));
        return text;
    }

    std::shared_ptr<BoardCore> core_;
};

// Reads and writes go to window_access through the core. direct_backing offers board memory's file
// for direct mapping.
class MemoryWindow : public PhysicalRangeHandler, public DirectMappable {
public:
    explicit MemoryWindow(std::shared_ptr<BoardCore> core) : core_(std::move(core)) {}

    void read(uint64_t offset, void* to, uint64_t bytes) override { core_->window_read(offset, to, bytes); }
    void write(uint64_t offset, const void* from, uint64_t bytes) override {
        core_->window_write(offset, from, bytes);
    }
    // Returns how many bytes from offset the board memory's file backs, or 0 past its end. For
    // example, with size 0x1000, offset 0xF00 and 0x400 bytes asked, it returns 0x100.
    uint64_t direct_backing(uint64_t offset, uint64_t bytes, int* fd, uint64_t* fd_offset) override {
        const BoardMemory& memory = *core_->memory();
        if (offset >= memory.size()) return 0;
        *fd = memory.fd();
        *fd_offset = offset;
        return std::min(bytes, memory.size() - offset);
    }

private:
    std::shared_ptr<BoardCore> core_;
};

}  // namespace

// The board starts powered on, with the register file zeroed and reset, but has no PCI function or
// engine thread until start().
BoardCore::BoardCore(const Identity& identity, PhysicalSpace& bus, std::shared_ptr<BoardMemory> memory)
    : identity_(identity), bus_(bus), memory_(std::move(memory)) {
    power_on_locked();
}

BoardCore::~BoardCore() { stop(); }

// The PCI function gets a weak pointer, so it does not keep the core alive. wake() marks work
// pending under the lock before the engine thread exists.
void BoardCore::start() {
    pci_ = std::make_shared<BoardPciFunction>(weak_from_this(), identity_.vendor_id, BoardModel::kDeviceId,
                                              identity_.revision, identity_.subsystem_id,
                                              identity_.window_bytes);
    {
        Lock lock(mutex_);
        wake();  // a first look at the queues
    }
    engine_ = std::thread([this] { run(); });
}

// Sets stopping_, wakes every waiter on work_, then waits until no writer runs passes in place. A
// call from the engine thread itself does not wait. A second call finds the thread joined and both
// window addresses zero, so it does nothing.
void BoardCore::stop() {
    {
        Lock lock(mutex_);
        stopping_ = true;
        work_.notify_all();
        // A writer running the engines in place finishes its pass first.
        idle_changed_.wait(lock, [&] { return !running_ || std::this_thread::get_id() == engine_.get_id(); });
    }
    if (engine_.joinable()) engine_.join();
    uint64_t register_window = 0;
    uint64_t memory_window = 0;
    {
        std::lock_guard lock(windows_mutex_);
        // detached_ is set before the windows come off the bus, so a concurrent or later
        // place_windows returns at once and never puts them back.
        detached_ = true;
        std::swap(register_window, register_window_);
        std::swap(memory_window, memory_window_);
    }
    // The ranges are unregistered only after windows_mutex_ is released.
    if (register_window != 0) bus_.unregister_range(register_window);
    if (memory_window != 0) bus_.unregister_range(memory_window);
}

std::shared_ptr<PciFunction> BoardCore::pci_function() const { return pci_; }

// ---- Register file ----

ArrayRegisters BoardCore::array_registers(uint32_t first) const {
    // Six consecutive 64-bit registers, 8 bytes apart, from first to first + 40, each read low
    // dword first.
    return ArrayRegisters{reg64(first),      reg64(first + 8),  reg64(first + 16),
                          reg64(first + 24), reg64(first + 32), reg64(first + 40)};
}

// While queue q's reset bit is set, producer writes are ignored and queue_status reports EMPTY.
bool BoardCore::queue_held(unsigned q) const {
    return (reg(QueueControl) & (KX7350_QUEUE_CONTROL_RESET << q)) != 0;
}

// This is the condition that reset, QueueControl and kill wait on through bus_quiet_.
bool BoardCore::bus_accesses_in_flight() const {
    for (const Queue& queue : queues_)
        if (queue.busy) return true;
    return false;
}

// A queue has work while it is inside a called block, or while its consumer differs from the
// producer masked by the size register. For example, with size 0xFF, a producer of 0x105 compares
// as 0x05.
bool BoardCore::queue_active(unsigned q) const {
    uint32_t mask = reg(queue_register(DmaInSize, q));
    uint32_t producer = reg(queue_register(DmaInProducer, q)) & mask;
    return !queues_[q].stack.empty() || reg(queue_register(DmaInConsumer, q)) != producer;
}

// Packs a 2-bit state for queue q at bits 2q..2q+1, plus a halted bit at
// KX7350_QUEUE_STATUS_HALTED << q. The precedence is: an error stop, then held in reset, then
// paused, then running or empty.
uint32_t BoardCore::queue_status() const {
    uint32_t status = 0;
    for (unsigned q = 0; q < KX7350_QUEUE_COUNT; ++q) {
        bool pause = (reg(QueueControl) & (KX7350_QUEUE_CONTROL_PAUSE << q)) != 0;
        // A pause halts a queue only when no word of it is in flight and pauses are not ignored. A
        // busy paused queue still reports RUNNING or EMPTY.
        bool halted = pause && !ignore_pause_ && !queues_[q].busy;
        uint32_t state;
        if (queues_[q].error_stopped)
            state = KX7350_QUEUE_STATE_INVALID;
        else if (queue_held(q))
            state = KX7350_QUEUE_STATE_EMPTY;
        else if (halted)
            state = KX7350_QUEUE_STATE_PAUSED;
        else
            state = queue_active(q) ? KX7350_QUEUE_STATE_RUNNING : KX7350_QUEUE_STATE_EMPTY;
        status |= state << (2 * q);
        if (halted) status |= KX7350_QUEUE_STATUS_HALTED << q;
    }
    return status;
}

// HwStatus joins the identity's sizes part with the render-hang bit, and QueueStatus is computed
// at each read. Every other register comes straight from the file.
uint32_t BoardCore::read_locked(uint32_t offset) const {
    switch (offset) {
    case HwStatus:
        return identity_.hw_status | (render_hang_ ? KX7350_HWSTATUS_RENDER_HANG : 0);
    case QueueStatus:
        return queue_status();
    default:
        return reg(offset);
    }
}

// Queue registers are matched first. A producer write is stored only when the queue is not held,
// but it always wakes the engines. A scratch write of a queue falls through to the default store.
void BoardCore::write_locked(uint32_t offset, uint32_t value) {
    bool starts_work = false;  // a write the engines may act on (a SyncReg may wait on it)
    for (unsigned q = 0; q < KX7350_QUEUE_COUNT; ++q) {
        if (offset == queue_register(DmaInProducer, q)) {
            if (!queue_held(q)) reg(offset) = value;
            wake();
            return;
        }
        // Consumer positions belong to the engine: a write to them from the bus is dropped.
        if (offset == queue_register(DmaInConsumer, q) || offset == queue_register(DmaInSubConsumer, q)) return;
        if (offset == queue_register(DmaInScratch, q)) starts_work = true;
    }
    switch (offset) {
    case QueueControl:
        write_queue_control(value);
        starts_work = true;
        break;
    // Both status registers are read-only, and a write to them does not wake the engines.
    case QueueStatus:
    case HwStatus:
        return;
    case Reset:
        write_reset(value);
        starts_work = true;
        break;
    // Write-one-to-clear: with status 0b110, a write of 0b010 leaves 0b100. The line is then
    // recomputed.
    case InterruptStatus:
        reg(offset) &= ~value;
        update_line();
        break;
    case InterruptMask:
        reg(offset) = value;
        update_line();
        break;
    case Scratch0:
    case Scratch1:
    case Scratch2:
    case Scratch3:
    case Scratch7:
        reg(offset) = value;
        starts_work = true;
        break;
    // Snapshots the arrays, the frustum and the board epoch at write time, so later register
    // writes do not change the queued operation. A later reset_board bumps board_epoch_, so the
    // stored epoch no longer matches.
    case RenderOperation:
        starts_work = true;
        reg(offset) = value;
        render_operations_.push_back(PendingRender{value, array_registers(VolumeArrayBase),
                                                     array_registers(Image0ArrayBase), reg64(ViewFrustumRangeMin),
                                                     reg64(ViewFrustumRangeMax), board_epoch_.load()});
        // During a queue's LoadReg, the operation is tied to that queue and counts as a hold on
        // it. reset_queue bumps the epoch and zeroes render_holds, so the hold lapses.
        if (loading_queue_ >= 0) {
            Queue& holder = queues_[static_cast<unsigned>(loading_queue_)];
            render_operations_.back().queue = loading_queue_;
            render_operations_.back().queue_epoch = holder.epoch;
            ++holder.render_holds;
        }
        break;
    default:
        reg(offset) = value;
        break;
    }
    if (starts_work) wake();
}

// Only a 0-to-1 change of a queue's reset bit resets it. Writing a bit that is already set resets
// nothing. For example, old 0 and a new value with queue 1's bit call reset_queue(1) once.
void BoardCore::write_queue_control(uint32_t value) {
    uint32_t old = reg(QueueControl);
    reg(QueueControl) = value;
    for (unsigned q = 0; q < KX7350_QUEUE_COUNT; ++q) {
        uint32_t bit = KX7350_QUEUE_CONTROL_RESET << q;
        if ((value & bit) != 0 && (old & bit) == 0) reset_queue(q);
    }
}

// Drops the call stack and bumps the epoch, so a word in flight is voided. Clears the error stop,
// render holds and pair state, and clears the hang unless it survives resets. busy is left as it
// is: callers wait on bus_quiet_.
void BoardCore::reset_queue(unsigned q) {
    Queue& queue = queues_[q];
    queue.stack.clear();
    ++queue.epoch;
    queue.error_stopped = false;
    queue.render_holds = 0;
    queue.in_pair = false;
    if (!queue.hang_survives_reset) queue.hung = false;
    reg(queue_register(DmaInProducer, q)) = 0;
    reg(queue_register(DmaInConsumer, q)) = 0;
    reg(queue_register(DmaInSubConsumer, q)) = 0;
}

// The value is stored either way, but only a write with bit 31 set resets the board.
void BoardCore::write_reset(uint32_t value) {
    reg(Reset) = value;
    if ((value & 0x80000000u) != 0) reset_board();
}

// Clears both interrupt registers and leaves every queue held in reset. Producer writes are then
// ignored until QueueControl clears each bit. Pending render operations are dropped.
void BoardCore::reset_board() {
    reg(InterruptStatus) = 0;
    reg(InterruptMask) = 0;
    reg(QueueControl) = KX7350_QUEUE_CONTROL_ALL_RESET;
    for (unsigned q = 0; q < KX7350_QUEUE_COUNT; ++q) reset_queue(q);
    render_operations_.clear();
    ++board_epoch_;
    if (!render_hang_survives_reset_) render_hang_ = false;
    update_line();
}

// The constructor calls this before any thread exists, and pci_power_on_reset calls it with mutex_
// held.
void BoardCore::power_on_locked() {
    registers_.fill(0);
    reset_board();
}

void BoardCore::raise_locked(uint32_t bits) {
    reg(InterruptStatus) |= bits;
    update_line();
}

// The line is asserted when any unmasked status bit is set, and never while the board is dead.
// Because it is atomic, interrupt_asserted reads it without mutex_.
void BoardCore::update_line() { line_ = !dead_ && (reg(InterruptStatus) & reg(InterruptMask)) != 0; }

// Only sets flags. Callers signal work_ through notify_engine after releasing mutex_.
void BoardCore::wake() {
    wake_ = true;
    idle_ = false;
}

void BoardCore::notify_engine() { work_.notify_one(); }

// Calls the handler only when the level differs from the last one delivered, so repeated calls at
// the same level do nothing. serve is copied out as a shared_ptr, so it stays alive if
// set_interrupt_handler replaces it meanwhile.
void BoardCore::deliver_line() {
    std::shared_ptr<std::function<void()>> serve;
    {
        std::lock_guard lock(handler_mutex_);
        bool level = line_.load();
        if (level == delivered_) return;
        delivered_ = level;
        if (handler_) handler_(level);
        if (level) serve = serve_;
    }
    // The line's routines may run here: no lock of the model is held.
    if (serve && *serve) (*serve)();
}

// Resetting delivered_ makes deliver_line report a line that is already asserted to the new
// handler. A low line calls nothing.
void BoardCore::set_interrupt_handler(std::function<void(bool)> handler, std::function<void()> serve) {
    {
        std::lock_guard lock(handler_mutex_);
        handler_ = std::move(handler);
        serve_ = serve ? std::make_shared<std::function<void()>>(std::move(serve)) : nullptr;
        delivered_ = false;
    }
    deliver_line();
}

// ---- Bus side ----

uint32_t BoardCore::bus_read_register(uint32_t offset) {
    // Out-of-window offsets and a dead board read all ones. A pending corruption count makes a
    // Reset read return the register with bit 31 flipped, once per count. A recorded read logs the
    // value actually returned.
    Lock lock(mutex_);
    uint32_t value;
    if (offset >= BoardModel::kRegisterWindowSize)
        value = 0xFFFFFFFFu;
    else if (dead_)
        value = 0xFFFFFFFFu;
    else if (offset == Reset && reset_readback_corruptions_ > 0) {
        --reset_readback_corruptions_;
        value = reg(Reset) ^ 0x80000000u;
    } else
        value = read_locked(offset);
    if (recording_) {
        std::lock_guard log(log_mutex_);
        accesses_.push_back({false, offset, value});
    }
    return value;
}

// Records every write, even one that is dropped because the board is dead or the offset is outside
// the window. After the write, a Reset or QueueControl write from a non-engine thread blocks until
// no queue has a bus access in flight.
void BoardCore::bus_write_register(uint32_t offset, uint32_t value) {
    bool notify = false;
    {
        Lock lock(mutex_);
        if (recording_) {
            std::lock_guard log(log_mutex_);
            accesses_.push_back({true, offset, value});
        }
        if (!dead_ && offset < BoardModel::kRegisterWindowSize) write_locked(offset, value);
        // A reset is through once the bus accesses the engines had under way have ended: after
        // it, the host may take back the memory they reached. (A board's own write goes on.)
        if ((offset == Reset || offset == QueueControl) && !in_engine_thread())
            bus_quiet_.wait(lock, [&] { return !bus_accesses_in_flight(); });
        // running_ brackets the in-place passes so that stop and other writers see an engine
        // running. The notify releases stop's wait. Work still pending afterwards goes to the
        // engine thread.
        if (wake_ && !running_) {
            // An idle board starts the work in the thread that rang its doorbell; what it cannot
            // finish there goes on in the engine thread.
            if (can_run_in_place()) {
                running_ = true;
                run_passes(lock, true);
                running_ = false;
                idle_changed_.notify_all();
            }
            notify = wake_;
        }
    }
    if (notify) notify_engine();
    deliver_line();
}

void BoardCore::window_read(uint64_t offset, void* to, uint64_t bytes) {
    window_access(offset, static_cast<uint8_t*>(to), bytes, false);
}

void BoardCore::window_write(uint64_t offset, const void* from, uint64_t bytes) {
    // The const_cast holds up because window_access only reads from data when write is true.
    window_access(offset, static_cast<uint8_t*>(const_cast<void*>(from)), bytes, true);
}

// An offset inside a programmed port reaches the port's array in stream order; any other offset
// reaches board memory directly.
void BoardCore::window_access(uint64_t offset, uint8_t* data, uint64_t bytes, bool write) {
    struct Port {
        uint64_t base;
        uint64_t top;
        ArrayRegisters array;
    };
    // The port registers are snapshotted under mutex_, and the copy loop then runs without it.
    // Register writes made during the access do not change its layout.
    Port ports[4];
    {
        Lock lock(mutex_);
        if (dead_) {
            if (!write) std::memset(data, 0xFF, bytes);
            return;
        }
        // Each port's block spans 0x40 bytes: a 64-bit base at +0, a 32-bit top at +8 and array
        // registers from +0x10.
        for (unsigned p = 0; p < 4; ++p) {
            uint32_t block = Port0pciBase + 0x40 * p;
            ports[p] = Port{reg64(block), reg(block + 8), array_registers(block + 0x10)};
        }
    }
    bool beyond_memory = false;
    uint64_t done = 0;
    while (done < bytes) {
        uint64_t at = offset + done;
        uint64_t left = bytes - done;
        const Port* hit = nullptr;
        uint64_t next_port = UINT64_MAX;
        for (const Port& port : ports) {
            // A top of 0 marks a port that is not programmed. A port covers [base, base + top]
            // inclusive, so base 0x10000 with top 0xFFF covers 0x10000 to 0x10FFF.
            if (port.top == 0) continue;
            if (at >= port.base && at - port.base <= port.top) {
                hit = &port;
                break;
            }
            // The lowest port base above at ends a direct piece where the next port begins.
            if (port.base > at) next_port = std::min(next_port, port.base);
        }
        uint64_t piece;
        if (hit != nullptr) {
            // stream maps the port-relative offset to a board address and the length of its
            // contiguous run. A piece is bounded by that run, the bytes left and the port's end.
            // Outside the array, reads give zeros and writes are dropped.
            ArrayLayout layout(hit->array);
            uint64_t address = 0;
            uint64_t run = 0;
            bool inside = layout.stream(at - hit->base, &address, &run);
            piece = std::min({run, left, hit->top - (at - hit->base) + 1});
            if (inside) {
                if (write)
                    board_write(address, data + done, piece);
                else
                    board_read(address, data + done, piece);
            } else if (!write) {
                std::memset(data + done, 0, piece);
            }
        } else {
            // A direct piece is bounded by the next port and the end of board memory. Beyond
            // memory, reads give zeros and writes are dropped, with one guest error for the whole
            // access.
            piece = std::min(left, next_port - at);
            if (at < memory_->size()) {
                piece = std::min(piece, memory_->size() - at);
                if (write)
                    memory_->write(at, data + done, piece);
                else
                    memory_->read(at, data + done, piece);
            } else {
                beyond_memory = true;
                if (!write) std::memset(data + done, 0, piece);
            }
        }
        done += piece;
    }
    if (beyond_memory) {
        char text[96];
        std::snprintf(text, sizeof text, "memory window %s at 0x%llX beyond board memory", write ? "write" : "read",
                      static_cast<unsigned long long>(offset));
        guest_error(text);
    }
}

void BoardCore::board_miss(bool write, uint64_t address, uint64_t bytes) {
    char text[96];
    std::snprintf(text, sizeof text, "board memory %s of %llu bytes at 0x%llX", write ? "write" : "read",
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(address));
    guest_error(text);
}

// On failure the bytes are zero-filled, so the caller never sees stale data, and the miss is
// logged.
bool BoardCore::board_read(uint64_t address, void* to, uint64_t bytes) {
    if (memory_->read(address, to, bytes)) return true;
    std::memset(to, 0, bytes);
    board_miss(false, address, bytes);
    return false;
}

bool BoardCore::board_write(uint64_t address, const void* from, uint64_t bytes) {
    if (memory_->write(address, from, bytes)) return true;
    board_miss(true, address, bytes);
    return false;
}

// The board's own accesses to physical space. A range that reaches nothing is logged as a guest
// error.
bool BoardCore::bus_read(uint64_t address, void* to, uint64_t bytes) {
    if (bus_.read(address, to, bytes)) return true;
    char text[96];
    std::snprintf(text, sizeof text, "bus read of %llu bytes at 0x%llX reached nothing",
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(address));
    guest_error(text);
    return false;
}

bool BoardCore::bus_write(uint64_t address, const void* from, uint64_t bytes) {
    if (bus_.write(address, from, bytes)) return true;
    char text[96];
    std::snprintf(text, sizeof text, "bus write of %llu bytes at 0x%llX reached nothing",
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(address));
    guest_error(text);
    return false;
}

// ---- PCI side ----

void BoardCore::pci_config_changed(uint16_t command, uint64_t memory_bar, uint64_t register_bar) {
    {
        // A change of the bus-master bit marks work pending. notify_engine then runs after the
        // unlock either way, and the windows are placed outside mutex_.
        Lock lock(mutex_);
        bool master = (command & pci::kCommandBusMaster) != 0;
        if (master != bus_master_) {
            bus_master_ = master;
            wake();
        }
    }
    notify_engine();
    place_windows((command & pci::kCommandMemory) != 0, memory_bar, register_bar);
}

void BoardCore::pci_power_on_reset() {
    {
        Lock lock(mutex_);
        // The power-on state matches construction: registers zeroed, queues held, mask clear. The
        // line therefore drops, and deliver_line reports that drop.
        power_on_locked();
        wake();
    }
    notify_engine();
    deliver_line();
}

void BoardCore::place_windows(bool memory_enabled, uint64_t memory_bar, uint64_t register_bar) {
    // With memory decoding off, both wanted addresses are 0 and the windows come off the bus. The
    // memory window also needs a nonzero window_bytes. A failed registration is logged, leaves the
    // address 0 and is tried again at the next config change.
    std::lock_guard lock(windows_mutex_);
    if (detached_) return;
    uint64_t want_registers = memory_enabled ? register_bar : 0;
    uint64_t want_memory = memory_enabled && identity_.window_bytes != 0 ? memory_bar : 0;
    if (want_registers != register_window_) {
        if (register_window_ != 0) bus_.unregister_range(register_window_);
        register_window_ = 0;
        if (want_registers != 0) {
            // Each handler holds shared_from_this, so the core stays alive while a window is on
            // the bus.
            if (bus_.register_range(want_registers, BoardModel::kRegisterWindowSize,
                                    std::make_shared<RegisterWindow>(shared_from_this())))
                register_window_ = want_registers;
            else
                guest_error("register window cannot be placed at 0x" + std::to_string(want_registers));
        }
    }
    if (want_memory != memory_window_) {
        if (memory_window_ != 0) bus_.unregister_range(memory_window_);
        memory_window_ = 0;
        if (want_memory != 0) {
            if (bus_.register_range(want_memory, identity_.window_bytes,
                                    std::make_shared<MemoryWindow>(shared_from_this())))
                memory_window_ = want_memory;
            else
                guest_error("memory window cannot be placed at 0x" + std::to_string(want_memory));
        }
    }
}

uint64_t BoardCore::register_window_address() const {
    // Returns 0 while the window is not on the bus.
    std::lock_guard lock(windows_mutex_);
    return register_window_;
}

uint64_t BoardCore::memory_window_address() const {
    std::lock_guard lock(windows_mutex_);
    return memory_window_;
}

// ---- Observation ----

bool BoardCore::wait_idle(std::chrono::milliseconds timeout) {
    // Returns true once the board is idle with no wake pending, or false on timeout. wake() clears
    // idle_.
    Lock lock(mutex_);
    return idle_changed_.wait_for(lock, timeout, [&] { return idle_ && !wake_; });
}

uint32_t BoardCore::register_value(uint32_t offset) const {
    // Reads as the bus would, but ignores dead_, the Reset corruption and recording, and rounds
    // the offset down to a dword.
    if (offset >= BoardModel::kRegisterWindowSize) return 0xFFFFFFFFu;
    Lock lock(mutex_);
    return read_locked(offset & ~3u);
}

void BoardCore::guest_error(std::string message) {
    // log_mutex_ may be taken while mutex_ is held, as the bus paths do, so the order is mutex_
    // first, then log_mutex_.
    std::lock_guard lock(log_mutex_);
    ++guest_errors_;
    guest_log_.push_back(std::move(message));
    if (guest_log_.size() > kGuestLogLines) guest_log_.pop_front();
}

uint64_t BoardCore::guest_errors() const {
    std::lock_guard lock(log_mutex_);
    return guest_errors_;
}

std::vector<std::string> BoardCore::guest_error_log() const {
    std::lock_guard lock(log_mutex_);
    return {guest_log_.begin(), guest_log_.end()};
}

void BoardCore::record_accesses(bool on) {
    // recording_ is read under mutex_ by the bus paths, so it is set under mutex_. The log itself
    // is guarded by log_mutex_.
    Lock lock(mutex_);
    recording_ = on;
}

std::vector<BoardModel::Access> BoardCore::accesses() const {
    std::lock_guard lock(log_mutex_);
    return accesses_;
}

void BoardCore::clear_accesses() {
    std::lock_guard lock(log_mutex_);
    accesses_.clear();
}

// ---- Faults ----

void BoardCore::hang_queue(unsigned queue, bool survive_reset) {
    // An out-of-range queue is ignored. The hang is cleared by the next reset_queue unless
    // survive_reset is set.
    Lock lock(mutex_);
    if (queue >= KX7350_QUEUE_COUNT) return;
    queues_[queue].hung = true;
    queues_[queue].hang_survives_reset = survive_reset;
    wake();
    lock.unlock();
    notify_engine();
}

void BoardCore::release_queue(unsigned queue) {
    Lock lock(mutex_);
    if (queue >= KX7350_QUEUE_COUNT) return;
    // Releasing also drops survival, so a later hang_queue starts without it.
    queues_[queue].hung = false;
    queues_[queue].hang_survives_reset = false;
    wake();
    lock.unlock();
    notify_engine();
}

void BoardCore::hold_in_call_pair(unsigned queue, bool on) {
    Lock lock(mutex_);
    if (queue >= KX7350_QUEUE_COUNT) return;
    queues_[queue].hold_in_pair = on;
    wake();
    lock.unlock();
    notify_engine();
}

// While set, queue_status never reports a queue as paused or halted.
void BoardCore::set_ignore_pause(bool ignore) {
    Lock lock(mutex_);
    ignore_pause_ = ignore;
    wake();
    lock.unlock();
    notify_engine();
}

void BoardCore::set_render_hang(bool hung, bool survive_reset) {
    Lock lock(mutex_);
    render_hang_ = hung;
    // Survival is kept only with a hang: set_render_hang(false, true) stores false.
    render_hang_survives_reset_ = hung && survive_reset;
    wake();
    lock.unlock();
    notify_engine();
}

void BoardCore::kill() {
    {
        Lock lock(mutex_);
        // dead_ makes reads return all ones and drops writes. The interrupt registers are kept, so
        // revive can raise the line again. The queues are reset but not held.
        dead_ = true;
        // A board that drops off the bus loses the work its engines had: when it answers again
        // it does not go on with transfers whose host memory the driver has since given back.
        // Once the engines' bus accesses under way have ended, the board is dead.
        for (unsigned q = 0; q < KX7350_QUEUE_COUNT; ++q) reset_queue(q);
        render_operations_.clear();
        ++board_epoch_;
        // From the engine thread the wait is skipped. update_line runs after the wait, so the line
        // falls last.
        if (!in_engine_thread()) bus_quiet_.wait(lock, [&] { return !bus_accesses_in_flight(); });
        update_line();
        wake();
    }
    notify_engine();
    deliver_line();
}

void BoardCore::revive() {
    {
        Lock lock(mutex_);
        // The line is recomputed from the status and mask kept through the death.
        dead_ = false;
        update_line();
        wake();
    }
    notify_engine();
    deliver_line();
}

void BoardCore::raise_interrupt(uint32_t bits) {
    {
        Lock lock(mutex_);
        raise_locked(bits);
        wake();
    }
    notify_engine();
    deliver_line();
}

// Replaces any earlier count: the next `reads` reads of Reset flip bit 31.
void BoardCore::corrupt_reset_readback(unsigned reads) {
    Lock lock(mutex_);
    reset_readback_corruptions_ = reads;
}

void BoardCore::set_word_delay(std::chrono::microseconds delay) {
    // Stored under mutex_, like the other fault switches.
    Lock lock(mutex_);
    word_delay_ = delay;
}

}  // namespace platform
