// Event identifiers, the done test, slot issue and the wait word.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "../core/core_machine.h"
#include "core/records.h"
#include "hwctl/event_table_init.h"
#include "hwctl/events.h"
#include "hwctl/registers.h"

namespace {

using kx7350_test::CoreMachine;

// One row of the done test. The rows expect done whenever the counter has reached the level in
// 32-bit serial order, that is when counter minus level, taken as signed, is zero or more. For
// example, level 6 against counter 5 gives -1, so it is not done. Level 0xFFFFFFFF against counter
// 0 gives +1, so it is done.
struct DoneCase {
    uint32_t level;
    uint32_t counter;
    bool done;
};

class DoneTest : public ::testing::TestWithParam<DoneCase> {};

TEST_P(DoneTest, SerialNumberComparison) {
    const DoneCase& c = GetParam();
    // Both words are streamed in hex so that a failing row shows the pair across the wrap.
    EXPECT_EQ(kx7350_event_done(c.level, c.counter), c.done) << std::hex << c.level << " vs " << c.counter;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, DoneTest,
    ::testing::Values(DoneCase{5, 5, true}, DoneCase{6, 5, false}, DoneCase{5, 7, true}, DoneCase{0, 0, true},
                      // across the wrap of the 32-bit counter
                      DoneCase{0xFFFFFFFF, 0x00000000, true}, DoneCase{0xFFFFFFF0, 0x00000010, true},
                      DoneCase{0x00000002, 0xFFFFFFFF, false}, DoneCase{0x7FFFFFFF, 0x80000000, true},
                      DoneCase{0x80000000, 0x7FFFFFFF, false},
                      // half the counter's range away is the limit of what can be told apart
                      DoneCase{0x00000001, 0x80000000, true}, DoneCase{0x80000000, 0x00000001, false}),
    [](const auto& info) {
        // "Level", eight hex digits, "Counter" and eight more hex digits come to 28 characters
        // plus the terminator, so 40 bytes fit. Every row has a distinct pair, so the names are
        // unique.
        char name[40];
        std::snprintf(name, sizeof name, "Level%08XCounter%08X", info.param.level, info.param.counter);
        return std::string(name);
    });

TEST(EventIdentifier, FieldsAreLaidOutByTagGenerationBoardAndSlot) {
    // The expected word puts the slot in the low 8 bits, the board in bits 8 to 10 and the
    // generation from bit 11 up. The unload tag supplies 0x80000000 above them.
    uint32_t id = kx7350_event_id_make(KX7350_EVENT_ID_UNLOAD_TAG, 0x12345, 5, 0xAB);
    EXPECT_EQ(id, 0x80000000u | 0x12345u << 11 | 5u << 8 | 0xABu);
    EXPECT_EQ(kx7350_event_id_tag(id), KX7350_EVENT_ID_UNLOAD_TAG);
    EXPECT_EQ(kx7350_event_id_generation(id), 0x12345u);
    EXPECT_EQ(kx7350_event_id_board(id), 5u);
    EXPECT_EQ(kx7350_event_id_slot(id), 0xABu);
    EXPECT_EQ(kx7350_event_class(KX7350_EVENT_ID_LOAD_TAG), 0u);
    EXPECT_EQ(kx7350_event_class(KX7350_EVENT_ID_RENDER_TAG), 1u);
    EXPECT_EQ(kx7350_event_class(KX7350_EVENT_ID_UNLOAD_TAG), 2u);
    // The invalid tag falls into class 2, the same table as unload; the wait-word test below
    // relies on this.
    EXPECT_EQ(kx7350_event_class(KX7350_EVENT_ID_INVALID_TAG), 2u);
}

// A board whose routines run as the driver runs them: with the board's mutex held throughout.
std::unique_ptr<per_device> locked_board(uint32_t index) {
    // The mutex is initialised before any routine runs, because every EventBoard takes it through
    // `held`.
    auto board = kx7350_test::zeroed_board(index);
    kx7350_per_device_lock_init(board.get());
    return board;
}

struct EventBoard : CoreMachine {
    // `held` is built after `board` because members are initialised in declaration order, so
    // `board.get()` is already valid here. Index 3 is the board number the tests expect in each
    // identifier.
    EventBoard() : board(locked_board(3)), held(board.get(), KX7350_PRIVATE_OPEN) {
        // Every table is initialised before anything is issued, so generations and ring positions
        // start from the table's own defaults.
        for (event_table& table : board->event_table) kx7350_event_table_init(&table);
        // A board of revision 2: load and unload on queue 0, render on queue 2.
        board->queue_map[0] = 0;
        // Class 1 (render) goes to queue 2, so render events compare against a different queue's
        // level than load and unload events.
        board->queue_map[1] = 2;
        board->queue_map[2] = 0;
        // Queue register offsets sit 0x38 apart: 0, 0x38 and 0x70.
        for (uint32_t q = 0; q < 3; ++q) board->cqueue[q].register_offset = 0x38 * q;
    }

    // An issued event as a commit leaves it: in use at the queue's next level.
    uint32_t issue(uint32_t event_class) {
        // Taking a slot does not advance `next` and issuing does, as the tests below show. So the
        // slot is marked in use and stamped with the queue's pre-incremented level between those
        // two calls, and the identifier names the stamped slot.
        event_table* table = &board->event_table[event_class];
        event_slot* slot = kx7350_event_slot_take(table);
        // A full table returns no slot; `issue` then reports KX7350_EVENT_ID_NONE and leaves the
        // queue level untouched.
        if (!slot) return KX7350_EVENT_ID_NONE;
        cqueue* cq = &board->cqueue[board->queue_map[event_class]];
        slot->in_use = 1;
        slot->scratch_level = ++cq->scratch_level;
        return kx7350_event_issue(board.get(), table, kx7350_event_tag(event_class));
    }
    void retire_oldest(uint32_t event_class) {
        event_table* table = &board->event_table[event_class];
        // Retirement runs strictly in ring order: only the oldest slot is freed, and `oldest`
        // wraps modulo KX7350_EVENT_SLOTS.
        table->slot[table->oldest].in_use = 0;
        table->oldest = (table->oldest + 1) % KX7350_EVENT_SLOTS;
    }

    std::unique_ptr<per_device> board;
    kx7350_test::BoardHeld held;
};

TEST(EventIssue, GenerationsStartAtTwoAndSkipAllOnes) {
    EventBoard b;
    // A fresh render table issues generation 2 from slot 0 on board 3 and leaves `next` at 1.
    uint32_t first = b.issue(1);
    EXPECT_EQ(first, kx7350_event_id_make(KX7350_EVENT_ID_RENDER_TAG, 2, 3, 0));
    EXPECT_EQ(b.board->event_table[1].slot[0].event_id, first);
    EXPECT_EQ(b.board->event_table[1].next, 1u);

    // The generation field holds the last issued value, so the next issue yields 0x7FFFE; the one
    // after skips 0x7FFFF and wraps to 0.
    b.board->event_table[1].generation = 0x7FFFD;
    EXPECT_EQ(kx7350_event_id_generation(b.issue(1)), 0x7FFFEu);
    EXPECT_EQ(kx7350_event_id_generation(b.issue(1)), 0u);  // 0x7FFFF is never issued
    EXPECT_EQ(kx7350_event_id_generation(b.issue(1)), 1u);
    // The tables count their generations apart.
    EXPECT_EQ(kx7350_event_id_generation(b.issue(0)), 2u);
}

TEST(EventIssue, AFullTableRefusesAndIsUnchangedUntilRetirementPassesTheSlot) {
    EventBoard b;
    // 256 issues fill the ring, since nothing is retired in between.
    for (int i = 0; i < 256; ++i) ASSERT_NE(b.issue(0), KX7350_EVENT_ID_NONE) << i;
    event_table before;
    // The table is snapshotted byte for byte, so a refused take must leave every field unchanged.
    std::memcpy(&before, &b.board->event_table[0], sizeof before);

    EXPECT_EQ(kx7350_event_slot_take(&b.board->event_table[0]), nullptr);
    EXPECT_EQ(std::memcmp(&before, &b.board->event_table[0], sizeof before), 0);

    // After slot 0 is freed it is the next one taken. The 256 earlier issues used generations 2 to
    // 257, so the new identifier carries 258.
    b.retire_oldest(0);
    uint32_t id = b.issue(0);
    EXPECT_EQ(kx7350_event_id_slot(id), 0u);
    EXPECT_EQ(kx7350_event_id_generation(id), 258u);
}

TEST(EventIssue, TakingASlotStampsItAndClearingForgetsOnlyRingPositions) {
    EventBoard b;
    event_table* table = &b.board->event_table[2];
    // Stale values are planted so the take can be seen to reset them and to stamp a non-zero
    // queued time.
    table->slot[0].synched = 3;
    table->slot[0].started_tsc = 77;
    event_slot* slot = kx7350_event_slot_take(table);
    ASSERT_EQ(slot, &table->slot[0]);
    EXPECT_EQ(slot->synched, 0u);
    EXPECT_EQ(slot->started_tsc, 0u);
    EXPECT_NE(slot->queued_tsc, 0u);
    EXPECT_EQ(table->next, 0u);  // moves only when the event is named

    // ring_end is set to show that clearing zeroes it, while in_use, the identifier and the
    // generation survive the clear.
    slot->ring_end = 12;
    slot->in_use = 1;
    uint32_t id = kx7350_event_issue(b.board.get(), table, KX7350_EVENT_ID_UNLOAD_TAG);
    kx7350_event_table_clear(table);
    EXPECT_EQ(slot->ring_end, 0u);
    EXPECT_EQ(slot->in_use, 1u);
    EXPECT_EQ(slot->event_id, id);
    EXPECT_EQ(table->generation, 2u);
}

// Wait words: which event, which queue, which comparison.
TEST(WaitWord, RefusesOtherTagsAndBoardsBeforeLookingAtTheTable) {
    EventBoard b;
    // The word is preset so each refusal can be shown to leave it unwritten.
    uint64_t word = 0x1234;
    uint32_t render = kx7350_event_id_make(KX7350_EVENT_ID_RENDER_TAG, 2, 3, 0);
    // A render identifier checked under the load tag is refused as a bad argument.
    EXPECT_EQ(kx7350_cqueue_build_sync(b.board.get(), render, KX7350_EVENT_ID_LOAD_TAG, &word), KX7350_DR_ERR_BAD_ARG);
    // The identifier names board 2 while this board is 3, so it is refused as busy without any
    // table lookup.
    uint32_t other_board = kx7350_event_id_make(KX7350_EVENT_ID_LOAD_TAG, 2, 2, 0);
    EXPECT_EQ(kx7350_cqueue_build_sync(b.board.get(), other_board, KX7350_EVENT_ID_LOAD_TAG, &word),
              KX7350_DR_ERR_EVENT_BUSY);
    // Tag 3 is looked up in the unload table, where no identifier carries it.
    b.issue(2);
    // The unload slot 0 holds generation 2 under the unload tag. An invalid-tag identifier with
    // the same generation, board and slot therefore does not match, and the event reads as
    // finished.
    uint32_t tag3 = kx7350_event_id_make(KX7350_EVENT_ID_INVALID_TAG, 2, 3, 0);
    EXPECT_EQ(kx7350_cqueue_build_sync(b.board.get(), tag3, KX7350_EVENT_ID_INVALID_TAG, &word),
              KX7350_DR_ERR_EVENT_FINISHED);
    EXPECT_EQ(word, 0x1234u);
}

TEST(WaitWord, RetiredOrReusedEventsNeedNoWait) {
    EventBoard b;
    uint64_t word = 0x1234;
    // Once the slot is retired, the identifier no longer needs a wait.
    uint32_t id = b.issue(0);
    b.retire_oldest(0);
    EXPECT_EQ(kx7350_cqueue_build_sync(b.board.get(), id, KX7350_EVENT_ID_LOAD_TAG, &word),
              KX7350_DR_ERR_EVENT_FINISHED);
    // The slot in use again, under a newer identifier.
    for (int i = 0; i < 256; ++i) b.issue(0);
    // After 256 more issues the ring has come back round to slot 0 under a newer generation, so
    // the old identifier still matches nothing.
    ASSERT_TRUE(b.board->event_table[0].slot[0].in_use);
    EXPECT_EQ(kx7350_cqueue_build_sync(b.board.get(), id, KX7350_EVENT_ID_LOAD_TAG, &word),
              KX7350_DR_ERR_EVENT_FINISHED);
    EXPECT_EQ(word, 0x1234u);
}

// One wait-word row: the event's class, the level stamped on its slot, its queue's current level,
// and the expected Scratch offset, comparison and value.
struct WordCase {
    uint32_t event_class;
    uint32_t slot_level;
    uint32_t queue_level;
    uint32_t register_offset;  // of the event's queue's Scratch register
    uint32_t compare;
    uint32_t value;
};

class WaitWordLevels : public ::testing::TestWithParam<WordCase> {};

TEST_P(WaitWordLevels, WordNamesTheEventQueuesScratchAndLevel) {
    const WordCase& c = GetParam();
    EventBoard b;
    uint32_t id = b.issue(c.event_class);
    uint32_t q = b.board->queue_map[c.event_class];
    // Both levels are overwritten after issue, so each row sets the exact pair the word is built
    // from.
    b.board->event_table[c.event_class].slot[0].scratch_level = c.slot_level;
    b.board->cqueue[q].scratch_level = c.queue_level;

    uint64_t word = 0;
    ASSERT_EQ(kx7350_cqueue_build_sync(b.board.get(), id, kx7350_event_tag(c.event_class), &word), KX7350_DR_OK);
    // The low word packs the Scratch offset in bits 0 to 11, the comparison from bit 12 and the
    // value's low 16 bits in bits 16 to 31. The high word carries the value's upper 16 bits under
    // a fixed 0x30000000.
    EXPECT_EQ(static_cast<uint32_t>(word), c.register_offset | c.compare << 12 | (c.value & 0xFFFF) << 16);
    EXPECT_EQ(static_cast<uint32_t>(word >> 32), (c.value >> 16) | 0x30000000u);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, WaitWordLevels,
    ::testing::Values(WordCase{0, 5, 7, DmaInScratch, KX7350_SYNC_GE, 5},
                      WordCase{1, 5, 7, DmaOutScratch, KX7350_SYNC_GE, 5},
                      // the software counter wrapped since the event was issued
                      WordCase{2, 0x80000002, 0x00000001, DmaInScratch, KX7350_SYNC_EQ, 1},
                      WordCase{1, 0x80000002, 0x80000009, DmaOutScratch, KX7350_SYNC_GE, 0x80000002},
                      WordCase{0, 0x00012345, 0x00012345, DmaInScratch, KX7350_SYNC_GE, 0x00012345}),
    [](const auto& info) {
        // "Class", one digit, "Slot", eight hex digits, "Queue" and eight more come to at most 31
        // characters plus the terminator, within 48.
        char name[48];
        std::snprintf(name, sizeof name, "Class%uSlot%08XQueue%08X", info.param.event_class, info.param.slot_level,
                      info.param.queue_level);
        return std::string(name);
    });

}  // namespace
