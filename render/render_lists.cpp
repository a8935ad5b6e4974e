// Validation of client command lists.
#include "render/render_lists.h"

#include <bit>

#include "core/records.h"
#include "hwctl/registers.h"
#include "render/render_block.h"

namespace {

// The render-state registers a client list may write: bytes kStateFirst to kStateEnd - 1.
constexpr uint32_t kStateFirst = 0x6B0;
constexpr uint32_t kStateEnd = 0xA00;
constexpr uint32_t kReservedBit = 1u << 24;  // of the high half
constexpr uint32_t kNoPositions = 0;

// The board ignores the low two bits of a register offset; a load writes 8 bytes from there,
// an increment the 4 bytes there.
constexpr uint32_t kx7350_render_register(uint64_t word) { return kx7350_command_reg(word) & ~3u; }

bool kx7350_render_inside_state(uint32_t first, uint32_t bytes) {
    return first >= kStateFirst && first + bytes <= kStateEnd;
}
bool kx7350_render_overlaps(uint32_t first, uint32_t bytes, uint32_t reg) {
    return first < reg + 8 && reg < first + bytes;
}

// Registers a wait may read: the queues' event counters and ring positions, the semaphore and
// handshake registers, and the table-load counter.
bool kx7350_render_waitable(uint32_t reg) {
    for (uint32_t q = 0; q < KX7350_QUEUE_COUNT; ++q) {
        const uint32_t offset = KX7350_QUEUE_REGISTER_STRIDE * q;
        if (reg == DmaInScratch + offset || reg == DmaInConsumer + offset) return true;
    }
    return reg == Scratch0 || reg == Scratch1 || reg == Scratch2 || reg == Scratch3 || reg == Scratch7;
}

// The positions of the buffer set that an operation writes, among the operations the board
// knows; every other operation (table loads included) changes no memory.
uint32_t kx7350_render_operation_writes(uint32_t operation) {
    return operation == KX7350_RENDER_OP_COPY_VOLUME ? 1u << 1 : kNoPositions;  // Image0
}

// A LoadReg and its data words: every register it writes lies among the render-state registers
// but AddressOperand, and an operation it starts writes only `writable` positions.
bool kx7350_render_load_allowed(uint64_t word, const uint64_t* data, uint32_t writable) {
    const uint32_t reg = kx7350_render_register(word);
    if (!kx7350_render_inside_state(reg, 8)) return false;
    const uint64_t mask = kx7350_command_mask(word);
    uint32_t n = 0;
    for (uint32_t k = 0; k < 44; ++k) {
        if (!(mask & (uint64_t{1} << k))) continue;
        const uint64_t value = data[n++];
        const uint32_t first = reg + 8 * k;
        if (!kx7350_render_inside_state(first, 8) || kx7350_render_overlaps(first, 8, AddressOperand)) return false;
        // The low half of the data lands at `first`, the high half 4 bytes above.
        uint32_t operation = 0;
        if (first == RenderOperation) operation = static_cast<uint32_t>(value);
        else if (first + 4 == RenderOperation) operation = static_cast<uint32_t>(value >> 32);
        else continue;
        if (kx7350_render_operation_writes(operation) & ~writable) return false;
    }
    return true;
}

bool kx7350_render_increment_allowed(uint64_t word) {
    const uint32_t reg = kx7350_render_register(word);
    return kx7350_render_inside_state(reg, 4) && !kx7350_render_overlaps(reg, 4, AddressOperand) &&
           !kx7350_render_overlaps(reg, 4, RenderOperation);
}

}  // namespace

int kx7350_render_parse_buffer(const uint64_t* words, uint32_t count, uint32_t writable) {
    if (count == 0) return KX7350_DR_ERR_BAD_ARG;
    uint64_t i = 0;
    while (i < count) {
        const uint64_t word = words[i];
        if ((word >> 32) & kReservedBit) return KX7350_DR_ERR_BAD_ARG;
        uint64_t data = 0;
        switch (kx7350_command_opcode(word)) {
            case KX7350_CMD_NOOP:
                break;
            case KX7350_CMD_SYNC_REG:
                // Compare codes above 7 are no comparison: the board stops the queue on them.
                if (!kx7350_render_waitable(kx7350_command_reg(word)) || kx7350_command_cmp(word) > KX7350_SYNC_PS)
                    return KX7350_DR_ERR_BAD_ARG;
                break;
            case KX7350_CMD_INCR_REG:
                if (!kx7350_render_increment_allowed(word)) return KX7350_DR_ERR_BAD_ARG;
                break;
            case KX7350_CMD_LOAD_REG:
                data = static_cast<uint64_t>(std::popcount(kx7350_command_mask(word)));
                // The data words are looked at only when they all lie inside the list.
                if (i + 1 + data > count || !kx7350_render_load_allowed(word, &words[i + 1], writable))
                    return KX7350_DR_ERR_BAD_ARG;
                break;
            default:  // stores to the bus, DMA, calls, returns and invalid opcodes
                return KX7350_DR_ERR_BAD_ARG;
        }
        i += 1 + data;
    }
    return i == count ? KX7350_DR_OK : KX7350_DR_ERR_BAD_ARG;
}
