// The debug dump requests, the queue-state request and the dump switch, driven by a client of
// boards that the Plug and Play manager started.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "debug/cqueue_dump.h"
#include "debug/state_dumps.h"
#include "debug_fixture.h"
#include "tests/support/waits.h"

namespace {

using namespace debug_test;
using platform::RegistryValue;
using namespace std::chrono_literals;
using kx7350_test::eventually;

// Status and size start as sentinels (0xEEEE, 0x5151), so a test can tell whether the request
// wrote them. `text` is the client address of the text buffer, with 0 meaning none. A `cpu_mhz` of
// 0 leaves the speed the machine booted with, and a nonzero value overrides it.
Kx7350_debug_data debug_record(uint32_t which, uint32_t text = 0, int32_t cpu_mhz = 0) {
    Kx7350_debug_data record{};
    record.status = 0xEEEE;
    record.size = 0x5151;
    record.which = which;
    record.cpu_mhz = cpu_mhz;
    record.text = text;
    return record;
}

// A client text buffer of 2000 bytes and four guard bytes, all 0xAA.
struct TextBuffer {
    // 4096 bytes are taken, but only the text size plus the four guard bytes are filled. Only that
    // region is ever read back.
    explicit TextBuffer(Process& p) : process(p), address(p.alloc(4096)) {
        std::vector<uint8_t> fill(KX7350_DEBUG_TEXT_SIZE + 4, 0xAA);
        process.write(address, fill.data(), static_cast<uint32_t>(fill.size()));
    }
    ~TextBuffer() { process.free(address); }
    // The read covers the guard bytes too, so a write past KX7350_DEBUG_TEXT_SIZE would show in
    // written().
    std::vector<uint8_t> bytes() {
        std::vector<uint8_t> out(KX7350_DEBUG_TEXT_SIZE + 4);
        process.read(address, out.data(), static_cast<uint32_t>(out.size()));
        return out;
    }
    // Bytes the request wrote: everything before the first 0xAA.
    std::size_t written() {
        auto b = bytes();
        // This counts up to the first 0xAA, so it measures the request's write only while the text
        // itself holds no 0xAA byte.
        return static_cast<std::size_t>(std::find(b.begin(), b.end(), 0xAA) - b.begin());
    }
    std::string text() {
        auto b = bytes();
        // This stops at the first NUL, so a text cut to fit its buffer reads as one byte shorter
        // than the buffer.
        return std::string(reinterpret_cast<const char*>(b.data()));
    }
    Process& process;
    uint32_t address;
};

class DebugRequests : public DebugTest {};

// Selector 3 is refused with KX7350_DR_ERR_BAD_ARG before anything is dumped, and the size field
// keeps its 0x5151 sentinel. Once the board has failed, both dump requests answer
// KX7350_DR_ERR_HW_DEAD with no dump and no timer restart.
TEST_F(DebugRequests, BadSelectorAndFailedBoardChangeNothing) {
    boot_with(1, {}, 1000);
    Kx7350_debug_data record = debug_record(3);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_CQUEUE_DUMP, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.status, static_cast<uint32_t>(KX7350_DR_ERR_BAD_ARG));
    EXPECT_EQ(record.size, 0x5151u);
    EXPECT_EQ(count_of(log(), "ERROR: kx7350_debug_dump_cqueue bad queue index 3"), 1u);
    EXPECT_EQ(count_of(log(), "Dumping "), 0u);

    fail_board(0);
    // The start time is taken here so the later reset request (selector 1) can be shown not to run
    // on a failed board.
    const uint64_t start = board0()->timers.start_tsc;
    const std::size_t before = log().size();
    record = debug_record(0);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_CQUEUE_DUMP, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.status, static_cast<uint32_t>(KX7350_DR_ERR_HW_DEAD));
    // Selector 0 asks for the timing text and selector 1 resets the timers. Each still gets a
    // fresh guarded buffer.
    for (uint32_t which : {0u, 1u}) {
        TextBuffer text(*client);
        record = debug_record(which, text.address);
        ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_MISC_DUMP, &record), STATUS_SUCCESS);
        EXPECT_EQ(record.status, static_cast<uint32_t>(KX7350_DR_ERR_HW_DEAD));
        EXPECT_EQ(text.written(), 4u);  // the empty text: a NUL and three zero bytes
        EXPECT_EQ(text.text(), "");
    }
    EXPECT_EQ(board0()->timers.start_tsc, start);  // no restart
    EXPECT_EQ(count_of(log().substr(before), "Dumping "), 0u);
    EXPECT_EQ(count_of(log().substr(before), "Cmd start"), 0u);
}

// The text must stay well formed whether it is taken right after the start or after a reset, when
// the elapsed time may be zero.
TEST_F(DebugRequests, TimingTextAfterARestart) {
    boot_with(1, {}, 1000);
    {
        // Right after the start: a text without a division by zero, whatever has elapsed.
        TextBuffer text(*client);
        Kx7350_debug_data record = debug_record(0, text.address);
        ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_MISC_DUMP, &record), STATUS_SUCCESS);
        EXPECT_EQ(record.status, 0u);
        EXPECT_NE(text.text().find("Timing information. Time elapsed: "), std::string::npos);
    }
    {
        TextBuffer text(*client);
        Kx7350_debug_data record = debug_record(1, text.address);
        ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_MISC_DUMP, &record), STATUS_SUCCESS);
        EXPECT_EQ(record.status, 0u);
        EXPECT_EQ(text.text(), "Timers reset.\n");
        // "Timers reset.\n" is 14 characters. With its NUL that makes 15, and the write is rounded
        // up to 16, just as the empty text takes 4.
        EXPECT_EQ(text.written(), 16u);
    }
    TextBuffer text(*client);
    Kx7350_debug_data record = debug_record(0, text.address);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_MISC_DUMP, &record), STATUS_SUCCESS);
    const std::string t = text.text();
    // rfind at position 0 tests for a prefix. The 1000MHz comes from boot_with's processor speed,
    // since no override was given.
    EXPECT_EQ(t.rfind("Timings based on a CPU speed of 1000MHz. Please use override if inaccurate.\n", 0), 0u);
    EXPECT_NE(t.find("\n                          Time(total) ns Count   Time(average) ns    percent\n"),
              std::string::npos);
    // Each label must start a row exactly once, so each is searched for together with the
    // preceding newline.
    for (const char* label : {"Mutex per_host   (held) ", "Mutex per_host   (wait) ", "Mutex per_device (held) ",
                              "Mutex per_device (wait) ", "Event life      render ", "Event exec      DMA out ",
                              "Interrupt processing    ", "Waiting in sync DMA in  "})
        EXPECT_EQ(count_of(t, std::string("\n") + label), 1u) << label;
    // Of the open slots only the caller's own request mutex has counted since the restart; a
    // row with count 0 prints 0 and an average over 1.
    const std::string own = "Mutex thread   " + std::string(client_index() < 10 ? " " : "") +
                            std::to_string(client_index()) + "(held) ";
    // For example, index 3 gives "Mutex thread    3(held) ": the extra blank keeps the number two
    // columns wide.
    EXPECT_EQ(count_of(t, own), 1u);
    EXPECT_EQ(count_of(t, "Mutex per_open"), 0u);
    // The row layout is the total with digit groups, the count, a tab, the average, a tab and the
    // percent.
    EXPECT_NE(t.find("Event life      DMA out    0,000,000,000 0\t   0,000,000,000\t0\n"), std::string::npos);
    EXPECT_EQ(count_of(t, "class 3"), 0u);
}

// Sixteen opens, each with its own rows, make the text longer than its buffer. The request then
// cuts it to exactly KX7350_DEBUG_TEXT_SIZE bytes, ending in a NUL, and the 250MHz override
// replaces the booted 1000MHz.
TEST_F(DebugRequests, TimingTextIsCutToItsBufferAndAnOverrideWins) {
    boot_with(1, {}, 1000);
    // Fifteen more handles, each with a request of its own: every slot prints its rows.
    std::vector<Handle> more;
    for (int k = 0; k < 15; ++k) {
        more.push_back(open_board(0));
        ASSERT_TRUE(more.back().valid());
        // Selector 2 writes no text but succeeds. Passing a request through each new handle counts
        // that open's own mutex, so its rows print.
        Kx7350_debug_data nothing = debug_record(2);
        ASSERT_EQ(request(more.back(), KX7350_DR_IOCTL_DEBUG_MISC_DUMP, &nothing), STATUS_SUCCESS);
        EXPECT_EQ(nothing.status, 0u);
    }
    TextBuffer text(*client);
    Kx7350_debug_data record = debug_record(0, text.address, 250);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_MISC_DUMP, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.status, 0u);
    // The write fills the buffer exactly and leaves the four guard bytes at 0xAA.
    EXPECT_EQ(text.written(), KX7350_DEBUG_TEXT_SIZE);
    EXPECT_EQ(text.text().size(), KX7350_DEBUG_TEXT_SIZE - 1);
    EXPECT_EQ(text.text().rfind("Timings based on a CPU speed of 250MHz.", 0), 0u);
    // The extra handles are closed before the fixture tears the machine down.
    for (Handle& h : more) client->close(h);
}

// With no speed at boot and no override, the text is a fixed notice instead of timings. A request
// without a text address only logs its error.
TEST_F(DebugRequests, WithoutAProcessorSpeedTheTextSaysSo) {
    boot_with(1);
    TextBuffer text(*client);
    Kx7350_debug_data record = debug_record(0, text.address);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_MISC_DUMP, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.status, 0u);
    EXPECT_EQ(text.text(), "CPU speed unavailable. Please use override option.\n");
    record = debug_record(0);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_MISC_DUMP, &record), STATUS_SUCCESS);
    EXPECT_EQ(count_of(log(), "ERROR: kx7350_ioctl_debug_misc_dump kx7350_ioctl_debug_misc_dump() called without user text buffer."), 1u);
}

// Events that the board has run but whose interrupts never arrive stay pending: the ring moves
// on while the event table fills.
class PendingQueue : public DebugTest {
protected:
    // One event is finished first, so the ring has moved on before the pending span begins. The
    // mask is then set to 0, and pending() events are issued, alternating between the client's
    // open and the private open.
    void SetUp() override {
        boot_with(1);
        const uint32_t open = client_index();
        finished = issue(0, {}, open);
        // This waits until the first event's slot is released, so it is no longer counted as
        // pending.
        ASSERT_TRUE(eventually([&] { return !slot_of(finished).in_use; }));
        {
            platform::Process::Scope scope(*client);
            // Nothing retires once the mask is 0, so every event the board runs from here on stays
            // in the event table.
            kx7350_register_write32(board0(), InterruptMask, 0);
        }
        for (uint32_t k = 0; k < pending(); ++k) {
            // The ring holds about 127 calls and nothing retires while the mask is 0: a busy
            // board must have fetched the earlier calls before the ring can take more (the
            // driver's own work fails at once on a full ring with events pending).
            if (k % 64 == 63) {
                // The waits fall at k = 63, 127, 191 and 255, so at most 64 unfetched calls (128
                // ring words) sit ahead of the board.
                ASSERT_TRUE(machine->board(0).wait_idle(10s));
            }
            // Odd k goes to the private open and even k to the client's. `clients` keeps the
            // expected issuer for each id, in issue order.
            const uint32_t issuer = k % 2 ? KX7350_PRIVATE_OPEN : open;
            ids.push_back(issue(0, {}, issuer));
            clients.push_back(issuer);
            ASSERT_NE(ids.back(), KX7350_EVENT_ID_NONE) << k;
        }
        ASSERT_TRUE(machine->board(0).wait_idle(10s));
        machine->board(0).hang_queue(0);
    }
    // By default every event slot is used, and the queue-state test expects 256 pending events on
    // the load queue.
    virtual uint32_t pending() const { return KX7350_EVENT_SLOTS; }

    uint32_t finished = 0;
    std::vector<uint32_t> ids;
    std::vector<uint32_t> clients;
};

TEST_F(PendingQueue, QueueStateListsTheOldest128WithTheirClients) {
    Kx7350_diag_queue_status record;
    // The 0x5A fill lets the checks below tell fields the request wrote from fields it left alone.
    std::memset(&record, 0x5A, sizeof record);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DIAG_QUEUE_STATE, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.status, 0u);
    const Kx7350_diag_queue_info& load = record.queue[0];
    EXPECT_EQ(load.events_pending, 256u);
    EXPECT_EQ(load.size, 256u);
    EXPECT_EQ(load.used, 0u);  // the board consumed every call
    // The listed events are the oldest ones, in issue order, each with the open that issued it.
    for (uint32_t k = 0; k < KX7350_DIAG_QUEUE_EVENTS; ++k) {
        EXPECT_EQ(load.events[k].event_id, ids[k]) << k;
        EXPECT_EQ(load.events[k].client, clients[k]) << k;
        EXPECT_EQ(load.events[k].synched, 0u);
        EXPECT_EQ(load.events[k].pad, 0x5Au);  // never written
    }
    // The render queue is never given work: reset, nothing used, no level, its events none.
    const Kx7350_diag_queue_info& render = record.queue[1];
    EXPECT_EQ(render.state, KX7350_DIAG_QUEUE_RESET);
    EXPECT_EQ(render.used, 0u);
    EXPECT_EQ(render.scratch_level, 0u);
    EXPECT_EQ(render.events_pending, 0u);
    // 0x5A5A5A5A is the fill pattern: with no events pending, the render list is not written.
    EXPECT_EQ(render.events[0].event_id, 0x5A5A5A5Au);  // untouched
}

// 200 pending calls after a finished one: the producer wrapped past the span's start.
class PartlyPendingQueue : public PendingQueue {
protected:
    uint32_t pending() const override { return 200; }
};

// The span starts where it ends: the whole ring of 256 words, 128 call pairs.
void expect_whole_ring(const std::vector<std::string>& lines) {
    // The first "Cmd start" after the load queue's header belongs to that queue's dump.
    const std::size_t header = first_index(lines, "Dumping DMA IN queue (0)");
    ASSERT_LT(header, lines.size());
    const std::size_t cmd = first_index(lines, "Cmd start", header);
    ASSERT_LT(cmd, lines.size());
    const std::string& c = lines[cmd];
    // +10 and +8 are the lengths of "Cmd start " and "cmd end ". Their three hex digits must
    // match, meaning the span starts where it ends.
    EXPECT_EQ(c.substr(c.find("Cmd start ") + 10, 3), c.substr(c.find("cmd end ") + 8, 3)) << c;
    std::size_t calls = 0;
    for (std::size_t i = cmd; i < lines.size(); ++i) calls += lines[i].find("Subroutine call") != std::string::npos;
    // 256 ring words hold 128 call pairs, so the whole ring prints 128 "Subroutine call" lines.
    EXPECT_EQ(calls, 128u);
}

TEST_F(PartlyPendingQueue, QueueDumpOfARingWrappedAcrossThePendingEventsShowsTheWholeRing) {
    Kx7350_debug_data record = debug_record(0);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_CQUEUE_DUMP, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.status, 0u);
    expect_whole_ring(messages());
    Kx7350_diag_queue_status state{};
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DIAG_QUEUE_STATE, &state), STATUS_SUCCESS);
    // The two wraps in the dump leave the pending count as issued.
    EXPECT_EQ(state.queue[0].events_pending, 200u);
}

TEST_F(PendingQueue, QueueDumpOfARingWrappedTwiceShowsTheWholeRing) {
    Kx7350_debug_data record = debug_record(0);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_CQUEUE_DUMP, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.status, 0u);
    expect_whole_ring(messages());
}

// The dump runs under the board's mutex, as the driver runs it. The scratch level is read under
// the same hold, so it matches what the dump sees.
TEST_F(PendingQueue, SoftwareDumpListsThe128OldestWithTheirLevels) {
    uint32_t level = 0;
    {
        platform::Process::Scope scope(*client);
        per_device* pdev = board0();
        per_open* po = kx7350_find_per_open(pdev, client_index());
        MUTEX_ENTER(po, pdev->per_device_mutex);
        level = pdev->cqueue[0].scratch_level;
        kx7350_debug_dump_sw(pdev, client_index());
        MUTEX_EXIT(po, pdev->per_device_mutex);
    }
    const auto lines = messages();
    const std::size_t load = first_index(lines, "DMA in command queue ");
    ASSERT_LT(load, lines.size());
    // The lines after the header are the pending count, the column names, then the 128 oldest
    // events at load + 3 through load + 130.
    EXPECT_NE(lines[load + 1].find("There are 256 events pending."), std::string::npos) << lines[load + 1];
    EXPECT_EQ(lines[load + 2], "- Event ID, client, scratch level, synched");
    char first[80];
    // ids[k] sits at level - 255 + k. For example, ids[0] is at level - 255, ids[127] at level -
    // 128, and the newest, ids[255], at the level itself.
    std::snprintf(first, sizeof first, " %08Xh,\t%2d,\t%8Xh,\t%2d", ids[0], clients[0], level - 255, 0);
    EXPECT_EQ(lines[load + 3], first);
    std::snprintf(first, sizeof first, " %08Xh,\t%2d,\t%8Xh,\t%2d", ids[127], clients[127], level - 128, 0);
    EXPECT_EQ(lines[load + 130], first);
    EXPECT_EQ(lines[load + 131].find("DMA out command queue "), 0u) << lines[load + 131];
    // The render queue's header sits two lines above the load queue's header.
    EXPECT_EQ(first_index(lines, "Render command queue 0 out of 256 quadword full"), load - 2);
}

// Three finished events come before one held event. The dump evaluates from the last finished
// event through the held one, which is a single call pair.
TEST_F(DebugRequests, QueueDumpOfOnePendingEventAfterFinishedOnes) {
    boot_with(1);
    const uint32_t open = client_index();
    uint32_t last_done = 0;
    for (int k = 0; k < 3; ++k) {
        last_done = issue(0, {}, open);
        ASSERT_TRUE(eventually([&] { return !slot_of(last_done).in_use; }));
    }
    // hold_until(1) makes the block wait on Scratch3 reaching 1, so this event stays pending while
    // the dump runs.
    const uint32_t held = issue(0, {hold_until(1)}, open);
    Kx7350_debug_data record = debug_record(0);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_CQUEUE_DUMP, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.status, 0u);
    const auto lines = messages();
    char evaluating[64];
    std::snprintf(evaluating, sizeof evaluating, "evaluating event %08X through %08X.", last_done, held);
    const std::size_t at = first_index(lines, evaluating);
    ASSERT_LT(at, lines.size());
    std::size_t calls = 0;
    for (std::size_t i = at; i < lines.size(); ++i) calls += lines[i].find("Subroutine call") != std::string::npos;
    EXPECT_EQ(calls, 1u);  // 2 ring words: the pending event's call pair
    EXPECT_EQ(count_of(log(), " SyncReg     228 Scratch3 GE 1"), 1u);

    // The register-trace line: the names line once, before the first values line only.
    for (int k = 0; k < 2; ++k) {
        // Two register-trace dumps should give one names line and two values lines.
        record = debug_record(KX7350_DUMP_CQUEUE_REGISTER_TRACE);
        ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_CQUEUE_DUMP, &record), STATUS_SUCCESS);
        EXPECT_EQ(record.status, 0u);
    }
    const std::string text = log();
    EXPECT_EQ(count_of(text, "TargetSwizzle\tMemAcParam\tMemRefr\tPciConfig0\t"), 1u);
    const std::size_t names = text.find("TargetSwizzle\t");
    const std::size_t values = text.find("----------------\t");
    EXPECT_LT(names, values);
    EXPECT_EQ(count_of(text, "RenderOperation\t\r\n"), 1u);
    // Each values line is preceded by "\r\n", so neither line is split or merged with another.
    EXPECT_EQ(count_of(text, "\r\n----------------\t"), 2u);  // each line whole, after a line end
    platform::Process::Scope scope(*client);
    // Writing 1 to Scratch3 meets the held block's wait, so the block can go on before teardown.
    kx7350_register_write32(board0(), Scratch3, 1);
}

}  // namespace
