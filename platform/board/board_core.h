// The board model's state and behaviour behind BoardModel; internal to platform/board.
//
// One mutex guards the register file, the queue states and the fault switches. The engine
// thread releases it for every bus access (queue fetch, DMA, StoreReg) and every long move
// inside board memory, so that a board may reach its own or a peer's windows without deadlock;
// a queue's epoch tells the engine that the queue was reset meanwhile and the result is void.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "array_layout.h"
#include "board_memory.h"
#include "board_model.h"

namespace platform {

class PhysicalSpace;
class PhysicalRangeHandler;
class BoardPciFunction;

class BoardCore : public std::enable_shared_from_this<BoardCore> {
public:
    struct Identity {
        uint16_t vendor_id;
        uint8_t revision;
        uint16_t subsystem_id;
        uint8_t interrupt_line;
        uint64_t window_bytes;
        uint32_t hw_status;  // the sizes part of HwStatus
    };

    BoardCore(const Identity& identity, PhysicalSpace& bus, std::shared_ptr<BoardMemory> memory);
    ~BoardCore();

    void start();  // the engine thread
    void stop();   // joins it and takes the windows off the bus for good

    const Identity& identity() const { return identity_; }
    std::shared_ptr<PciFunction> pci_function() const;
    std::shared_ptr<BoardMemory> memory() const { return memory_; }

    // ---- Bus side ----
    uint32_t bus_read_register(uint32_t offset);
    void bus_write_register(uint32_t offset, uint32_t value);
    void window_read(uint64_t offset, void* to, uint64_t bytes);
    void window_write(uint64_t offset, const void* from, uint64_t bytes);

    // ---- PCI side (called inside the PCI bus's serialisation) ----
    void pci_config_changed(uint16_t command, uint64_t memory_bar, uint64_t register_bar);
    void pci_power_on_reset();

    // ---- Interrupt line ----
    bool interrupt_asserted() const { return line_.load(); }
    void set_interrupt_handler(std::function<void(bool)> handler, std::function<void()> serve);

    // ---- Tests ----
    bool wait_idle(std::chrono::milliseconds timeout);
    uint32_t register_value(uint32_t offset) const;
    uint64_t register_window_address() const;
    uint64_t memory_window_address() const;
    void guest_error(std::string message);
    uint64_t guest_errors() const;
    std::vector<std::string> guest_error_log() const;
    void record_accesses(bool on);
    std::vector<BoardModel::Access> accesses() const;
    void clear_accesses();
    void record_dma(bool on);
    std::vector<BoardModel::DmaPair> dma_log() const;
    void clear_dma_log();
    void log_dma(const BoardModel::DmaPair& pair);

    void hang_queue(unsigned queue, bool survive_reset);
    void release_queue(unsigned queue);
    void hold_in_call_pair(unsigned queue, bool on);
    void set_ignore_pause(bool ignore);
    void set_render_hang(bool hung, bool survive_reset);
    void kill();
    void revive();
    void raise_interrupt(uint32_t bits);
    void corrupt_reset_readback(unsigned reads);
    void set_word_delay(std::chrono::microseconds delay);

private:
    using Lock = std::unique_lock<std::mutex>;

    // One nesting level of a queue's execution: a called block.
    struct Frame {
        uint64_t start;  // address of the block's first word
        uint64_t next;   // address of the next word to execute
        bool board;      // the block lies in board memory
    };
    struct Queue {
        std::vector<Frame> stack;  // empty: at ring level
        std::atomic<uint64_t> epoch{0};
        bool error_stopped = false;
        bool hung = false;
        bool hang_survives_reset = false;
        bool busy = false;  // a word is in flight with the lock released
        bool hold_in_pair = false;  // the next ring call word stops the queue inside its pair
        bool in_pair = false;       // stopped (or held) past a call word, its address word unread
        uint64_t call_word = 0;     // that call word, for its flags once the call goes on
        unsigned render_holds = 0;  // render operations the queue started, not yet finished
    };
    struct PendingRender {
        uint32_t operation;
        ArrayRegisters volume;
        ArrayRegisters image0;
        uint64_t frustum_min;
        uint64_t frustum_max;
        uint64_t board_epoch;
        int queue = -1;            // the queue whose LoadReg started it; -1: a host write
        uint64_t queue_epoch = 0;  // that queue's epoch then: a queue reset drops the hold
    };

    // Register file (lock held).
    uint32_t& reg(uint32_t offset) { return registers_[offset / 4]; }
    uint32_t reg(uint32_t offset) const { return registers_[offset / 4]; }
    uint64_t reg64(uint32_t offset) const { return uint64_t{reg(offset + 4)} << 32 | reg(offset); }
    ArrayRegisters array_registers(uint32_t first) const;
    uint32_t read_locked(uint32_t offset) const;
    void write_locked(uint32_t offset, uint32_t value);
    void write_queue_control(uint32_t value);
    void write_reset(uint32_t value);
    void reset_queue(unsigned q);
    void reset_board();
    void power_on_locked();
    uint32_t queue_status() const;
    bool queue_held(unsigned q) const;
    bool bus_accesses_in_flight() const;
    bool queue_active(unsigned q) const;
    void raise_locked(uint32_t bits);
    void update_line();
    // Something the engines may act on has changed; the engine thread is told after the lock is
    // released (notify_engine), unless an engine runs now and looks again anyway.
    void wake();
    void notify_engine();
    void deliver_line();

    // Engine: the engine thread, or a thread that writes a doorbell of an idle board.
    void run();
    // Runs passes until nothing more can be done (or, in place, until work is left to the engine
    // thread); lock held, `running_` set by the caller.
    void run_passes(Lock& lock, bool in_place);
    bool pass(Lock& lock);
    bool can_run_in_place() const;
    // True in a thread that runs a board's engines now (their register writes included).
    static bool in_engine_thread();
    bool runnable(unsigned q) const;
    bool step(unsigned q, Lock& lock);
    bool step_ring(unsigned q, Lock& lock);
    bool finish_call_pair(unsigned q, uint64_t call_word, uint32_t at, Lock& lock);
    bool step_block(unsigned q, Lock& lock);
    bool fetch(unsigned q, bool board, uint64_t address, uint64_t* words, uint64_t count, Lock& lock);
    bool call(unsigned q, uint64_t target);
    bool bus_read(uint64_t address, void* to, uint64_t bytes);
    bool bus_write(uint64_t address, const void* from, uint64_t bytes);
    bool bus_fill_zero(uint64_t address, uint64_t bytes);
    void board_miss(bool write, uint64_t address, uint64_t bytes);  // a guest error
    bool board_read(uint64_t address, void* to, uint64_t bytes);
    bool board_write(uint64_t address, const void* from, uint64_t bytes);
    void command_error(unsigned q);
    void finish_word(unsigned q, uint64_t word);
    enum class DmaResult { done, aborted, bad };
    DmaResult run_dma(unsigned q, uint64_t epoch, uint64_t word, const Frame& frame, const ArrayRegisters& array,
                      uint64_t* words, bool* bus_fault);
    // The copies between RAM and board memory that a DMA word's pairs come to, resolved pair by
    // pair and made a batch at a time, back to back: reading and resolving a pair between two
    // copies breaks the stream of memory accesses that the copies make (scattered pages moved up
    // to a quarter slower so). All copies of a batch go one way (a DMA word moves one way).
    struct CopyBatch {
        static constexpr size_t kCapacity = 32;
        struct Copy {
            uint64_t board;  // board memory address
            uint8_t* ram;    // the host bytes, in the direct map
            uint64_t bytes;
        };
        std::array<Copy, kCapacity> copies;
        size_t count = 0;
        bool to_board = false;
        // Whether a copy not made yet writes any of the RAM bytes [ram, ram + bytes).
        bool writes_ram(const uint8_t* ram, uint64_t bytes) const;
    };
    // Makes the batch's copies in order; false, with the rest dropped, when the queue was reset
    // (or the board stopped) on the way.
    bool make_copies(unsigned q, uint64_t epoch, CopyBatch& batch, BoardMemory::Hold& hold);
    // The run of an array's stream that a DMA word is in, so that the layout is asked once per run
    // and not once per transfer pair.
    struct StreamRun {
        uint64_t from = 0;  // stream bytes [from, to) lie at board address `address` on, or outside
        uint64_t to = 0;
        uint64_t address = 0;
        bool inside = false;
    };
    bool move_stream(unsigned q, uint64_t epoch, const ArrayLayout& layout, StreamRun& run, CopyBatch& batch,
                     BoardMemory::Hold& hold, uint64_t* stream, uint64_t host, uint64_t bytes, bool* bus_fault,
                     bool* past_end);
    void run_render(const PendingRender& operation);
    bool aborted(unsigned q, uint64_t epoch) const;

    // Windows on the bus.
    void window_access(uint64_t offset, uint8_t* data, uint64_t bytes, bool write);
    void place_windows(bool memory_enabled, uint64_t memory_bar, uint64_t register_bar);

    const Identity identity_;
    PhysicalSpace& bus_;
    std::shared_ptr<BoardMemory> memory_;
    std::shared_ptr<BoardPciFunction> pci_;

    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_changed_;
    std::condition_variable bus_quiet_;  // a queue's bus access has ended
    std::thread engine_;
    std::atomic<bool> stopping_{false};
    bool wake_ = false;
    bool idle_ = false;
    bool running_ = false;    // an engine runs passes now (the engine thread or a writer in place)
    bool in_place_ = false;   // the passes run in place: costly words are left to the engine thread
    bool handed_off_ = false; // a pass in place met such a word
    unsigned first_queue_ = 0;  // the queue a pass steps first, in turn
    std::vector<uint8_t> bounce_;  // DMA to and from what is not RAM; only the running engine uses it

    std::array<uint32_t, 1024> registers_{};
    std::array<Queue, 3> queues_;
    std::deque<PendingRender> render_operations_;
    int loading_queue_ = -1;  // the queue whose LoadReg is writing registers; -1 otherwise
    std::atomic<uint64_t> board_epoch_{0};
    bool bus_master_ = false;

    // Faults.
    bool dead_ = false;
    bool ignore_pause_ = false;
    bool render_hang_ = false;
    bool render_hang_survives_reset_ = false;
    unsigned reset_readback_corruptions_ = 0;
    std::chrono::microseconds word_delay_{0};

    // Interrupt line.
    std::atomic<bool> line_{false};
    std::recursive_mutex handler_mutex_;
    std::function<void(bool)> handler_;
    std::shared_ptr<std::function<void()>> serve_;  // run after a rise, outside handler_mutex_
    bool delivered_ = false;

    // Windows: guarded by windows_mutex_, changed only inside the PCI bus's serialisation.
    mutable std::mutex windows_mutex_;
    bool detached_ = false;
    uint64_t register_window_ = 0;
    uint64_t memory_window_ = 0;

    // Observation.
    mutable std::mutex log_mutex_;
    uint64_t guest_errors_ = 0;
    std::deque<std::string> guest_log_;
    bool recording_ = false;
    std::vector<BoardModel::Access> accesses_;
    std::atomic<bool> recording_dma_{false};  // read without the log's lock by every DMA pair
    std::vector<BoardModel::DmaPair> dma_log_;
};

}  // namespace platform
