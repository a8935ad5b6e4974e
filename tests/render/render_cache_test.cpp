// The render cache seen from clients, the request's limits and refusals, and what a render
// holds until it retires.
#include <algorithm>

#include "render_fixture.h"

namespace render_test {
namespace {

// Compared as a whole word by has_word: the first test requires that a render whose table comes
// from the cache carries this word nowhere in its block.
constexpr uint64_t kFenceScratch7Reset = 0x4000000000001248ull;
// Read, write and share rights, so a refusal of this buffer to another client can only come from
// its missing attachment and not from its rights.
constexpr uint32_t kSharedRights = KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE | KX7350_PERMISSION_SHARE;

// Linear search for an exact 64-bit word in a command block such as last_block(); a word that only
// shares some bits with `word` does not count.
bool has_word(const std::vector<uint64_t>& block, uint64_t word) {
    return std::find(block.begin(), block.end(), word) != block.end();
}
// Counts the table-load word in a block: 0 means the render took its table from the cache, 1 means
// it carried its own load.
uint32_t table_loads(const std::vector<uint64_t>& block) {
    return static_cast<uint32_t>(std::count(block.begin(), block.end(), 0x4000000000011990ull));
}

// Adds helpers that render with a table and read the per-device render cache directly through
// inspect.
class RenderCache : public RenderTest {
protected:
    // A render that loads table 2 from `table`; its status after the event retired.
    uint32_t render_table(uint32_t table, uint32_t value = 1, uint16_t entries = 256, const Open* from = nullptr) {
        Render r;
        r.lut(2, table, value, entries);
        // The render is sent and waited on by the same client, `from` when given and otherwise
        // owner, so the table's hold is released before the helper returns.
        const Kx7350_dr_render out = send(from ? *from : owner, r);
        // Only an accepted render has an event to wait on; a refused one returns its status
        // without a sync.
        if (out.status == 0) {
            EXPECT_EQ(sync(out.render_id, from ? *from : owner).status, 0u);
        }
        return out.status;
    }
    // Empty only when every cached table slot has buffer_id kNone, so a single remembered table
    // makes it false.
    bool cache_empty() {
        bool empty = true;
        inspect([&](per_device* p) {
            for (const render_cache_lut& lut : p->render_cache.luts) empty &= lut.buffer_id == kNone;
        });
        return empty;
    }
};

// Traced: the first render loads (1), the same table, value and entry count reuses it (0, and no
// reset word), value 2 reloads (1), 255 entries reload (1), and repeating value 2 with 255 entries
// reuses it again (0). Buffer, value and entry count must all match for a cache hit.
TEST_F(RenderCache, RepeatedLoadCarriesNoTableWordsNewValueOrEntriesReload) {
    boot_render();
    const uint32_t table = buffer(owner);
    ASSERT_EQ(render_table(table), 0u);
    EXPECT_EQ(table_loads(last_block()), 1u);
    ASSERT_EQ(render_table(table), 0u);
    EXPECT_EQ(table_loads(last_block()), 0u);
    EXPECT_FALSE(has_word(last_block(), kFenceScratch7Reset));
    ASSERT_EQ(render_table(table, 2), 0u);
    EXPECT_EQ(table_loads(last_block()), 1u);
    ASSERT_EQ(render_table(table, 2, 255), 0u);
    EXPECT_EQ(table_loads(last_block()), 1u);
    ASSERT_EQ(render_table(table, 2, 255), 0u);
    EXPECT_EQ(table_loads(last_block()), 0u);
}

// The other client attaches a table shared with write and share rights but no read. Its render is
// refused with a permission error even though the same table is already cached from the owner's
// render.
TEST_F(RenderCache, CachedTableStillCheckedForTheCaller) {
    boot_render();
    const Open other = open_client();
    const uint32_t table = buffer(owner, KX7350_PERMISSION_WRITE | KX7350_PERMISSION_SHARE);
    ASSERT_EQ(attach(other, table).status, 0);
    ASSERT_EQ(render_table(table), 0u);
    EXPECT_EQ(render_table(table, 1, 256, &other), static_cast<uint32_t>(KX7350_DR_ERR_PERMISSION));
}

// The store word is rejected after the table words were accepted, so a cache entry made while
// those words were parsed would be left behind; cache_empty shows none remains.
TEST_F(RenderCache, FailedRequestRecordsNothing) {
    boot_render();
    const uint32_t table = buffer(owner);
    Render r;
    r.lut(2, table);
    r.list = {0x5000000000000700ull, 0};  // a store to the bus: refused after the table words
    EXPECT_EQ(send(r).status, static_cast<uint32_t>(KX7350_DR_ERR_BAD_ARG));
    EXPECT_TRUE(cache_empty());
}

TEST_F(RenderCache, AbortAndRenderResetEmptyItFirstOpenAndFullResetForgetIt) {
    boot_render();
    const uint32_t table = buffer(owner);
    // An aborted render never loaded its table.
    model().hang_queue(render_queue());
    // A render with no table, sent while the queue hangs, keeps the next render pending so that it
    // can still be aborted.
    const uint32_t blocker = [&] {
        Render r;
        return send(r).render_id;
    }();
    Render r;
    r.lut(2, table);
    const Kx7350_dr_render pending = send(r);
    ASSERT_EQ(pending.status, 0u);
    // The pending render's table is remembered at submission, before its block has run.
    EXPECT_FALSE(cache_empty());
    Kx7350_dr_abort abort{0xDEAD, pending.render_id};
    ASSERT_EQ(request(owner.handle, KX7350_DR_IOCTL_ABORT, &abort, owner.process), STATUS_SUCCESS);
    EXPECT_EQ(abort.status, 0u);
    // Aborting the render that made the entry clears it again, since that render's block never
    // loaded the table.
    EXPECT_TRUE(cache_empty());
    model().release_queue(render_queue());
    // Releasing the queue lets the blocker run to completion; the abort did not disturb it.
    EXPECT_EQ(sync(blocker, owner).status, 0u);

    // A reset of the render class alone.
    ASSERT_EQ(render_table(table), 0u);
    // Value-initialised, so only the render class is reset and every other flag stays 0.
    Kx7350_dr_hw_reset reset{};
    reset.render = 1;
    ASSERT_EQ(request(owner.handle, KX7350_DR_IOCTL_HW_RESET, &reset, owner.process), STATUS_SUCCESS);
    EXPECT_EQ(reset.status, 0u);
    EXPECT_TRUE(cache_empty());

    // A second open keeps it; the board's first open after all closed forgets it.
    ASSERT_EQ(render_table(table), 0u);
    const Open second = open_client();
    // A second open on the board leaves the cache as it was.
    EXPECT_FALSE(cache_empty());
    second.process->close(second.handle);
    owner.process->close(owner.handle);
    // Both handles are closed first, so this is the board's first open again; owner is reassigned
    // so that later fixture calls use the new open.
    owner = open_client();
    EXPECT_TRUE(cache_empty());
}

// Three pending renders each hold volume and table, so each count is 3. A full reset must fail all
// three with the hang status, drop both counts to 0 and empty the cache.
TEST_F(RenderCache, FullResetWithRendersPendingFailsThemAndReleasesEverything) {
    boot_render();
    const uint32_t volume = buffer(owner), table = buffer(owner);
    model().hang_queue(render_queue());
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        Render r;
        r.buffer(0, volume);
        r.lut(1, table);
        const Kx7350_dr_render out = send(r);
        ASSERT_EQ(out.status, 0u);
        ids.push_back(out.render_id);
    }
    EXPECT_EQ(render_count(volume), 3u);
    EXPECT_EQ(render_count(table), 3u);
    Kx7350_dr_hw_reset reset{};
    reset.full = 1;
    ASSERT_EQ(request(owner.handle, KX7350_DR_IOCTL_HW_RESET, &reset, owner.process), STATUS_SUCCESS);
    for (uint32_t id : ids) EXPECT_EQ(sync(id, owner).status, static_cast<uint32_t>(KX7350_DR_ERR_HW_HANG));
    EXPECT_EQ(render_count(volume), 0u);
    EXPECT_EQ(render_count(table), 0u);
    EXPECT_TRUE(cache_empty());
}

TEST_F(RenderCache, TableBufferFreedByItsOwnerStaysUntilTheRenderRetires) {
    // Each allocation's compaction waits for the hung render queue until its polls run out:
    // shortened stalls keep those waits brief.
    boot_render(2, 0, 0.05);
    const uint32_t table = buffer(owner);
    model().hang_queue(render_queue());
    Render r;
    r.lut(4, table);
    const Kx7350_dr_render out = send(r);
    ASSERT_EQ(out.status, 0u);
    // The owner frees the table while the pending render still counts it.
    ASSERT_EQ(detach(owner, table), 0);
    // The address is read after the detach, while the pending render still holds the region.
    const uint32_t table_address = address(table);
    // Memory pressure: the allocator may not reclaim the table's region while it is counted.
    for (int i = 0; i < 20; ++i) {
        // Large allocations repeat until one fails. Running out of room ends the loop, and each
        // allocation that succeeds must lie somewhere other than the held table.
        const Kx7350_dr_buffer_attach big = alloc(owner, descriptor(2, 0, 256, 256, 256));
        if (big.status != 0) break;
        EXPECT_NE(address(big.buffer_id), table_address);
    }
    // The hold ends only when the render retires: the count is 1 here and 0 after the sync.
    EXPECT_EQ(render_count(table), 1u);
    model().release_queue(render_queue());
    EXPECT_EQ(sync(out.render_id, owner).status, 0u);
    EXPECT_EQ(render_count(table), 0u);
}

// A render queued behind a pending one that loads the same table leaves its table words out;
// when the first is aborted its block never runs, and the second must not render with a table
// that no block loaded.
TEST_F(RenderCache, ARenderQueuedBehindAnAbortedLoadOfItsTableStillGetsTheTable) {
    boot_render();
    const uint32_t table = buffer(owner);
    model().hang_queue(render_queue());
    Render blocker;
    const uint32_t blocker_id = send(blocker).render_id;
    Render first;
    first.lut(2, table);
    const Kx7350_dr_render loading = send(first);
    ASSERT_EQ(loading.status, 0u);
    Render second;
    second.lut(2, table);
    const Kx7350_dr_render relying = send(second);
    ASSERT_EQ(relying.status, 0u);
    // Read right after the second render is sent and before the abort: 0 when it relied on the
    // first render's pending load.
    const uint32_t loads_in_second = table_loads(last_block());
    Kx7350_dr_abort abort{0xDEAD, loading.render_id};
    ASSERT_EQ(request(owner.handle, KX7350_DR_IOCTL_ABORT, &abort, owner.process), STATUS_SUCCESS);
    model().release_queue(render_queue());
    EXPECT_EQ(sync(blocker_id, owner).status, 0u);
    const uint32_t second_status = sync(relying.render_id, owner).status;
    // Three outcomes are accepted: the abort is refused, the second render carries its own load,
    // or the second render fails.
    EXPECT_TRUE(abort.status != 0 || loads_in_second == 1 || second_status != 0)
        << "the second render ran without a load of table 2";
    // A refused abort must answer EVENT_BUSY, and the first render then runs to a status of 0.
    if (abort.status != 0) {
        EXPECT_EQ(abort.status, static_cast<uint32_t>(KX7350_DR_ERR_EVENT_BUSY));
        EXPECT_EQ(sync(loading.render_id, owner).status, 0u) << "the refused abort left the first render alone";
    }
    // A render with no later render relying on its loads is still aborted.
    model().hang_queue(render_queue());
    // The same blocker record is sent again and gets a new event of its own.
    const uint32_t again_blocker = send(blocker).render_id;
    Render third;
    third.lut(3, table);
    const Kx7350_dr_render alone = send(third);
    ASSERT_EQ(alone.status, 0u);
    Kx7350_dr_abort alone_abort{0xDEAD, alone.render_id};
    ASSERT_EQ(request(owner.handle, KX7350_DR_IOCTL_ABORT, &alone_abort, owner.process), STATUS_SUCCESS);
    // No later render depends on the third render's load, so its abort succeeds with status 0.
    EXPECT_EQ(alone_abort.status, 0u);
    model().release_queue(render_queue());
    EXPECT_EQ(sync(again_blocker, owner).status, 0u);
}

// ---- Limits ----

struct ListLimit {
    // Passed to boot_render as its second argument.
    uint32_t queue_sync;
    // State and list words together: 8 state words plus words minus 8 list words.
    uint32_t words;
    uint32_t status;
};

class RenderLimits : public RenderTest, public ::testing::WithParamInterface<ListLimit> {};

// With queue_sync 1, 428 words are accepted and 429 answer NO_ROOM; with queue_sync 0 the bound is
// 436 against 437, eight words more.
TEST_P(RenderLimits, ListWordsUpToOnePage) {
    const ListLimit limit = GetParam();
    boot_render(2, limit.queue_sync);
    Render r;
    r.state.assign(8, 0);
    r.list.assign(limit.words - 8, 0);
    EXPECT_EQ(send(r).status, limit.status);
}

INSTANTIATE_TEST_SUITE_P(QueueSync, RenderLimits,
                         ::testing::Values(ListLimit{1, 428, 0}, ListLimit{1, 429, KX7350_DR_ERR_NO_ROOM},
                                           ListLimit{0, 436, 0}, ListLimit{0, 437, KX7350_DR_ERR_NO_ROOM}),
                         [](const auto& info) {
                             // Names such as QueueSync1Words428 identify each bound in the test
                             // output.
                             return "QueueSync" + std::to_string(info.param.queue_sync) + "Words" +
                                    std::to_string(info.param.words);
                         });

using RenderRefusals = RenderTest;

TEST_F(RenderRefusals, HugeStateCountNothingCopied) {
    boot_render();
    Render r;
    r.list = {0, 0, 0, 0};
    Kx7350_dr_render out = r.record;
    r.record.state_buffer = 0x1000;  // unreadable: a copy would fault with 13
    // With a count this large the request answers NO_ROOM instead of the copy fault, so the count
    // is refused before any copy from the unreadable address.
    r.record.state_count = 0xFFFFFFF0;
    out = send(r);
    EXPECT_EQ(out.status, static_cast<uint32_t>(KX7350_DR_ERR_NO_ROOM));
    EXPECT_EQ(out.render_id, kNone);
}

TEST_F(RenderRefusals, MissingEmptyAndUnreadableInput) {
    boot_render();
    // An all-zero record has no render list and answers BAD_ARG. The marker 0xABCD survives,
    // showing the refusal wrote no render id.
    Kx7350_dr_render missing{};
    missing.render_id = 0xABCD;
    ASSERT_EQ(request(owner.handle, KX7350_DR_IOCTL_RENDER, &missing, owner.process), STATUS_SUCCESS);
    EXPECT_EQ(missing.status, static_cast<uint32_t>(KX7350_DR_ERR_BAD_ARG));
    EXPECT_EQ(missing.render_id, 0xABCDu);  // the set was never read

    // The same unreadable address as in the test above.
    constexpr uint32_t kUnmapped = 0x1000;
    Render empty_list;
    empty_list.record.render_buffer = kUnmapped;
    // An address with a count of 0 is still refused: a render needs a non-empty render list, while
    // an empty state list (below) is accepted.
    EXPECT_EQ(send(empty_list).status, static_cast<uint32_t>(KX7350_DR_ERR_BAD_ARG));
    Render empty_state;
    empty_state.record.state_buffer = kUnmapped;  // a count of 0: no State list
    EXPECT_EQ(send(empty_state).status, 0u);
    Render unreadable;
    unreadable.record.render_buffer = kUnmapped;
    // Four words from an unmapped address fail in the copy, with a copy fault and no render id.
    unreadable.record.render_count = 4;
    const Kx7350_dr_render out = send(unreadable);
    EXPECT_EQ(out.status, static_cast<uint32_t>(KX7350_DR_ERR_COPY_FAULT));
    EXPECT_EQ(out.render_id, kNone);
}

TEST_F(RenderRefusals, AllSlotsPendingLeavesTheQueueAlone) {
    boot_render();
    uint32_t producer = 0, generation = 0;
    event_slot* next = nullptr;
    // The slot the next render would take is still pending.
    inspect([&](per_device* p) {
        event_table& table = p->event_table[kRenderClass];
        next = &table.slot[table.next];
        next->in_use = 1;
        // The slot's scratch level is set ahead of the queue's own level.
        next->scratch_level = p->cqueue[p->queue_map[kRenderClass]].scratch_level + 0x100000;
        // The producer and generation are recorded to show afterwards that the refusal moved
        // neither.
        producer = p->cqueue[p->queue_map[kRenderClass]].producer;
        generation = table.generation;
    });
    Render r;
    const Kx7350_dr_render out = send(r);
    EXPECT_EQ(out.status, static_cast<uint32_t>(KX7350_DR_ERR_NO_ROOM));
    EXPECT_NE(log().find("Render can not find a free event !"), std::string::npos);
    inspect([&](per_device* p) {
        EXPECT_EQ(p->cqueue[p->queue_map[kRenderClass]].producer, producer);
        EXPECT_EQ(p->event_table[kRenderClass].generation, generation);
        // Clears the flag set above so that the board's slot table is usable again after the test.
        next->in_use = 0;
    });
}

TEST_F(RenderRefusals, SixteenthPendingRenderOnOneBuffer) {
    boot_render();
    const uint32_t volume = buffer(owner);
    const std::vector<uint32_t> ids = renders_up_to_the_limit(volume);
    // Every render up to the limit retires with 0, and the buffer's render count falls back to 0.
    for (uint32_t id : ids) EXPECT_EQ(sync(id, owner).status, 0u);
    EXPECT_EQ(render_count(volume), 0u);
}

TEST_F(RenderRefusals, TableEntriesOutsideTheField) {
    boot_render();
    const uint32_t table = buffer(owner);
    // Both 0 and 4097 are refused, while the other tests use 255 and 256 and have them accepted.
    for (uint16_t entries : {uint16_t{0}, uint16_t{4097}}) {
        Render r;
        r.lut(6, table, 1, entries);
        EXPECT_EQ(send(r).status, static_cast<uint32_t>(KX7350_DR_ERR_BAD_ARG)) << entries;
    }
}

// Bad lists: refused with 28 and nothing committed.
TEST_F(RenderRefusals, BadClientListsCommitNothing) {
    boot_render();
    const uint32_t volume = buffer(owner);
    const std::vector<std::vector<uint64_t>> bad = {
        {0x40000000000016A8ull, 0},                    // LoadReg below 0x6B0
        {0x4000000000001A00ull, 0},                    // LoadReg above 0x9FF
        {0x40000000000039F8ull, 0, 0},                 // mask reaching 0xA00
        {0x5000000000000700ull, 0},                    // StoreReg
        {0x3000000000004300ull},                       // SyncReg on a render register
        {0x3000000000008248ull},                       // SyncReg with no comparison (code 8)
        {0x8000000000000000ull},                       // Return
        {0x7000000000000000ull, 0},                    // Subroutine call
        {0x2000000000000000ull, 0, 0},                 // DMA In
        {0x4000000000007700ull, 0, 0},                 // LoadReg short of its data words
        {0x6000000000001600ull},                       // IncrReg outside the render registers
        {0x0100000000000000ull},                       // reserved bit
        {0x4000000000001990ull, 0},                    // LoadReg AddressOperand
        {0x4000000000004980ull, 0},                    // mask reaching AddressOperand
        {0x400000000000198Cull, 0},                    // high half of an unaligned load in AddressOperand
        {0x6000000000001990ull},                       // IncrReg AddressOperand
        {0x6000000000001994ull},                       // IncrReg of its high half
        {0x60000000000019B0ull},                       // IncrReg RenderOperation
        {0x40000000000019FCull, 0},                    // unaligned load whose high half lies past 0x9FF
    };
    // For each bad list the queue producer is read before the send and compared after it, together
    // with the missing render id and a zero render count, so a refusal can be shown to commit
    // nothing.
    for (size_t i = 0; i < bad.size(); ++i) {
        uint32_t producer = 0;
        inspect([&](per_device* p) { producer = p->cqueue[p->queue_map[kRenderClass]].producer; });
        Render r;
        r.buffer(0, volume);
        r.list = bad[i];
        const Kx7350_dr_render out = send(r);
        EXPECT_EQ(out.status, static_cast<uint32_t>(KX7350_DR_ERR_BAD_ARG)) << i;
        EXPECT_EQ(out.render_id, kNone) << i;
        EXPECT_EQ(render_count(volume), 0u) << i;
        inspect([&](per_device* p) { EXPECT_EQ(p->cqueue[p->queue_map[kRenderClass]].producer, producer) << i; });
    }
    // The same lists as State lists, and the valid neighbours.
    Render state;
    // bad[3] is the StoreReg list; it is refused as a state list too.
    state.state = bad[3];
    EXPECT_EQ(send(state).status, static_cast<uint32_t>(KX7350_DR_ERR_BAD_ARG));
    Render good;
    good.state = {0x4000000000003700ull, 1, 2};              // LoadReg two state registers
    // Neighbours of the refused words (the load at 0x9F8, a sync with a comparison, an increment
    // of a render register) are all accepted.
    good.list = {0, 0x40000000000019F8ull, 0, 0x3000000000034248ull, 0x6000000000001700ull};
    EXPECT_EQ(send(good).status, 0u);
}

TEST_F(RenderRefusals, WaitsOnFinishedEventsOrOnTheWrongClassOrBoard) {
    boot_render();
    const uint32_t load = driver_event(KX7350_EVENT_ID_LOAD_TAG);
    // The load event has retired before the render that names it is sent.
    EXPECT_EQ(sync(load, owner).status, 0u);
    Render finished;
    finished.record.lut_load_id = finished.record.load_id = load;
    const Kx7350_dr_render done = send(finished);
    ASSERT_EQ(done.status, 0u);
    // No wait words: only the five positions' array loads, the increment and the Return.
    const std::vector<uint64_t> block = last_block();
    // 5 * 7 + 2 = 37 words: seven for each of the five positions, then the increment and the
    // Return, with no sync word among them.
    EXPECT_EQ(block.size(), 5 * 7 + 2u);
    EXPECT_EQ(std::count_if(block.begin(), block.end(), [](uint64_t w) { return w >> 60 == KX7350_CMD_SYNC_REG; }), 0);

    struct Case {
        uint32_t Kx7350_dr_render::*wait;
        uint32_t id;
        uint32_t status;
    };
    // Bit 8 set in an id places the event on board 1.
    const uint32_t elsewhere = 1u << 8;  // board 1
    // Two cases put a render event in a load slot and one puts a load event in the unload slot;
    // all three answer BAD_ARG. The two ids of board 1 answer EVENT_BUSY.
    const Case cases[] = {
        {&Kx7350_dr_render::lut_load_id, done.render_id, KX7350_DR_ERR_BAD_ARG},
        {&Kx7350_dr_render::load_id, done.render_id, KX7350_DR_ERR_BAD_ARG},
        {&Kx7350_dr_render::unload_id, load, KX7350_DR_ERR_BAD_ARG},
        {&Kx7350_dr_render::lut_load_id, load | elsewhere, KX7350_DR_ERR_EVENT_BUSY},
        {&Kx7350_dr_render::unload_id, KX7350_EVENT_ID_UNLOAD_TAG | 0x800 | elsewhere, KX7350_DR_ERR_EVENT_BUSY},
    };
    for (const Case& c : cases) {
        Render r;
        // A pointer to the member lets each case set a single wait field of an otherwise default
        // record.
        r.record.*c.wait = c.id;
        const Kx7350_dr_render out = send(r);
        EXPECT_EQ(out.status, c.status) << std::hex << c.id;
        EXPECT_EQ(out.render_id, kNone);
    }
}

TEST_F(RenderRefusals, RightsAttachmentAndStaleIdentifiers) {
    boot_render();
    const Open other = open_client();
    const uint32_t read_only = buffer(owner, KX7350_PERMISSION_READ | KX7350_PERMISSION_SHARE);
    ASSERT_EQ(attach(other, read_only).status, 0);
    Render write;
    write.buffer(2, read_only);
    write.record.written[1] = 1;
    // The other client attached with read and share rights only, and the record marks the buffer
    // as written, so the other client is refused. The owner is accepted without any grant.
    EXPECT_EQ(send(other, write).status, static_cast<uint32_t>(KX7350_DR_ERR_PERMISSION));
    EXPECT_NE(log().find("does not have permission 6h"), std::string::npos);
    EXPECT_EQ(send(owner, write).status, 0u);  // the owner needs no grant

    const uint32_t unattached = buffer(owner, kSharedRights);
    Render r;
    r.buffer(0, unattached);
    // The buffer has every right but the other client never attached it, so it is refused as not
    // present.
    EXPECT_EQ(send(other, r).status, static_cast<uint32_t>(KX7350_DR_ERR_NOT_PRESENT));

    const uint32_t gone = buffer(owner);
    ASSERT_EQ(detach(owner, gone), 0);
    const uint32_t reused = buffer(owner);  // may take the freed slot with a new generation
    (void)reused;
    Render stale;
    // The freed id with bit 8 flipped is refused as a bad identifier.
    stale.buffer(0, gone ^ 0x00000100);
    EXPECT_EQ(send(stale).status, static_cast<uint32_t>(KX7350_DR_ERR_BAD_ID));
}

TEST_F(RenderRefusals, FailedBoardAnswersSix) {
    boot_render();
    // The flag is set directly on the device and cleared again after the request, so the board is
    // live again when the test ends.
    inspect([&](per_device* p) { p->hardware_dead = 1; });
    Render r;
    EXPECT_EQ(send(r).status, static_cast<uint32_t>(KX7350_DR_ERR_HW_DEAD));
    inspect([&](per_device* p) { p->hardware_dead = 0; });
}

}  // namespace
}  // namespace render_test
