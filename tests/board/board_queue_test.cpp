// The board model's command-queue engines: call pairs, the opcodes, DMA, the inter-queue
// semaphore, errors, peer writes and render operations.
#include <numeric>

#include "board_bench.h"

namespace {

using namespace kx7350_test;

// Queue q's copy of a per-queue register sits at the queue-0 register plus q register strides, so
// scratch_of(2) is DmaInScratch + 2 * KX7350_QUEUE_REGISTER_STRIDE.
constexpr uint32_t scratch_of(unsigned q) { return DmaInScratch + KX7350_QUEUE_REGISTER_STRIDE * q; }
constexpr uint32_t consumer_of(unsigned q) { return DmaInConsumer + KX7350_QUEUE_REGISTER_STRIDE * q; }

// Runs the event test once for each of queues 0, 1 and 2, so the event bit and counters are
// checked at every shift.
class QueueEvents : public ::testing::TestWithParam<unsigned> {};

// Each block is a zero word, an event increment and a return, run once per loop pass; the default
// interrupt mask is written before any block runs.
TEST_P(QueueEvents, EventBlocksRaiseScratchAndTheQueueEventBit) {
    unsigned q = GetParam();
    BoardBench bench;
    bench.start_queue(q);
    bench.write(InterruptMask, KX7350_INT_MASK_DEFAULT);
    // Three blocks give three event increments, so Scratch ends at 3.
    for (int event = 0; event < 3; ++event)
        bench.run(q, {0, kx7350_command_event_increment(q), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());

    EXPECT_EQ(bench.read(scratch_of(q)), 3u);
    // Consumer counts ring words, and each call pair takes two, so three blocks move it to 6.
    EXPECT_EQ(bench.read(consumer_of(q)), 6u);
    uint32_t event_bit = KX7350_INT_QUEUE_EVENT << q;
    // The status must hold this queue's event bit and nothing else, so a stray error bit from any
    // block fails here too.
    EXPECT_EQ(bench.read(InterruptStatus), event_bit);
    EXPECT_TRUE(bench.board().interrupt_asserted());

    // Writing the bit to InterruptStatus clears it, and the line drops once no set bit is left.
    bench.write(InterruptStatus, event_bit);  // written back to acknowledge
    EXPECT_EQ(bench.read(InterruptStatus), 0u);
    EXPECT_FALSE(bench.board().interrupt_asserted());
}

INSTANTIATE_TEST_SUITE_P(EachQueue, QueueEvents, ::testing::Values(0u, 1u, 2u),
                         [](const auto& info) { return "Queue" + std::to_string(info.param); });

// Queue 2's block is submitted first but cannot pass its wait word, so the check after one queue-0
// event proves the wait really holds.
TEST(QueueEngine, AWaitWordHoldsTheQueueUntilItsScratchReachesTheLevel) {
    BoardBench bench;
    bench.start_queue(0);
    bench.start_queue(2);
    // Queue 2 waits for queue 0's counter to reach 2, then counts its own event.
    bench.run(2, {kx7350_command_wait(0, KX7350_SYNC_GE, 2), kx7350_command_event_increment(2),
                  KX7350_CMD_RETURN_WORD});
    bench.run(0, {kx7350_command_event_increment(0), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    // After one queue-0 event Scratch 0 is 1, below the level 2, so queue 2 is still at its wait
    // word and its own counter is 0.
    EXPECT_EQ(bench.read(scratch_of(2)), 0u);

    bench.run(0, {kx7350_command_event_increment(0), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(scratch_of(0)), 2u);
    // The second queue-0 event lifts Scratch 0 to 2, which meets KX7350_SYNC_GE 2, so queue 2 goes
    // on and counts its one event.
    EXPECT_EQ(bench.read(scratch_of(2)), 1u);
}

// Mask 0x3F takes the next six words into six 64-bit registers 8 bytes apart. In the inner block,
// mask 0x5 (bits 0 and 2) loads Scratch4 and Scratch6 from two words and skips Scratch5. The outer
// block's increment runs only after the subroutine returns.
TEST(QueueEngine, LoadRegLoadsOneRegisterPerMaskBitAndSubroutinesReturn) {
    BoardBench bench;
    bench.start_queue(0);
    uint64_t inner = bench.block({load_reg(Scratch4, 0x5), 0x1111, 0x2222, KX7350_CMD_RETURN_WORD});
    bench.run(0, {load_reg(VolumeArrayBase, 0x3F), 1, 2, 3, 4, 5, 6,
                  uint64_t{KX7350_CMD_SUBROUTINE} << 60, inner, incr_reg(Scratch5, 7), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    // Register i is at VolumeArrayBase + 8 * i and holds the (i+1)th loaded word, 1 to 6.
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(bench.board().register_value64(VolumeArrayBase + 8 * i), i + 1);
    EXPECT_EQ(bench.board().register_value64(Scratch4), 0x1111u);
    EXPECT_EQ(bench.board().register_value64(Scratch6), 0x2222u);
    EXPECT_EQ(bench.board().register_value(Scratch5), 7u);  // skipped by the mask, then raised
}

// The bytes of a DMA In come back unchanged by a DMA Out, whatever way the pairs cut them.
struct DmaCase {
    // Names the instantiated case.
    const char* name;
    // With count 3, each pair moves 4 blocks.
    uint32_t count;  // blocks per pair - 1
    // The length word keeps the byte length in its low 32 bits and the step between blocks in its
    // high 32 bits, as transfer_length builds it.
    std::vector<std::pair<uint64_t, uint64_t>> pairs;  // host offset, length word
};

class DmaRoundTrip : public ::testing::TestWithParam<DmaCase> {};

// Queue 0 moves host bytes into board memory with DMA In. Queue 2 then moves the same array out to
// a second host buffer with the same pairs. Each queue counts one event when its block ends.
TEST_P(DmaRoundTrip, BytesReachBoardMemoryAndComeBack) {
    const DmaCase& c = GetParam();
    BoardBench bench;
    bench.start_queue(0);
    bench.start_queue(2);
    constexpr uint64_t kArrayBase = 0x100000;
    // A 64 x 8 array of 4-byte elements, walked whole: 2048 bytes.
    std::vector<uint64_t> array = {kArrayBase, pack(63, 7, 0), 0, 0x3 | 0x3 << 13, 0, pack(63, 7, 0)};
    uint64_t source = bench.alloc(0x4000);
    uint64_t target = bench.alloc(0x4000);
    // The pattern i * 7 + 3 has no runs of equal bytes, so a block that lands at the wrong offset
    // shows up as a mismatch.
    for (uint32_t i = 0; i < 0x4000; ++i) bench.host(source)[i] = static_cast<uint8_t>(i * 7 + 3);

    // Builds one block: load the Inbound or Outbound array registers, a DMA word with the case's
    // count, the case's pairs with host offsets made absolute, a zero pair, then an event
    // increment on the queue that runs it.
    auto transfer = [&](bool in, uint64_t host) {
        std::vector<uint64_t> words = {load_reg(in ? InboundArrayBase : OutboundArrayBase, 0x3F)};
        words.insert(words.end(), array.begin(), array.end());
        words.push_back(dma_word(in ? KX7350_CMD_DMA_IN : KX7350_CMD_DMA_OUT, c.count));
        for (auto [offset, length] : c.pairs) {
            words.push_back(host + offset);
            words.push_back(length);
        }
        words.insert(words.end(), {0, 0, kx7350_command_event_increment(in ? 0 : 2), KX7350_CMD_RETURN_WORD});
        return words;
    };
    bench.run(0, transfer(true, source));
    ASSERT_TRUE(bench.idle());
    bench.run(2, transfer(false, target));
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(scratch_of(0)), 1u);
    EXPECT_EQ(bench.read(scratch_of(2)), 1u);
    // Any guest error the model logged is printed with the failure, so a bad pair or range shows
    // up as its message and not only as a byte mismatch.
    EXPECT_EQ(bench.board().guest_errors(), 0u) << ::testing::PrintToString(bench.board().guest_error_log());

    // What the pairs named, in order, is the array's 2048 bytes, in board memory and back.
    std::vector<uint8_t> streamed;
    // Block b of a pair starts at offset + b * step (the length word's high half) and takes the
    // low half's byte count. For rows_with_pitch that is 8 blocks of 256 bytes at 0x100, 0x400,
    // ..., 0x1600.
    for (auto [offset, length] : c.pairs)
        for (uint32_t b = 0; b <= c.count; ++b) {
            uint64_t start = offset + b * (length >> 32);
            streamed.insert(streamed.end(), bench.host(source) + start,
                            bench.host(source) + start + static_cast<uint32_t>(length));
        }
    // Every case must name exactly the 2048 bytes of the 64 x 8 x 4-byte array, so a case that is
    // built wrong fails here and not in the byte compare.
    ASSERT_EQ(streamed.size(), 2048u);
    std::vector<uint8_t> on_board(2048);
    ASSERT_TRUE(bench.board().peek(kArrayBase, on_board.data(), on_board.size()));
    EXPECT_EQ(on_board, streamed);
    std::vector<uint8_t> back;
    // Only the bytes the pairs named are read back from the target; the gaps between stepped
    // blocks are left out of the compare.
    for (auto [offset, length] : c.pairs)
        for (uint32_t b = 0; b <= c.count; ++b) {
            uint64_t start = offset + b * (length >> 32);
            back.insert(back.end(), bench.host(target) + start, bench.host(target) + start + static_cast<uint32_t>(length));
        }
    EXPECT_EQ(back, streamed);
}

// Each case adds up to 2048 bytes. one_pair is 2048; uneven_pairs is 1000 + 1048; rows_with_pitch
// is 8 x 256; adjacent_blocks is 4 x 512 with step 512, back to back; two_multi_block_pairs is 4
// pairs x 2 x 256.
INSTANTIATE_TEST_SUITE_P(
    Pairs, DmaRoundTrip,
    ::testing::Values(DmaCase{"one_pair", 0, {{0, transfer_length(2048)}}},
                      DmaCase{"uneven_pairs", 0, {{0, transfer_length(1000)}, {0x2000, transfer_length(1048)}}},
                      DmaCase{"rows_with_pitch", 7, {{0x100, transfer_length(256, 0x300)}}},
                      DmaCase{"adjacent_blocks", 3, {{0x100, transfer_length(512, 512)}}},
                      DmaCase{"two_multi_block_pairs", 1,
                              {{0, transfer_length(256, 0x400)}, {0x1000, transfer_length(256, 0x200)},
                               {0x2000, transfer_length(256, 0x200)}, {0x3000, transfer_length(256, 0x200)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One DMA word whose pairs name host RAM, then the board's own memory window, then RAM again:
// the engine moves RAM pieces into board memory in bursts, and a piece that reaches board memory
// through the bus must not find the burst still holding it.
TEST(QueueEngine, DmaMixingRamAndTheBoardsOwnWindowCompletes) {
    // Needs only queue 0, since all three pieces go inbound in one DMA word.
    BoardBench bench;
    bench.start_queue(0);
    constexpr uint64_t kArrayBase = 0x100000;
    constexpr uint64_t kElsewhere = 0x200000;
    // The board's memory as seen on the bus; adding a board address to it names that board byte
    // through the bus.
    uint64_t window = bench.board().memory_window_address();
    ASSERT_NE(window, 0u);
    uint64_t source = bench.alloc(2048);
    for (uint32_t i = 0; i < 2048; ++i) bench.host(source)[i] = static_cast<uint8_t>(i * 5 + 1);
    std::vector<uint8_t> elsewhere(512);
    for (uint32_t i = 0; i < 512; ++i) elsewhere[i] = static_cast<uint8_t>(0xC0 ^ i);
    // 512 bytes are placed at 0x200000 in board memory, away from the array at 0x100000, so the
    // middle pair copies board memory to board memory.
    ASSERT_TRUE(bench.board().poke(kElsewhere, elsewhere.data(), elsewhere.size()));

    // A 64 x 8 array of 4-byte elements, walked whole: 2048 bytes.
    bench.run(0, {load_reg(InboundArrayBase, 0x3F), kArrayBase, pack(63, 7, 0), 0, 0x3 | 0x3 << 13, 0,
                  pack(63, 7, 0), dma_word(KX7350_CMD_DMA_IN, 0), source, transfer_length(512),
                  window + kElsewhere, transfer_length(512), source + 1024, transfer_length(1024), 0, 0,
                  kx7350_command_event_increment(0), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(scratch_of(0)), 1u);
    EXPECT_EQ(bench.board().guest_errors(), 0u) << ::testing::PrintToString(bench.board().guest_error_log());

    // The array should hold RAM bytes 0 to 511, then the 512 board bytes, then RAM bytes 1024 to
    // 2047, in the order the pairs name them.
    std::vector<uint8_t> expected(bench.host(source), bench.host(source) + 512);
    expected.insert(expected.end(), elsewhere.begin(), elsewhere.end());
    expected.insert(expected.end(), bench.host(source) + 1024, bench.host(source) + 2048);
    std::vector<uint8_t> on_board(2048);
    ASSERT_TRUE(bench.board().peek(kArrayBase, on_board.data(), on_board.size()));
    EXPECT_EQ(on_board, expected);
}

// A DMA Out whose first pair writes host memory over the word's own next pair: the engine reads
// each pair after the bytes moved before it, so the next pair is the one the board's bytes made.
TEST(QueueEngine, ADmaOutThatWritesOverItsOwnNextPairFollowsThePairItWrote) {
    BoardBench bench;
    bench.start_queue(2);
    constexpr uint64_t kArrayBase = 0x100000;
    // Both buffers come zeroed from alloc, so any byte that lands in the wrong one shows.
    uint64_t made = bench.alloc(0x1000);   // where the pair the board's bytes make sends the rest
    uint64_t stale = bench.alloc(0x1000);  // where the pair first written there would send it
    // A 64 x 8 array of 4-byte elements, walked whole: 2048 bytes, the first 16 a pair.
    std::vector<uint8_t> on_board(2048);
    for (uint32_t i = 0; i < on_board.size(); ++i) on_board[i] = static_cast<uint8_t>(i * 11 + 5);
    const uint64_t made_pair[2] = {made, transfer_length(2032)};
    // The first 16 board bytes are written as a pair that sends the remaining 2032 bytes to made;
    // 16 + 2032 is the array's 2048.
    std::memcpy(on_board.data(), made_pair, sizeof made_pair);
    ASSERT_TRUE(bench.board().poke(kArrayBase, on_board.data(), on_board.size()));

    std::vector<uint64_t> words = {load_reg(OutboundArrayBase, 0x3F), kArrayBase, pack(63, 7, 0), 0,
                                   0x3 | 0x3 << 13, 0, pack(63, 7, 0), dma_word(KX7350_CMD_DMA_OUT, 0)};
    // Room for the 8 words inserted below, so the whole block is one allocation whose addresses
    // are known before it is filled.
    uint64_t block = bench.alloc(8 * (words.size() + 8));
    // At this point words has 8 entries: the load word, six array words and the DMA word. The
    // first pair takes block words 8 and 9, so next_pair is word 10, the second pair.
    const uint64_t next_pair = block + 8 * (words.size() + 2);
    words.insert(words.end(), {next_pair, transfer_length(16), stale, transfer_length(2032), 0, 0,
                               kx7350_command_event_increment(2), KX7350_CMD_RETURN_WORD});
    // Copied by hand, not with block(), because the first pair must point into this same block.
    std::memcpy(bench.host(block), words.data(), 8 * words.size());
    bench.submit(2, block);
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(scratch_of(2)), 1u);
    EXPECT_EQ(bench.board().guest_errors(), 0u) << ::testing::PrintToString(bench.board().guest_error_log());

    EXPECT_EQ(std::vector<uint8_t>(bench.host(made), bench.host(made) + 2032),
              std::vector<uint8_t>(on_board.begin() + 16, on_board.end()));
    // The stale pair was overwritten before it was read, so its buffer gets no bytes.
    EXPECT_EQ(std::vector<uint8_t>(bench.host(stale), bench.host(stale) + 2032), std::vector<uint8_t>(2032, 0));
}

TEST(QueueEngine, DmaWalksTheRangeWithOffsetsAndHostElementsIntoWiderBoardElements) {
    BoardBench bench;
    bench.start_queue(0);
    // 8 x 4 array of 4-byte elements at 0x2000; region x 2-5, y 1-2 in offset addressing with
    // offset x 1; host elements of 2 bytes placed at byte 1 of each board element.
    uint64_t dims = 0x3 | 1 << 10 | 1 << 13;
    // 16 host bytes fill the 4 x 2 region with 8 two-byte host elements.
    uint64_t source = bench.alloc(4096);
    for (int i = 0; i < 16; ++i) bench.host(source)[i] = static_cast<uint8_t>(0xA0 + i);
    // No event increment here; the test waits for idle and then reads board memory.
    bench.run(0, {load_reg(InboundArrayBase, 0x3F), 0x2000, pack(7, 3, 0), pack(1, 0, 0), dims, pack(2, 1, 0),
                  pack(5, 2, 0), dma_word(KX7350_CMD_DMA_IN, 0), source, transfer_length(16), 0, 0,
                  KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    std::vector<uint8_t> memory(128);
    // 128 bytes cover the whole 8 x 4 array of 4-byte elements.
    bench.board().peek(0x2000, memory.data(), memory.size());
    int n = 0;
    for (int y = 1; y <= 2; ++y)
        for (int x = 2; x <= 5; ++x, ++n) {
            // The x offset of 1 is subtracted before the linear layout. For x 2, y 1 (n 0) the
            // element is (8 + 1) * 4 = 36; bytes 37 and 38 get 0xA0 and 0xA1, and bytes 36 and 39
            // stay zero.
            int element = (y * 8 + (x - 1)) * 4;
            EXPECT_EQ(memory[element], 0);
            EXPECT_EQ(memory[element + 1], 0xA0 + 2 * n);
            EXPECT_EQ(memory[element + 2], 0xA0 + 2 * n + 1);
            EXPECT_EQ(memory[element + 3], 0);
        }
}

// The order of the counts shows who entered first. Queue 2's wait needs Scratch3 at 1, which only
// queue 0's increment gives, so a final 0x11 shows queue 0's body ran before queue 2's.
TEST(QueueEngine, QueueSyncBracketsKeepTwoQueuesOutOfEachOthersBlocks) {
    BoardBench bench;
    bench.start_queue(0);
    bench.start_queue(2);
    // Queue 0's bracketed block holds inside until Scratch2 is 1; queue 2's block must not enter
    // meanwhile.
    std::vector<uint64_t> load(load_prologue, load_prologue + 6);
    // Queue 0 stops inside its bracket on Scratch2 equal to 1, which only the host's write below
    // provides.
    load.insert(load.end(), {sync_reg(Scratch2, KX7350_SYNC_EQ, 1), incr_reg(Scratch3, 1)});
    load.insert(load.end(), queue_sync_epilogue, queue_sync_epilogue + 3);
    load.push_back(KX7350_CMD_RETURN_WORD);
    std::vector<uint64_t> unload(unload_prologue, unload_prologue + 4);
    unload.insert(unload.end(), {sync_reg(Scratch3, KX7350_SYNC_EQ, 1), incr_reg(Scratch3, 0x10)});
    unload.insert(unload.end(), queue_sync_epilogue, queue_sync_epilogue + 3);
    unload.push_back(KX7350_CMD_RETURN_WORD);

    bench.run(0, load);
    ASSERT_TRUE(bench.idle());
    bench.run(2, unload);
    ASSERT_TRUE(bench.idle());
    // Queue 0's prologue has left Scratch0 and Scratch1 at 1 while it is held inside the bracket.
    EXPECT_EQ(bench.read(Scratch0), 1u);
    EXPECT_EQ(bench.read(Scratch1), 1u);
    EXPECT_EQ(bench.read(Scratch3), 0u);
    // Queue 2's sub-consumer still at 0 shows it has not passed the first word of its prologue.
    EXPECT_EQ(bench.read(DmaOutSubConsumer), 0u);  // queue 2 waits at its first word

    // Releasing queue 0 lets its epilogue run, after which queue 2 enters.
    bench.write(Scratch2, 1);
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(Scratch3), 0x11u);
    // Both epilogues have run, so the bracket counters are back at 0, and no error or event bit
    // was raised.
    EXPECT_EQ(bench.read(Scratch0), 0u);
    EXPECT_EQ(bench.read(Scratch1), 0u);
    EXPECT_EQ(bench.read(InterruptStatus), 0u);
}

struct BadWord {
    // Names the case; joined with the queue number to name each test.
    const char* name;
    // The whole command word that is expected to be rejected.
    uint64_t word;
    // The expected interrupt bit for queue 0; it is shifted left by the queue number, as the
    // status check below does.
    uint32_t bit;  // shifted by the queue
};

class BadWords : public ::testing::TestWithParam<std::tuple<BadWord, unsigned>> {};

// The bad word sits between two increments. Only the first increment may run, and the next block
// must not run either, until the queue is reset and started again.
TEST_P(BadWords, RaiseTheirErrorBitAndStopTheQueueUntilItIsReset) {
    auto [bad, q] = GetParam();
    BoardBench bench;
    bench.start_queue(q);
    bench.run(q, {incr_reg(Scratch4, 1), bad.word, incr_reg(Scratch4, 1), KX7350_CMD_RETURN_WORD});
    bench.run(q, {incr_reg(Scratch4, 1), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(InterruptStatus), bad.bit << q);
    // Scratch4 at 1 shows the queue stopped at the bad word: neither the increment after it nor
    // the second block ran.
    EXPECT_EQ(bench.read(Scratch4), 1u);
    EXPECT_EQ(kx7350_queue_state(bench.read(QueueStatus), q), KX7350_QUEUE_STATE_INVALID);

    uint32_t control = bench.read(QueueControl);
    // Setting the queue's reset bit rewinds its Consumer to 0.
    bench.write(QueueControl, control | KX7350_QUEUE_CONTROL_RESET << q);
    EXPECT_EQ(bench.read(consumer_of(q)), 0u);
    // start_queue clears the reset and pause bits, gives a fresh ring and sets Producer to 0, so
    // the queue accepts blocks again.
    bench.start_queue(q);
    bench.run(q, {incr_reg(Scratch4, 1), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    // Scratch4 is not cleared by the queue reset, so the new increment brings it to 2.
    EXPECT_EQ(bench.read(Scratch4), 2u);
}

// Each bad word is tried on queues 0 and 2.
INSTANTIATE_TEST_SUITE_P(
    Words, BadWords,
    ::testing::Combine(
        ::testing::Values(BadWord{"opcode_9", word(0x90000000, 0), KX7350_INT_COMMAND_ERROR},
                          BadWord{"opcode_15", word(0xF0000000, 0), KX7350_INT_COMMAND_ERROR},
                          BadWord{"compare_code_9", sync_reg(Scratch0, 9, 0), KX7350_INT_COMMAND_ERROR},
                          BadWord{"sync_on_scratch5", sync_reg(Scratch5, KX7350_SYNC_EQ, 0), KX7350_INT_SYNC_ERROR},
                          BadWord{"sync_on_hw_status", sync_reg(HwStatus, KX7350_SYNC_EQ, 0), KX7350_INT_SYNC_ERROR},
                          BadWord{"sync_on_producer", sync_reg(DmaInProducer, KX7350_SYNC_EQ, 0),
                                  KX7350_INT_SYNC_ERROR}),
        ::testing::Values(0u, 2u)),
    [](const auto& info) {
        // For example opcode_9_queue0.
        return std::string(std::get<0>(info.param).name) + "_queue" + std::to_string(std::get<1>(info.param));
    });

// The first board is configured with dual set and the second with defaults. Board 0's queue writes
// a 64-bit value through the bus into board 1's register window.
TEST(QueueEngine, StoreRegReachesAPeerBoardsRegisterWindow) {
    platform::BoardConfig half;
    half.dual = true;
    BoardBench bench({half, platform::BoardConfig{}});
    bench.start_queue(0, 0);
    uint64_t peer_scratch3 = bench.registers(1) + Scratch3;
    // Mask 1 loads one register, ScratchDouble0. The store word's address word is a bus address:
    // board 1's window base plus Scratch3.
    bench.run(0, {load_reg(ScratchDouble0, 1), 0x0000000500000004ull, store_reg(ScratchDouble0), peer_scratch3,
                  KX7350_CMD_RETURN_WORD},
              0);
    ASSERT_TRUE(bench.idle(0));
    // Both 32-bit halves reach the peer board, so the store is 64 bits wide.
    EXPECT_EQ(bench.board(1).register_value64(Scratch3), 0x0000000500000004ull);
    EXPECT_EQ(bench.read(InterruptStatus, 0), 0u);
}

TEST(QueueEngine, ABusAccessThatReachesNothingRaisesThePciErrorBit) {
    BoardBench bench;
    bench.start_queue(0);
    // 0xF0000000 falls outside host RAM and every register and memory window on this bench's bus.
    bench.run(0, {store_reg(Scratch0), 0xF0000000ull, KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(InterruptStatus), KX7350_INT_PCI_ERROR);
    // Exactly one guest error is logged, for the one failed store.
    EXPECT_EQ(bench.board().guest_errors(), 1u);
}

TEST(QueueEngine, BlocksInBoardMemoryAreCalledWithBitZeroSet) {
    BoardBench bench;
    bench.start_queue(0);
    uint64_t on_board[] = {incr_reg(Scratch6, 3), KX7350_CMD_RETURN_WORD};
    bench.board().poke(0x8000, on_board, sizeof on_board);
    // The address word 0x8001 has bit zero set, which selects board memory at 0x8000, where the
    // block was poked.
    bench.run(0, {uint64_t{KX7350_CMD_SUBROUTINE} << 60, 0x8001, KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(Scratch6), 3u);
}

// The first operation copies the 512 bytes of the volume array into the image array. The queue
// then waits on Scratch7 reaching 1, increments Scratch6, and starts a second operation before
// returning.
TEST(QueueEngine, TheCopyOperationCopiesVolumeIntoImageAndCountsScratch7) {
    BoardBench bench;
    bench.start_queue(0);
    std::vector<uint8_t> source(512);
    // The uint8_t iota counts 0 to 255 twice, so every byte of the 512 differs from its neighbour.
    std::iota(source.begin(), source.end(), 0);
    bench.board().poke(0x10000, source.data(), source.size());
    // 8 x 8 x 8 bytes from 0x10000 to 0x20000, as the on-board copy programs it.
    std::vector<uint64_t> words = {load_reg(VolumeArrayBase, 0x3F), 0x10000, pack(7, 7, 7), 0, 0x20, 0, pack(7, 7, 7),
                                   load_reg(Image0ArrayBase, 0x3F), 0x20000, pack(7, 7, 7), 0, 0x20, 0, ~0ull,
                                   load_reg(ViewFrustumRangeMin, 0x3), 0, pack(7, 7, 7),
                                   load_reg(RenderOperation, 1), 0x1F550000,
                                   sync_reg(Scratch7, KX7350_SYNC_EQ, 1), incr_reg(Scratch6, 1),
                                   load_reg(RenderOperation, 1), 0x12345678, KX7350_CMD_RETURN_WORD};
    bench.run(0, words);
    ASSERT_TRUE(bench.idle());
    std::vector<uint8_t> copied(512);
    bench.board().peek(0x20000, copied.data(), copied.size());
    EXPECT_EQ(copied, source);
    EXPECT_EQ(bench.read(Scratch6), 1u);
    EXPECT_EQ(bench.read(Scratch7), 2u);  // the second operation changes nothing but counts
}

// While the render engine is hung, the queue stays held on its Scratch7 wait. A soft reset
// followed by a write of 0 clears the hang status.
TEST(QueueEngine, AHungRenderEngineNeverFinishesItsOperationUntilTheBoardIsReset) {
    BoardBench bench;
    bench.board().set_render_hang(true);
    // HwStatus shows the hang in its low byte before any queue is started.
    EXPECT_EQ(bench.read(HwStatus) & 0xFF, KX7350_HWSTATUS_RENDER_HANG);
    bench.start_queue(0);
    bench.run(0, {load_reg(RenderOperation, 1), 0x1F550000, sync_reg(Scratch7, KX7350_SYNC_EQ, 1),
                  incr_reg(Scratch6, 1), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    // The operation never finished, so Scratch7 never reached 1 and the increment after the wait
    // never ran.
    EXPECT_EQ(bench.read(Scratch7), 0u);
    EXPECT_EQ(bench.read(Scratch6), 0u);
    bench.write(Reset, KX7350_RESET_SOFT);
    bench.write(Reset, 0);
    EXPECT_EQ(bench.read(HwStatus) & 0xFF, 0u);
}

// Queue 0 starts an operation while the engine is hung, and queue 2 runs a plain block at the same
// time.
TEST(QueueEngine, ARenderOperationHoldsTheQueueThatStartedItUntilItHasFinished) {
    BoardBench bench;
    bench.board().set_render_hang(true);
    bench.start_queue(0);
    bench.start_queue(2);
    bench.run(0, {load_reg(RenderOperation, 1), 0x12345678, incr_reg(Scratch6, 1), KX7350_CMD_RETURN_WORD});
    bench.run(2, {incr_reg(Scratch5, 1), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(Scratch6), 0u);  // held behind the operation
    EXPECT_EQ(bench.read(Scratch5), 1u);  // other queues go on
    // Ending the hang finishes the pending operation; that raises Scratch7 to 1 and frees queue
    // 0's increment.
    bench.board().set_render_hang(false);
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(Scratch7), 1u);
    EXPECT_EQ(bench.read(Scratch6), 1u);

    // An operation started by a host write holds no queue.
    bench.board().set_render_hang(true);
    // A hung operation started by the host write never raises Scratch7, yet queue 0 runs.
    bench.write(RenderOperation, 0x12345678);
    bench.run(0, {incr_reg(Scratch6, 1), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(Scratch6), 2u);
    EXPECT_EQ(bench.read(Scratch7), 1u);
}

// Consumer staying at 0 shows the hung queue did not even read its call pair.
TEST(QueueEngine, AHungQueueMakesNoProgressUntilReleased) {
    BoardBench bench;
    bench.start_queue(0);
    bench.board().hang_queue(0);
    bench.run(0, {incr_reg(Scratch4, 1), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(Scratch4), 0u);
    EXPECT_EQ(bench.read(DmaInConsumer), 0u);
    bench.board().release_queue(0);
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(Scratch4), 1u);
}

TEST(QueueEngine, PauseHaltsTheQueueAndResumeLetsItGoOn) {
    BoardBench bench;
    bench.start_queue(0);
    // This sets the pause bit of queue 0 only, since bit q is shifted by 0.
    bench.write(QueueControl, bench.read(QueueControl) | KX7350_QUEUE_CONTROL_PAUSE);
    EXPECT_NE(bench.read(QueueStatus) & KX7350_QUEUE_STATUS_HALTED, 0u);
    bench.run(0, {incr_reg(Scratch4, 1), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(Scratch4), 0u);
    // The block was queued but not run, so the queue reports paused and not empty.
    EXPECT_EQ(kx7350_queue_state(bench.read(QueueStatus), 0), KX7350_QUEUE_STATE_PAUSED);

    bench.write(QueueControl, bench.read(QueueControl) & ~KX7350_QUEUE_CONTROL_PAUSE);
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(Scratch4), 1u);
    EXPECT_EQ(bench.read(QueueStatus) & KX7350_QUEUE_STATUS_HALTED, 0u);
    // Once the block has run, Consumer has caught up with Producer and the queue reports empty.
    EXPECT_EQ(kx7350_queue_state(bench.read(QueueStatus), 0), KX7350_QUEUE_STATE_EMPTY);
}

TEST(QueueEngine, ABoardThatIgnoresPauseNeverReportsHalted) {
    BoardBench bench;
    // Set before the queue starts, so the pause written below has no effect.
    bench.board().set_ignore_pause(true);
    bench.start_queue(0);
    bench.write(QueueControl, bench.read(QueueControl) | KX7350_QUEUE_CONTROL_PAUSE);
    bench.run(0, {incr_reg(Scratch4, 1), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(QueueStatus) & KX7350_QUEUE_STATUS_HALTED, 0u);
    EXPECT_EQ(bench.read(Scratch4), 1u);
}

// The queue writes every queue's reset bit through its own register load. The increment after it
// never runs, Consumer goes back to 0, and no error bit is raised.
TEST(QueueEngine, AWordThatResetsItsOwnQueueEndsTheBlock) {
    BoardBench bench;
    bench.start_queue(0);
    bench.run(0, {load_reg(QueueControl, 1), KX7350_QUEUE_CONTROL_ALL_RESET, incr_reg(Scratch4, 1),
                  KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(Scratch4), 0u);
    EXPECT_EQ(bench.read(DmaInConsumer), 0u);
    EXPECT_EQ(bench.read(InterruptStatus), 0u);
}

TEST(QueueEngine, ACallWordWaitsForItsAddressWord) {
    BoardBench bench;
    uint64_t ring = bench.start_queue(0);
    uint64_t block = bench.block({incr_reg(Scratch4, 1), KX7350_CMD_RETURN_WORD});
    // The ring is written by hand, not with submit, so Producer can expose the call word alone.
    bench.words(ring)[0] = KX7350_CMD_CALL_WORD;
    bench.words(ring)[1] = block;
    // Producer at 1 exposes only the call word; Consumer stays at 0, not 1, so the engine has not
    // taken the word.
    bench.write(DmaInProducer, 1);
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(Scratch4), 0u);
    EXPECT_EQ(bench.read(DmaInConsumer), 0u);
    // Exposing the address word completes the pair, and the block runs.
    bench.write(DmaInProducer, 2);
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(Scratch4), 1u);
    EXPECT_EQ(bench.read(DmaInConsumer), 2u);
}

// A held queue stops past the call word: Consumer at the address word, which it has not read
// yet (the test swaps it meanwhile), the block not started and the call word's flag I not done.
TEST(QueueEngine, AHoldInACallPairStopsTheQueueAtTheAddressWordUntilTurnedOff) {
    // A first block runs normally so that DmaInSubBase holds a known address to compare with
    // later.
    BoardBench bench;
    uint64_t ring = bench.start_queue(0);
    bench.run(0, {incr_reg(Scratch4, 1), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    uint64_t ran = bench.board().register_value64(DmaInSubBase);

    bench.board().hold_in_call_pair(0, true);
    // Ring words 2 and 3 follow the first pair. The call word carries flag I, whose queue event
    // bit is checked once the hold ends.
    bench.words(ring)[2] = KX7350_CMD_CALL_WORD | uint64_t{KX7350_CMD_FLAG_I} << 32;
    bench.words(ring)[3] = bench.block({incr_reg(Scratch4, 1), KX7350_CMD_RETURN_WORD});
    bench.write(DmaInProducer, 4);
    ASSERT_TRUE(bench.idle());
    // Consumer at 3 shows the engine passed the call word and stopped before the address word.
    EXPECT_EQ(bench.read(DmaInConsumer), 3u);
    EXPECT_EQ(bench.read(Scratch4), 1u);
    // DmaInSubBase still names the first block, so the held block has not started.
    EXPECT_EQ(bench.board().register_value64(DmaInSubBase), ran);
    EXPECT_EQ(bench.read(InterruptStatus), 0u);
    EXPECT_EQ(kx7350_queue_state(bench.read(QueueStatus), 0), KX7350_QUEUE_STATE_RUNNING);
    uint64_t swapped = bench.block({incr_reg(Scratch5, 1), KX7350_CMD_RETURN_WORD});
    // The address word is changed while the queue is held; the engine must read it only after the
    // hold ends.
    bench.words(ring)[3] = swapped;

    bench.board().hold_in_call_pair(0, false);
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(DmaInConsumer), 4u);
    EXPECT_EQ(bench.read(Scratch4), 1u);
    EXPECT_EQ(bench.read(Scratch5), 1u);
    // The block that ran is the swapped one, and Scratch4 did not move, so the first address was
    // never read.
    EXPECT_EQ(bench.board().register_value64(DmaInSubBase), swapped);
    EXPECT_EQ(bench.read(InterruptStatus), KX7350_INT_QUEUE_EVENT);
    EXPECT_EQ(bench.board().guest_errors(), 0u);
}

// A queue reset ends the stop inside the pair; the hold stays on for the next call pair.
TEST(QueueEngine, AQueueResetEndsTheStopInsideACallPairButNotTheHold) {
    // The hold is set before the first block, so that block stops inside its pair with Consumer at
    // 1.
    BoardBench bench;
    bench.start_queue(0);
    bench.board().hold_in_call_pair(0, true);
    bench.run(0, {incr_reg(Scratch4, 1), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(DmaInConsumer), 1u);

    // The reset abandons the held pair and rewinds Consumer to 0.
    bench.write(QueueControl, bench.read(QueueControl) | KX7350_QUEUE_CONTROL_RESET);
    EXPECT_EQ(bench.read(DmaInConsumer), 0u);
    bench.start_queue(0);
    // The fresh ring's first pair stops at its address word too, which shows the hold outlived the
    // reset.
    bench.run(0, {incr_reg(Scratch5, 1), KX7350_CMD_RETURN_WORD});
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(DmaInConsumer), 1u);
    EXPECT_EQ(bench.read(Scratch5), 0u);

    bench.board().hold_in_call_pair(0, false);
    ASSERT_TRUE(bench.idle());
    EXPECT_EQ(bench.read(DmaInConsumer), 2u);
    // Scratch4 at 0 shows the abandoned pair never ran, after the reset or after the release.
    EXPECT_EQ(bench.read(Scratch4), 0u);  // its pair was abandoned by the reset
    EXPECT_EQ(bench.read(Scratch5), 1u);
}

}  // namespace
