// The command-block decoder on blocks of test memory: golden text for every opcode, the walks
// into called blocks and back, and the bounds of every read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../core/core_machine.h"
#include "core/dki_map.h"
#include "core/open_close.h"
#include "core/records.h"
#include "debug/command_decoder.h"
#include "hwctl/registers.h"
#include "platform/kernel/kernel_state.h"
#include "platform/kernel/memory.h"

namespace {

using namespace kx7350_test;

// Ring indices wrap modulo 256, the size of the bench's ring.
constexpr uint32_t kRingMask = 255;
constexpr uint64_t kWindowBus = 0x10000000;  // the host window's bus address in these tests
// The window is 64 words (512 bytes). A call to kWindowBus + n * 8 reads window[n].
constexpr uint32_t kWindowWords = 64;

constexpr uint64_t word(uint32_t high, uint32_t low) { return uint64_t{high} << 32 | low; }

// Only the low 32 bits are kept, matching the decoder's address column; for example, bus + 32
// prints as eight hex digits.
std::string hex8(uint64_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<uint32_t>(value));
    return text;
}

// A board record with opens, a ring, a host window and (optionally) mapped board memory, all
// in test memory, on a machine whose thread is a client thread of one process.
struct DecoderBench {
    // Each bench is independent. It has a zeroed board with its locks and open data set up, a
    // 256-word ring, a 64-word window and 512 words of board memory, with every log class enabled.
    DecoderBench() : board(zeroed_board(0)), client(core.machine.create_process()), scope(client) {
        kx7350_per_device_lock_init(board.get());
        kx7350_per_open_lock_init(board.get());
        kx7350_open_data_structure_init(board.get());
        ring.assign(256, 0);
        window.assign(kWindowWords, 0);
        board_memory.assign(512, 0);
        board->hw_mapping.memory_kva = reinterpret_cast<uint8_t*>(board_memory.data());
        // This is counted in bytes: 512 words times 8 gives 4096. A board-memory read at 0x1000 or
        // beyond is therefore out of range.
        board->hw_mapping.memory_mapped = static_cast<uint32_t>(board_memory.size() * 8);
        kx7350_log_mask_set(~0ull);
    }
    ~DecoderBench() {
        // The memory handles of each open are freed, so a mapping left by a decode does not
        // outlive the bench.
        for (per_open& po : board->per_open) kx7350_memory_handle_free(board.get(), &po);
    }

    // Decodes `count` ring words from `start`, holding the board for `client`; answers the
    // decoder's message lines.
    std::vector<std::string> decode(int32_t start, int32_t count, uint32_t client = 0, uint64_t* captured = nullptr) {
        const BoardHeld held(board.get(), client);
        const std::size_t before = core.log().size();
        // The window length is passed in bytes (64 * 8 = 512). The capture flag is 1 only when a
        // capture array is given.
        kx7350_debug_dump_commands(board.get(), client, window.data(), kWindowBus,
                                   static_cast<int32_t>(window.size() * 8), ring.data(), 0xFFFFFFFF, start, count,
                                   kRingMask, captured ? 1 : 0, captured);
        // Only the lines this decode added are kept. Each has its first 26 characters dropped,
        // leaving the routine-name field and the text.
        std::vector<std::string> out;
        for (const std::string& line : log_lines(core.log().substr(before)))
            if (line.size() > 26) out.push_back(line.substr(26));
        return out;
    }

    CoreMachine core;
    std::unique_ptr<per_device> board;
    platform::Process& client;
    platform::Process::Scope scope;
    std::vector<uint64_t> ring;
    std::vector<uint64_t> window;
    std::vector<uint64_t> board_memory;
};

// Decode lines have an empty routine name: a blank, then the text.
std::vector<std::string> decode_lines(const std::vector<std::string>& messages) {
    // This drops the trace lines, the dump header, the qbase line and the mapping line, keeping
    // only the decoded text.
    std::vector<std::string> out;
    for (const std::string& m : messages)
        if (m.rfind(" ENTER", 0) != 0 && m.rfind(" EXIT", 0) != 0 && m != " Dumping command block" &&
            m.rfind(" qbase ", 0) != 0 && m.rfind(" using mapped ptr", 0) != 0)
            out.push_back(m);
    return out;
}

// `words` go into the ring from index 0, and `count` is the number of ring words decoded from
// there.
struct GoldenCase {
    const char* name;
    std::vector<uint64_t> words;
    int32_t count;
    std::vector<std::string> lines;
};

TEST(CommandDecoder, GoldenTextOfEveryOpcode) {
    const GoldenCase cases[] = {
        {"noop run closed by a command",
         {0, 0, word(0x30000000, 0x00053210)},
         3,
         {" C[000-001]: noops", " C[002] 30000000 00053210 SyncReg     210 Scratch0 EQ 5"}},
        {"single noop", {0, word(0x60000000, 0x00001218)}, 2,
         {" C[000]: noop", " C[001] 60000000 00001218 IncrReg     218 Scratch1 by 00000001"}},
        {"SyncReg compare codes past Ps print xx, the value is signed",
         {word(0x3000FFFF, 0xFFFF9130)}, 1, {" C[000] 3000FFFF FFFF9130 SyncReg     130 DmaInScratch xx -1"}},
        {"IncrReg with flag I",
         {word(0x68000000, 0x00001130)}, 1, {" C[000] 68000000 00001130 IncrReg I   130 DmaInScratch by 00000001"}},
        {"DMA In ends at the zero pair whatever its count and increment",
         {word(0x20000000, 0x00000005), word(0, 0x1000), word(4, 0x200), word(0, 0), word(7, 0)},
         1,
         {" C[000] 20000000 00000005     DMA In - count = 5 ", "  [001] 00000000 00001000 host address",
          "  [002] 00000004 00000200 length 512 increment 4", "  [003] 00000000 00000000 terminator",
          "  [004] 00000007 00000000 terminator2"}},
        {"DMA Out with count 0 still walks its list",
         {word(0x1E000000, 0), word(0, 0x2000), word(0, 8), word(0, 0), word(0, 0)},
         1,
         {" C[000] 1E000000 00000000 IAH DMA Out - count = 0 ", "  [001] 00000000 00002000 host address",
          "  [002] 00000000 00000008 length 8 increment 0", "  [003] 00000000 00000000 terminator",
          "  [004] 00000000 00000000 terminator2"}},
        {"the command after a DMA list follows its second terminator word",
         {word(0x20000000, 0x00000001), word(0, 0x1000), word(0, 0x200), word(0, 0), word(0, 0),
          word(0x60000000, 0x00001218)},
         6,
         {" C[000] 20000000 00000001     DMA In - count = 1 ", "  [001] 00000000 00001000 host address",
          "  [002] 00000000 00000200 length 512 increment 0", "  [003] 00000000 00000000 terminator",
          "  [004] 00000000 00000000 terminator2", " C[005] 60000000 00001218 IncrReg     218 Scratch1 by 00000001"}},
        {"LoadReg mask bits 12 and 14: a gap at bit 13 consumes no word",
         {word(0x40000000, 0x00005560), word(0, 0x11), word(0, 0x22)},
         1,
         {" C[000] 40000000 00005560 LoadReg    ", "  [001] 00000000 00000011 560 VolumeArrayBase",
          "  [002] 00000000 00000022 570 VolumeArrayOffsetModulus"}},
        {"LoadReg mask bit 55, the highest, loads the register 43 rows on",
         {word(0x40800000, 0x000000B8), word(0, 0x11), word(0x60000000, 0x00001218)},
         3,
         {" C[000] 40800000 000000B8 LoadReg    ", "  [001] 00000000 00000011 210 Scratch0",
          " C[002] 60000000 00001218 IncrReg     218 Scratch1 by 00000001"}},
        {"StoreReg and its host address",
         {word(0x50000000, 0x00000210), word(0, 0x3000)},
         1,
         {" C[000] 50000000 00000210 StoreReg     210 Scratch0", "  [001] 0x00000000 00003000 host address"}},
        {"the command after a StoreReg follows its host address",
         {word(0x50000000, 0x00000210), word(0, 0x3000), word(0x60000000, 0x00001218)},
         3,
         {" C[000] 50000000 00000210 StoreReg     210 Scratch0", "  [001] 0x00000000 00003000 host address",
          " C[002] 60000000 00001218 IncrReg     218 Scratch1 by 00000001"}},
        {"reserved bit and invalid opcode",
         {word(0x91000000, 0)},
         1,
         {" C[000] 91000000 00000000 ERROR -- Reserved bit set", "ERROR:  C[000] 91000000 00000000 INVALID 9    "}},
        {"Return outside a called block",
         {word(0x80000000, 0)},
         1,
         {" C[000] 80000000 00000000 Return    ", "ERROR:  C[000] Return outside a called block"}},
    };
    for (const GoldenCase& c : cases) {
        // Each case gets a fresh bench, so no ring words or log lines carry over from the previous
        // case.
        SCOPED_TRACE(c.name);
        DecoderBench bench;
        std::copy(c.words.begin(), c.words.end(), bench.ring.begin());
        EXPECT_EQ(decode_lines(bench.decode(0, c.count)), c.lines);
    }
}

// A count of 0 yields only the error line, with no trace lines. A negative count still decodes one
// command, so only one of the two IncrRegs prints.
TEST(CommandDecoder, LengthZeroWritesOnlyItsErrorLineAndANegativeCountOneCommand) {
    DecoderBench bench;
    EXPECT_EQ(bench.decode(0, 0),
              std::vector<std::string>{"ERROR:  kx7350_debug_dump_commands() called with length of 0"});
    bench.ring[0] = word(0x60000000, 0x00001218);
    bench.ring[1] = word(0x60000000, 0x00001218);
    EXPECT_EQ(decode_lines(bench.decode(0, -3)).size(), 1u);
}

// The call at 0FE/0FF targets window[8], since kWindowBus + 64 = 10000040. Called lines take the S
// prefix, with indices from the block's start, and after Return the main block resumes at index
// 000 after the wrap.
TEST(CommandDecoder, CallIntoTheHostWindowResumesTheMainBlockWithPrefixC) {
    DecoderBench bench;
    bench.window[8] = word(0x60000000, 0x00001218);
    bench.window[9] = word(0x80000000, 0);
    bench.ring[254] = word(0x70000000, 0);
    bench.ring[255] = kWindowBus + 8 * 8;
    bench.ring[0] = 0;  // after the wrap
    bench.ring[1] = word(0x60000000, 0x00001210);
    EXPECT_EQ(decode_lines(bench.decode(254, 4)),
              (std::vector<std::string>{
                  " C[0FE] 70000000 00000000 Subroutine call    ", "  [0FF] 00000000 10000040 in Host memory",
                  " S[000] 60000000 00001218 IncrReg     218 Scratch1 by 00000001", " S[001] 80000000 00000000 Return    ",
                  " C[000]: noop", " C[001] 60000000 00001210 IncrReg     210 Scratch0 by 00000001"}));
}

// The wrap closes the run 0FA-0FF. In the first decode the run 000-003 is still open when the
// count ends and prints nothing; the second decode closes it with the command at 004.
TEST(CommandDecoder, NoopRunsCloseAtTheRingWrap) {
    DecoderBench bench;  // every word a noop
    EXPECT_EQ(decode_lines(bench.decode(250, 10)), (std::vector<std::string>{" C[0FA-0FF]: noops"}));
    bench.ring[4] = word(0x60000000, 0x00001218);
    EXPECT_EQ(decode_lines(bench.decode(250, 11)),
              (std::vector<std::string>{" C[0FA-0FF]: noops", " C[000-003]: noops",
                                        " C[004] 60000000 00001218 IncrReg     218 Scratch1 by 00000001"}));
}

TEST(CommandDecoder, CallIntoBoardMemoryReadsThroughTheKernelMapping) {
    DecoderBench bench;
    bench.board_memory[32] = word(0x60000000, 0x00001218);
    bench.board_memory[33] = word(0x80000000, 0);
    bench.ring[0] = word(0x70000000, 0);
    // 32 * 8 + 1 = 0x101: the set low bit sends the call to board memory. The dump shows offset
    // 0x100 and reads board_memory[32].
    bench.ring[1] = word(0xABCD, 32 * 8 + 1);
    EXPECT_EQ(decode_lines(bench.decode(0, 2)),
              (std::vector<std::string>{
                  " C[000] 70000000 00000000 Subroutine call    ", "  [001] 0000ABCD 00000100 in Zephor memory",
                  " S[000] 60000000 00001218 IncrReg     218 Scratch1 by 00000001",
                  " S[001] 80000000 00000000 Return    "}));
}

// Host memory outside the window is read through a kernel mapping of its 64 KB page, shared
// by the calls into that page and gone once the decoder has returned. Nothing is mapped into the
// client's process: no section of its open is opened, and the driver's own dumps follow such a
// call as well. A kernel mapping that cannot be made skips the call with its error line.
TEST(CommandDecoder, CallIntoOtherHostMemoryReadsThroughAKernelMappingNeverTheClientsProcess) {
    DecoderBench bench;
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFF;
    // A 64 KB page below 4 GB lies outside the window, so the decoder must map it to read it.
    auto* page = static_cast<uint64_t*>(MmAllocateContiguousMemory(0x10000, highest));
    ASSERT_NE(page, nullptr);
    const uint64_t bus = static_cast<uint64_t>(MmGetPhysicalAddress(page).QuadPart);
    page[4] = word(0x60000000, 0x00001218);
    page[5] = word(0x80000000, 0);
    // The calls sit at ring 0/1 and 2/3, both into page[4] (bus + 32), so both land in the same
    // page.
    for (uint32_t k = 0; k < 4; k += 2) {
        bench.ring[k] = word(0x70000000, 0);
        bench.ring[k + 1] = bus + 4 * 8;
    }
    // The kernel handle count is taken here, to show that the decode leaves no handle open.
    const std::size_t handles = bench.core.machine.kernel().open_handle_count();
    const auto lines = decode_lines(bench.decode(0, 4, 3));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), " S[000] 60000000 00001218 IncrReg     218 Scratch1 by 00000001"),
              2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), " S[001] 80000000 00000000 Return    "), 2);
    EXPECT_EQ(bench.board->per_open[3].per_os.physical_memory_handle, nullptr);
    EXPECT_EQ(bench.core.machine.kernel().open_handle_count(), handles);
    std::vector<uint32_t> views;
    for (const std::string& line : log_lines(bench.core.log())) {
        const auto at = line.find("using mapped ptr ");
        // 17 is the length of "using mapped ptr ", and the next eight characters are the view
        // address in hex.
        if (at != std::string::npos) views.push_back(static_cast<uint32_t>(std::stoul(line.substr(at + 17, 8), nullptr, 16)));
    }
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0], views[1]);
    // The kernel view is not part of the client's address space.
    EXPECT_FALSE(bench.client.query(views[0]).mapped);

    const std::vector<std::string> call = {" C[000] 70000000 00000000 Subroutine call    ",
                                           std::string("  [001] 00000000 ") + hex8(bus + 32) + " in Host memory"};
    std::vector<std::string> followed = call;
    followed.insert(followed.end(), {" S[000] 60000000 00001218 IncrReg     218 Scratch1 by 00000001",
                                     " S[001] 80000000 00000000 Return    "});
    // The private open decodes the same call with the same lines.
    EXPECT_EQ(decode_lines(bench.decode(0, 2, KX7350_PRIVATE_OPEN)), followed);

    // With I/O-space allocations failing, no mapping can be made. The call prints its two lines
    // and the error, and no S lines follow.
    bench.core.machine.fail_allocations(platform::Allocator::io_space);
    std::vector<std::string> refused = call;
    refused.push_back("ERROR:     unable to map");
    EXPECT_EQ(decode_lines(bench.decode(0, 2, 3)), refused);
    MmFreeContiguousMemory(page);
}

TEST(CommandDecoder, CaptureKeepsTheLastLoadOfEachRowAndWritesNoDecodeLines) {
    DecoderBench bench;
    // Each row starts as the marker, so untouched rows can be told from written ones.
    std::vector<uint64_t> captured(KX7350_REGISTER_TABLE_ROWS, KX7350_CAPTURE_MARKER);
    bench.ring[0] = word(0x40000000, 0x00001010);  // MemoryBase's offset: PciConfig4's row
    bench.ring[1] = word(0, 1);
    bench.ring[2] = word(0x40000000, 0x00001560);
    bench.ring[3] = word(0, 2);
    bench.ring[4] = word(0x40000000, 0x00001560);
    bench.ring[5] = word(5, 3);
    bench.ring[6] = word(0x40000000, 0x00001FF0);  // no register there
    bench.ring[7] = word(0, 4);
    // In capture mode only error lines are logged; the loads go into `captured` instead of the
    // log.
    const auto lines = decode_lines(bench.decode(0, 8, 0, captured.data()));
    EXPECT_EQ(lines, (std::vector<std::string>{"ERROR:  Register not found: ff0 00000000 00000004"}));
    EXPECT_EQ(captured[kx7350_register_row(PciConfig4)], 1u);
    // Both loads write 0x560's row, and the second value, word(5, 3), is the one kept.
    EXPECT_EQ(captured[kx7350_register_row(VolumeArrayBase)], word(5, 3));
    // The value loaded at an offset with no register is put in the last row, after its error line.
    EXPECT_EQ(captured[KX7350_REGISTER_TABLE_ROWS - 1], 4u);
    EXPECT_EQ(captured[20], KX7350_CAPTURE_MARKER);  // MemoryBase's own row is never filled
}

// Every bound: its error line, the rest of the decode goes on where it can, and no read outside
// the test memory (AddressSanitizer watches the vectors).
TEST(CommandDecoder, EveryReadIsBounded) {
    struct BoundCase {
        const char* name;
        void (*set_up)(DecoderBench&);
        int32_t start;
        int32_t count;
        const char* error;
    };
    const BoundCase cases[] = {
        {"DMA list without terminator",
         [](DecoderBench& b) {
             // No ring word is zero, so the DMA list started at ring[0] never finds its zero pair.
             for (uint64_t& w : b.ring) w = word(0, 0x40);
             b.ring[0] = word(0x20000000, 1);
         },
         0, 1, "C[000] DMA list has no terminator"},
        {"called block without Return",
         [](DecoderBench& b) {
             // The window grows to past the call limit, and every word is zero, so the block is
             // all noops. The error names S[2000], which is 8192 in hex.
             b.window.assign(KX7350_DECODE_CALL_MAX_WORDS + 16, 0);
             b.ring[0] = word(0x70000000, 0);
             b.ring[1] = kWindowBus;
         },
         0, 2, "S[2000] called block has no Return within 8192 words"},
        {"read past the host window",
         [](DecoderBench& b) {
             b.ring[0] = word(0x70000000, 0);
             // The call points at the window's last word, so the block's second word would lie
             // past the window.
             b.ring[1] = kWindowBus + (kWindowWords - 1) * 8;
         },
         0, 2, "S[001] read past the end of the block in host memory"},
        {"board memory without a kernel mapping",
         [](DecoderBench& b) {
             b.board->hw_mapping.memory_kva = nullptr;
             b.ring[0] = word(0x70000000, 0);
             // 0x101 selects board memory at offset 0x100, but there is no kernel address to read
             // it through.
             b.ring[1] = 0x101;
         },
         0, 2, "S[000] board memory at 0x00000100 is not mapped"},
        {"board memory past the mapped part",
         [](DecoderBench& b) {
             b.ring[0] = word(0x70000000, 0);
             // 4096 - 8 + 1 = 0xFF9 gives offset 0xFF8, the last mapped word. The next word,
             // S[001] at 0x1000, lies outside the mapping.
             b.ring[1] = b.board_memory.size() * 8 - 8 + 1;
         },
         0, 2, "S[001] board memory at 0x00001000 is not mapped"},
        {"nested call",
         [](DecoderBench& b) {
             // The called block starts with a call into itself, which the decoder notes without
             // following.
             b.window[0] = word(0x70000000, 0);
             b.window[1] = kWindowBus;
             b.window[2] = word(0x80000000, 0);
             b.ring[0] = word(0x70000000, 0);
             b.ring[1] = kWindowBus;
         },
         0, 2, "S[000] nested Subroutine call not followed"},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderBench bench;
        c.set_up(bench);
        // One extra word after the case's own words shows that decoding goes on past the error.
        bench.ring[2] = word(0x60000000, 0x00001218);  // decoding goes on after the call
        const auto lines = bench.decode(c.start, c.count + 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("ERROR:  ") + c.error), 1);
        // The unterminated DMA list runs over ring[2], so no separate IncrReg line is expected in
        // that case.
        if (std::string(c.name) != "DMA list without terminator") {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), " C[002] 60000000 00001218 IncrReg     218 Scratch1 by 00000001"),
                      1);
        }
        // A final EXIT line means the decoder returned normally after each bound was hit.
        EXPECT_EQ(lines.back(), " EXIT");
    }
}

}  // namespace
