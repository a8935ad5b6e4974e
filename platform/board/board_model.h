// Behavioural model of one kx7350 board (one ASIC): its PCI function, the register window
// (BAR1, 4 KB), the memory window (BAR0), board memory, the interrupt line and the three
// command-queue engines, which run on one thread per board. A write that starts work on a board
// whose engines are idle (a doorbell) runs them in the writing thread instead, word by word under
// the same rules, until a word has to move bulk data (DMA) or a render operation copies memory:
// from there the board's thread goes on. Register writes that start no work (array registers,
// interrupt status and mask, ...) leave the board's thread asleep. A host write to Reset or
// QueueControl returns only once the bus accesses the engines had under way have ended.
//
// The model never trusts the driver: an access it cannot make sense of (a bad size or
// alignment, an address outside board memory, a bus access that reaches nothing) is counted
// and logged as a guest error and dropped (reads give all ones on the bus, zero inside arrays).
//
// Choices where the hardware's behaviour is not fixed elsewhere:
// - Registers are plain storage unless listed here. Writes to Consumer, SubConsumer, HwStatus
//   and QueueStatus are ignored. A write to RenderOperation starts a render operation.
// - Reset: the value written is held and read back. A value with bit 31 set (HARD, SOFT) resets
//   the board: InterruptStatus and InterruptMask 0, QueueControl 0x38 with every queue reset,
//   pending render operations dropped; board memory is kept. MEMORY (0x03000000) resets nothing
//   visible. While Reset holds any non-zero value the engines fetch nothing.
// - A queue reset (QueueControl bit 3+q rising) zeroes Producer, Consumer and SubConsumer and
//   abandons the block in progress; while the bit stays set, Producer writes are ignored.
// - Pause (bit q) stops queue q between two words; QueueStatus bit 8+q reads 1 once it has
//   stopped (at once when it is idle). State field: 3 after an error stopped the queue, 2
//   paused and halted, 0 while a block runs or call pairs wait, otherwise 1.
// - The ring holds call pairs (and noop words). Consumer moves past a call pair when the called
//   block starts, so the block named by the pair before Consumer is the one running (or the last
//   one run). A call word whose address word is not yet produced waits for it. A test hold
//   (hold_in_call_pair) may stop a queue between the two words, with Consumer at the address word.
// - SubBase holds the address of the block running (bit 0 set for board memory), SubConsumer the
//   index of its next word.
// - Any word with flag I raises the queue-event interrupt of its queue when it completes.
// - SyncReg compares unsigned 32-bit low halves and is re-evaluated until it holds. Waitable:
//   each queue's Scratch and Consumer, Scratch0-3 and Scratch7; any other register raises the
//   sync-error interrupt. Compare codes Fl (0) and Ps (7) always hold; codes 8-15 are bad words.
// - A bad word (opcodes 9-15, a Return at ring level, another opcode in the ring, a call nested
//   deeper than 8 blocks, a block longer than 1M words, a transfer list of more than 1M pairs)
//   raises the command-error interrupt. After a command or sync error the queue stops at that
//   word until it is reset.
// - LoadReg and IncrReg act like register writes (with their side effects); IncrReg adds to the
//   low 32 bits. StoreReg writes the 64-bit register value as one 8-byte bus write.
// - DMA: the Inbound (DMA In) or Outbound (DMA Out) array registers, read when the DMA word
//   starts, describe the board side; the transfer pairs' bytes form the stream of that array
//   (array_layout.h). A pair moves count+1 blocks of its length, `increment` bytes apart.
// - DMA log (tests): while recording is on, every pair a DMA word executes is logged with its
//   queue, direction, host address, block length, count field and increment, in execution order,
//   before its bytes move; a pair abandoned by a reset or a bad word is still logged.
// - A bus access of the board that reaches nothing reads all ones, raises the PCI-error
//   interrupt and counts as a guest error.
// - Render operations: 0x1F550000 copies the Volume array into Image0 over the view-frustum
//   range; every other operation completes without changing memory. Each operation raises
//   Scratch7 by one when it has finished. A position outside an array's RangeMin..RangeMax box
//   is outside that array (reads zero, writes dropped), so an array whose box is empty reaches
//   no memory.
// - An operation that a queue starts (a LoadReg of RenderOperation) holds that queue: its next
//   word runs only once the operation has made all its writes and raised Scratch7. A reset of
//   the queue or the board frees it. Operations started by a host write run on their own.
// - Memory window (BAR0): an offset inside a programmed port (pciTop not 0, pciBase to pciBase +
//   pciTop) reaches that port's array in stream order; any other offset reaches board memory
//   directly (window offset x is board address x). PortControl is not interpreted. A kernel
//   mapping of BAR0 (MmMapIoSpace) is a real mapping of board memory: plain loads and stores see
//   the direct view, the register routines of the HAL see what the bus sees, portals included.
// - The interrupt line is level-sensitive: asserted while InterruptStatus & InterruptMask is not
//   0 and the board is alive.
// - Power-on values (construction, secondary bus reset): every register 0 but QueueControl
//   0x38; board memory is kept.
// - Crash and reboot of the machine: the rebuilt machine's model takes the same board memory
//   object, so memory keeps its contents; registers start from their power-on values.
// - Bus mastering (PCI command bit 2) off: the engines fetch nothing. Memory space (bit 1) off,
//   or a BAR at 0: that window is not decoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct BoardConfig;
class BoardCore;
class BoardMemory;
class PciFunction;
class PhysicalSpace;

class BoardModel {
public:
    static constexpr uint64_t kRegisterWindowSize = 0x1000;
    static constexpr uint16_t kDeviceId = 0x1004;

    // Checks that the configuration can be reported in HwStatus (memory (128 << a) * (b + 1) MB,
    // a and b 0-7; window 0 or a power of two from 64 to 4096 MB); empty when it can, else why.
    static std::string config_error(const BoardConfig& config);

    // `memory` is the board memory to use (nullptr: fresh memory of the configured size).
    BoardModel(const BoardConfig& config, uint16_t vendor_id, uint8_t interrupt_line, PhysicalSpace& bus,
               std::shared_ptr<BoardMemory> memory = nullptr);
    ~BoardModel();  // stops the engines and takes the windows off the bus
    BoardModel(const BoardModel&) = delete;
    BoardModel& operator=(const BoardModel&) = delete;

    // ---- PCI ----
    std::shared_ptr<PciFunction> pci_function() const;  // placed on the machine's PCI bus
    uint64_t memory_window_size() const;                 // BAR0 bytes, 0 when none
    uint8_t interrupt_line() const;
    // Bus addresses at which the windows are decoded now; 0 while one is not decoded.
    uint64_t register_window_address() const;
    uint64_t memory_window_address() const;

    // ---- Interrupt line ----
    bool interrupt_asserted() const;
    // `handler` is called with the line's level whenever it changes (and once at connection when
    // asserted), from the thread that changed it, in the order of the changes; `serve` after a
    // rise, from the same thread, once nothing of the model is held any more (the interrupt
    // routines may run there). nullptr disconnects.
    void set_interrupt_handler(std::function<void(bool asserted)> handler, std::function<void()> serve = nullptr);

    // ---- Tests: observation ----
    // True once no engine can make progress without outside help (all queues empty, paused,
    // held, stopped, inside a held call pair or waiting at a SyncReg) and no render operation is
    // pending.
    bool wait_idle(std::chrono::milliseconds timeout);
    // Register value as the bus would read it, without side effects, dead or not.
    uint32_t register_value(uint32_t offset) const;
    uint64_t register_value64(uint32_t offset) const;
    std::shared_ptr<BoardMemory> memory() const;
    bool peek(uint64_t address, void* to, uint64_t bytes) const;  // false outside board memory
    bool poke(uint64_t address, const void* from, uint64_t bytes);
    uint64_t guest_errors() const;
    std::vector<std::string> guest_error_log() const;  // the latest messages, oldest first

    // Register accesses that arrive over the bus, in order, while recording is on.
    struct Access {
        bool write;
        uint32_t offset;
        uint32_t value;
    };
    void record_accesses(bool on);
    std::vector<Access> accesses() const;
    void clear_accesses();

    // Transfer pairs executed by DMA words while recording is on, in order.
    struct DmaPair {
        unsigned queue;
        bool to_board;  // DMA In
        uint64_t host;
        uint32_t length;
        uint32_t count;  // the DMA word's count field: count + 1 blocks
        uint32_t increment;
    };
    void record_dma(bool on);
    std::vector<DmaPair> dma_log() const;
    void clear_dma_log();

    // ---- Tests: fault injection ----
    // Queue q stops making progress; until its next reset (queue or board) unless told otherwise.
    void hang_queue(unsigned queue, bool survive_reset = false);
    void release_queue(unsigned queue);
    // While on, queue q stops inside the next call pair it fetches from its ring: Consumer moves
    // past the call word only (to an odd index) and neither the address word nor the block runs
    // until the hold is turned off; then the pair goes on as usual. A reset of the queue (or the
    // board) ends that stop; the hold stays on and stops the next call pair again.
    void hold_in_call_pair(unsigned queue, bool on);
    // Pause requests are not obeyed: the queues keep running and never report halted.
    void set_ignore_pause(bool ignore);
    // HwStatus reports a hung render engine (low byte 0x37) and render operations do not finish;
    // cleared by a board reset unless told otherwise.
    void set_render_hang(bool hung, bool survive_reset = false);
    // A dead board: registers and memory window read all ones, writes are dropped, the engines
    // stop and the interrupt line drops, until revived. Its engines lose the work they had (the
    // queues come back empty); its other registers keep their values.
    void kill();
    void revive();
    void raise_interrupt(uint32_t bits);
    // The next `reads` bus reads of Reset return a value that differs from the one written.
    void corrupt_reset_readback(unsigned reads);
    // Every word executed takes at least this long.
    void set_word_delay(std::chrono::microseconds delay);

private:
    std::shared_ptr<BoardCore> core_;
};

}  // namespace platform
