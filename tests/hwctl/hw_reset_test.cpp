// Hardware reset: the Reset register sequence, the default tables, the failed-board mark, and
// the bus reset through the on-board bridge.
#include <algorithm>

#include "hwctl/hw_reset.h"
#include "hwctl_board.h"

namespace {

using namespace kx7350_test;

// Each module owns one 4-bit field of the mask, and a 1 in every field turns on error lines
// everywhere.
constexpr uint64_t kAllErrors = 0x1111111111111111ull;  // every module's error level
// Only the PCI module's field gets both information and error lines.
constexpr uint64_t kPciInfo = uint64_t{LOG_INFO | LOG_ERROR} << (4 * KX7350_MODULE_PCI);

bool logged(const std::string& log, const char* text) { return log.find(text) != std::string::npos; }

// The writes to Reset are collected in order, so a test can check both their values and their
// count.
std::vector<uint32_t> reset_writes(const std::vector<platform::BoardModel::Access>& accesses) {
    std::vector<uint32_t> values;
    for (const auto& access : accesses)
        if (access.write && access.offset == Reset) values.push_back(access.value);
    return values;
}

bool wrote(const std::vector<platform::BoardModel::Access>& accesses, uint32_t offset) {
    return std::any_of(accesses.begin(), accesses.end(),
                       [&](const auto& access) { return access.write && access.offset == offset; });
}

// One RUN row: the interrupt and memory arguments, the value expected first in Reset, and the
// resulting interrupt mask.
struct RunCase {
    const char* name;
    uint32_t interrupts;
    uint32_t memory;
    uint32_t reset_value;
    uint32_t mask;
};

class RunReset : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunReset, LeavesTheRegisterFileAtTheDefaultTables) {
    const RunCase& c = GetParam();
    HwctlBoard m;
    // Work left behind by an earlier life of the board.
    for (uint32_t offset : {Scratch0, Scratch7, TargetSwizzle, PortControl, InterruptAddress, VolumeArraySize})
        kx7350_register_write32(m.pdev(), offset, 0x5A5A5A5A);
    // QueueControl is zeroed first, so reading 0x38 afterwards proves the reset wrote it.
    kx7350_register_write32(m.pdev(), QueueControl, 0);
    // The failed mark is set beforehand, so a successful RUN reset must clear it.
    m.pdev()->hardware_dead = 1;
    m.board().record_accesses(true);

    EXPECT_EQ(kx7350_hw_reset(m.pdev(), KX7350_PRIVATE_OPEN, RUN, c.interrupts, c.memory), KX7350_DR_OK);

    auto accesses = m.board().accesses();
    // A RUN reset without read-back trouble writes Reset exactly twice: the assert value, then 0
    // to release.
    EXPECT_EQ(reset_writes(accesses), (std::vector<uint32_t>{c.reset_value, 0}));
    // InterruptMask is written only when interrupts are ENABLE; otherwise the mask stays 0.
    EXPECT_EQ(wrote(accesses, InterruptMask), c.interrupts == ENABLE);
    EXPECT_EQ(m.pdev()->hardware_dead, 0u);
    EXPECT_EQ(m.pdev()->interrupt_mask, c.mask);
    EXPECT_EQ(m.reg(InterruptMask), c.mask);
    EXPECT_EQ(m.reg(Reset), 0u);
    EXPECT_EQ(m.reg(QueueControl), 0x38u);
    for (uint32_t offset : {InterruptAddress, InterruptAddress + 4, TargetSwizzle, PortControl})
        EXPECT_EQ(m.reg(offset), 0u) << std::hex << offset;
    // Both tables end at a sentinel row. Table a is checked through 32-bit reads and table b
    // through 64-bit values.
    for (const hw_reset_row32* row = hw_reset_table_a; row->offset != KX7350_HW_RESET_TABLE_END; ++row)
        EXPECT_EQ(m.reg(row->offset), row->value) << std::hex << row->offset;
    for (const hw_reset_row64* row = hw_reset_table_b; row->offset != KX7350_HW_RESET_TABLE_END; ++row)
        EXPECT_EQ(m.board().register_value64(row->offset), row->value) << std::hex << row->offset;
}

INSTANTIATE_TEST_SUITE_P(States, RunReset,
                         ::testing::Values(RunCase{"enable_soft", ENABLE, SOFT, KX7350_RESET_SOFT, KX7350_INT_MASK_DEFAULT},
                                           RunCase{"disable_hard", DISABLE, HARD, KX7350_RESET_HARD, 0},
                                           RunCase{"other_values", 7, 7, KX7350_RESET_SOFT, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HwResetTables, HaveTheirRowCountsAndEndRows) {
    uint32_t a = 0;
    while (hw_reset_table_a[a].offset != KX7350_HW_RESET_TABLE_END) ++a;
    uint32_t b = 0;
    while (hw_reset_table_b[b].offset != KX7350_HW_RESET_TABLE_END) ++b;
    // These counts exclude the end rows; the loops above stop at them.
    EXPECT_EQ(a, 66u);
    EXPECT_EQ(b, 58u);
    EXPECT_EQ(hw_reset_table_b[1].offset, VolumeArraySize);
    EXPECT_EQ(hw_reset_table_b[1].value, 0x0000001F001F001Full);
}

TEST(HwReset, ABoardThatDoesNotAnswerIsMarkedFailed) {
    HwctlBoard m;
    kx7350_log_mask_set(0);
    // A killed board does not answer, so the reset cannot see its release take effect.
    m.board().kill();
    m.board().record_accesses(true);

    EXPECT_EQ(kx7350_hw_reset(m.pdev(), KX7350_PRIVATE_OPEN, RUN, ENABLE, SOFT), KX7350_DR_ERR_HW_DEAD);
    EXPECT_EQ(m.pdev()->hardware_dead, 1u);
    auto accesses = m.board().accesses();
    // The release write of 0 is still made, but nothing is written after it, so the default tables
    // are never loaded on a dead board.
    auto release = std::find_if(accesses.begin(), accesses.end(),
                                [](const auto& a) { return a.write && a.offset == Reset && a.value == 0; });
    ASSERT_NE(release, accesses.end());
    EXPECT_TRUE(std::none_of(release + 1, accesses.end(), [](const auto& a) { return a.write; }));
    std::string log = m.log();
    // The restart line appears even with every log field at 0; the error line does not.
    EXPECT_TRUE(logged(log, "You must restart your machine."));
    EXPECT_FALSE(logged(log, "total hardware failure."));  // an error line, masked off

    // A later RUN reset that finds the board answering clears the mark.
    m.board().revive();
    EXPECT_EQ(kx7350_hw_reset(m.pdev(), KX7350_PRIVATE_OPEN, RUN, DISABLE, HARD), KX7350_DR_OK);
    EXPECT_EQ(m.pdev()->hardware_dead, 0u);
}

TEST(HwReset, TheDeadBoardsErrorLineCarriesTheErrorMark) {
    HwctlBoard m;
    kx7350_log_mask_set(kAllErrors);
    m.board().kill();
    kx7350_hw_reset(m.pdev(), KX7350_PRIVATE_OPEN, RUN, ENABLE, SOFT);
    EXPECT_TRUE(logged(m.log(), "ERROR: kx7350_hw_reset total hardware failure."));
}

class HaltReset : public ::testing::TestWithParam<uint32_t> {};

// HALT makes exactly one access, a write of the hard value to Reset, with no read-back or release.
// The failed mark keeps whatever value it had.
TEST_P(HaltReset, HoldsTheBoardInResetAndLeavesTheMarkAlone) {
    HwctlBoard m;
    m.pdev()->hardware_dead = GetParam();
    m.board().record_accesses(true);
    EXPECT_EQ(kx7350_hw_reset(m.pdev(), KX7350_PRIVATE_OPEN, HALT, DISABLE, HARD), KX7350_DR_OK);
    auto accesses = m.board().accesses();
    ASSERT_EQ(accesses.size(), 1u);
    EXPECT_TRUE(accesses[0].write);
    EXPECT_EQ(accesses[0].offset, Reset);
    EXPECT_EQ(accesses[0].value, KX7350_RESET_HARD);
    EXPECT_EQ(m.reg(Reset), KX7350_RESET_HARD);
    EXPECT_EQ(m.pdev()->hardware_dead, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Marks, HaltReset, ::testing::Values(0u, 1u),
                         [](const auto& info) { return info.param ? "MarkedDead" : "Working"; });

// An unknown run state is refused, but only after Reset has been asserted with the memory
// argument's value, here soft.
TEST(HwReset, ABadRunStateIsRefusedWithTheBoardHeldInReset) {
    HwctlBoard m;
    kx7350_log_mask_set(kAllErrors);
    EXPECT_EQ(kx7350_hw_reset(m.pdev(), KX7350_PRIVATE_OPEN, 3, DISABLE, SOFT), KX7350_DR_ERR_BAD_ARG);
    EXPECT_EQ(m.reg(Reset), KX7350_RESET_SOFT);
    EXPECT_TRUE(logged(m.log(), "Bad hw_run_state = 3"));
}

TEST(HwReset, TheStatesAreNamedInTheInformationLines) {
    HwctlBoard m;
    kx7350_log_mask_set(kPciInfo);
    kx7350_hw_reset(m.pdev(), KX7350_PRIVATE_OPEN, RUN, ENABLE, SOFT);
    kx7350_hw_reset(m.pdev(), KX7350_PRIVATE_OPEN, HALT, DISABLE, HARD);
    std::string log = m.log();
    // The padding inside each line is matched literally, so the alignment of the names is part of
    // what is checked.
    for (const char* line : {"hw_run_state       = RUN", "hw_interrupt_state = ENABLE", "hw_memory_state    = SOFT",
                             "hw_run_state       = HALT", "hw_interrupt_state = DISABLE", "hw_memory_state    = HARD"})
        EXPECT_TRUE(logged(log, line)) << line;
}

// One read-back row: how many reads of Reset return a wrong value, which log lines must appear,
// and how many Reset writes to expect.
struct Mismatch {
    unsigned bad_reads;
    bool retry_line;
    bool failed_line;
    size_t reset_writes;
};

class ResetReadBack : public ::testing::TestWithParam<Mismatch> {};

TEST_P(ResetReadBack, IsRetriedOnceReportedAndTheResetGoesOn) {
    const Mismatch& c = GetParam();
    HwctlBoard m;
    kx7350_log_mask_set(kAllErrors);
    // With one bad read the assert is written again and the retry line logged: three writes in
    // all. With two bad reads the failure line is added, but the count stays three, because only
    // one retry is made.
    m.board().corrupt_reset_readback(c.bad_reads);
    m.board().record_accesses(true);
    EXPECT_EQ(kx7350_hw_reset(m.pdev(), KX7350_PRIVATE_OPEN, RUN, ENABLE, HARD), KX7350_DR_OK);
    std::string log = m.log();
    EXPECT_EQ(logged(log, "Reset register mismatch. Wrote 0xFF000000, read 0x7F000000. Trying again"), c.retry_line);
    EXPECT_EQ(logged(log, "Reset didn't take. Wrote 0xFF000000, read 0x7F000000."), c.failed_line);
    EXPECT_EQ(reset_writes(m.board().accesses()).size(), c.reset_writes);
    // Even after a failed read-back the reset loads the queue and interrupt defaults.
    EXPECT_EQ(m.reg(QueueControl), 0x38u);
    EXPECT_EQ(m.reg(InterruptMask), KX7350_INT_MASK_DEFAULT);
}

INSTANTIATE_TEST_SUITE_P(Reads, ResetReadBack,
                         ::testing::Values(Mismatch{0, false, false, 2}, Mismatch{1, true, false, 3},
                                           Mismatch{2, true, true, 3}),
                         [](const auto& info) { return "BadReads" + std::to_string(info.param.bad_reads); });

// The board sits at bus 1 device 0 behind a bridge at bus 0 device 2. The reset must put back the
// board's first 64 configuration dwords and leave the bridge's dword at 0x3C as it was.
TEST(HwBusReset, RestoresTheBoardsConfigurationSpace) {
    HwctlBoard m;
    std::vector<uint32_t> before(64);
    for (uint32_t i = 0; i < 64; ++i) before[i] = config_dword(1, 0, 4 * i);
    kx7350_register_write32(m.pdev(), Scratch0, 9);
    uint32_t kept = 0xFEEDFACE;
    // Board memory at 0x100 is expected to keep its contents across the bus reset.
    m.board().poke(0x100, &kept, 4);
    uint32_t bridge_control = config_dword(0, 2, 0x3C);

    EXPECT_EQ(kx7350_hw_bus_reset(m.pdev(), KX7350_PRIVATE_OPEN), KX7350_DR_OK);

    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(config_dword(1, 0, 4 * i), before[i]) << "dword " << i;
    EXPECT_EQ(config_dword(0, 2, 0x3C), bridge_control);
    // The board went through its power-on reset and answers at the same window again.
    EXPECT_EQ(kx7350_register_read32(m.pdev(), Scratch0), 0u);
    EXPECT_NE(kx7350_register_read32(m.pdev(), HwStatus), KX7350_HWSTATUS_DEAD);
    uint32_t memory = 0;
    m.board().peek(0x100, &memory, 4);
    EXPECT_EQ(memory, kept);
}

TEST(HwBusReset, DoesNothingWithoutAKnownBridge) {
    // A bridge bus or slot of 0xFFFF means no known bridge. The call still returns OK, but does
    // not reset, so Scratch0 keeps 9 and no reset line is logged.
    for (auto [bus, slot] : {std::pair<uint16_t, uint16_t>{0xFFFF, 2}, {0, 0xFFFF}}) {
        HwctlBoard m;
        kx7350_log_mask_set(kAllErrors);
        m.pdev()->bridge_bus = bus;
        m.pdev()->bridge_slot = slot;
        kx7350_register_write32(m.pdev(), Scratch0, 9);
        EXPECT_EQ(kx7350_hw_bus_reset(m.pdev(), KX7350_PRIVATE_OPEN), KX7350_DR_OK);
        EXPECT_EQ(kx7350_register_read32(m.pdev(), Scratch0), 9u);
        EXPECT_FALSE(logged(m.log(), "Forcing bus reset"));
    }
}

TEST(HwBusReset, LogsTheResetAndLeavesTheAddressPortAtZero) {
    HwctlBoard m;
    kx7350_log_mask_set(kAllErrors);
    kx7350_hw_bus_reset(m.pdev(), KX7350_PRIVATE_OPEN);
    EXPECT_TRUE(logged(m.log(), "ERROR: kx7350_hw_bus_reset Forcing bus reset"));
    // After the reset, the configuration address port is left at 0 and the processor back at
    // passive level.
    EXPECT_EQ(READ_PORT_ULONG(0xCF8), 0u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
