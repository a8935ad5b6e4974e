/*
 * Builds one board from a BoardConfig and then hands nearly every call on to the BoardCore it
 * creates. The constructor checks that the memory and window sizes fit the HwStatus fields, takes
 * the caller's BoardMemory or makes a fresh one, packs the identity and starts the core. The
 * destructor stops that core. Beyond plain forwarding, the model only adds a 64-bit register read
 * built from two 32-bit reads, and peek and poke, which go straight to the core's memory object.
 */
#include "board_model.h"

#include <stdexcept>

#include "board_core.h"
#include "platform/machine.h"

namespace platform {

namespace {

// Memory (128 << a) * (b + 1) MB in HwStatus bits 31-29 (a) and 28-26 (b): the first a that works.
bool encode_memory(uint32_t memory_mb, uint32_t* bits) {
    // The smallest unit is tried first, so the encoding with the smallest a wins. 768 MB gives a 0
    // with multiple 6, so b is 5. 2048 MB gives multiple 16 at a 0, which is too large, then a 1
    // with unit 256 and multiple 8, so b is 7.
    for (uint32_t a = 0; a < 8; ++a) {
        uint32_t unit = 128u << a;
        // The unit must divide the size exactly. 192 MB fails at a 0 (remainder 64) and at every
        // larger unit.
        if (memory_mb % unit != 0) continue;
        uint32_t multiple = memory_mb / unit;
        // Multiple 0 arises only for 0 MB, which therefore never encodes. Multiple 9 or more moves
        // on to a larger unit.
        if (multiple >= 1 && multiple <= 8) {
            *bits = a << 29 | (multiple - 1) << 26;
            return true;
        }
    }
    // 1152 MB (128 × 9) ends here: a 0 gives multiple 9, and no larger unit divides it.
    return false;
}

// Window 1 << (c + 5) MB in bits 24-22, c 1-7; c 0 for no window.
bool encode_window(uint32_t window_mb, uint32_t* bits) {
    // A zero window is valid and is reported as c 0.
    if (window_mb == 0) {
        *bits = 0;
        return true;
    }
    // c 1 to 7 stands for 64 MB (1 << 6) up to 4096 MB (1 << 12). For 256 MB = 1 << 8, c is 3 and
    // the bits are 3 << 22.
    for (uint32_t c = 1; c < 8; ++c) {
        if (window_mb == 1u << (c + 5)) {
            *bits = c << 22;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string BoardModel::config_error(const BoardConfig& config) {
    uint32_t bits = 0;
    // Both encoders write into the same scratch word, and only their success matters here. Memory
    // is checked first, so a config with both sizes wrong reports only the memory.
    if (!encode_memory(config.memory_mb, &bits))
        return "board memory of " + std::to_string(config.memory_mb) + " MB is not (128 << a) * (b + 1) MB";
    if (!encode_window(config.window_mb, &bits))
        return "memory window of " + std::to_string(config.window_mb) + " MB is not 0 or 64 to 4096 MB, a power of two";
    return {};
}

BoardModel::BoardModel(const BoardConfig& config, uint16_t vendor_id, uint8_t interrupt_line, PhysicalSpace& bus,
                       std::shared_ptr<BoardMemory> memory) {
    uint32_t memory_bits = 0;
    uint32_t window_bits = 0;
    // These are the same checks as config_error, so the exception carries its message.
    if (!encode_memory(config.memory_mb, &memory_bits) || !encode_window(config.window_mb, &window_bits))
        throw std::invalid_argument(config_error(config));
    // The size is widened before the shift. The largest encodable size, (128 << 7) × 8 MB, does
    // not fit 32 bits once it is in bytes.
    uint64_t memory_bytes = uint64_t{config.memory_mb} << 20;
    if (!memory) memory = std::make_shared<BoardMemory>(memory_bytes);
    // Memory handed in (for example, kept from a machine that crashed) must match the configured
    // size exactly, or the model refuses it.
    if (memory->size() != memory_bytes) throw std::invalid_argument("board memory of the wrong size");
    // The memory bits (31 to 26) and window bits (24 to 22) do not overlap, so OR-ing them forms
    // the reported HwStatus value.
    BoardCore::Identity identity{vendor_id,         config.pci_revision, config.subsystem_id, interrupt_line,
                                 uint64_t{config.window_mb} << 20, memory_bits | window_bits};
    // The memory is shared rather than owned, so a caller that keeps its pointer keeps the
    // contents after this model goes.
    core_ = std::make_shared<BoardCore>(identity, bus, std::move(memory));
    core_->start();
}

BoardModel::~BoardModel() { core_->stop(); }

std::shared_ptr<PciFunction> BoardModel::pci_function() const { return core_->pci_function(); }
uint64_t BoardModel::memory_window_size() const { return core_->identity().window_bytes; }
uint8_t BoardModel::interrupt_line() const { return core_->identity().interrupt_line; }
uint64_t BoardModel::register_window_address() const { return core_->register_window_address(); }
uint64_t BoardModel::memory_window_address() const { return core_->memory_window_address(); }

bool BoardModel::interrupt_asserted() const { return core_->interrupt_asserted(); }
void BoardModel::set_interrupt_handler(std::function<void(bool)> handler, std::function<void()> serve) {
    core_->set_interrupt_handler(std::move(handler), std::move(serve));
}

bool BoardModel::wait_idle(std::chrono::milliseconds timeout) { return core_->wait_idle(timeout); }
uint32_t BoardModel::register_value(uint32_t offset) const { return core_->register_value(offset); }
uint64_t BoardModel::register_value64(uint32_t offset) const {
    // The high half is read at offset + 4 and the low half at offset, as two separate reads of the
    // core.
    return uint64_t{core_->register_value(offset + 4)} << 32 | core_->register_value(offset);
}
std::shared_ptr<BoardMemory> BoardModel::memory() const { return core_->memory(); }
bool BoardModel::peek(uint64_t address, void* to, uint64_t bytes) const {
    // The address is a board-memory offset. As with BoardMemory::read, a range not wholly inside
    // the memory gives false and copies nothing.
    return core_->memory()->read(address, to, bytes);
}
bool BoardModel::poke(uint64_t address, const void* from, uint64_t bytes) {
    return core_->memory()->write(address, from, bytes);
}
uint64_t BoardModel::guest_errors() const { return core_->guest_errors(); }
std::vector<std::string> BoardModel::guest_error_log() const { return core_->guest_error_log(); }

void BoardModel::record_accesses(bool on) { core_->record_accesses(on); }
std::vector<BoardModel::Access> BoardModel::accesses() const { return core_->accesses(); }
void BoardModel::clear_accesses() { core_->clear_accesses(); }
void BoardModel::record_dma(bool on) { core_->record_dma(on); }
std::vector<BoardModel::DmaPair> BoardModel::dma_log() const { return core_->dma_log(); }
void BoardModel::clear_dma_log() { core_->clear_dma_log(); }

void BoardModel::hang_queue(unsigned queue, bool survive_reset) { core_->hang_queue(queue, survive_reset); }
void BoardModel::release_queue(unsigned queue) { core_->release_queue(queue); }
void BoardModel::hold_in_call_pair(unsigned queue, bool on) {
    core_->hold_in_call_pair(queue, on);
}
void BoardModel::set_ignore_pause(bool ignore) { core_->set_ignore_pause(ignore); }
void BoardModel::set_render_hang(bool hung, bool survive_reset) { core_->set_render_hang(hung, survive_reset); }
void BoardModel::kill() { core_->kill(); }
void BoardModel::revive() { core_->revive(); }
void BoardModel::raise_interrupt(uint32_t bits) { core_->raise_interrupt(bits); }
void BoardModel::corrupt_reset_readback(unsigned reads) { core_->corrupt_reset_readback(reads); }
void BoardModel::set_word_delay(std::chrono::microseconds delay) { core_->set_word_delay(delay); }

}  // namespace platform
