// The register map: name lookup, the fixed command words, and the access rule of 64-bit
// registers as the board sees it.
#include <cstdio>
#include <cstring>

#include "hwctl_board.h"

namespace {

using namespace kx7350_test;

// One row of the name-lookup cases: an offset and the exact string kx7350_register_name is
// expected to return for it.
struct Lookup {
    uint32_t offset;
    const char* name;
};

class RegisterNames : public ::testing::TestWithParam<Lookup> {};

// Offsets outside the table give the end row's name: an unused offset (0x730), an unaligned one
// (0x001) and one past the map (0x10010). Offset 0x700 gives a single combined name, so one row
// can name two registers.
TEST_P(RegisterNames, TheFirstMatchingRowOrTheEndRowAnswers) {
    EXPECT_STREQ(kx7350_register_name(GetParam().offset), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Offsets, RegisterNames,
                         ::testing::Values(Lookup{0x010, "PciConfig4"}, Lookup{0x018, "PciConfig6"},
                                           Lookup{0x3F0, "TargetSwizzle"}, Lookup{0x250, "Reset"},
                                           Lookup{0x9B0, "RenderOperation"},
                                           Lookup{0x700, "Image1FieldSel / Image0FieldSel"},
                                           Lookup{0x730, "KX7350_REGISTER_NOT_FOUND"},
                                           Lookup{0x001, "KX7350_REGISTER_NOT_FOUND"},
                                           Lookup{0x10010, "KX7350_REGISTER_NOT_FOUND"}),
                         [](const auto& info) {
                             // Builds the case name from the offset in five hex digits, so 0x010
                             // becomes "Offset00010" and 0x10010 becomes "Offset10010". The
                             // 24-byte buffer holds the longest of these.
                             char name[24];
                             std::snprintf(name, sizeof name, "Offset%05X", info.param.offset);
                             return std::string(name);
                         });

TEST(RegisterTable, HasItsRowsInOrderAndEndsWithTheEndRow) {
    // The table is not sorted by offset: 0x3F0 is row 0, while 0x010 is row 7. Misses return the
    // end row's index, 237, so the lookup scans the rows in order and stops at the end row.
    EXPECT_EQ(kx7350_register_row(0x3F0), 0u);
    EXPECT_EQ(kx7350_register_row(0x010), 7u);
    EXPECT_EQ(kx7350_register_row(0x9B0), 236u);
    EXPECT_EQ(kx7350_register_row(0x730), 237u);
    EXPECT_EQ(kx7350_register_row(1), 237u);
    for (uint32_t row = 0; row < KX7350_REGISTER_TABLE_ROWS; ++row) {
        const register_table_entry& entry = register_table[row];
        // Each name must end with its NUL inside the fixed array; otherwise strlen would read past
        // the entry.
        EXPECT_LT(std::strlen(entry.name), sizeof entry.name) << row;
        // The end offset must appear in the last row and in no other, because a lookup stops at
        // the first row that holds it.
        EXPECT_EQ(entry.offset == KX7350_REGISTER_TABLE_END, row == KX7350_REGISTER_TABLE_ROWS - 1) << row;
    }
}

// One command-word case: a name for the test, the built 64-bit word, and its expected upper and
// lower 32 bits.
struct Word {
    const char* name;
    uint64_t word;
    uint32_t high;
    uint32_t low;
};

class CommandWords : public ::testing::TestWithParam<Word> {};

TEST_P(CommandWords, HaveTheirHighAndLowDwords) {
    EXPECT_EQ(static_cast<uint32_t>(GetParam().word >> 32), GetParam().high);
    EXPECT_EQ(static_cast<uint32_t>(GetParam().word), GetParam().low);
}

// The wait cases show that the compared value spans bits 16 to 47. For 0x12345, the 0x0001 lands
// in the high dword (0x30000001) and the 0x2345 in the top of the low dword (0x234541A0). Queues
// 0, 1 and 2 give increment low dwords 0x1130, 0x1168 and 0x11A0.
INSTANTIATE_TEST_SUITE_P(
    Words, CommandWords,
    ::testing::Values(Word{"event_increment_queue0", kx7350_command_event_increment(0), 0x68000000, 0x00001130},
                      Word{"event_increment_queue1", kx7350_command_event_increment(1), 0x68000000, 0x00001168},
                      Word{"event_increment_queue2", kx7350_command_event_increment(2), 0x68000000, 0x000011A0},
                      Word{"wait_queue0_eq_5", kx7350_command_wait(0, KX7350_SYNC_EQ, 5), 0x30000000, 0x00053130},
                      Word{"wait_queue2_ge_0x12345", kx7350_command_wait(2, KX7350_SYNC_GE, 0x12345), 0x30000001,
                           0x234541A0},
                      Word{"wait_queue0_eq_all_ones", kx7350_command_wait(0, KX7350_SYNC_EQ, 0xFFFFFFFF), 0x3000FFFF,
                           0xFFFF3130},
                      Word{"call", KX7350_CMD_CALL_WORD, 0x70000000, 0},
                      Word{"return", KX7350_CMD_RETURN_WORD, 0x80000000, 0},
                      Word{"epilogue", queue_sync_epilogue[0], 0x40000000, 0x00003210}),
    [](const auto& info) { return std::string(info.param.name); });

// Each accessor must recover exactly what the builder put in, here with the all-significant value
// 0xDEADBEEF.
TEST(CommandWords, FieldsComeOutOfTheirBits) {
    uint64_t wait = kx7350_command_wait(2, KX7350_SYNC_GE, 0xDEADBEEF);
    EXPECT_EQ(kx7350_command_opcode(wait), KX7350_CMD_SYNC_REG);
    EXPECT_EQ(kx7350_command_reg(wait), DmaOutScratch);
    EXPECT_EQ(kx7350_command_cmp(wait), KX7350_SYNC_GE);
    EXPECT_EQ(kx7350_command_value(wait), 0xDEADBEEFu);
    uint64_t increment = kx7350_command_event_increment(1);
    EXPECT_TRUE(kx7350_command_flag_i(increment));
    EXPECT_EQ(kx7350_command_amount(increment), 1u);
    EXPECT_EQ(kx7350_command_mask(queue_sync_epilogue[0]), 3u);
}

// The load, render and unload prologues are 6, 5 and 4 words long. Each one has the same two words
// at its start and the same two at its end. Between them are 2, 1 and 0 zero words, so the unload
// prologue's middle loop does not run.
TEST(QueueSyncTemplates, ProloguesShareTheirSemaphoreWordsAndDifferInNoops) {
    EXPECT_EQ(queue_sync_prologue_length[0], 6u);
    EXPECT_EQ(queue_sync_prologue_length[1], 5u);
    EXPECT_EQ(queue_sync_prologue_length[2], 4u);
    const uint64_t* prologues[] = {load_prologue, render_prologue, unload_prologue};
    for (int c = 0; c < 3; ++c) {
        const uint64_t* p = prologues[c];
        uint32_t n = queue_sync_prologue_length[c];
        EXPECT_EQ(p[0], 0x3000000000003210ull);
        EXPECT_EQ(p[1], 0x6000000000001210ull);
        EXPECT_EQ(p[n - 2], 0x3000000000003218ull);
        EXPECT_EQ(p[n - 1], 0x6000000000001218ull);
        for (uint32_t i = 2; i < n - 2; ++i) EXPECT_EQ(p[i], 0u);
        for (uint32_t i = 0; i < n; ++i) EXPECT_FALSE(kx7350_command_flag_i(p[i]));
    }
}

// Recording is turned on only after the board is constructed, so the log holds just this test's
// accesses. Example: the value 0x0000001F001F001F is written as 0x001F001F at 0x568, then 0x1F at
// 0x56C.
TEST(RegisterAccess, A64BitWriteIsTheLowHalfAtTheOffsetThenTheHighHalf) {
    HwctlBoard m;
    m.board().record_accesses(true);
    kx7350_register_write64(m.pdev(), VolumeArraySize, 0x0000001F001F001Full);
    auto accesses = m.board().accesses();
    ASSERT_EQ(accesses.size(), 2u);
    EXPECT_TRUE(accesses[0].write && accesses[1].write);
    EXPECT_EQ(accesses[0].offset, 0x568u);
    EXPECT_EQ(accesses[0].value, 0x001F001Fu);
    EXPECT_EQ(accesses[1].offset, 0x56Cu);
    EXPECT_EQ(accesses[1].value, 0x0000001Fu);

    // Clearing the log keeps the read's two accesses apart from the earlier writes. The read must
    // also take the low half first and put the original value back together.
    m.board().clear_accesses();
    EXPECT_EQ(kx7350_register_read64(m.pdev(), VolumeArraySize), 0x0000001F001F001Full);
    accesses = m.board().accesses();
    ASSERT_EQ(accesses.size(), 2u);
    EXPECT_FALSE(accesses[0].write);
    EXPECT_EQ(accesses[0].offset, 0x568u);
    EXPECT_EQ(accesses[1].offset, 0x56Cu);
}

// The 32-bit write must land in the register model itself. The test also expects a fresh board to
// read QueueControl with every queue held in reset.
TEST(RegisterAccess, ThirtyTwoBitAccessesReachTheRegisterAtTheirOffset) {
    HwctlBoard m;
    kx7350_register_write32(m.pdev(), Scratch3, 0xA5A5);
    EXPECT_EQ(m.reg(Scratch3), 0xA5A5u);
    EXPECT_EQ(kx7350_register_read32(m.pdev(), Scratch3), 0xA5A5u);
    EXPECT_EQ(kx7350_register_read32(m.pdev(), QueueControl), KX7350_QUEUE_CONTROL_ALL_RESET);
}

}  // namespace
