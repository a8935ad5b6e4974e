// The fault matrix: every injected fault crossed with each kind of work a client can have in
// flight. Per cell, on a machine of its own: the status the client sees, the trace lines the
// driver writes for the fault, the board usable again (or marked failed, and usable once it
// answers again and returns to full power), the client's data intact, and an empty leak report
// after unload. "Completed exactly once" is the stand-in's own bug check on a second completion.
// Two exceptions: work asleep for room on a full queue (a load between its chunks, a copy after
// its entry) meets only the faults that strike while work waits (a failed allocation strikes at a
// request's set-up, which the chunked-load and copy columns already meet), and a copy into board
// 0 meets no abort (board 0 holds only the driver's half of it).
//
// Board-to-board copies have three columns on a dual board: board 0 takes the fault as the copy's
// source (with the copy queued, or asleep for room) or as its destination, while the other half of
// the copy waits on board 1, which takes no fault. Whatever ends one half ends the other: both
// events retire alike.
//
// A board of PCI revision 2: load and unload work on hardware queue 0, render work (and the
// on-board copies of compaction and resize) on queue 2; queue 1 never gets work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/board/board_model.h"
#include "platform/kernel/io_types.h"
#include "tests/support/waits.h"
#include "tests/faults/board_client.h"
#include "tests/faults/ring_filler.h"

namespace reliability {
namespace {

using platform::Allocator;
using platform::Machine;
using platform::RegistryValue;
using namespace std::chrono_literals;

using kx7350_test::kLogFile;
// The classes' time-outs where a cell studies them (work on a hung queue, a dead board, a queue
// that never halts): hangs are found after this much waiting, long enough that work slowed by a
// sanitizer on a loaded machine is not taken for a hang. The driver's own waits for room count
// this many polls, which run at a tenth of their time (stall_scale): 0.1 s.
constexpr uint32_t kClassCapMs = 1000;
// Everywhere else, where no time-out is meant to run out, every verdict of the driver's gets a
// second or more of real time, its own waits for room included: a thread that waits that long for
// a processor on a loaded machine is not taken for a hang of its board.
constexpr uint32_t kUnstudiedCapMs = 10000;
constexpr unsigned kLoadQueue = 0, kRenderQueue = 2;
constexpr uint64_t kErrorsOnly = 0x1111111111111111;  // the trace mask that lets error lines through

// What a client can have in flight: one entry here and one case in Cell::run_queued or
// Cell::run_on_board per column.
enum class Work {
    render, load, unload, compaction, resize, close, chunked_load,
    board2board, board2board_in, chunked_asleep, board2board_asleep
};
constexpr Work kColumns[] = {Work::render,         Work::load,           Work::unload,           Work::compaction,
                             Work::resize,         Work::close,          Work::chunked_load,     Work::board2board,
                             Work::board2board_in, Work::chunked_asleep, Work::board2board_asleep};
const char* name_of(Work w) {
    switch (w) {
        case Work::render: return "render";
        case Work::load: return "load";
        case Work::unload: return "unload";
        case Work::compaction: return "compaction";
        case Work::resize: return "resize";
        case Work::close: return "close";
        case Work::chunked_load: return "chunked load";
        case Work::board2board: return "board-to-board copy";
        case Work::board2board_in: return "board-to-board copy into the board";
        case Work::chunked_asleep: return "chunked load asleep for room between its chunks";
        case Work::board2board_asleep: return "board-to-board copy asleep for room after its entry";
    }
    return "?";
}
// The hardware queue the work runs on.
unsigned queue_of(Work w) {
    return w == Work::render || w == Work::compaction || w == Work::resize ? kRenderQueue : kLoadQueue;
}
// Work whose event a client waits for (the others answer in their own request).
bool queued(Work w) {
    return w != Work::compaction && w != Work::resize;
}
bool peer_copy(Work w) {
    return w == Work::board2board || w == Work::board2board_in || w == Work::board2board_asleep;
}
// Work that sleeps for room on board 0's load queue, which another client's small transfers fill.
bool asleep(Work w) { return w == Work::chunked_asleep || w == Work::board2board_asleep; }

enum class Kind { hung_queue, hung_queue_reset, error_bit, dead_board, reset_mismatch, never_halts, allocation, reset_request };
struct Fault {
    std::string name;
    Kind kind;
    unsigned arg = 0;  // the queue, the interrupt bit or the allocator
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

std::vector<Fault> all_faults() {
    std::vector<Fault> rows;
    for (unsigned q = 0; q < 3; ++q) rows.push_back({"HungQueue" + std::to_string(q), Kind::hung_queue, q});
    // A client resets the classes of the hung queue once the work waits on it (or, for work the
    // driver waits for itself, once that wait has timed out); queue 1 never gets work.
    for (unsigned q : {0u, 2u})
        rows.push_back({"HungQueue" + std::to_string(q) + "ClassReset", Kind::hung_queue_reset, q});
    for (unsigned bit : {0u, 1u, 8u, 9u, 10u, 12u, 13u, 14u, 20u, 21u})
        rows.push_back({"ErrorBit" + std::to_string(bit), Kind::error_bit, bit});
    rows.push_back({"DeadBoard", Kind::dead_board});
    rows.push_back({"ResetReadBackMismatch", Kind::reset_mismatch});
    rows.push_back({"QueueNeverHalts", Kind::never_halts});
    // Not injected into the board: a client's full reset, after which the queues restart empty.
    rows.push_back({"FullResetRequest", Kind::reset_request});
    const char* allocators[] = {"PagedPool",   "NonPagedPool",    "Contiguous",      "Mdl",
                                "UserMapping", "KernelMapping",   "SectionOpen",     "ObjectReference",
                                "IoSpace",     "SystemThread",    "InterruptConnection", "VgaPlane"};
    for (unsigned a = 0; a < platform::kAllocatorCount; ++a)
        rows.push_back({std::string("Fails") + allocators[a], Kind::allocation, a});
    return rows;
}

// Interrupt bits after which the interrupt work resets the board.
bool resetting_bit(unsigned bit) { return bit == 1 || (bit >= 8 && bit <= 10) || (bit >= 12 && bit <= 14); }
std::string bit_line(unsigned bit) {
    if (bit == 0) return "Port Map Error interrupt";
    if (bit == 1) return "****    PCI Error interrupt !    ****";
    if (bit >= 8 && bit <= 10)
        return "Command Queue " + std::to_string(((1u << bit) >> 9) & 3) +
               " Sync Error interrupt (non-synchable register specified)";
    if (bit >= 12 && bit <= 14)
        return "Command Queue " + std::to_string(((1u << bit) >> 13) & 3) + " Command Error interrupt (bad opcode)";
    return "DMA - PIO interrupt";
}

// What the client sees of one cell's work.
enum class Expect {
    completes,     // every status 0, the data where it belongs
    fails,         // the work's event retires as failed (sync 4), or its request answers an error
    board_failed,  // as fails, and the board ends marked failed
    either,        // 0 with the data in place, or an error status with nothing issued
};

struct Expectation {
    Expect outcome;
    std::vector<std::string> lines;  // each present in the trace log after the cell
};

Expectation expectation(const Fault& f, Work w) {
    switch (f.kind) {
        case Kind::hung_queue:
            if (f.arg != queue_of(w)) return {Expect::completes, {}};
            // The room never comes: the sleep ends at the queue's time-out, with a full reset.
            if (asleep(w)) return {Expect::fails, {"queue still full, resetting the hardware"}};
            if (w == Work::close) return {Expect::fails, {"DMA not completed, resetting the hardware"}};
            if (queued(w)) return {Expect::fails, {"timed out on it's own", "Resetting the hardware."}};
            return {Expect::fails, {w == Work::compaction ? "renders not complete. Failing compact."
                                                          : "copy not complete, failing."}};
        case Kind::hung_queue_reset:
            if (f.arg != queue_of(w)) return {Expect::completes, {}};
            if (queued(w)) return {Expect::fails, {}};
            return {Expect::fails, {w == Work::compaction ? "renders not complete. Failing compact."
                                                          : "copy not complete, failing."}};
        case Kind::error_bit: {
            std::vector<std::string> lines{"**** Bad Interrupt_status", bit_line(f.arg)};
            const bool resets = resetting_bit(f.arg);
            if (resets) lines.push_back("hw_memory_state    = SOFT");
            // Compaction and resize let the board go while they wait for their copies: the reset
            // may come before, between (the copies are thrown away, and the compaction's moved
            // buffers are reported damaged) or after them.
            if (!queued(w)) return {resets ? Expect::either : Expect::completes, lines};
            return {resets ? Expect::fails : Expect::completes, lines};
        }
        case Kind::dead_board:
            if (queued(w) && w != Work::close)
                return {Expect::board_failed, {"total hardware failure.", "You must restart your machine."}};
            return {Expect::board_failed, {}};
        case Kind::reset_mismatch:  // the reset may come between a compaction's or resize's copies too
            return {queued(w) ? Expect::fails : Expect::either,
                    {"Reset register mismatch. Wrote 0x", "Trying again", "Reset didn't take. Wrote 0x"}};
        case Kind::never_halts:
            if (queued(w) && w != Work::close) return {Expect::completes, {"- timed out."}};
            return {Expect::completes, {}};
        case Kind::allocation:
            return {Expect::either, {}};
        case Kind::reset_request:
            return {queued(w) ? Expect::fails : Expect::completes, {"hw_memory_state    = SOFT"}};
    }
    return {Expect::either, {}};
}

// Board 0 takes the fault. For a board-to-board copy it is one half of a dual board whose other
// half, board 1, holds the other end of the copy and takes no fault.
platform::MachineConfig matrix_config(bool dual, double stall_scale, uint32_t timeout_ms) {
    platform::MachineConfig config;
    config.boards.push_back(platform::BoardConfig{.memory_mb = 128, .pci_revision = 2, .dual = dual});
    if (dual) config.boards.push_back(platform::BoardConfig{.memory_mb = 128, .pci_revision = 2});
    kx7350_test::use_board_revisions(config.parameters);
    kx7350_test::set_class_timeouts(config.parameters, timeout_ms);
    config.stall_scale = stall_scale;
    return config;
}

// The driver's bounded polls of 1 ms (the fences of compaction and resize: 20000) end in 2 s, long
// enough for copies on a loaded machine; where the row stops the copy queue under a compaction or
// resize, the fence can only time out, and does so in 0.2 s.
double stall_scale(const Fault& f, Work w) {
    const bool copies_stopped = (f.kind == Kind::hung_queue || f.kind == Kind::hung_queue_reset) && f.arg == kRenderQueue;
    return copies_stopped && (w == Work::compaction || w == Work::resize) ? 0.01 : 0.1;
}

// Whether the cell studies what happens when a time-out of its work runs out.
bool studies_time_outs(const Fault& f, Work w) {
    switch (f.kind) {
        case Kind::hung_queue:
        case Kind::hung_queue_reset: return f.arg == queue_of(w);
        case Kind::dead_board:
        case Kind::never_halts: return true;
        default: return false;
    }
}

constexpr Shape kSmall{1, 64, 64, 1};  // 4 KB, a whole number of tiles
constexpr Shape kCube{2, 16, 16, 16};  // resize works on three-dimensional buffers
constexpr Shape kWiderCube{2, 32, 16, 16};
constexpr Shape kQuarterMegabyte{1, 1024, 256, 1};
// A megabyte from client pages no two of which are neighbours: 256 list entries, more than one
// command block holds, so the load goes in chunks.
constexpr Shape kScatteredMegabyte{1, 4096, 256, 1};

// One cell: a fresh machine, the work prepared, the fault, the work, the checks.
class Cell {
public:
    Cell(const Fault& fault, Work work)
        : fault_(fault), work_(work), expect_(expectation(fault, work)), machine_(matrix_config(peer_copy(work), stall_scale(fault, work),
                                 studies_time_outs(fault, work) ? kClassCapMs : kUnstudiedCapMs)) {
        EXPECT_EQ(machine_.load_driver(), STATUS_SUCCESS);
        client_ = std::make_unique<BoardClient>(machine_.create_process(), 0);
        EXPECT_TRUE(client_->valid());
        if (peer_copy(work)) {
            peer_ = std::make_unique<BoardClient>(*client_->process, 1);
            EXPECT_TRUE(peer_->valid());
        }
    }

    void run() {
        prepare();
        if (::testing::Test::HasFailure()) return;
        if (asleep(work_)) run_asleep();
        else if (queued(work_)) run_queued();
        else run_on_board();
        clear();
        for (const std::string& line : expect_.lines)
            EXPECT_NE(log().find(line), std::string::npos) << "trace line \"" << line << "\"";
        check_kept_data();
        check_board_end_state();
        if (::testing::Test::HasFailure() && std::getenv("KX7350_FAULT_LOG")) std::fputs(log().c_str(), stderr);
        peer_.reset();
        other_.reset();
        client_.reset();
        machine_.unload_driver();
        EXPECT_EQ(machine_.leak_report(), std::vector<std::string>{});
    }

private:
    platform::BoardModel& board() { return machine_.board(0); }
    std::string log() const { return machine_.read_file(kLogFile); }

    // A buffer of `shape` whose box of `box` elements from the origin is filled with pattern
    // `seed` through a load; its identifier.
    uint32_t filled(BoardClient& c, const Shape& shape, uint32_t seed, Shape box = {}) {
        if (box.bytes() == 1) box = shape;
        const auto made = c.allocate(shape);
        EXPECT_EQ(made.status, 0) << "allocation";
        const uint32_t host = c.host_memory(box.bytes(), pattern(box.bytes(), seed));
        const auto r = c.load(BoardClient::whole(made.buffer_id, box, host));
        EXPECT_EQ(r.status, 0u) << "load";
        EXPECT_EQ(c.sync({r.event_id}).status, 0u) << "sync of the load";
        kept_.push_back({made.buffer_id, box, pattern(box.bytes(), seed), c.buffer_address(made.buffer_id)});
        return made.buffer_id;
    }

    void prepare() {
        switch (work_) {
            case Work::render:
                volume_ = client_->allocate({1, 16, 16, 1}).buffer_id;
                image_ = client_->allocate({1, 16, 16, 1}).buffer_id;
                break;
            case Work::load:
                target_ = client_->allocate(kSmall).buffer_id;
                break;
            case Work::chunked_load:
                target_ = client_->allocate(kScatteredMegabyte).buffer_id;
                break;
            case Work::unload:
                target_ = filled(*client_, kSmall, 7);
                break;
            case Work::board2board:
            case Work::board2board_asleep: {
                target_ = filled(*client_, kSmall, 7);
                // Others may write into the destination: the copy needs that.
                const auto dest = peer_->allocate(kSmall, KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE);
                EXPECT_EQ(dest.status, 0) << "allocation on the peer";
                peer_target_ = dest.buffer_id;
                if (work_ == Work::board2board_asleep) fill_by_other();
                break;
            }
            case Work::board2board_in: {
                // The copy's source lies on the peer, filled with pattern 7; board 0 receives it.
                const auto source = peer_->allocate(kSmall);
                EXPECT_EQ(source.status, 0) << "allocation on the peer";
                peer_target_ = source.buffer_id;
                const uint32_t host = peer_->host_memory(kSmall.bytes(), pattern(kSmall.bytes(), 7));
                const auto r = peer_->load(BoardClient::whole(peer_target_, kSmall, host));
                EXPECT_EQ(r.status, 0u) << "load on the peer";
                EXPECT_EQ(peer_->sync({r.event_id}).status, 0u) << "sync of the load on the peer";
                const auto dest = client_->allocate(kSmall, KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE);
                EXPECT_EQ(dest.status, 0) << "allocation of the destination";
                target_ = dest.buffer_id;
                break;
            }
            case Work::resize:
                target_ = filled(*client_, kCube, 7);
                break;
            case Work::compaction: {
                // A floor of 124 MB that stays put, the rest in 16 buffers of 256 KB with every
                // other one freed: an allocation of 512 KB fits only once the kept ones have slid
                // down together.
                EXPECT_EQ(client_->allocate({1, 1024, 63488, 1}, 0, 1).status, 0);
                std::vector<uint32_t> holes;
                for (uint32_t i = 0; i < 8; ++i) {
                    holes.push_back(client_->allocate(kQuarterMegabyte).buffer_id);
                    filled(*client_, kQuarterMegabyte, 20 + i, {1, 1024, 64, 1});
                }
                for (uint32_t id : holes) EXPECT_EQ(client_->detach(id), 0);
                break;
            }
            case Work::chunked_asleep:
                target_ = client_->allocate(kScatteredMegabyte).buffer_id;
                fill_by_other();
                break;
            case Work::close:
                closing_ = std::make_unique<BoardClient>(machine_.create_process(), 0);
                ASSERT_TRUE(closing_->valid());
                target_ = closing_->allocate(kSmall).buffer_id;
                break;
        }
    }

    // Another client whose small transfers fill the load queue's ring while the work sleeps.
    void fill_by_other() {
        other_ = std::make_unique<BoardClient>(machine_.create_process(), 0);
        ASSERT_TRUE(other_->valid());
        for (std::size_t i = 0; i < kRingFillBuffers; ++i) fill_targets_.push_back(other_->allocate(kSmall).buffer_id);
    }

    // Injected before the work is sent.
    void inject_before() {
        switch (fault_.kind) {
            case Kind::hung_queue:
            case Kind::hung_queue_reset: board().hang_queue(fault_.arg); break;
            case Kind::dead_board: board().kill(); break;
            case Kind::allocation: machine_.fail_allocations(Allocator(fault_.arg), 1000); break;
            case Kind::reset_request:
                if (!queued(work_)) {
                    EXPECT_EQ(client_->full_reset(), 0u);
                }
                break;
            default: break;
        }
    }

    // Injected while the work waits on its held queue: waits until the driver has handled it.
    void inject_in_flight(BoardClient& c, uint32_t event) {
        const std::string before = log();
        switch (fault_.kind) {
            case Kind::error_bit:
            case Kind::reset_mismatch:
                raise_fault_bit();
                wait_handled(before);
                break;
            case Kind::reset_request:
                EXPECT_EQ(c.full_reset(), 0u);
                break;
            case Kind::hung_queue_reset: reset_hung_classes(c); break;
            case Kind::never_halts: {
                board().set_ignore_pause(true);
                Kx7350_dr_abort a{kUnanswered, event};
                c.request(KX7350_DR_IOCTL_ABORT, &a);
                EXPECT_EQ(a.status, uint32_t(KX7350_DR_ERR_HW_DEAD)) << "abort of a queue that does not halt";
                board().set_ignore_pause(false);
                break;
            }
            default: break;
        }
    }
    // The reset of every class whose work the row's hung queue runs (on revision 2: load and
    // unload on queue 0, render work on queue 2).
    void reset_hung_classes(BoardClient& c) {
        const bool q0 = fault_.arg == kLoadQueue, q2 = fault_.arg == kRenderQueue;
        EXPECT_EQ(c.class_reset(q0, q2, q0), 0u) << "the class reset";
    }
    // The error bit of the row; a mismatching read-back of Reset comes with the PCI error's reset.
    unsigned fault_bit() const { return fault_.kind == Kind::error_bit ? fault_.arg : 1; }
    void raise_fault_bit() {
        if (fault_.kind == Kind::reset_mismatch) board().corrupt_reset_readback(2);
        board().raise_interrupt(1u << fault_bit());
    }
    // Waits until the interrupt work has handled the bit: its reset done, or its line written.
    void wait_handled(const std::string& before) {
        const std::string done = resetting_bit(fault_bit()) ? "hw_memory_state    = SOFT" : bit_line(fault_bit());
        EXPECT_TRUE(kx7350_test::eventually([&] { return count_of(log(), done) > count_of(before, done); }))
            << "the interrupt work did not handle bit " << fault_bit();
    }
    bool held_in_flight() const {
        return fault_.kind == Kind::error_bit || fault_.kind == Kind::reset_mismatch || fault_.kind == Kind::never_halts ||
               fault_.kind == Kind::reset_request;
    }

    void run_queued() {
        BoardClient& c = work_ == Work::close ? *closing_ : *client_;
        const unsigned q = queue_of(work_);
        if (held_in_flight()) board().hang_queue(q);
        inject_before();
        uint32_t status = kUnanswered, event = kNoEvent;
        uint32_t host = c.host_memory(kSmall.bytes(), pattern(kSmall.bytes(), 3));
        switch (work_) {
            case Work::render: {
                const auto r = c.render(volume_, image_);
                status = r.status, event = r.render_id;
                break;
            }
            case Work::load:
            case Work::close: {
                const auto r = c.load(BoardClient::whole(target_, kSmall, host));
                status = r.status, event = r.event_id;
                break;
            }
            case Work::unload: {
                host = c.host_memory(kSmall.bytes());
                const auto r = c.unload(BoardClient::whole(target_, kSmall, host));
                status = r.status, event = r.event_id;
                break;
            }
            case Work::board2board: {
                const auto r = c.board2board(target_, Shape{1, 0, 0, 0}, peer_target_, Shape{1, 0, 0, 0}, kSmall);
                status = r.status, event = r.event_id;
                peer_event_ = r.dest_event_id;
                break;
            }
            case Work::board2board_in: {
                // Sent on the peer; the event board 0 holds is the destination's.
                const auto r = peer_->board2board(peer_target_, Shape{1, 0, 0, 0}, target_, Shape{1, 0, 0, 0}, kSmall);
                status = r.status, event = r.dest_event_id;
                peer_event_ = r.event_id;
                break;
            }
            case Work::chunked_load: {
                machine_.set_frame_placement(platform::FramePlacement::scattered);
                host = c.host_memory(kScatteredMegabyte.bytes(), pattern(kScatteredMegabyte.bytes(), 5));
                machine_.set_frame_placement(platform::FramePlacement::adjacent);
                const auto r = c.load(BoardClient::whole(target_, kScatteredMegabyte, host));
                status = r.status, event = r.event_id;
                break;
            }
            default: break;
        }
        if (fault_.kind == Kind::allocation) machine_.fail_allocations(Allocator(fault_.arg), 0);
        if (status == 0) inject_in_flight(c, event);
        if (held_in_flight()) board().release_queue(q);

        if (expect_.outcome == Expect::either) {
            if (status != 0) {
                EXPECT_NE(status, kUnanswered);
                if (work_ == Work::board2board_in && event != kNoEvent) {
                    // A copy that failed after its entry handshake was queued: the destination's
                    // event exists, and must not end as a success with nothing copied.
                    EXPECT_EQ(c.sync({event}).status, 4u) << "the destination's event of a copy that failed";
                } else {
                    EXPECT_EQ(event, kNoEvent) << "a refused request issues no event";
                }
                return;
            }
        } else if (expect_.outcome != Expect::board_failed || work_ == Work::close) {
            EXPECT_EQ(status, 0u) << "the request itself";
        }
        if (work_ == Work::close) {
            closing_->close();  // waits for its transfer, or resets the board when it hangs
            return;
        }
        if (status != 0) return;
        const auto s = c.sync({event});
        const uint32_t want = expect_.outcome == Expect::completes || expect_.outcome == Expect::either ? 0u : 4u;
        EXPECT_EQ(s.status, want) << "sync status";
        if (s.status == 0 && work_ == Work::unload) {
            EXPECT_EQ(c.read(host, kSmall.bytes()), kept_.front().data);
        }
        if (s.status == 0 && work_ == Work::load)
            kept_.push_back({target_, kSmall, pattern(kSmall.bytes(), 3), c.buffer_address(target_)});
        if (peer_copy(work_)) check_peer(s.status);
        if (s.status == 0 && work_ == Work::chunked_load)
            kept_.push_back({target_, kScatteredMegabyte, pattern(kScatteredMegabyte.bytes(), 5), c.buffer_address(target_)});
    }

    // The chunked load sleeps for room between its chunks (its first chunk took the last block of
    // a ring that another client's small transfers fill, on a load queue the board does not run)
    // when the fault strikes; then the queue runs again, unless the row keeps it stopped. A reset
    // ends the load with 4 at once, gives back what it held and fails the small transfers too.
    // The same for a copy from board 0 whose entry took that last block: a reset ends it with 4,
    // and its destination's half on the peer fails with it.
    void run_asleep() {
        const bool copy = work_ == Work::board2board_asleep;
        board().hang_queue(kLoadQueue);
        // The small transfers write only the error lines to the trace log.
        const uint64_t mask = other_->trace_mask();
        EXPECT_EQ(other_->set_trace_mask(kErrorsOnly), 0u);
        const RingFill fill = fill_ring(*other_, kLoadQueue, fill_targets_, pattern(16, 9));
        EXPECT_EQ(other_->set_trace_mask(mask), 0u);
        ASSERT_TRUE(fill.full) << "the small transfers did not fill the ring";
        const uint32_t used = other_->queue_state().queue[kLoadQueue].used;
        uint32_t host = 0;
        if (!copy) {
            machine_.set_frame_placement(platform::FramePlacement::scattered);
            host = client_->host_memory(kScatteredMegabyte.bytes(), pattern(kScatteredMegabyte.bytes(), 5));
            machine_.set_frame_placement(platform::FramePlacement::adjacent);
        }
        std::atomic<bool> ended{false};
        struct {
            uint32_t status = kUnanswered, event_id = kNoEvent;
        } r;
        std::thread loader([&] {
            if (copy) {
                const auto sent =
                    client_->board2board(target_, Shape{1, 0, 0, 0}, peer_target_, Shape{1, 0, 0, 0}, kSmall);
                r = {sent.status, sent.event_id};
                peer_event_ = sent.dest_event_id;
            } else {
                const auto sent = client_->load(BoardClient::whole(target_, kScatteredMegabyte, host));
                r = {sent.status, sent.event_id};
            }
            ended = true;
        });
        const bool asleep = kx7350_test::eventually(
                                [&] { return ended || other_->queue_state().queue[kLoadQueue].clients_asleep == 1; }) &&
                            !ended;
        const char* work = copy ? "the copy" : "the load";
        EXPECT_TRUE(asleep) << work << " did not go to sleep for room";
        if (asleep) {
            EXPECT_EQ(other_->queue_state().queue[kLoadQueue].used, used + 2)
                << work << ": its first block was not queued before it slept";
            switch (fault_.kind) {
                case Kind::hung_queue: board().hang_queue(fault_.arg); break;
                case Kind::hung_queue_reset:
                    board().hang_queue(fault_.arg);
                    reset_hung_classes(*other_);
                    break;
                case Kind::dead_board: board().kill(); break;
                default: inject_in_flight(*other_, fill.events.front()); break;
            }
        }
        const bool stays_stopped = (fault_.kind == Kind::hung_queue && fault_.arg == kLoadQueue) || fault_.kind == Kind::dead_board;
        if (!stays_stopped) board().release_queue(kLoadQueue);
        loader.join();
        board().release_queue(kLoadQueue);

        const uint32_t fill_want = expect_.outcome == Expect::fails ? 4u : 0u;
        switch (expect_.outcome) {
            case Expect::fails: EXPECT_EQ(r.status, 4u) << work << ", whose queued block a reset threw away"; break;
            case Expect::completes: EXPECT_EQ(r.status, 0u) << work; break;
            case Expect::board_failed: EXPECT_NE(r.status, 0u) << work; break;
            case Expect::either: break;
        }
        if (r.status == 0) {
            const uint32_t synced = client_->sync({r.event_id}).status;
            EXPECT_EQ(synced, 0u) << "sync of " << work;
            if (copy) {
                check_peer(synced);
            } else {
                kept_.push_back({target_, kScatteredMegabyte, pattern(kScatteredMegabyte.bytes(), 5), client_->buffer_address(target_)});
            }
        } else {
            EXPECT_EQ(r.event_id, kNoEvent) << work << " failed, and issues no event";
            // The destination's half was queued with the entry: it fails with the copy.
            if (copy) check_peer(4);
        }
        if (expect_.outcome == Expect::fails || expect_.outcome == Expect::completes) {
            EXPECT_EQ(other_->set_trace_mask(kErrorsOnly), 0u);
            EXPECT_TRUE(fill_synced(*other_, fill, fill_want)) << "the small transfers that filled the ring";
            EXPECT_EQ(other_->set_trace_mask(mask), 0u);
        }
        free_fill(*other_, fill);
    }

    void run_on_board() {
        inject_before();
        const std::string before = log();
        const bool bit = fault_.kind == Kind::error_bit || fault_.kind == Kind::reset_mismatch;
        if (bit) raise_fault_bit();
        int32_t status = int32_t(kUnanswered);
        if (work_ == Work::compaction) {
            const auto big = client_->allocate({1, 1024, 512, 1});  // 512 KB
            status = big.status;
            if (status == 0) {
                EXPECT_EQ(client_->detach(big.buffer_id), 0);
            }
        } else {
            const auto r = client_->resize(target_, kWiderCube);
            status = r.status;
            if (status == 0) {
                // The common sub-volume comes along: the first 16 bytes of each of the 256 rows.
                std::vector<uint8_t> want(kWiderCube.bytes(), 0), old = kept_.front().data;
                kept_.clear();
                resized_ = true;
                for (int row = 0; row < 256; ++row) std::copy_n(&old[row * 16], 16, &want[row * 32]);
                resized_want_ = want;
            }
        }
        compaction_failed_ = work_ == Work::compaction && status != 0;
        if (fault_.kind == Kind::allocation) machine_.fail_allocations(Allocator(fault_.arg), 0);
        if (bit) wait_handled(before);
        if (moves_unconfirmed()) place_beside_late_copies();
        if (fault_.kind == Kind::hung_queue_reset) reset_hung_classes(*client_);
        switch (expect_.outcome) {
            case Expect::completes: EXPECT_EQ(status, 0); break;
            case Expect::fails:
            case Expect::board_failed: EXPECT_NE(status, 0); break;
            case Expect::either: EXPECT_NE(uint32_t(status), kUnanswered); break;
        }
    }

    // A compaction whose fence the hung copy queue made time out: the buffers it moved may still
    // be copied, and are damaged.
    bool moves_unconfirmed() const {
        return work_ == Work::compaction && fault_.arg == kRenderQueue &&
               (fault_.kind == Kind::hung_queue || fault_.kind == Kind::hung_queue_reset);
    }
    // While the late copies may still run, a new buffer is placed and written through a portal
    // view: whatever the copies do later, its bytes stay its own.
    void place_beside_late_copies() {
        const auto made = client_->allocate(kSmall);
        ASSERT_EQ(made.status, 0) << "an allocation beside the late copies";
        const auto m = client_->map(made.buffer_id, {1, 64, 64, 1});
        ASSERT_EQ(m.status, 0u) << "a portal map of the new buffer";
        const std::vector<uint8_t> data = pattern(kSmall.bytes(), 11);
        ASSERT_TRUE(client_->process->write(uint32_t(m.uva), data.data(), uint32_t(data.size())));
        EXPECT_EQ(client_->unmap(m.map_id), 0u);
        kept_.push_back({made.buffer_id, kSmall, data, client_->buffer_address(made.buffer_id)});
    }

    // The queue moves again: what it still held (the copies of a compaction or resize that gave
    // up waiting for them) runs before the client looks at its data.
    void clear() {
        if (fault_.kind != Kind::hung_queue) return;
        board().release_queue(fault_.arg);
        EXPECT_TRUE(board().wait_idle(std::chrono::seconds(20)));
    }

    // Buffers filled before the fault still hold their bytes, read back by the client (not for a
    // board that is gone).
    void check_kept_data() {
        if (fault_.kind == Kind::dead_board) return;
        for (const Kept& k : kept_) {
            const uint32_t bytes = uint32_t(k.data.size());
            const uint32_t host = client_->host_memory(bytes);
            const auto r = client_->unload(BoardClient::whole(k.id, k.box, host));
            // A compaction whose fence the hung queue made time out, or whose copies a reset threw
            // away, cannot tell whether its copies ran: exactly the buffers it moved are reported
            // damaged to their owner (4), never read back with bytes that did not arrive.
            if (compaction_failed_ && client_->buffer_address(k.id) != k.address) {
                EXPECT_EQ(r.status, 4u) << "unload of buffer " << std::hex << k.id << ", which the compaction moved";
                continue;
            }
            ASSERT_EQ(r.status, 0u) << "unload of a kept buffer";
            ASSERT_EQ(client_->sync({r.event_id}).status, 0u);
            EXPECT_EQ(client_->read(host, bytes), k.data) << "buffer " << std::hex << k.id;
        }
        if (resized_) {
            const uint32_t host = client_->host_memory(kWiderCube.bytes());
            auto r = client_->unload(BoardClient::whole(target_, kWiderCube, host));
            ASSERT_EQ(r.status, 0u);
            ASSERT_EQ(client_->sync({r.event_id}).status, 0u);
            const auto seen = client_->read(host, kWiderCube.bytes());
            for (int row = 0; row < 256; ++row)
                ASSERT_TRUE(std::equal(&seen[row * 32], &seen[row * 32 + 16], &resized_want_[row * 32])) << "row " << row;
        }
    }

    // The other half of a copy whose half on board 0 retired with `status`: it retires too (it
    // never waits for ever) and alike, since whatever ends one half ends the other; when the copy
    // went through, the destination holds the source's bytes. The peer board took no fault and
    // works on.
    void check_peer(uint32_t status) {
        const auto s = peer_->sync({peer_event_});
        EXPECT_NE(s.status, kUnanswered);
        EXPECT_EQ(s.status, status) << "the peer's half of the copy";
        if (status != 0 || s.status != 0) return;
        if (work_ == Work::board2board_in) {
            kept_.push_back({target_, kSmall, pattern(kSmall.bytes(), 7), client_->buffer_address(target_)});
            return;
        }
        const uint32_t host = peer_->host_memory(kSmall.bytes());
        const auto r = peer_->unload(BoardClient::whole(peer_target_, kSmall, host));
        ASSERT_EQ(r.status, 0u) << "unload on the peer";
        ASSERT_EQ(peer_->sync({r.event_id}).status, 0u);
        EXPECT_EQ(peer_->read(host, kSmall.bytes()), pattern(kSmall.bytes(), 7)) << "the copy on the peer";
    }

    // A load and an unload of fresh bytes through `c`, each waited for; the unload's bytes compared.
    static uint32_t round_trip(BoardClient& c, uint32_t seed) {
        const auto made = c.allocate(kSmall);
        if (made.status != 0) return uint32_t(made.status);
        const uint32_t in = c.host_memory(kSmall.bytes(), pattern(kSmall.bytes(), seed));
        const uint32_t out = c.host_memory(kSmall.bytes());
        auto l = c.load(BoardClient::whole(made.buffer_id, kSmall, in));
        if (l.status != 0) return l.status;
        auto u = c.unload(BoardClient::whole(made.buffer_id, kSmall, out));
        if (u.status != 0) return u.status;
        const auto s = c.sync({l.event_id, u.event_id});
        if (s.status != 0) return s.status;
        EXPECT_EQ(c.read(out, kSmall.bytes()), pattern(kSmall.bytes(), seed));
        return 0;
    }
    uint32_t round_trip(uint32_t seed) { return round_trip(*client_, seed); }

    void check_board_end_state() {
        if (expect_.outcome == Expect::board_failed) {
            // The board is found dead at the latest by the next hang of a client's work, and
            // stays marked failed: requests answer 6.
            const uint32_t first = round_trip(40);
            EXPECT_TRUE(first == KX7350_DR_ERR_HW_HANG || first == KX7350_DR_ERR_HW_DEAD) << first;
            EXPECT_EQ(round_trip(41), uint32_t(KX7350_DR_ERR_HW_DEAD)) << "the board is marked failed";
            EXPECT_EQ(client_->configuration().status, uint32_t(KX7350_DR_ERR_HW_DEAD));
            board().revive();
            ASSERT_EQ(machine_.power_board(0, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3), STATUS_SUCCESS);
            ASSERT_EQ(machine_.power_board(0, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0), STATUS_SUCCESS);
        }
        EXPECT_EQ(round_trip(42), 0u) << "the board is usable again";
        if (peer_) {
            EXPECT_EQ(round_trip(*peer_, 43), 0u) << "the peer is usable";
        }
    }

    struct Kept {
        uint32_t id;
        Shape box;  // from the origin
        std::vector<uint8_t> data;
        uint32_t address = 0;  // where it was before the work
    };

    Fault fault_;
    Work work_;
    Expectation expect_;
    Machine machine_;
    std::unique_ptr<BoardClient> client_, closing_, peer_, other_;
    std::vector<uint32_t> fill_targets_;  // the other client's buffers that its small transfers reach
    uint32_t volume_ = kNoEvent, image_ = kNoEvent, target_ = kNoEvent;
    uint32_t peer_target_ = kNoEvent, peer_event_ = kNoEvent;  // a copy's destination buffer and event
    std::vector<Kept> kept_;
    bool resized_ = false;
    bool compaction_failed_ = false;
    std::vector<uint8_t> resized_want_;
};

class FaultMatrix : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultMatrix, EveryKindOfWorkInFlight) {
    for (Work w : kColumns) {
        if (asleep(w) && GetParam().kind == Kind::allocation) continue;
        // An abort reaches only the client's own events; the destination's half of a copy is the
        // driver's.
        if (w == Work::board2board_in && GetParam().kind == Kind::never_halts) continue;
        SCOPED_TRACE(std::string("in flight: ") + name_of(w));
        Cell(GetParam(), w).run();
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(all_faults()),
                         [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

}  // namespace
}  // namespace reliability
