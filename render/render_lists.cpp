// Validation of client command lists.
#include "render/render_lists.h"

#include <bit>

#include "core/records.h"
#include "hwctl/registers.h"

namespace {

// The render-state registers a client list may write.
constexpr uint32_t kStateFirst = 0x6B0;
constexpr uint32_t kStateLast = 0x9FF;
constexpr uint32_t kReservedBit = 1u << 24;  // of the high half

// Registers a wait may read: the queues' event counters and ring positions, the semaphore and
// handshake registers, and the table-load counter.
bool kx7350_render_waitable(uint32_t reg) {
    for (uint32_t q = 0; q < KX7350_QUEUE_COUNT; ++q) {
        const uint32_t offset = KX7350_QUEUE_REGISTER_STRIDE * q;
        if (reg == DmaInScratch + offset || reg == DmaInConsumer + offset) return true;
    }
    return reg == Scratch0 || reg == Scratch1 || reg == Scratch2 || reg == Scratch3 || reg == Scratch7;
}

bool kx7350_render_state_register(uint32_t reg) { return reg >= kStateFirst && reg <= kStateLast; }

}  // namespace

int kx7350_render_parse_buffer(const uint64_t* words, uint32_t count) {
    if (count == 0) return KX7350_DR_ERR_BAD_ARG;
    uint64_t i = 0;
    while (i < count) {
        const uint64_t word = words[i];
        if ((word >> 32) & kReservedBit) return KX7350_DR_ERR_BAD_ARG;
        const uint32_t reg = kx7350_command_reg(word);
        uint64_t data = 0;
        switch (kx7350_command_opcode(word)) {
            case KX7350_CMD_NOOP:
                break;
            case KX7350_CMD_SYNC_REG:
                // Compare codes above 7 are no comparison: the board stops the queue on them.
                if (!kx7350_render_waitable(reg) || kx7350_command_cmp(word) > KX7350_SYNC_PS)
                    return KX7350_DR_ERR_BAD_ARG;
                break;
            case KX7350_CMD_INCR_REG:
                if (!kx7350_render_state_register(reg)) return KX7350_DR_ERR_BAD_ARG;
                break;
            case KX7350_CMD_LOAD_REG: {
                const uint64_t mask = kx7350_command_mask(word);
                // The highest register the mask reaches must stay among the state registers.
                const uint32_t top = mask ? reg + 8 * (63 - static_cast<uint32_t>(std::countl_zero(mask))) : reg;
                if (!kx7350_render_state_register(reg) || !kx7350_render_state_register(top))
                    return KX7350_DR_ERR_BAD_ARG;
                data = static_cast<uint64_t>(std::popcount(mask));
                break;
            }
            default:  // stores to the bus, DMA, calls, returns and invalid opcodes
                return KX7350_DR_ERR_BAD_ARG;
        }
        i += 1 + data;
    }
    return i == count ? KX7350_DR_OK : KX7350_DR_ERR_BAD_ARG;
}
