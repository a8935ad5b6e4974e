// The integrity run: a random sequence of steps that two clients take on the two halves of a dual
// board (allocations, loads, loads in chunks, frees, resizes, allocations that need compaction,
// writes through portal views, copies to and from the peer half, full resets, crash reboots that
// keep board memory, resets while a chunked transfer sleeps for room between its chunks,
// compactions whose fence times out, compactions that wait for the other client's pending load,
// resets of either board while peer copies wait on a stopped queue, with the copies'
// destinations taken over by the other client before the queue runs again), checked after every step against a reference model of every buffer
// (reference_model.h), and at the end through the owners' own unloads.
//
// After every step each buffer is byte-exact where the model knows its bytes, holds only its
// owner's bytes where a reset left a mix of old and new ones, or was reported damaged to its owner
// and answers 4 to its reads until it is freed; no buffer holds another client's bytes.
//
// The seed is printed; KX7350_TEST_SEED replays a run. KX7350_INTEGRITY_STEPS sets its length
// (default 300). A step kind is one entry of the step table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/locks.h"
#include "core/records.h"
#include "hwctl/registers.h"
#include "platform/board/board_model.h"
#include "tests/core/seed.h"
#include "tests/support/waits.h"
#include "tests/faults/board_client.h"
#include "tests/faults/ring_filler.h"
#include "tests/integrity/reference_model.h"

KX7350_TRACE_MODULE(KX7350_MODULE_ENTRY);

namespace reliability {
namespace {

using platform::Machine;
using platform::RegistryValue;

using kx7350_test::kLogFile;
constexpr unsigned kClients = 2;
// A board of PCI revision 2: loads and unloads run on queue 0, the copies of compaction and
// resize on queue 2.
constexpr unsigned kTransferQueue = 0, kCopyQueue = 2;
constexpr int kPitch = 4096;  // a row per page in the client arrays of chunked transfers
constexpr std::size_t kMaxBuffers = 24;

unsigned integrity_steps() {
    if (const char* text = std::getenv("KX7350_INTEGRITY_STEPS")) return unsigned(std::strtoul(text, nullptr, 0));
    return 300;
}

// A load or unload of the box at `origin` of board buffer `id` from or to packed client memory.
Kx7350_dr_buffer_load box_transfer(uint32_t id, const Xyz& origin, const Xyz& extents, uint32_t host) {
    auto r = BoardClient::whole(id, Shape{2, extents.x, extents.y, extents.z}, host);
    r.range.range_min = {origin.x, origin.y, origin.z};
    r.range.range_max = {origin.x + extents.x - 1, origin.y + extents.y - 1, origin.z + extents.z - 1};
    return r;
}

// A thread joined by join(), or on any other way out of the scope after `unblock` (which lets
// the thread finish when a failed check left the scope early).
class Joined {
public:
    Joined(std::thread thread, std::function<void()> unblock) : thread_(std::move(thread)), unblock_(std::move(unblock)) {}
    ~Joined() {
        if (!thread_.joinable()) return;
        unblock_();
        thread_.join();
    }
    void join() { thread_.join(); }

private:
    std::thread thread_;
    std::function<void()> unblock_;
};

// A board's queue 0 (loads and unloads) stopped, resets or not, until release() or the end of
// the scope.
class StoppedQueue {
public:
    StoppedQueue(platform::BoardModel& board, bool& stopped) : board_(board), stopped_(stopped) {
        board_.hang_queue(kTransferQueue, true);
        stopped_ = true;
    }
    ~StoppedQueue() { release(); }
    void release() const {
        board_.release_queue(kTransferQueue);
        stopped_ = false;
    }

private:
    platform::BoardModel& board_;
    bool& stopped_;
};

class IntegrityRun {
public:
    explicit IntegrityRun(uint32_t seed) : rng_(seed) {
        platform::MachineConfig config;
        // Board 0 takes every step; board 1, its peer on the dual board, holds the buffers that
        // peer copies reach.
        config.boards.push_back(platform::BoardConfig{.memory_mb = 128, .pci_revision = 2, .dual = true});
        config.boards.push_back(platform::BoardConfig{.memory_mb = 128, .pci_revision = 2});
        kx7350_test::use_board_revisions(config.parameters);
        config.parameters["DebugLevel"] = RegistryValue::binary({0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x51, 0x11});
        // Transfers lock the client's pages in place whatever the host array's shape, so that a
        // transfer of rows a page apart goes in chunks (rather than through a packed temporary
        // buffer).
        config.parameters["DMAWorkaroundLevel"] = RegistryValue::dword(0);
        // The driver's busy polls take a fiftieth of the time they ask for: a compaction fence that
        // runs out (20,000 polls of 1 ms) takes 0.4 s, still ample for the copies of a fence that
        // should complete on a busy machine under a sanitizer (at a thousandth, 20 ms, it was not).
        config.stall_scale = 0.02;
        // The classes' time-outs, which no step means to run out: the driver's own waits for room
        // count their milliseconds in those polls, and at 50 s they take 1 s, so that a thread that
        // waits that long for a processor on a loaded machine is not taken for a hung queue. A step
        // that stops a queue under a compaction or resize meets that wait's end all the same.
        kx7350_test::set_class_timeouts(config.parameters, 50000);
        machine_ = std::make_unique<Machine>(std::move(config));
        EXPECT_EQ(machine_->load_driver(), STATUS_SUCCESS);
        connect();
    }
    ~IntegrityRun() {
        for (Client& c : clients_)
            for (auto& handle : c.on) handle.reset();
        machine_->unload_driver();
        EXPECT_EQ(machine_->leak_report(), std::vector<std::string>{});
    }

public:
    struct Step {
        const char* name;
        unsigned weight;
        void (IntegrityRun::*run)();
    };
    static const std::vector<Step>& steps();

    void run(unsigned count) {
        unsigned total = 0;
        for (const Step& s : steps()) total += s.weight;
        for (unsigned i = 0; i < count && !::testing::Test::HasFatalFailure(); ++i) {
            unsigned pick = rng_() % total;
            const Step* step = steps().data();
            while (pick >= step->weight) pick -= (step++)->weight;
            SCOPED_TRACE(std::string("step ") + std::to_string(i) + ": " + step->name);
            (this->*step->run)();
            ++taken_[step->name];
            if (!::testing::Test::HasFatalFailure()) verify_board();
        }
        if (!::testing::Test::HasFatalFailure()) verify_through_client();
        if (::testing::Test::HasFailure() && std::getenv("KX7350_FAULT_LOG")) std::fputs(log().c_str(), stderr);
        for (const auto& [name, n] : taken_) std::printf("%-36s %u\n", name.c_str(), n);
        std::printf("compactions completed: %zu\n", count_of(log(), "Compaction renders complete."));
    }

private:
    // A client: one process with a handle of each board.
    struct Client {
        std::unique_ptr<BoardClient> on[2];
    };

    void connect() {
        for (Client& c : clients_) {
            Process& process = machine_->create_process();
            for (unsigned board = 0; board < 2; ++board) {
                c.on[board] = std::make_unique<BoardClient>(process, board);
                ASSERT_TRUE(c.on[board]->valid());
            }
        }
    }
    BoardClient& client(unsigned c, unsigned board = 0) { return *clients_[c].on[board]; }
    std::string log() const { return machine_->read_file(kLogFile); }
    int pick(int lo, int hi) { return lo + int(rng_() % unsigned(hi - lo + 1)); }
    unsigned any_client() { return unsigned(rng_() % kClients); }
    // A buffer of client c on `board`; kNoEvent when it has none.
    uint32_t buffer_of(unsigned c, unsigned board, bool usable_only = false) {
        std::vector<uint32_t> ids;
        for (const auto& [id, b] : model_[board])
            if (b.owner == c && !(usable_only && b.damaged)) ids.push_back(id);
        return ids.empty() ? kNoEvent : ids[rng_() % ids.size()];
    }
    std::size_t count_of_owner(unsigned c, unsigned board) const {
        std::size_t n = 0;
        for (const auto& [id, b] : model_[board]) n += b.owner == c;
        return n;
    }
    std::vector<uint8_t> bytes_of(unsigned c, std::size_t n) {
        std::vector<uint8_t> data(n);
        for (uint8_t& b : data) b = tagged(rng_(), c);
        return data;
    }
    // A random box inside `b`: its origin and extents.
    std::pair<Xyz, Xyz> random_box(const ModelBuffer& b) {
        const Xyz origin{pick(0, b.shape.x - 1), pick(0, b.shape.y - 1), pick(0, b.shape.z - 1)};
        return {origin, {pick(1, b.shape.x - origin.x), pick(1, b.shape.y - origin.y), pick(1, b.shape.z - origin.z)}};
    }
    std::vector<uint32_t> ids_on(unsigned board) const {
        std::vector<uint32_t> ids;
        for (const auto& [id, b] : model_[board]) ids.push_back(id);
        return ids;
    }

    // ---- steps ----
    static constexpr uint32_t kOthersWrite = KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE | KX7350_PERMISSION_SHARE;
    // A buffer of random extents of client c on `board`, entered into the model as not yet known.
    uint32_t new_buffer(unsigned c, unsigned board, uint32_t share) {
        return new_buffer(c, board, share, {2, 16 * pick(1, 2), pick(4, 16), pick(2, 8)});
    }
    uint32_t new_buffer(unsigned c, unsigned board, uint32_t share, const Shape& wanted) {
        const auto r = client(c, board).allocate(wanted, share);
        if (r.status != 0) {
            // After a compaction fence timed out, the regions its copies may reach stay with the
            // driver until the next full reset: board 0 may be out of memory meanwhile.
            // While copies wait on a stopped queue, an allocation that needs compaction gives up
            // waiting for the queues to go idle.
            const bool held = board == 0 && regions_held_ && r.status == KX7350_DR_ERR_NO_HW_MEMORY;
            if (!held && !(copies_waiting_ && r.status == KX7350_DR_ERR_LIMIT)) {
                EXPECT_EQ(r.status, 0) << "allocation";
            }
            return kNoEvent;
        }
        const buffer_size& p = r.buffer_descriptor.buffer_size;
        model_[board][r.buffer_id] = ModelBuffer(c, {2, p.width, p.height, p.depth});
        model_[board][r.buffer_id].others_write = (share & KX7350_PERMISSION_WRITE) != 0;
        return r.buffer_id;
    }
    void allocate() {
        if (model_[0].size() >= kMaxBuffers) return;
        new_buffer(any_client(), 0, 0);
    }

    // A random box copied between a buffer of board 0 and one of board 1 of the same client,
    // either way. A copy writes only into a buffer that lets others write: a fresh one made for
    // it, or (on board 1) one an earlier copy made. A damaged buffer on either side refuses it.
    void peer_copy() {
        const unsigned c = any_client();
        const bool has_near = count_of_owner(c, 0) != 0, has_far = count_of_owner(c, 1) != 0;
        const bool outward = has_near && (!has_far || pick(0, 1) == 0);
        if (!outward && !has_far) return;
        const unsigned from_board = outward ? 0 : 1, to_board = 1 - from_board;
        const uint32_t source = buffer_of(c, from_board);
        uint32_t dest = kNoEvent;
        if (outward && count_of_owner(c, 1) >= 8) {
            dest = buffer_of(c, 1);
        } else if (model_[to_board].size() < kMaxBuffers) {
            dest = new_buffer(c, to_board, kOthersWrite);
        }
        if (dest == kNoEvent) return;
        const QueuedCopy q = send_copy(c, from_board, source, dest);
        const auto& r = q.sent;
        if (model_[from_board][source].damaged || model_[to_board][dest].damaged) {
            EXPECT_EQ(r.status, uint32_t(KX7350_DR_ERR_HW_HANG)) << "a copy from or to a damaged buffer";
            return;
        }
        ASSERT_EQ(r.status, 0u) << "peer copy";
        ASSERT_EQ(client(c, from_board).sync({r.event_id}).status, 0u) << "sync of the copy's unload";
        ASSERT_EQ(client(c, to_board).sync({r.dest_event_id}).status, 0u) << "sync of the copy's load";
        copied(q, true);
    }

    // A copy sent: by whom, between which buffers, which boxes, and its record as written back.
    struct QueuedCopy {
        unsigned owner = 0, from_board = 0;
        uint32_t source = kNoEvent, dest = kNoEvent;
        Xyz at_s, at_d, extents;
        Kx7350_dr_buffer_board2board sent{};
        unsigned to_board() const { return 1 - from_board; }
    };
    // Client c copies a random box of buffer `source` of `from_board` into buffer `dest` of the
    // peer board.
    QueuedCopy send_copy(unsigned c, unsigned from_board, uint32_t source, uint32_t dest) {
        QueuedCopy q = plan_copy(c, from_board, source, dest);
        send(q);
        return q;
    }
    QueuedCopy plan_copy(unsigned c, unsigned from_board, uint32_t source, uint32_t dest) {
        QueuedCopy q;
        q.owner = c, q.from_board = from_board, q.source = source, q.dest = dest;
        const ModelBuffer& s = model_[from_board][source];
        const ModelBuffer& d = model_[1 - from_board][dest];
        q.extents = {pick(1, std::min(s.shape.x, d.shape.x)), pick(1, std::min(s.shape.y, d.shape.y)),
                     pick(1, std::min(s.shape.z, d.shape.z))};
        q.at_s = {pick(0, s.shape.x - q.extents.x), pick(0, s.shape.y - q.extents.y), pick(0, s.shape.z - q.extents.z)};
        q.at_d = {pick(0, d.shape.x - q.extents.x), pick(0, d.shape.y - q.extents.y), pick(0, d.shape.z - q.extents.z)};
        return q;
    }
    void send(QueuedCopy& q) {
        const Shape from{2, q.at_s.x, q.at_s.y, q.at_s.z}, to{2, q.at_d.x, q.at_d.y, q.at_d.z};
        q.sent = client(q.owner, q.from_board).board2board(q.source, from, q.dest, to, {2, q.extents.x, q.extents.y, q.extents.z});
    }
    // The model follows a copy that arrived whole, or one a reset ended.
    void copied(const QueuedCopy& q, bool arrived) {
        const ModelBuffer& s = model_[q.from_board][q.source];
        ModelBuffer& d = model_[q.to_board()][q.dest];
        if (arrived) {
            d.copy(s, q.at_s, q.at_d, q.extents);
        } else {
            d.lose_copy(s, q.at_s, q.at_d, q.extents);
        }
    }

    void load() {
        const unsigned c = any_client();
        const uint32_t id = buffer_of(c, 0);
        if (id == kNoEvent) return;
        ModelBuffer& b = model_[0][id];
        const auto [origin, extents] = random_box(b);
        const std::vector<uint8_t> data = bytes_of(c, extents.volume());
        const uint32_t host = client(c).host_memory(uint32_t(data.size()), data);
        const auto r = client(c).load(box_transfer(id, origin, extents, host));
        if (b.damaged) {
            EXPECT_EQ(r.status, uint32_t(KX7350_DR_ERR_HW_HANG)) << "load of a damaged buffer";
        } else {
            ASSERT_EQ(r.status, 0u) << "load";
            ASSERT_EQ(client(c).sync({r.event_id}).status, 0u) << "sync of the load";
            b.write(origin, extents, data);
        }
        client(c).process->free(host);
    }

    // Client memory of client c holding the rows of `shape` a page apart, on pages no two of which
    // are neighbours (`packed` rows, or nothing): one list entry per row, more than one command
    // block holds, so that a transfer of it goes in chunks.
    uint32_t pitched_memory(unsigned c, const Shape& shape, const std::vector<uint8_t>& packed = {}) {
        const uint32_t rows = uint32_t(shape.y * shape.z);
        std::vector<uint8_t> array(std::size_t(kPitch) * rows, 0);
        if (!packed.empty())
            for (uint32_t row = 0; row < rows; ++row)
                std::copy_n(&packed[std::size_t(row) * shape.x], shape.x, &array[std::size_t(row) * kPitch]);
        machine_->set_frame_placement(platform::FramePlacement::scattered);
        const uint32_t host = client(c).host_memory(uint32_t(array.size()), array);
        machine_->set_frame_placement(platform::FramePlacement::adjacent);
        return host;
    }
    static Kx7350_dr_buffer_load pitched(uint32_t id, const Shape& shape, uint32_t host) {
        auto r = BoardClient::whole(id, shape, host);
        r.host_size.x = kPitch;
        return r;
    }
    std::vector<uint8_t> read_pitched(unsigned c, uint32_t host, const Shape& shape) {
        const std::vector<uint8_t> array = client(c).read(host, uint32_t(kPitch * shape.y * shape.z));
        std::vector<uint8_t> packed(shape.bytes());
        for (int row = 0; row < shape.y * shape.z; ++row)
            std::copy_n(&array[std::size_t(row) * kPitch], shape.x, &packed[std::size_t(row) * shape.x]);
        return packed;
    }

    // A new 16 x 16 x 16 buffer of client c, loaded whole from a pitched client array in chunks
    // (or, when `pitched_load` is false, from packed client memory at once); its identifier.
    uint32_t loaded_cube(unsigned c, bool pitched_load) {
        const auto made = client(c).allocate({2, 16, 16, 16}, 0);
        if (made.status != 0) {
            if (!(regions_held_ && made.status == KX7350_DR_ERR_NO_HW_MEMORY)) {
                EXPECT_EQ(made.status, 0) << "allocation";
            }
            return kNoEvent;
        }
        const buffer_size& p = made.buffer_descriptor.buffer_size;
        ModelBuffer b(c, {2, p.width, p.height, p.depth});
        const std::vector<uint8_t> data = bytes_of(c, b.shape.bytes());
        const uint32_t host = pitched_load ? pitched_memory(c, b.shape, data) : client(c).host_memory(b.shape.bytes(), data);
        const auto r = client(c).load(pitched_load ? pitched(made.buffer_id, b.shape, host)
                                                   : BoardClient::whole(made.buffer_id, b.shape, host));
        model_[0][made.buffer_id] = b;
        EXPECT_EQ(r.status, 0u) << "load of a new cube";
        EXPECT_EQ(client(c).sync({r.event_id}).status, 0u) << "sync of the load of a new cube";
        client(c).process->free(host);
        if (r.status == 0) model_[0][made.buffer_id].write({}, b.whole(), data);
        return made.buffer_id;
    }
    void chunked_load() {
        if (model_[0].size() >= kMaxBuffers) return;
        loaded_cube(any_client(), true);
    }

    void unload() {
        const unsigned c = any_client();
        const uint32_t id = buffer_of(c, 0);
        if (id != kNoEvent) expect_unloaded(0, id);
    }

    // A buffer of a client's on either board freed.
    void free() {
        const unsigned c = any_client();
        const unsigned board = count_of_owner(c, 1) != 0 && pick(0, 2) == 0 ? 1 : 0;
        const uint32_t id = buffer_of(c, board);
        if (id == kNoEvent) return;
        ASSERT_EQ(client(c, board).detach(id), 0);
        model_[board].erase(id);
    }

    void resize() {
        const unsigned c = any_client();
        const uint32_t id = buffer_of(c, 0);
        if (id == kNoEvent) return;
        const auto r = client(c).resize(id, resize_shape());
        resized(c, id, r.status);
    }
    Shape resize_shape() { return {2, 16 * pick(1, 2), pick(4, 16), pick(2, 8)}; }
    // The model after client c's resize of `id` answered `status`.
    void resized(unsigned c, uint32_t id, int32_t status) {
        ModelBuffer& b = model_[0][id];
        if (b.damaged) {
            EXPECT_EQ(status, KX7350_DR_ERR_HW_HANG) << "resize of a damaged buffer";
            return;
        }
        if (regions_held_ && status == KX7350_DR_ERR_NO_HW_MEMORY) return;
        ASSERT_EQ(status, 0) << "resize";
        ModelBuffer n(c, attach_shape(c, id));
        // The common sub-volume keeps its bytes; the rest is not known.
        for (int z = 0; z < std::min(b.shape.z, n.shape.z); ++z)
            for (int y = 0; y < std::min(b.shape.y, n.shape.y); ++y)
                for (int x = 0; x < std::min(b.shape.x, n.shape.x); ++x) {
                    n.bytes[n.at(x, y, z)] = b.bytes[b.at(x, y, z)];
                    n.known[n.at(x, y, z)] = b.known[b.at(x, y, z)];
                }
        b = n;
    }

    // An allocation of nearly all free board memory: it fits only when compaction has gathered
    // the holes the frees left. It may still not fit (alignment); then nothing changes. Answers
    // the allocation's status.
    int32_t big_allocation(unsigned c) {
        const auto config = client(c).configuration();
        EXPECT_EQ(config.status, 0u);
        const int rows = int(config.memory_free / 4096) - 1;
        if (rows < 1) return KX7350_DR_ERR_NO_HW_MEMORY;
        const auto r = client(c).allocate({1, 1024, std::min(rows, 65536), 1}, 0, 3);
        if (r.status == 0) {
            EXPECT_EQ(client(c).detach(r.buffer_id), 0);
        }
        return r.status;
    }
    void compact() {
        const int32_t status = big_allocation(any_client());
        if (status != 0) {
            EXPECT_EQ(status, KX7350_DR_ERR_NO_HW_MEMORY) << "the big allocation";
        }
    }

    // One client's allocation needs compaction while the other client's load waits on the held
    // transfer queue: the compaction lets the board go while it waits for that load, the load's
    // owner is served meanwhile (a request that queues nothing), and once the queue runs the load
    // lands and the compaction completes.
    void compaction_under_pending_load() {
        const unsigned c = any_client(), other = 1 - c;
        const uint32_t id = buffer_of(other, 0);
        if (id == kNoEvent || model_[0][id].damaged) return;
        ModelBuffer& b = model_[0][id];
        const auto [origin, extents] = random_box(b);
        const std::vector<uint8_t> data = bytes_of(other, extents.volume());
        const uint32_t host = client(other).host_memory(uint32_t(data.size()), data);
        platform::BoardModel& board = machine_->board(0);
        board.hang_queue(kTransferQueue);
        const auto r = client(other).load(box_transfer(id, origin, extents, host));
        ASSERT_EQ(r.status, 0u) << "load";
        const std::string waiting = "Waiting for events to finish in queue 0.";
        const std::size_t waits = count_of(log(), waiting);
        std::future<int32_t> big = std::async(std::launch::async, [&] { return big_allocation(c); });
        EXPECT_TRUE(kx7350_test::eventually([&] {
            return big.wait_for(std::chrono::seconds(0)) == std::future_status::ready || count_of(log(), waiting) > waits;
        }));
        EXPECT_EQ(client(other).configuration().status, 0u) << "a request that queues nothing, while the compaction waits";
        board.release_queue(kTransferQueue);
        ASSERT_EQ(client(other).sync({r.event_id}).status, 0u) << "sync of the load";
        b.write(origin, extents, data);
        const int32_t status = big.get();
        if (status != 0 && !(copies_waiting_ && status == KX7350_DR_ERR_LIMIT)) {
            EXPECT_EQ(status, KX7350_DR_ERR_NO_HW_MEMORY) << "the big allocation";
        }
        client(other).process->free(host);
    }

    // One client's resize whose copy waits for queue room: the copy queue is held and full of a
    // third process's empty renders, the last of which sleeps for room. The resize waits for its
    // room with the board let go (the drain tests time the other clients meanwhile); once the
    // queue runs, the renders and the resize complete with the bytes in place. The driver's polls
    // take a fiftieth of their time here: where the resize's wait runs out before the test lets the
    // queue go (its default bound, 0.2 s), the queue counts as hung and the full reset comes first:
    // the resize answers 4 with its buffer as it was, the renders fail; where its fence runs out
    // behind the renders (0.4 s), it answers 2 with its buffer as it was, and the driver holds the
    // region the late copy writes.
    void resize_behind_full_copy_queue() {
        const unsigned c = any_client(), other = 1 - c;
        const uint32_t id = buffer_of(c, 0);
        // Not while an earlier fence that ran out may still hold the transfer queue: its block
        // waits behind the held copy queue, and the resize would wait for the transfer queue.
        if (id == kNoEvent || copies_waiting_ || regions_held_) return;
        platform::BoardModel& board = machine_->board(0);
        BoardClient filler(machine_->create_process(), 0);
        ASSERT_TRUE(filler.valid());
        Kx7350_dr_all_buffers_data set{};
        for (auto& position : set.buffers) position.buffer_id = kNoEvent;
        for (auto& table : set.luts) table.buffer_id = kNoEvent;
        std::vector<uint8_t> set_bytes(sizeof set);
        std::memcpy(set_bytes.data(), &set, sizeof set);
        const uint32_t set_at = filler.host_memory(uint32_t(sizeof set), set_bytes);
        // The wait's line, for this step.
        const uint64_t mask = filler.trace_mask();
        EXPECT_EQ(filler.set_trace_mask(mask | uint64_t{LOG_INFO} << (4 * KX7350_MODULE_CQUEUE)), 0u);
        board.hang_queue(kCopyQueue);
        std::vector<uint32_t> renders;
        uint32_t refused = 0;
        std::atomic<bool> released{false};  // the render asleep for room is the last one
        Joined filling(std::thread([&] {
                           for (int i = 0; i < 200 && refused == 0 && !released; ++i) {
                               Kx7350_dr_render r{};
                               r.status = kUnanswered;
                               r.render_id = r.lut_load_id = r.load_id = r.unload_id = kNoEvent;
                               r.all_buffers_data = set_at;
                               filler.request(KX7350_DR_IOCTL_RENDER, &r);
                               if (r.status == 0) renders.push_back(r.render_id);
                               refused = r.status;
                           }
                       }),
                       [&] { board.release_queue(kCopyQueue); });
        EXPECT_TRUE(kx7350_test::eventually([&] { return client(other).queue_state().queue[kCopyQueue].clients_asleep == 1; }))
            << "the renders did not fill the copy queue";
        const std::string waiting = "Command Queue Full, busy waiting";
        const std::size_t waits = count_of(log(), waiting);
        std::future<int32_t> resize = std::async(std::launch::async, [&] { return client(c).resize(id, resize_shape()).status; });
        EXPECT_TRUE(kx7350_test::eventually([&] {
            return resize.wait_for(std::chrono::seconds(0)) == std::future_status::ready || count_of(log(), waiting) > waits;
        }));
        released = true;
        board.release_queue(kCopyQueue);
        filling.join();
        const int32_t status = resize.get();
        const bool hung = status == KX7350_DR_ERR_HW_HANG && !model_[0][id].damaged;
        if (hung) {
            EXPECT_NE(log().find("Command queue 2 still full after busy wait"), std::string::npos) << "resize";
            regions_held_ = false;
        } else if (status == KX7350_DR_ERR_LIMIT) {
            EXPECT_NE(log().find("Waited 20001ms and copy not complete, failing."), std::string::npos) << "resize";
            regions_held_ = true;
        } else {
            resized(c, id, status);
        }
        // A render asleep for room when a reset comes reserves afresh on the restarted queue.
        EXPECT_EQ(refused, 0u) << "the renders that filled the copy queue";
        for (std::size_t i = 0; i < renders.size(); i += KX7350_DR_SYNC_MAX_EVENTS) {
            const std::vector<uint32_t> group(renders.begin() + std::ptrdiff_t(i),
                                              renders.begin() + std::ptrdiff_t(std::min(renders.size(), i + KX7350_DR_SYNC_MAX_EVENTS)));
            const uint32_t synced = filler.sync(group).status;
            if (!hung) {
                EXPECT_EQ(synced, 0u) << "sync of the renders";
            }
        }
        EXPECT_EQ(filler.set_trace_mask(mask), 0u);
        filler.close();
    }

    void portal_write() {
        const unsigned c = any_client();
        const uint32_t id = buffer_of(c, 0);
        if (id != kNoEvent) write_through_portal(c, id);
    }
    void write_through_portal(unsigned c, uint32_t id) {
        ModelBuffer& b = model_[0][id];
        // A portal box has a power-of-two extent on each axis.
        const auto power_up_to = [&](int limit) {
            int p = 1;
            for (int n = pick(0, 4); n > 0 && p * 2 <= limit; --n) p *= 2;
            return p;
        };
        const Xyz box{power_up_to(b.shape.x), power_up_to(b.shape.y), 1};
        const auto m = client(c).map(id, {2, box.x, box.y, box.z}, 3);
        if (b.damaged) {
            EXPECT_EQ(m.status, uint32_t(KX7350_DR_ERR_HW_HANG)) << "map of a damaged buffer";
            return;
        }
        ASSERT_EQ(m.status, 0u) << "map";
        const std::vector<uint8_t> data = bytes_of(c, box.volume());
        ASSERT_TRUE(client(c).process->write(uint32_t(m.uva), data.data(), uint32_t(data.size())));
        EXPECT_EQ(client(c).unmap(m.map_id), 0u);
        b.write({}, box, data);
    }

    // A client's full reset: the queues restart empty, board memory stays.
    void full_reset() {
        EXPECT_EQ(client(any_client()).full_reset(), 0u);
        regions_held_ = false;
    }

    // The machine crashes and reboots with board memory kept: every buffer's bytes are still at
    // its place. The driver starts afresh, so the buffers are gone for the new clients.
    void crash_reboot() {
        std::map<uint32_t, uint64_t> places[2];
        for (unsigned board = 0; board < 2; ++board)
            for (const auto& [id, b] : model_[board]) places[board][id] = address_of(id, board);
        for (Client& c : clients_)
            for (auto& handle : c.on) handle.reset();
        ASSERT_EQ(machine_->crash_and_reboot(), STATUS_SUCCESS);
        regions_held_ = false;
        for (unsigned board = 0; board < 2; ++board) {
            for (const auto& [id, b] : model_[board])
                if (!b.damaged) expect_on_board(board, id, b, places[board][id]);
            model_[board].clear();
        }
        connect();
    }

    // ---- resets between the chunks of a transfer ----
    // What comes while a chunked transfer sleeps for room between its chunks (or while the halves
    // of peer copies wait on a stopped queue: then it falls on one board, its queue 0).
    enum class Strike {
        class_reset,      // a client resets the load or the unload class: both on the transfer queue
        full_reset,       // a client resets the whole board
        error_interrupt,  // a command error of the queue: the interrupt work resets the board
        other_queue,      // a client resets the render class, then the queue runs on
        none,             // the queue runs on
    };
    static const char* name_of(Strike s) {
        switch (s) {
            case Strike::class_reset: return "class reset";
            case Strike::full_reset: return "full reset";
            case Strike::error_interrupt: return "error interrupt";
            case Strike::other_queue: return "reset of another queue";
            case Strike::none: return "no reset";
        }
        return "?";
    }
    // The strikes that restart the queue.
    static bool resets(Strike s) {
        return s == Strike::class_reset || s == Strike::full_reset || s == Strike::error_interrupt;
    }

    // One client's chunked load or unload of a fresh cube sleeps for room between its chunks: the
    // board does not run the load queue, and the other client's small loads and unloads fill its
    // ring but for one block, which the transfer's first chunk takes. Then the strike; a reset
    // ended the transfer with its first chunk queued, so it answers 4, the cube holds some mix of
    // its old and new bytes, and the other client's transfers fail. Otherwise all completes.
    void reset_between_chunks() {
        if (model_[0].size() >= kMaxBuffers) return;
        const unsigned mover = any_client(), other = 1 - mover;
        const bool load = pick(0, 1) == 0;
        const Strike strike = Strike(pick(0, 4));
        const bool restarts = resets(strike);
        // The other client's buffers that the small transfers reach.
        std::vector<uint32_t> targets;
        for (const auto& [id, b] : model_[0])
            if (b.owner == other && !b.damaged && targets.size() < kRingFillBuffers) targets.push_back(id);
        while (targets.size() < kRingFillBuffers && model_[0].size() < kMaxBuffers + kRingFillBuffers) {
            const uint32_t id = new_buffer(other, 0, 0);
            if (id == kNoEvent) return;
            targets.push_back(id);
        }
        if (targets.size() < kRingFillBuffers) return;
        const std::string variant = std::string("  chunked ") + (load ? "load, " : "unload, ") + name_of(strike);
        SCOPED_TRACE(variant);
        ++taken_[variant];
        const uint32_t cube = loaded_cube(mover, false);
        if (cube == kNoEvent) return;

        platform::BoardModel& board = machine_->board(0);
        board.hang_queue(kTransferQueue);
        BoardClient& filler_client = client(other);
        const std::vector<uint8_t> filler_bytes = bytes_of(other, 16);
        const RingFill fill = fill_ring(filler_client, kTransferQueue, targets, filler_bytes);
        EXPECT_TRUE(fill.full) << "the small transfers did not fill the ring";
        const uint32_t used_before = filler_client.queue_state().queue[kTransferQueue].used;

        ModelBuffer& b = model_[0][cube];
        const std::vector<uint8_t> data = load ? bytes_of(mover, b.shape.bytes()) : std::vector<uint8_t>{};
        const uint32_t host = pitched_memory(mover, b.shape, data);
        const auto request = pitched(cube, b.shape, host);
        Kx7350_dr_buffer_load result{};
        result.status = kUnanswered;
        BoardClient& mover_client = client(mover);
        Joined transfer(std::thread([&, load] {
                            result = mover_client.transfer(load ? KX7350_DR_IOCTL_BUFFER_LOAD : KX7350_DR_IOCTL_BUFFER_UNLOAD,
                                                           request);
                        }),
                        [&] { board.release_queue(kTransferQueue); });
        EXPECT_TRUE(kx7350_test::eventually(
            [&] { return filler_client.queue_state().queue[kTransferQueue].clients_asleep == 1; }))
            << "the chunked transfer did not go to sleep for room";
        EXPECT_EQ(filler_client.queue_state().queue[kTransferQueue].used, used_before + 2)
            << "the transfer's first chunk was not queued before it slept";

        switch (strike) {
            case Strike::class_reset: {
                const bool load_class = pick(0, 1) == 0;
                EXPECT_EQ(filler_client.class_reset(load_class, false, !load_class), 0u);
                break;
            }
            case Strike::full_reset: EXPECT_EQ(filler_client.full_reset(), 0u); break;
            case Strike::error_interrupt: board.raise_interrupt(KX7350_INT_COMMAND_ERROR << kTransferQueue); break;
            case Strike::other_queue:
                EXPECT_EQ(filler_client.class_reset(false, true, false), 0u);
                board.release_queue(kTransferQueue);
                break;
            case Strike::none: board.release_queue(kTransferQueue); break;
        }
        transfer.join();
        if (strike == Strike::full_reset || strike == Strike::error_interrupt) regions_held_ = false;

        if (restarts) {
            EXPECT_EQ(result.status, uint32_t(KX7350_DR_ERR_HW_HANG)) << "a transfer whose queued chunk a reset threw away";
            if (load) b.lose({}, b.whole());
        } else {
            EXPECT_EQ(result.status, 0u) << "a transfer that slept for room";
            if (result.status == 0) {
                EXPECT_EQ(mover_client.sync({result.event_id}).status, 0u);
                if (load) {
                    b.write({}, b.whole(), data);
                } else if (const std::string bad = b.mismatch(read_pitched(mover, host, b.shape)); !bad.empty()) {
                    ADD_FAILURE() << "chunked unload of buffer " << std::hex << cube << std::dec << ": " << bad;
                }
            } else if (load) {
                b.lose({}, b.whole());
            }
        }
        // The other client's transfers: thrown away by a reset, run otherwise.
        EXPECT_TRUE(fill_synced(filler_client, fill, restarts ? uint32_t(KX7350_DR_ERR_HW_HANG) : 0u))
            << "sync of the transfers that filled the ring";
        for (const uint32_t id : fill.loaded) {
            ModelBuffer& t = model_[0][id];
            if (restarts) {
                t.lose({}, {16, 1, 1});
            } else {
                t.write({}, {16, 1, 1}, filler_bytes);
            }
        }
        free_fill(filler_client, fill);
        mover_client.process->free(host);
        EXPECT_TRUE(board.wait_idle(std::chrono::seconds(20)));
    }

    // ---- compaction fence time-outs ----
    // How a compaction's copies end after its fence timed out.
    enum class Ending {
        runs_on,          // the copy queue runs again: the late copies run
        class_reset,      // a client resets the render class: the copies are thrown away
        full_reset,       // a client resets the board
        error_interrupt,  // a command error of the copy queue: the interrupt work resets the board
    };
    static const char* name_of(Ending e) {
        switch (e) {
            case Ending::runs_on: return "copies run late";
            case Ending::class_reset: return "render class reset";
            case Ending::full_reset: return "full reset";
            case Ending::error_interrupt: return "error interrupt";
        }
        return "?";
    }

    // A buffer is freed, then the copy queue stops and an allocation needs compaction: the
    // compaction's fence times out, or, when its copies fill the stopped queue, their wait for room
    // outlasts the queue's time-out and the board is reset as hung (4). Every buffer it moved is
    // damaged from then on (4 to its owner's reads until freed), and no other buffer changes: not
    // while the copies may still run, when the other client places a new buffer and writes it
    // through a portal, and a load waits behind the compaction, nor when they run late or a reset
    // throws them away.
    void compaction_timeout() {
        const Ending ending = Ending(pick(0, 3));
        const std::string variant = std::string("  fence time-out, ") + name_of(ending);
        SCOPED_TRACE(variant);
        ++taken_[variant];
        const unsigned c = any_client(), other = 1 - c;
        if (!model_[0].empty()) {
            const std::vector<uint32_t> ids = ids_on(0);
            const uint32_t gone = ids[rng_() % ids.size()];
            ASSERT_EQ(client(model_[0][gone].owner).detach(gone), 0);
            model_[0].erase(gone);
        }
        std::map<uint32_t, uint64_t> before;
        for (const auto& [id, b] : model_[0]) before[id] = address_of(id);
        platform::BoardModel& board = machine_->board(0);
        board.hang_queue(kCopyQueue);
        const std::string failed = "renders not complete. Failing compact.";
        const std::size_t failures = count_of(log(), failed);
        const std::string lost = "was not confirmed, contents lost.";
        const std::size_t losses = count_of(log(), lost);
        const std::string full = "Command queue 2 still full after busy wait";
        std::size_t full_resets = count_of(log(), full);
        const std::size_t step_start = log().size();
        // The compaction's answer: 2 when its fence timed out, 4 when the queue was reset as hung
        // while its copies waited for room.
        const auto expect_failed_compaction = [&](int32_t status, const char* what) {
            if (status == 0 || status == KX7350_DR_ERR_NO_HW_MEMORY) return;
            const std::size_t resets = count_of(log(), full);
            EXPECT_EQ(status, resets > full_resets ? KX7350_DR_ERR_HW_HANG : KX7350_DR_ERR_LIMIT) << what;
            full_resets = resets;
        };
        expect_failed_compaction(big_allocation(c), "the big allocation");

        // While the copies may still run: the other client places a new buffer (its allocation
        // may need a compaction too, which times out as well) and writes it through a portal,
        // and a load queues behind the compaction.
        uint32_t placed = kNoEvent;
        if (model_[0].size() < kMaxBuffers) {
            const Shape wanted{2, 16 * pick(1, 2), pick(4, 16), pick(2, 8)};
            const auto r = client(other).allocate(wanted, 0);
            if (r.status == 0) {
                const buffer_size& p = r.buffer_descriptor.buffer_size;
                placed = r.buffer_id;
                model_[0][placed] = ModelBuffer(other, {2, p.width, p.height, p.depth});
                before[placed] = address_of(placed);
            } else {
                expect_failed_compaction(r.status, "an allocation while the copy queue stands");
            }
        }
        const bool timed_out = count_of(log(), failed) > failures;
        // A time-out leaves the regions its copies reach held; the full reset of a hung queue
        // releases what was held before it.
        const std::string text = log();
        const std::size_t last_time_out = text.rfind(failed), last_reset = text.rfind(full);
        const bool reset_since = last_reset != std::string::npos && last_reset >= step_start;
        if (timed_out && (!reset_since || last_time_out > last_reset))
            regions_held_ = true;
        else if (reset_since)
            regions_held_ = false;
        // Copies enough to fill the stopped queue fail the compaction before its fence: the reset
        // of the full queue throws them away, and the moves it made are not confirmed either.
        const bool failed_compaction = timed_out || count_of(log(), lost) > losses;
        for (auto& [id, b] : model_[0]) {
            if (address_of(id) == before[id]) continue;
            EXPECT_TRUE(failed_compaction) << "buffer " << std::hex << id << " moved without a compaction that failed";
            if (!b.damaged) ++taken_["  buffers damaged"];
            b.damaged = true;
        }
        if (placed != kNoEvent) {
            write_through_portal(other, placed);
            ++taken_["  placed while copies may run"];
        }
        const uint32_t late = buffer_of(c, 0, true);
        Kx7350_dr_buffer_load queued{};
        std::vector<uint8_t> late_bytes;
        Xyz origin, extents;
        uint32_t late_host = 0;
        if (late != kNoEvent) {
            std::tie(origin, extents) = random_box(model_[0][late]);
            late_bytes = bytes_of(c, extents.volume());
            late_host = client(c).host_memory(uint32_t(late_bytes.size()), late_bytes);
            queued = client(c).load(box_transfer(late, origin, extents, late_host));
            EXPECT_EQ(queued.status, 0u) << "a load queued behind the compaction";
        }

        switch (ending) {
            case Ending::runs_on: board.release_queue(kCopyQueue); break;
            case Ending::class_reset: EXPECT_EQ(client(other).class_reset(false, true, false), 0u); break;
            case Ending::full_reset:
                EXPECT_EQ(client(other).full_reset(), 0u);
                regions_held_ = false;
                break;
            case Ending::error_interrupt: {
                // The interrupt work's full reset writes this line first, and holds the board
                // until it is done: whatever the clients ask next comes after it.
                const std::string resetting = "not render hang.";
                const std::size_t resets = count_of(log(), resetting);
                board.raise_interrupt(KX7350_INT_COMMAND_ERROR << kCopyQueue);
                EXPECT_TRUE(kx7350_test::eventually([&] { return count_of(log(), resetting) > resets; }))
                    << "the interrupt work did not reset the board";
                regions_held_ = false;
                break;
            }
        }
        board.release_queue(kCopyQueue);
        if (late != kNoEvent && queued.status == 0) {
            const uint32_t s = client(c).sync({queued.event_id}).status;
            ModelBuffer& b = model_[0][late];
            if (s == 0) {
                b.write(origin, extents, late_bytes);
            } else {
                EXPECT_EQ(s, uint32_t(KX7350_DR_ERR_HW_HANG)) << "sync of the load queued behind the compaction";
                EXPECT_NE(ending, Ending::runs_on) << "the load failed though no reset came";
                b.lose(origin, extents);
            }
        }
        if (late_host) client(c).process->free(late_host);
        EXPECT_TRUE(board.wait_idle(std::chrono::seconds(20)));
    }

    // ---- resets while peer copies are queued ----
    // The strike on `board`, through client c where a client asks for it. Comes back once the
    // driver has handled it.
    void strike_peer(Strike strike, unsigned board, unsigned c) {
        switch (strike) {
            case Strike::class_reset: EXPECT_EQ(client(c, board).class_reset(true, false, true), 0u); break;
            case Strike::full_reset: EXPECT_EQ(client(c, board).full_reset(), 0u); break;
            case Strike::error_interrupt: {
                // The interrupt work's full reset writes this line first, and holds the board
                // until it is done: whatever the clients ask next comes after it.
                const std::string resetting = "not render hang.";
                const std::size_t before = count_of(log(), resetting);
                machine_->board(board).raise_interrupt(KX7350_INT_COMMAND_ERROR << kTransferQueue);
                EXPECT_TRUE(kx7350_test::eventually([&] { return count_of(log(), resetting) > before; }))
                    << "the interrupt work did not reset board " << board;
                break;
            }
            case Strike::other_queue: EXPECT_EQ(client(c, board).class_reset(false, true, false), 0u); break;
            case Strike::none: break;
        }
        const bool full = strike == Strike::full_reset || strike == Strike::error_interrupt;
        if (board == 0 && full) regions_held_ = false;
    }

    // A destination on board `to` for a copy of client c: one of the client's there that lets
    // others write once it has a few, else a fresh one; kNoEvent when there is none.
    uint32_t copy_destination(unsigned c, unsigned to) {
        std::vector<uint32_t> writable;
        for (const auto& [id, b] : model_[to])
            if (b.owner == c && b.others_write && !b.damaged) writable.push_back(id);
        if (writable.size() >= 4) return writable[rng_() % writable.size()];
        return model_[to].size() < kMaxBuffers ? new_buffer(c, to, kOthersWrite) : kNoEvent;
    }

    // A copy by client c from a usable buffer of `from_board` to the peer board, sent; false
    // (nothing sent) when there is no source or destination.
    bool queue_copy(unsigned c, unsigned from_board, std::vector<QueuedCopy>* copies) {
        const uint32_t source = buffer_of(c, from_board, true);
        if (source == kNoEvent) return false;
        const uint32_t dest = copy_destination(c, 1 - from_board);
        if (dest == kNoEvent) return false;
        copies->push_back(send_copy(c, from_board, source, dest));
        EXPECT_EQ(copies->back().sent.status, 0u) << "a copy queued on a stopped queue";
        if (copies->back().sent.status == 0) return true;
        copies->pop_back();
        return false;
    }

    // The status event `id` retired with. Where a reset must have retired it, it is looked at
    // without sleeping: a sync that timed out would find a hang and reset the board itself, and
    // so end a half that the reset had left queued. kUnanswered when it has not retired.
    uint32_t retired_status(BoardClient& c, uint32_t id, bool reset_ended) {
        if (!reset_ended) return c.sync({id}).status;
        Kx7350_dr_sync s{};
        kx7350_test::eventually([&] {
            s = c.sync({id}, 0);
            return s.events[0].occurred == 1;
        });
        return s.events[0].occurred == 1 ? s.status : kUnanswered;
    }

    // Both halves of each copy retire: all arrived (0), or a reset threw them all away (4).
    void expect_copies_end(const std::vector<QueuedCopy>& copies, bool thrown_away) {
        const uint32_t want = thrown_away ? uint32_t(KX7350_DR_ERR_HW_HANG) : 0u;
        for (const QueuedCopy& q : copies) {
            const uint32_t unload = retired_status(client(q.owner, q.from_board), q.sent.event_id, thrown_away);
            const uint32_t load = retired_status(client(q.owner, q.to_board()), q.sent.dest_event_id, thrown_away);
            EXPECT_EQ(unload, want) << "the source's half of the copy from board " << q.from_board;
            EXPECT_EQ(load, want) << "the destination's half of the copy from board " << q.from_board;
            // The model follows the destination's event: that is what its owner is told.
            copied(q, load == 0);
        }
    }

    // The destination of a thrown-away copy is freed while the copy's source half would still
    // wait on its stopped queue, and the other client's buffer of the same extents, loaded
    // whole, takes its place: when the queue runs again, nothing of the old copy reaches it.
    void place_over_destination(const QueuedCopy& q) {
        const unsigned to = q.to_board(), other = 1 - q.owner;
        const Shape shape = model_[to][q.dest].shape;
        ASSERT_EQ(client(q.owner, to).detach(q.dest), 0);
        model_[to].erase(q.dest);
        const uint32_t id = new_buffer(other, to, kOthersWrite, shape);
        if (id == kNoEvent) return;
        ModelBuffer& b = model_[to][id];
        const std::vector<uint8_t> data = bytes_of(other, b.shape.bytes());
        BoardClient& owner = client(other, to);
        const uint32_t host = owner.host_memory(b.shape.bytes(), data);
        const auto r = owner.load(BoardClient::whole(id, b.shape, host));
        EXPECT_EQ(r.status, 0u) << "load of the buffer placed over a thrown-away copy's destination";
        if (r.status == 0 && owner.sync({r.event_id}, 20000).status == 0) {
            b.write({}, b.whole(), data);
        } else {
            ADD_FAILURE() << "the load of the buffer placed over a thrown-away copy's destination did not run";
        }
        owner.process->free(host);
        ++taken_["  placed over a thrown-away copy"];
    }

    // One client's copy between the boards is queued while the source's or the destination's
    // queue 0 stands still (the halves wait there, the other for its handshake), then the strike
    // on either board. A reset of either half's queue ends both (4), and the destination holds
    // some mix of its old bytes and the source's; otherwise the copy arrives whole.
    void reset_during_peer_copy() {
        const Strike strike = Strike(pick(0, 4));
        const unsigned c = any_client();
        const unsigned from = unsigned(pick(0, 1)), to = 1 - from;
        const int wait = pick(0, 2);  // the source's queue stopped, the destination's, or the copy asleep
        const bool hold_source = wait != 1, strike_source = pick(0, 1) == 0;
        const unsigned held = hold_source ? from : to, struck = strike_source ? from : to;
        const char* waits[] = {"source stopped", "destination stopped", "asleep for room"};
        const std::string variant = std::string("  copy, ") + waits[wait] + ", " + name_of(strike) +
                                    (strike_source ? " of the source" : " of the destination");
        SCOPED_TRACE(variant);
        if (wait == 2) {
            copy_asleep_for_room(c, from, strike, struck, variant);
            return;
        }
        const StoppedQueue stopped(machine_->board(held), copies_waiting_);
        std::vector<QueuedCopy> copies;
        if (!queue_copy(c, from, &copies)) return;
        ++taken_[variant];
        strike_peer(strike, struck, 1 - c);
        if (!resets(strike)) stopped.release();
        expect_copies_end(copies, resets(strike));
        if (resets(strike) && hold_source && pick(0, 1) == 0) place_over_destination(copies.front());
        stopped.release();
        EXPECT_TRUE(machine_->board(0).wait_idle(std::chrono::seconds(20)));
        EXPECT_TRUE(machine_->board(1).wait_idle(std::chrono::seconds(20)));
    }

    // One client's copy sleeps for room on the source's queue 0 after its entry: the board does
    // not run that queue, and the other client's small transfers fill its ring but for one block,
    // which the copy's entry takes. Then the strike on either board. A reset ends the copy at
    // once: it queues nothing more and answers 4, its destination's event fails, and so do the
    // small transfers (the copy's lost halves take the source's queue 0 with them). Otherwise the
    // copy and the small transfers complete.
    void copy_asleep_for_room(unsigned c, unsigned from, Strike strike, unsigned struck,
                              const std::string& variant) {
        const unsigned other = 1 - c, to = 1 - from;
        // Buffers on board 1 let others write: a later copy may reach any of them.
        const uint32_t share = from == 1 ? kOthersWrite : 0;
        std::vector<uint32_t> targets;
        for (const auto& [id, b] : model_[from])
            if (b.owner == other && !b.damaged && targets.size() < kRingFillBuffers) targets.push_back(id);
        while (targets.size() < kRingFillBuffers && model_[from].size() < kMaxBuffers + kRingFillBuffers) {
            const uint32_t id = new_buffer(other, from, share);
            if (id == kNoEvent) return;
            targets.push_back(id);
        }
        const uint32_t source = buffer_of(c, from, true);
        if (targets.size() < kRingFillBuffers || source == kNoEvent) return;
        const uint32_t dest = copy_destination(c, to);
        if (dest == kNoEvent) return;
        ++taken_[variant];

        const StoppedQueue stopped(machine_->board(from), copies_waiting_);
        BoardClient& filler = client(other, from);
        const std::vector<uint8_t> filler_bytes = bytes_of(other, 16);
        const RingFill fill = fill_ring(filler, kTransferQueue, targets, filler_bytes);
        EXPECT_TRUE(fill.full) << "the small transfers did not fill the ring";
        QueuedCopy q = plan_copy(c, from, source, dest);
        q.sent.status = kUnanswered;
        Joined copying(std::thread([&] { send(q); }), [&] { stopped.release(); });
        EXPECT_TRUE(kx7350_test::eventually(
            [&] { return filler.queue_state().queue[kTransferQueue].clients_asleep == 1; }))
            << "the copy did not go to sleep for room";
        strike_peer(strike, struck, other);
        if (!resets(strike)) stopped.release();
        copying.join();

        if (resets(strike)) {
            EXPECT_EQ(q.sent.status, uint32_t(KX7350_DR_ERR_HW_HANG)) << "a copy whose entry a reset threw away";
            EXPECT_EQ(q.sent.event_id, kNoEvent) << "a copy that answered 4";
            EXPECT_EQ(retired_status(client(c, to), q.sent.dest_event_id, true), uint32_t(KX7350_DR_ERR_HW_HANG))
                << "the destination's half of a copy that answered 4";
            copied(q, false);
        } else {
            EXPECT_EQ(q.sent.status, 0u) << "a copy that slept for room";
            if (q.sent.status == 0) expect_copies_end({q}, false);
        }
        EXPECT_TRUE(fill_synced(filler, fill, resets(strike) ? uint32_t(KX7350_DR_ERR_HW_HANG) : 0u))
            << "sync of the transfers that filled the ring";
        for (const uint32_t id : fill.loaded) {
            ModelBuffer& t = model_[from][id];
            if (resets(strike)) {
                t.lose({}, {16, 1, 1});
            } else {
                t.write({}, {16, 1, 1}, filler_bytes);
            }
        }
        free_fill(filler, fill);
        stopped.release();
        EXPECT_TRUE(machine_->board(0).wait_idle(std::chrono::seconds(20)));
        EXPECT_TRUE(machine_->board(1).wait_idle(std::chrono::seconds(20)));
    }

    // Copies both ways between the boards, of both clients, queued while one board's queue 0
    // stands still; then a full reset of one board (a client's, or the interrupt work's). Every
    // copy has a half on the board reset, so every copy ends with 4 on both boards; the ones
    // whose source half waits on the stopped queue have their destinations taken over by the
    // other client meanwhile.
    void full_reset_with_peer_copies() {
        const unsigned held = unsigned(pick(0, 1)), struck = unsigned(pick(0, 1));
        const Strike strike = pick(0, 1) == 0 ? Strike::full_reset : Strike::error_interrupt;
        const std::string variant = std::string("  board ") + std::to_string(held) + " stopped, " + name_of(strike) +
                                    " of board " + std::to_string(struck);
        SCOPED_TRACE(variant);
        const StoppedQueue stopped(machine_->board(held), copies_waiting_);
        std::vector<QueuedCopy> copies;
        for (unsigned c = 0; c < kClients; ++c)
            for (const unsigned from : {0u, 1u})
                if (pick(0, 2) != 0) queue_copy(c, from, &copies);
        if (copies.empty()) return;
        ++taken_[variant];
        strike_peer(strike, struck, any_client());
        expect_copies_end(copies, true);
        for (const QueuedCopy& q : copies)
            if (q.from_board == held && pick(0, 1) == 0) place_over_destination(q);
        stopped.release();
        EXPECT_TRUE(machine_->board(0).wait_idle(std::chrono::seconds(20)));
        EXPECT_TRUE(machine_->board(1).wait_idle(std::chrono::seconds(20)));
    }

    // ---- checks ----
    Shape attach_shape(unsigned c, uint32_t id) {
        Kx7350_dr_buffer_attach r = kx7350_test::buffer_attach_record(id);
        client(c).request(KX7350_DR_IOCTL_BUFFER_ATTACH, &r);
        EXPECT_EQ(r.status, 0) << "attach";
        EXPECT_EQ(client(c).detach(id), 0);  // the attach's own lock given back
        const buffer_size& p = r.buffer_descriptor.buffer_size;
        return {2, p.width, p.height, p.depth};
    }

    // Where the driver keeps a buffer now (compaction moves them).
    uint64_t address_of(uint32_t id, unsigned board = 0) {
        platform::Machine::KernelThread thread(*machine_);
        per_device* pdev = kx7350_host()->board_table[board];
        MUTEX_ENTER(nullptr, pdev->per_device_mutex);
        const buffer_record* r = pdev->hwmem.buffer_info[id & 0xFF].buffer_record;
        const uint64_t address = r ? r->address : ~uint64_t{0};
        MUTEX_EXIT(nullptr, pdev->per_device_mutex);
        return address;
    }

    void expect_on_board(unsigned board, uint32_t id, const ModelBuffer& b, uint64_t address) {
        ASSERT_TRUE(machine_->board(board).wait_idle(std::chrono::seconds(20)));
        std::vector<uint8_t> seen(b.bytes.size());
        ASSERT_TRUE(machine_->board(board).peek(address, seen.data(), seen.size())) << "buffer " << std::hex << id;
        if (const std::string bad = b.mismatch(seen); !bad.empty())
            ADD_FAILURE() << "board " << board << " buffer " << std::hex << id << " of client " << b.owner << std::dec
                          << ": " << bad;
    }
    void verify_board() {
        for (unsigned board = 0; board < 2; ++board)
            for (const auto& [id, b] : model_[board]) {
                if (b.damaged) {
                    expect_unloaded(board, id);
                } else {
                    expect_on_board(board, id, b, address_of(id, board));
                }
            }
    }

    // Through the owner's unload: the model's bytes, or 4 for a damaged buffer.
    void expect_unloaded(unsigned board, uint32_t id) {
        const ModelBuffer& b = model_[board][id];
        BoardClient& c = client(b.owner, board);
        const uint32_t host = c.host_memory(b.shape.bytes());
        const auto r = c.unload(BoardClient::whole(id, b.shape, host));
        if (b.damaged) {
            EXPECT_EQ(r.status, uint32_t(KX7350_DR_ERR_HW_HANG)) << "unload of damaged buffer " << std::hex << id;
            c.process->free(host);
            return;
        }
        ASSERT_EQ(r.status, 0u) << "unload";
        ASSERT_EQ(c.sync({r.event_id}).status, 0u) << "sync of the unload";
        const std::vector<uint8_t> seen = c.read(host, b.shape.bytes());
        c.process->free(host);
        if (const std::string bad = b.mismatch(seen); !bad.empty())
            ADD_FAILURE() << "unload of board " << board << " buffer " << std::hex << id << std::dec << ": " << bad;
    }
    void verify_through_client() {
        for (unsigned board = 0; board < 2; ++board)
            for (const uint32_t id : ids_on(board)) expect_unloaded(board, id);
    }

    std::mt19937 rng_;
    std::unique_ptr<Machine> machine_;
    Client clients_[kClients];
    std::map<uint32_t, ModelBuffer> model_[2];  // the buffers of board 0 and of board 1
    std::map<std::string, unsigned> taken_;
    bool regions_held_ = false;  // the driver may hold board-0 memory since a fence timed out
    bool copies_waiting_ = false;  // peer copies wait on a stopped queue
};

// The step kinds.
const std::vector<IntegrityRun::Step>& IntegrityRun::steps() {
    static const std::vector<Step> table = {
        {"allocate", 4, &IntegrityRun::allocate},
        {"load", 6, &IntegrityRun::load},
        {"unload", 2, &IntegrityRun::unload},
        {"free", 2, &IntegrityRun::free},
        {"resize", 2, &IntegrityRun::resize},
        {"compact", 2, &IntegrityRun::compact},
        {"portal write", 3, &IntegrityRun::portal_write},
        {"crash reboot", 1, &IntegrityRun::crash_reboot},
        {"full reset", 1, &IntegrityRun::full_reset},
        {"chunked load", 1, &IntegrityRun::chunked_load},
        {"peer copy", 3, &IntegrityRun::peer_copy},
        {"reset between chunks", 1, &IntegrityRun::reset_between_chunks},
        {"compaction fence time-out", 1, &IntegrityRun::compaction_timeout},
        {"compaction under a pending load", 1, &IntegrityRun::compaction_under_pending_load},
        {"resize behind a full copy queue", 1, &IntegrityRun::resize_behind_full_copy_queue},
        {"reset during a peer copy", 1, &IntegrityRun::reset_during_peer_copy},
        {"full reset of one peer, copies queued", 1, &IntegrityRun::full_reset_with_peer_copies},
    };
    return table;
}

TEST(IntegrityRun, EveryByteWhereTheModelSaysAfterEveryStep) {
    const uint32_t seed = kx7350_test::test_seed();
    IntegrityRun run(seed);
    run.run(integrity_steps());
    if (::testing::Test::HasFailure()) std::printf("failing seed: KX7350_TEST_SEED=%u\n", seed);
}

}  // namespace
}  // namespace reliability
