// The command-block decoder.
#include "debug/command_decoder.h"

#include <cstring>

#include "core/low32.h"
#include "core/records.h"

KX7350_TRACE_MODULE(KX7350_MODULE_CQUEUE);

namespace {

// Indexed by bits 59-57 of a command word (I counts 4, A 2, H 1).
constexpr const char* command_flag_text[8] = {"   ", "  H", " A ", " AH", "I  ", "I H", "IA ", "IAH"};
// Compare operation c of a SyncReg prints as characters 2c and 2c+1.
constexpr char compare_mnemonics[] = "FlLTLEEQGEGTNEPsxxxxxxxxxxxxxxxx";

constexpr int32_t kCalledBlockCount = 0x7FFFFFFF;
constexpr uint32_t kNoMask = 0xFFFFFFFF;

enum decode_source { source_host, source_page, source_board };

// The decoder's state for one call: where words come from, where the main block resumes, the
// open noop run and the host page mapped for this call.
struct decoder {
    per_device* pdev;
    uint32_t per_open_index;
    const uint8_t* window_kva;
    uint64_t window_bus_address;
    int32_t window_bytes;
    const uint64_t* block;
    uint32_t board_offset;
    uint32_t main_mask;
    uint64_t main_words;  // words of a main block in kernel memory
    bool capture;
    uint64_t* captured;

    decode_source source;
    const uint8_t* host;    // source_host: the block's first byte
    uint64_t host_bytes;    // source_host: bytes readable from `host`
    const uint8_t* page_at;  // source_page: the block's first byte in the page's kernel mapping
    uint32_t page_bytes;     // source_page: bytes left in the mapped page from there
    uint32_t board_base;    // source_board: byte offset of the block
    bool in_call;
    char prefix;
    uint32_t index;
    uint32_t mask;
    int32_t remaining;

    uint32_t return_index;
    int32_t return_remaining;

    bool run_open;
    uint32_t run_first;
    uint32_t run_last;

    bool page_mapped;
    uint64_t page;
    uint8_t* page_kva;
};

// Decode lines have an empty routine name and go out whatever the trace mask; the decoder's own
// ENTER, EXIT, error and detail lines have the same empty name and follow the mask.
#define KX7350_DECODE_SITE (kx7350_log_site{d->pdev, d->per_open_index, kx7350_trace_shift, ""})
#define KX7350_DECODE_LINE(format, ...) kx7350_log_emit(KX7350_DECODE_SITE, LOG_INFO, format, __VA_ARGS__)
#define KX7350_DECODE_LOG(level, format, ...)                                               \
    do {                                                                                    \
        if (kx7350_log_enabled(kx7350_trace_shift, (level)))                                \
            kx7350_log_emit(KX7350_DECODE_SITE, (level), format __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

uint32_t high(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
uint32_t low(uint64_t word) { return static_cast<uint32_t>(word); }
const char* flags(uint64_t word) { return command_flag_text[(word >> 57) & 7]; }

// Word n of the current source, or false (with its error line) when the source does not hold it.
bool decode_read(decoder* d, uint32_t n, uint64_t* word) {
    const uint64_t at = uint64_t{n} * 8;
    switch (d->source) {
        case source_host:
            if (at + 8 > d->host_bytes) {
                KX7350_DECODE_LOG(LOG_ERROR, "%c[%03X] read past the end of the block in host memory\n", d->prefix, n);
                return false;
            }
            std::memcpy(word, d->host + at, 8);
            return true;
        case source_page: {
            if (at + 8 > d->page_bytes) {
                KX7350_DECODE_LOG(LOG_ERROR, "%c[%03X] read past the end of the mapped 64 KB page\n", d->prefix, n);
                return false;
            }
            // Uncached, as the board would see it: two 32-bit reads, low dword first.
            auto* reg = reinterpret_cast<volatile uint32_t*>(const_cast<uint8_t*>(d->page_at + at));
            const uint32_t lo = READ_REGISTER_ULONG(reg);
            const uint32_t hi = READ_REGISTER_ULONG(reg + 1);
            *word = uint64_t{hi} << 32 | lo;
            return true;
        }
        case source_board: {
            const hw_mapping& map = d->pdev->hw_mapping;
            const uint64_t offset = uint64_t{d->board_base} + at;
            if (!map.memory_kva || offset + 8 > map.memory_mapped) {
                KX7350_DECODE_LOG(LOG_ERROR, "%c[%03X] board memory at 0x%08X is not mapped\n", d->prefix, n,
                                  static_cast<uint32_t>(offset));
                return false;
            }
            auto* reg = reinterpret_cast<volatile uint32_t*>(map.memory_kva + offset);
            const uint32_t lo = READ_REGISTER_ULONG(reg);
            const uint32_t hi = READ_REGISTER_ULONG(reg + 1);
            *word = uint64_t{hi} << 32 | lo;
            return true;
        }
    }
    return false;
}

// The word `position` words after the command at the current index.
bool decode_follow(decoder* d, uint32_t position, uint64_t* word) {
    return decode_read(d, (d->index + position) & d->mask, word);
}

void decode_close_run(decoder* d) {
    if (!d->run_open) return;
    if (d->run_first == d->run_last) KX7350_DECODE_LINE("%c[%03X]: noop\n", d->prefix, d->run_first);
    else KX7350_DECODE_LINE("%c[%03X-%03X]: noops\n", d->prefix, d->run_first, d->run_last);
    d->run_open = false;
}

void decode_enter_main(decoder* d) {
    d->in_call = false;
    d->prefix = 'C';
    d->mask = d->main_mask;
    if (d->block) {
        d->source = source_host;
        d->host = reinterpret_cast<const uint8_t*>(d->block);
        d->host_bytes = d->main_words * 8;
    } else {
        d->source = source_board;
        d->board_base = d->board_offset;
    }
}

// Back in the main block just after the Subroutine call that began the called block.
void decode_return(decoder* d, uint32_t* extra) {
    decode_enter_main(d);
    d->index = d->return_index;
    d->remaining = d->return_remaining;
    *extra = 1;
}

void decode_unmap(decoder* d) {
    if (!d->page_mapped) return;
    MmUnmapIoSpace(d->page_kva, KX7350_DECODE_PAGE_BYTES);
    d->page_mapped = false;
    d->page_kva = nullptr;
}

// Maps the 64 KB page of `target` into kernel space, uncached, reusing the page mapped earlier in
// this call. The page is never mapped into a client's process: a dump runs in the thread of
// whichever client asked for it. False when the mapping fails.
bool decode_map_page(decoder* d, uint64_t target) {
    const uint64_t page = target & ~uint64_t{KX7350_DECODE_PAGE_BYTES - 1};
    if (d->page_mapped && d->page == page) return true;
    decode_unmap(d);
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = static_cast<int64_t>(page);
    void* kva = MmMapIoSpace(physical, KX7350_DECODE_PAGE_BYTES, MmNonCached);
    if (!kva) return false;
    d->page_mapped = true;
    d->page = page;
    d->page_kva = static_cast<uint8_t*>(kva);
    return true;
}

// A Subroutine call: the call line, its target, and the switch to the called block. Answers true
// when decoding goes on in the called block; false leaves the call as one command of one extra
// word in the current block (or, with *fault, ends that block).
bool decode_call(decoder* d, uint64_t word, uint32_t* extra, bool* fault) {
    if (!d->capture) KX7350_DECODE_LINE("%c[%03X] %08X %08X Subroutine call %s\n", d->prefix, d->index, high(word),
                                        low(word), flags(word));
    uint64_t target = 0;
    if (!decode_follow(d, 1, &target)) {
        *fault = true;
        return false;
    }
    *extra = 1;
    if (d->in_call) {
        // The return point holds one level: a call inside a called block is shown, not followed.
        KX7350_DECODE_LOG(LOG_ERROR, "%c[%03X] nested Subroutine call not followed\n", d->prefix, d->index);
        return false;
    }
    d->return_index = d->index;
    d->return_remaining = d->remaining;
    d->prefix = 'S';
    const uint32_t next = d->index + 1;

    if (target & KX7350_CMD_TARGET_BOARD) {
        const uint32_t offset = low(target) & ~1u;
        if (!d->capture) KX7350_DECODE_LINE(" [%03x] %08X %08X in Zephor memory\n", next, high(target), offset);
        d->source = source_board;
        d->board_base = offset;
    } else {
        if (!d->capture) KX7350_DECODE_LINE(" [%03X] %08X %08X in Host memory\n", next, high(target), low(target));
        const uint64_t window_end = d->window_bus_address + static_cast<uint64_t>(int64_t{d->window_bytes});
        if (d->window_kva && target >= d->window_bus_address && target < window_end) {
            const uint64_t into = target - d->window_bus_address;
            d->source = source_host;
            d->host = d->window_kva + into;
            d->host_bytes = static_cast<uint64_t>(int64_t{d->window_bytes}) - into;
            KX7350_DECODE_LOG(LOG_DETAIL, "qbase %08X, using ptr %08X\n", kx7350_low32(d->window_kva),
                              kx7350_low32(d->host));
        } else {
            if (!decode_map_page(d, target)) {
                KX7350_DECODE_LOG(LOG_ERROR, "   unable to map\n");
                return false;
            }
            KX7350_DECODE_LOG(LOG_DETAIL, "using mapped ptr %08Xh\n", kx7350_low32(d->page_kva));
            const uint32_t into = static_cast<uint32_t>(target & (KX7350_DECODE_PAGE_BYTES - 1));
            d->source = source_page;
            d->page_at = d->page_kva + into;
            d->page_bytes = KX7350_DECODE_PAGE_BYTES - into;
        }
    }
    d->in_call = true;
    d->index = 0;
    d->mask = kNoMask;
    d->remaining = kCalledBlockCount;
    return true;
}

// A DMA command and its transfer pairs, up to and including the terminator pair.
bool decode_dma(decoder* d, uint64_t word, uint32_t opcode, uint32_t* extra) {
    if (!d->capture)
        KX7350_DECODE_LINE("%c[%03X] %08X %08X %s %s - count = %d \n", d->prefix, d->index, high(word), low(word),
                           flags(word), opcode == KX7350_CMD_DMA_OUT ? "DMA Out" : "DMA In",
                           static_cast<int>(kx7350_command_count(word)));
    // The count field does not bound the list; the block's own extent does.
    const uint32_t limit = d->mask != kNoMask ? d->mask : KX7350_DECODE_CALL_MAX_WORDS;
    for (uint32_t pair = 1;; ++pair) {
        if (2 * pair > limit) {
            KX7350_DECODE_LOG(LOG_ERROR, "%c[%03X] DMA list has no terminator\n", d->prefix, d->index);
            return false;
        }
        uint64_t address = 0;
        uint64_t length = 0;
        if (!decode_follow(d, 2 * pair - 1, &address) || !decode_follow(d, 2 * pair, &length))
            return false;
        const uint32_t at = d->index + 2 * pair - 1;
        *extra = 2 * pair;
        if (address == 0 && low(length) == 0) {
            if (!d->capture) {
                KX7350_DECODE_LINE(" [%03X] %08X %08X terminator\n", at, high(address), low(address));
                KX7350_DECODE_LINE(" [%03X] %08X %08X terminator2\n", at + 1, high(length), low(length));
            }
            return true;
        }
        if (!d->capture) {
            KX7350_DECODE_LINE(" [%03X] %08X %08X host address\n", at, high(address), low(address));
            KX7350_DECODE_LINE(" [%03X] %08X %08X length %d increment %d\n", at + 1, high(length), low(length),
                               static_cast<int>(low(length)), static_cast<int>(high(length)));
        }
    }
}

bool decode_load(decoder* d, uint64_t word, uint32_t* extra) {
    if (!d->capture) KX7350_DECODE_LINE("%c[%03X] %08X %08X LoadReg %s\n", d->prefix, d->index, high(word), low(word),
                                        flags(word));
    for (uint32_t k = 12; k <= 55; ++k) {
        if (!((word >> k) & 1)) continue;
        const uint32_t reg = kx7350_command_reg(word) + 8 * (k - 12);
        uint64_t data = 0;
        if (!decode_follow(d, *extra + 1, &data)) return false;
        ++*extra;
        if (!d->capture) {
            KX7350_DECODE_LINE(" [%03X] %08X %08X %03X %s\n", d->index + *extra, high(data), low(data), reg,
                               kx7350_register_name(reg));
            continue;
        }
        const uint32_t row = kx7350_register_row(reg);
        if (row == KX7350_REGISTER_TABLE_ROWS - 1)
            KX7350_DECODE_LOG(LOG_ERROR, "Register not found: %03x %08X %08X\n", reg, high(data), low(data));
        d->captured[row] = data;
    }
    return true;
}

// Past the command and its extra words; a called block without a Return ends at the limit.
void decode_advance(decoder* d, uint32_t extra) {
    d->index = (d->index + extra + 1) & d->mask;
    d->remaining -= static_cast<int32_t>(extra + 1);
    if (d->in_call && d->index >= KX7350_DECODE_CALL_MAX_WORDS) {
        KX7350_DECODE_LOG(LOG_ERROR, "%c[%03X] called block has no Return within %d words\n", d->prefix, d->index,
                          static_cast<int>(KX7350_DECODE_CALL_MAX_WORDS));
        decode_return(d, &extra);
        d->index = (d->index + extra + 1) & d->mask;
        d->remaining -= static_cast<int32_t>(extra + 1);
    }
}

// One command at the current index: its lines, its extra words, and any change of block.
// Answers false when decoding of the main block cannot go on.
bool decode_command(decoder* d) {
    uint64_t word = 0;
    uint32_t extra = 0;
    if (!decode_read(d, d->index, &word)) {
        // A called block that runs out of readable words ends as at a Return.
        if (!d->in_call) return false;
        decode_return(d, &extra);
        decode_advance(d, extra);
        return true;
    }
    if ((high(word) & KX7350_CMD_RESERVED_BIT) && !d->capture)
        KX7350_DECODE_LINE("%c[%03X] %08X %08X ERROR -- Reserved bit set\n", d->prefix, d->index, high(word), low(word));

    const uint32_t opcode = kx7350_command_opcode(word);
    if (opcode == KX7350_CMD_NOOP) {
        if (d->index == 0) decode_close_run(d);  // a run never spans the ring's wrap
        if (!d->run_open) {
            d->run_open = true;
            d->run_first = d->index;
        }
        d->run_last = d->index;
    } else {
        decode_close_run(d);
    }

    bool ok = true;
    switch (opcode) {
        case KX7350_CMD_NOOP:
            break;
        case KX7350_CMD_DMA_OUT:
        case KX7350_CMD_DMA_IN:
            ok = decode_dma(d, word, opcode, &extra);
            break;
        case KX7350_CMD_SYNC_REG: {
            const uint32_t c = kx7350_command_cmp(word);
            if (!d->capture)
                KX7350_DECODE_LINE("%c[%03X] %08X %08X SyncReg %s %03X %s %c%c %d\n", d->prefix, d->index, high(word),
                                   low(word), flags(word), kx7350_command_reg(word),
                                   kx7350_register_name(kx7350_command_reg(word)), compare_mnemonics[2 * c],
                                   compare_mnemonics[2 * c + 1], static_cast<int32_t>(kx7350_command_value(word)));
            break;
        }
        case KX7350_CMD_LOAD_REG:
            ok = decode_load(d, word, &extra);
            break;
        case KX7350_CMD_STORE_REG:
            extra = 1;
            if (!d->capture) {
                uint64_t address = 0;
                ok = decode_follow(d, 1, &address);
                if (!ok) break;
                KX7350_DECODE_LINE("%c[%03X] %08X %08X StoreReg %s %03X %s\n", d->prefix, d->index, high(word),
                                   low(word), flags(word), kx7350_command_reg(word),
                                   kx7350_register_name(kx7350_command_reg(word)));
                KX7350_DECODE_LINE(" [%03X] 0x%08X %08X host address\n", d->index + 1, high(address), low(address));
            }
            break;
        case KX7350_CMD_INCR_REG:
            if (!d->capture)
                KX7350_DECODE_LINE("%c[%03X] %08X %08X IncrReg %s %03X %s by %08x\n", d->prefix, d->index, high(word),
                                   low(word), flags(word), kx7350_command_reg(word),
                                   kx7350_register_name(kx7350_command_reg(word)), low(word) >> 12);
            break;
        case KX7350_CMD_SUBROUTINE: {
            bool fault = false;
            if (decode_call(d, word, &extra, &fault)) return true;  // the call is not counted
            ok = !fault;
            break;
        }
        case KX7350_CMD_RETURN:
            if (!d->capture)
                KX7350_DECODE_LINE("%c[%03X] %08X %08X Return %s\n", d->prefix, d->index, high(word), low(word),
                                   flags(word));
            if (d->in_call) {
                decode_return(d, &extra);
            } else {
                // Not inside a called block: there is nowhere to return to.
                KX7350_DECODE_LOG(LOG_ERROR, "%c[%03X] Return outside a called block\n", d->prefix, d->index);
            }
            break;
        default:
            KX7350_DECODE_LOG(LOG_ERROR, "%c[%03X] %08X %08X INVALID %X %s\n", d->prefix, d->index, high(word),
                              low(word), opcode, flags(word));
            break;
    }

    if (!ok) {
        // The block cannot be read any further: a called block ends as at its Return, the main
        // block ends the decoding.
        if (!d->in_call) return false;
        decode_return(d, &extra);
    }
    decode_advance(d, extra);
    return true;
}

}  // namespace

void kx7350_debug_dump_commands(per_device* pdev, uint32_t client, const void* window_kva,
                                uint64_t window_bus_address, int32_t window_bytes, const uint64_t* block,
                                uint32_t board_offset, int32_t start, int32_t count, uint32_t mask,
                                int32_t capture, uint64_t* captured) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, client), pdev->per_device_mutex);
    decoder state{};
    decoder* d = &state;
    d->pdev = pdev;
    d->per_open_index = client;
    if (count == 0) {
        KX7350_DECODE_LOG(LOG_ERROR, "kx7350_debug_dump_commands() called with length of 0\n");
        return;
    }
    KX7350_DECODE_LOG(LOG_TRACE, "ENTER\n");
    d->window_kva = static_cast<const uint8_t*>(window_kva);
    d->window_bus_address = window_bus_address;
    d->window_bytes = window_bytes;
    d->block = block;
    d->board_offset = board_offset;
    d->main_mask = mask;
    d->capture = capture != 0 && captured;
    d->captured = captured;
    // A ring holds mask + 1 words; a plain block ends with the words the caller gave.
    const uint64_t first = static_cast<uint32_t>(start);
    d->main_words = mask != kNoMask ? uint64_t{mask} + 1 : first + (count > 0 ? static_cast<uint64_t>(count) : 1);
    if (!d->capture) KX7350_DECODE_LINE("%s", "Dumping command block\n");
    decode_enter_main(d);
    d->index = static_cast<uint32_t>(start);
    d->remaining = count;
    d->return_index = d->index;
    d->return_remaining = count;

    do {
        if (!decode_command(d)) break;
    } while (d->remaining > 0);

    decode_unmap(d);
    KX7350_DECODE_LOG(LOG_TRACE, "EXIT\n");
}
