// The board model's register file: power-on values, resets, the interrupt line, HwStatus and
// the faults a test can inject.
#include <atomic>
#include <mutex>

#include "board_bench.h"

namespace {

using namespace kx7350_test;
using platform::BoardConfig;
using platform::BoardModel;

// One HwStatusSizes case: both sizes are in megabytes and go straight into BoardConfig.
struct SizeCase {
    uint32_t memory_mb;
    uint32_t window_mb;
};

class HwStatusSizes : public ::testing::TestWithParam<SizeCase> {};

// Each case builds a one-board bench with the given sizes and decodes HwStatus with the header's
// helpers. The low byte must read zero, so the two size fields never reach into it.
TEST_P(HwStatusSizes, ReportTheConfiguredMemoryAndWindow) {
    BoardConfig config;
    config.memory_mb = GetParam().memory_mb;
    config.window_mb = GetParam().window_mb;
    BoardBench bench({config});
    uint32_t status = bench.read(HwStatus);
    EXPECT_EQ(kx7350_hwstatus_memory_mb(status), GetParam().memory_mb);
    EXPECT_EQ(kx7350_hwstatus_window_mb(status), GetParam().window_mb);
    EXPECT_EQ(status & 0xFF, 0u);
}

// The cases accepted here include a window of 0 and windows larger than memory (128 with 4096), so
// the model does not require the window to fit inside board memory.
INSTANTIATE_TEST_SUITE_P(Sizes, HwStatusSizes,
                         ::testing::Values(SizeCase{128, 256}, SizeCase{256, 64}, SizeCase{384, 128},
                                           SizeCase{1024, 0}, SizeCase{128, 4096}, SizeCase{16384, 512}),
                         [](const auto& info) {
                             // Names the case from its parameters, so {128, 256} becomes
                             // Memory128Window256. The names stay unique because no pair is
                             // repeated.
                             return "Memory" + std::to_string(info.param.memory_mb) + "Window" +
                                    std::to_string(info.param.window_mb);
                         });

// config_error returns a non-empty message for each refused pair. Memory of 64 or 96 is refused
// where 128 passes, and windows of 32, 96 or 8192 are refused where 0, 64 through 512 and 4096
// pass. A default BoardConfig gives an empty message.
TEST(BoardConfigCheck, RefusesSizesHwStatusCannotReport) {
    // Streaming the pair after each expectation names the refused case that was wrongly accepted.
    for (auto [memory, window] : {std::pair{64u, 64u}, {96u, 64u}, {128u, 32u}, {128u, 96u}, {128u, 8192u}}) {
        BoardConfig config;
        config.memory_mb = memory;
        config.window_mb = window;
        EXPECT_FALSE(BoardModel::config_error(config).empty()) << memory << " " << window;
    }
    EXPECT_TRUE(BoardModel::config_error(BoardConfig{}).empty());
}

// QueueControl is the only register checked here whose power-on value is not zero. The interrupt
// line starts low.
TEST(BoardRegisters, PowerOnHoldsEveryQueueInResetAndClearsTheRest) {
    BoardBench bench;
    EXPECT_EQ(bench.read(QueueControl), KX7350_QUEUE_CONTROL_ALL_RESET);
    for (uint32_t offset : {Reset, InterruptStatus, InterruptMask, Scratch0, Scratch7, DmaInProducer, DmaOutConsumer})
        EXPECT_EQ(bench.read(offset), 0u) << std::hex << offset;
    EXPECT_FALSE(bench.board().interrupt_asserted());
}

// A single 8-byte write through the address space reaches the model as two 32-bit accesses, the
// low half at the base offset and then the high half at +4. For example, 0x0000001F001F001F
// arrives as 0x001F001F and then 0x1F. Recording has to be switched on before the write.
TEST(BoardRegisters, SixtyFourBitRegistersArriveLowHalfFirst) {
    BoardBench bench;
    bench.board().record_accesses(true);
    uint64_t value = 0x0000001F001F001Full;
    bench.space().write(bench.registers() + VolumeArraySize, &value, 8);
    auto accesses = bench.board().accesses();
    ASSERT_EQ(accesses.size(), 2u);
    EXPECT_TRUE(accesses[0].write);
    EXPECT_EQ(accesses[0].offset, VolumeArraySize);
    EXPECT_EQ(accesses[0].value, 0x001F001Fu);
    EXPECT_EQ(accesses[1].offset, VolumeArraySize + 4);
    EXPECT_EQ(accesses[1].value, 0x1Fu);
}

// Running a short program on queue 0 first moves the consumer and status registers away from their
// reset values. The test then writes 0x5A5A5A5A to each read-only offset and expects the value to
// stay the same.
TEST(BoardRegisters, ReadOnlyRegistersIgnoreWrites) {
    BoardBench bench;
    bench.start_queue(0);
    bench.run(0, {kx7350_command_event_increment(0), KX7350_CMD_RETURN_WORD});
    // Reads happen only once the queue is idle, so the program cannot change the values between
    // the before and after reads.
    ASSERT_TRUE(bench.idle());
    uint32_t status = bench.read(HwStatus);
    for (uint32_t offset : {DmaInConsumer, DmaInSubConsumer, HwStatus, QueueStatus}) {
        uint32_t before = bench.read(offset);
        bench.write(offset, 0x5A5A5A5A);
        EXPECT_EQ(bench.read(offset), before) << std::hex << offset;
    }
    EXPECT_EQ(bench.read(HwStatus), status);
}

// The parameter is the value written to Reset: hard or soft.
class BoardResets : public ::testing::TestWithParam<uint32_t> {};

// Before the reset, the test stores a marker in board memory, runs a finished program and unmasks
// its interrupt. This gives the reset an asserted line, queue counters and status bits to clear.
TEST_P(BoardResets, ClearInterruptsHoldTheQueuesAndKeepBoardMemory) {
    BoardBench bench;
    uint32_t pattern = 0xC0FFEE;
    bench.board().poke(0x1000, &pattern, 4);
    bench.start_queue(0);
    bench.run(0, {kx7350_command_event_increment(0), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    bench.write(InterruptMask, KX7350_INT_MASK_DEFAULT);
    // The completed program left a status bit that the default mask lets through, so the line is
    // high before the reset.
    ASSERT_TRUE(bench.board().interrupt_asserted());

    // While reset is held, Reset reads back the written value. Interrupt state, queue control and
    // the DMA counters return to power-on values, but board memory keeps its contents.
    bench.write(Reset, GetParam());
    EXPECT_EQ(bench.read(Reset), GetParam());
    EXPECT_EQ(bench.read(InterruptStatus), 0u);
    EXPECT_EQ(bench.read(InterruptMask), 0u);
    EXPECT_EQ(bench.read(QueueControl), KX7350_QUEUE_CONTROL_ALL_RESET);
    EXPECT_EQ(bench.read(DmaInProducer), 0u);
    EXPECT_EQ(bench.read(DmaInConsumer), 0u);
    EXPECT_FALSE(bench.board().interrupt_asserted());
    uint32_t kept = 0;
    bench.board().peek(0x1000, &kept, 4);
    EXPECT_EQ(kept, pattern);

    // Held in reset, a started queue fetches nothing; released, it runs.
    bench.start_queue(0);
    bench.run(0, {incr_reg(Scratch4, 1), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(Scratch4), 0u);
    // Writing 0 releases the reset. The queue started while held then runs without a second
    // start_queue, and Scratch4 goes from 0 to 1.
    bench.write(Reset, 0);
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(Scratch4), 1u);
}

INSTANTIATE_TEST_SUITE_P(HardAndSoft, BoardResets, ::testing::Values(KX7350_RESET_HARD, KX7350_RESET_SOFT),
                         [](const auto& info) { return info.param == KX7350_RESET_HARD ? "Hard" : "Soft"; });

// A memory reset pulse is written and then released. The interrupt mask and the all-released
// QueueControl (0) set before it survive.
TEST(BoardRegisters, AMemoryInterfaceResetLeavesTheRegistersAlone) {
    BoardBench bench;
    bench.write(InterruptMask, KX7350_INT_MASK_DEFAULT);
    bench.write(QueueControl, 0);
    bench.write(Reset, KX7350_RESET_MEMORY);
    bench.write(Reset, 0);
    EXPECT_EQ(bench.read(InterruptMask), KX7350_INT_MASK_DEFAULT);
    EXPECT_EQ(bench.read(QueueControl), 0u);
}

// Queue 2's reset bit is KX7350_QUEUE_CONTROL_RESET shifted by the queue number. Setting it and
// then writing back the original control pulses that queue's reset alone.
TEST(BoardRegisters, AQueueResetPulseZeroesProducerAndConsumer) {
    BoardBench bench;
    bench.start_queue(2);
    bench.run(2, {incr_reg(Scratch4, 1), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    // Two command words were fetched, so the consumer stands at 2.
    EXPECT_EQ(bench.read(DmaOutConsumer), 2u);
    uint32_t control = bench.read(QueueControl);
    bench.write(QueueControl, control | KX7350_QUEUE_CONTROL_RESET << 2);
    bench.write(DmaOutProducer, 6);  // ignored while held
    bench.write(QueueControl, control);
    EXPECT_EQ(bench.read(DmaOutProducer), 0u);
    EXPECT_EQ(bench.read(DmaOutConsumer), 0u);
    EXPECT_EQ(bench.read(DmaOutSubConsumer), 0u);
}

// The handler is called only on level changes. Raising the status bit while masked makes no call,
// unmasking gives true, clearing one of the two bits leaves the line up, and clearing the other
// gives false. That leaves exactly {true, false}.
TEST(BoardRegisters, TheInterruptLineFollowsStatusAndMask) {
    BoardBench bench;
    std::mutex mutex;
    std::vector<bool> levels;
    bench.board().set_interrupt_handler([&](bool level) {
        std::lock_guard lock(mutex);
        levels.push_back(level);
    });
    bench.board().raise_interrupt(KX7350_INT_DMA_PIO);
    EXPECT_FALSE(bench.board().interrupt_asserted());  // masked
    bench.write(InterruptMask, KX7350_INT_MASK_DEFAULT);
    EXPECT_TRUE(bench.board().interrupt_asserted());
    // A write to InterruptStatus clears the bits written as one.
    bench.write(InterruptStatus, 0x00100000);  // one of the two bits
    EXPECT_TRUE(bench.board().interrupt_asserted());
    bench.write(InterruptStatus, 0x00200000);
    EXPECT_FALSE(bench.board().interrupt_asserted());
    // The handler is detached before the final read, so it no longer touches levels or the mutex.
    // The lock still guards that read against a call already in progress.
    bench.board().set_interrupt_handler(nullptr);
    std::lock_guard lock(mutex);
    EXPECT_EQ(levels, (std::vector<bool>{true, false}));
}

// When a handler is connected while the line is already asserted, it is called once with true
// straight away.
TEST(BoardRegisters, AHandlerConnectedToAnAssertedLineHearsOfIt) {
    BoardBench bench;
    bench.write(InterruptMask, KX7350_INT_MASK_DEFAULT);
    bench.board().raise_interrupt(KX7350_INT_BIT31);
    std::atomic<int> asserted{0};
    bench.board().set_interrupt_handler([&](bool level) { asserted += level ? 1 : 0; });
    EXPECT_EQ(asserted.load(), 1);
    bench.board().set_interrupt_handler(nullptr);
}

// A killed board drops its line, reads all-ones from both registers and the memory window, and
// discards writes. Reviving it restores the earlier state, including the pending unmasked
// interrupt.
TEST(BoardFaults, ADeadBoardReadsAllOnesDropsWritesAndItsLine) {
    BoardBench bench;
    bench.write(InterruptMask, KX7350_INT_MASK_DEFAULT);
    bench.board().raise_interrupt(KX7350_INT_PCI_ERROR);
    bench.write(Scratch0, 5);
    bench.board().kill();
    EXPECT_FALSE(bench.board().interrupt_asserted());
    for (uint32_t offset : {HwStatus, Scratch0, Reset, QueueControl}) EXPECT_EQ(bench.read(offset), 0xFFFFFFFFu);
    // This write is lost: after revive, Scratch0 still reads 5.
    bench.write(Scratch0, 9);
    uint32_t window_word = 0;
    bench.space().read(bench.board().memory_window_address(), &window_word, 4);
    EXPECT_EQ(window_word, 0xFFFFFFFFu);

    bench.board().revive();
    EXPECT_EQ(bench.read(Scratch0), 5u);
    EXPECT_TRUE(bench.board().interrupt_asserted());
}

// With an argument of 1, only the next read of Reset differs from the written value. The read
// after it matches.
TEST(BoardFaults, ResetReadBackCanBeMadeToDiffer) {
    BoardBench bench;
    bench.board().corrupt_reset_readback(1);
    bench.write(Reset, KX7350_RESET_HARD);
    EXPECT_NE(bench.read(Reset), KX7350_RESET_HARD);
    EXPECT_EQ(bench.read(Reset), KX7350_RESET_HARD);
}

// A 2-byte write and a 1-byte read of register space are both refused. The write leaves Scratch0
// at 0 and the read returns 0xFF. Each refused access adds one to guest_errors and one log entry.
TEST(BoardFaults, BadRegisterAccessesAreCountedAndDropped) {
    BoardBench bench;
    uint16_t half = 0x1234;
    bench.space().write(bench.registers() + Scratch0, &half, 2);
    uint8_t byte = 0;
    bench.space().read(bench.registers() + Scratch0 + 1, &byte, 1);
    EXPECT_EQ(byte, 0xFF);
    EXPECT_EQ(bench.read(Scratch0), 0u);
    EXPECT_EQ(bench.board().guest_errors(), 2u);
    EXPECT_EQ(bench.board().guest_error_log().size(), 2u);
}

}  // namespace
