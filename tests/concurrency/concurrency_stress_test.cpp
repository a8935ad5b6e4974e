// Many clients on many boards at once: 8 boards (4 dual boards, so that copies go between the
// halves of each), 16 opens on each, every open a client thread
// sending a random mix of requests of every class for a bounded time. The run must finish (no
// deadlock: a watchdog ends the process when it stops answering), write no lock-order complaint
// into the trace log, answer every request, and report how many requests of each class completed,
// with a minimum per class, so that a run that stalls early cannot pass by running out of time. On
// a busy machine the clients go on past the set time until every class has its minimum, within a
// number of requests far beyond what a working driver needs. Both bounds count what the run does,
// not the time it takes, so that the verdict depends on the driver, not on how much processor time
// the run got.
// ThreadSanitizer (the tsan preset) reports races.
//
// KX7350_STRESS_SECONDS sets the time (default 3 s); KX7350_STRESS_SEED replays the clients'
// choices (the interleaving of the threads is not replayed).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/board_client.h"
#include "tests/stress/stress_client.h"

namespace reliability {
namespace {

using platform::Machine;
using platform::RegistryValue;
using Clock = std::chrono::steady_clock;

constexpr unsigned kBoards = 8;
constexpr unsigned kOpensPerBoard = 16;
constexpr uint64_t kMinimumPerClass = 3;
// How many more requests each client may send past the set time while a class has not reached its
// minimum. A run that gets a small share of two loaded processors sends about ten a client in all
// and reaches its rarest minimums only a minute or more past the set time: a bound in time would
// cut it off there, a bound in requests gives it the chance an idle machine gives.
constexpr uint64_t kRequestsPastTime = 1000;
// A run in which nothing has moved for this long (no request answered, no client set up, no end of
// the clients reached) has stopped: a deadlock.
constexpr auto kStillLimit = std::chrono::seconds(120);
using kx7350_test::kLogFile;

enum Class {
    kSelect, kConfiguration, kTraceMask, kPeers, kQueueState, kAllocate, kAttach, kDetach, kResize,
    kMap, kUnmap, kHostAlloc, kHostFree, kHostMap, kHostUnmap, kLoad, kUnload, kRender, kSync,
    kAbort, kReset, kBoard2Board, kChunkedLoad, kClasses
};
constexpr const char* kClassName[kClasses] = {
    "board select", "configuration", "trace mask", "peers", "queue state", "buffer alloc",
    "buffer attach", "buffer detach", "buffer resize", "buffer map", "buffer unmap", "host buffer alloc",
    "host buffer free", "host buffer map", "host buffer unmap", "load", "unload", "render", "sync",
    "abort", "queue reset", "board-to-board", "chunked load"};

// The trace lines before the first line holding `needle`: what the board did up to a give-up.
std::string log_around(const std::string& log, const std::string& needle) {
    const std::size_t at = log.find(needle);
    if (at == std::string::npos) return {};
    std::size_t from = at;
    for (int lines = 0; from > 0 && lines < 40; ++lines) from = log.rfind('\n', from - 1);
    const std::size_t to = log.find('\n', at);
    return log.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

unsigned stress_seconds() {
    if (const char* text = std::getenv("KX7350_STRESS_SECONDS")) return unsigned(std::strtoul(text, nullptr, 0));
    return 3;
}

// One open's client: its own buffers, host buffers and events, and the requests it sends.
struct StressClient {
    StressClient(Process& process, unsigned board, uint32_t seed, std::atomic<uint32_t>* shared,
                 std::atomic<uint32_t>* peer_shared, uint32_t chunk_host, bool peer_copies,
                 std::atomic<uint64_t>* completed)
        : client(process, board), rng(seed), shared(shared), peer_shared(peer_shared), chunk_host(chunk_host),
          peer_copies(peer_copies), completed(completed) {
        host = process.alloc(64 * 1024);
    }

    // Requests sent so far, answered or not.
    uint64_t sent() const {
        uint64_t n = unanswered;
        for (const uint64_t d : done) n += d;
        return n;
    }

    template <typename Record>
    bool send(Class c, uint32_t code, Record* record) {
        const bool ok = stress::answered(*client.process, client.scratch, client.handle, code, record);
        if (ok) {
            ++done[c];
            completed[c].fetch_add(1, std::memory_order_relaxed);
        } else {
            ++unanswered;
        }
        return ok;
    }

    static constexpr Shape kBox{2, 16, 16, 4};  // 1 KB, three-dimensional so that it can be resized
    // 256 rows of 16 bytes, each on its own page of an array of scattered pages: more list
    // entries than one command block holds, so its load goes in chunks.
    static constexpr Shape kChunkBox{2, 16, 16, 16};
    static constexpr int32_t kChunkPitch = 4096;
    static constexpr uint32_t kChunkHostBytes = uint32_t(kChunkPitch) * 16 * 16;

    void one() {
        switch (Class(rng() % kClasses)) {
            case kSelect: { Kx7350_dr_board_select r{}; send(kSelect, KX7350_DR_IOCTL_BOARD_COUNT, &r); break; }
            case kConfiguration: { Kx7350_dr_configuration r{}; send(kConfiguration, KX7350_DR_IOCTL_CONFIGURATION_GET, &r); break; }
            case kTraceMask: {
                Kx7350_debug_data r{};
                if (send(kTraceMask, KX7350_DR_IOCTL_DEBUG_LEVEL_GET, &r)) send(kTraceMask, KX7350_DR_IOCTL_DEBUG_LEVEL_SET, &r);
                break;
            }
            case kPeers: { Kx7350_dr_peers r{}; send(kPeers, KX7350_DR_IOCTL_PEERS_GET, &r); break; }
            case kQueueState: { Kx7350_diag_queue_status r{}; send(kQueueState, KX7350_DR_IOCTL_DIAG_QUEUE_STATE, &r); break; }
            case kAllocate: {
                if (buffers.size() >= 4) break;
                auto r = kx7350_test::buffer_alloc_record({kBox.dimension, 0, {kBox.x, kBox.y, kBox.z}}, 7);
                if (send(kAllocate, KX7350_DR_IOCTL_BUFFER_ALLOC, &r) && r.status == 0) {
                    buffers.push_back(r.buffer_id);
                    shared->store(r.buffer_id);
                }
                break;
            }
            case kAttach: {
                auto r = kx7350_test::buffer_attach_record(shared->load());
                if (send(kAttach, KX7350_DR_IOCTL_BUFFER_ATTACH, &r) && r.status == 0) {
                    Kx7350_dr_buffer_detach d{0, r.buffer_id};
                    send(kDetach, KX7350_DR_IOCTL_BUFFER_DETACH, &d);
                }
                break;
            }
            case kDetach: {
                if (buffers.empty()) break;
                Kx7350_dr_buffer_detach r{0, buffers.back()};
                buffers.pop_back();
                send(kDetach, KX7350_DR_IOCTL_BUFFER_DETACH, &r);
                break;
            }
            case kResize: {
                if (buffers.empty()) break;
                auto r = kx7350_test::buffer_resize_record(buffers.front(), {2, 0, {16, 16, int32_t(2 + rng() % 4)}}, 7);
                send(kResize, KX7350_DR_IOCTL_BUFFER_RESIZE, &r);
                break;
            }
            case kMap: {
                if (buffers.empty() || maps.size() >= 2) break;
                Kx7350_dr_buffer_map r{};
                r.buffer_id = buffers[rng() % buffers.size()];
                r.access_share = 3;
                r.range.range_max = {15, 15, 0};
                if (send(kMap, KX7350_DR_IOCTL_BUFFER_MAP, &r) && r.status == 0) maps.push_back(r.map_id);
                break;
            }
            case kUnmap: {
                if (maps.empty()) break;
                Kx7350_dr_buffer_unmap r{};
                r.map_id = maps.back();
                maps.pop_back();
                send(kUnmap, KX7350_DR_IOCTL_BUFFER_UNMAP, &r);
                break;
            }
            case kHostAlloc: {
                if (host_buffers.size() >= 2) break;
                auto r = kx7350_test::host_buffer_alloc_record(4096 * (1 + rng() % 4));
                const uint32_t code = kx7350_test::host_buffer_alloc_code(rng() % 2 == 0);
                if (send(kHostAlloc, code, &r) && r.status == 0) host_buffers.push_back(r.host_buffer_id);
                break;
            }
            case kHostFree: {
                if (host_buffers.empty()) break;
                Kx7350_dr_host_buffer_free r{};
                r.host_buffer_id = host_buffers.back();
                host_buffers.pop_back();
                send(kHostFree, KX7350_DR_IOCTL_KERNEL_BUFFER_FREE, &r);
                break;
            }
            case kHostMap: {
                if (host_buffers.empty()) break;
                Kx7350_dr_kernel_buffer_map r{};
                r.host_buffer_id = host_buffers.front();
                if (send(kHostMap, KX7350_DR_IOCTL_KERNEL_BUFFER_MAP, &r) && r.status == 0) {
                    Kx7350_dr_kernel_buffer_unmap u{};
                    u.map_id = r.map_id;
                    send(kHostUnmap, KX7350_DR_IOCTL_KERNEL_BUFFER_UNMAP, &u);
                }
                break;
            }
            case kHostUnmap: break;  // paired with its map above
            case kLoad:
            case kUnload: {
                if (buffers.empty()) break;
                const bool load = rng() % 2;
                auto r = BoardClient::whole(buffers[rng() % buffers.size()], kBox, host);
                if (send(load ? kLoad : kUnload, load ? KX7350_DR_IOCTL_BUFFER_LOAD : KX7350_DR_IOCTL_BUFFER_UNLOAD, &r) &&
                    r.status == 0)
                    events.push_back(r.event_id);
                break;
            }
            case kRender: {
                if (buffers.empty()) break;
                Kx7350_dr_all_buffers_data set = kx7350_test::empty_buffer_set();
                kx7350_test::set_buffer(set, 0, buffers[rng() % buffers.size()]);
                client.process->write(host + 32768, &set, sizeof set);
                auto r = kx7350_test::render_record(host + 32768);
                if (send(kRender, KX7350_DR_IOCTL_RENDER, &r) && r.status == 0) events.push_back(r.render_id);
                break;
            }
            case kSync: {
                const uint32_t mode = rng() % 2 ? KX7350_DR_SYNC_MODE_ANY : KX7350_DR_SYNC_MODE_ALL;
                // Short sleeps: a wait capped by the class timeout goes on while the board's
                // queues keep moving, which under this load they always do.
                const int32_t timeout = int32_t(rng() % 3) * 10;
                // The latest events first.
                const std::size_t count = std::min<std::size_t>(events.size(), KX7350_DR_SYNC_MAX_EVENTS);
                auto r = kx7350_test::sync_record({events.rbegin(), events.rbegin() + std::ptrdiff_t(count)}, mode, timeout);
                if (send(kSync, KX7350_DR_IOCTL_SYNC, &r) && r.wait_status == KX7350_DR_SYNC_WAIT_STATUS_OCCURRED &&
                    r.mode == KX7350_DR_SYNC_MODE_ALL)
                    events.clear();
                if (events.size() > 16) events.erase(events.begin(), events.begin() + 8);
                break;
            }
            case kAbort: {
                if (events.empty()) break;
                Kx7350_dr_abort r{0, events.back()};
                send(kAbort, KX7350_DR_IOCTL_ABORT, &r);
                break;
            }
            case kReset: {
                // The queues of one class only: a full reset is left to the fault matrix.
                if (rng() % 8) break;
                Kx7350_dr_hw_reset r{};
                (rng() % 2 ? r.load : r.unload) = 1;
                send(kReset, KX7350_DR_IOCTL_HW_RESET, &r);
                break;
            }
            case kBoard2Board: {
                // A plane of one of this open's buffers into a buffer the peer half shares.
                if (!peer_copies || buffers.empty()) break;
                const uint32_t dest = peer_shared->load();
                if (dest == 0) break;
                auto r = BoardClient::copy(buffers[rng() % buffers.size()], Shape{2, 0, 0, 0}, dest, Shape{2, 0, 0, 0},
                                           Shape{2, kBox.x, kBox.y, 1});
                if (send(kBoard2Board, KX7350_DR_IOCTL_BUFFER_BOARD2BOARD, &r) && r.status == 0)
                    events.push_back(r.event_id);
                break;
            }
            case kChunkedLoad: {
                if (chunk_host == 0) break;
                if (chunk_buffer == kNoEvent) {
                    auto a = kx7350_test::buffer_alloc_record({kChunkBox.dimension, 0, {kChunkBox.x, kChunkBox.y, kChunkBox.z}}, 7);
                    if (!send(kAllocate, KX7350_DR_IOCTL_BUFFER_ALLOC, &a) || a.status != 0) break;
                    chunk_buffer = a.buffer_id;
                }
                auto r = BoardClient::whole(chunk_buffer, kChunkBox, chunk_host);
                r.host_size.x = kChunkPitch;
                if (send(kChunkedLoad, KX7350_DR_IOCTL_BUFFER_LOAD, &r) && r.status == 0) events.push_back(r.event_id);
                break;
            }
            case kClasses: break;
        }
    }

    BoardClient client;
    std::mt19937 rng;
    std::atomic<uint32_t>* shared;       // a buffer of this board that other opens may attach
    std::atomic<uint32_t>* peer_shared;  // the same of the other half of the dual board
    uint32_t chunk_host;                 // the scattered array of chunked loads (0: this open sends none)
    uint32_t chunk_buffer = kNoEvent;
    bool peer_copies;
    std::atomic<uint64_t>* completed;  // the run's completed requests per class, all clients together
    uint32_t host = 0;
    std::vector<uint32_t> buffers, maps, host_buffers, events;
    uint64_t done[kClasses] = {};
    uint64_t unanswered = 0;
};

void stress_run(bool peer_copies) {
    const uint32_t seed = stress::stress_seed();
    const unsigned seconds = stress_seconds();
    std::printf("KX7350_STRESS_SEED=%u KX7350_STRESS_SECONDS=%u\n", seed, seconds);

    platform::MachineConfig config;
    config.boards.resize(kBoards, platform::BoardConfig{.memory_mb = 128});
    for (unsigned board = 0; board < kBoards; board += 2) config.boards[board].dual = true;
    config.ram_mb = 512;
    // Error lines only: the lock-order complaints are error lines.
    config.parameters["DebugLevel"] = RegistryValue::binary({0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11});
    // Class timeouts of 30 s: a queue slowed by the load of this run is not a hung one, and the
    // full reset a timeout ends in is the fault matrix's subject. (A full reset of one board of a
    // pair while copies between the two are queued leaves the peer's halves waiting: a known
    // fault, listed in the README.)
    kx7350_test::set_class_timeouts(config.parameters, 30000);
    // Busy stalls take their real time: on a loaded machine a fence's 20000 polls of 1 ms cover a
    // long render backlog ahead of its copies, so a give-up below means a wait that never ends.
    Machine machine(std::move(config));
    ASSERT_EQ(machine.load_driver(), STATUS_SUCCESS);

    std::vector<std::atomic<uint32_t>> shared(kBoards);
    std::vector<std::atomic<uint64_t>> completed(kClasses);
    std::atomic<uint64_t> milestones{0};  // clients set up, and the end of the clients
    auto moves = [&] {
        uint64_t n = milestones.load();
        for (const auto& k : completed) n += k.load(std::memory_order_relaxed);
        return n;
    };

    // A deadlock never returns: the watchdog ends the process with the seed on record once the run
    // has stood still for kStillLimit, however long it has run.
    std::mutex watchdog_mutex;
    std::condition_variable watchdog_wake;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock lock(watchdog_mutex);
        uint64_t seen = moves();
        auto moved = Clock::now();
        while (!watchdog_wake.wait_for(lock, std::chrono::seconds(1), [&] { return finished; })) {
            if (const uint64_t now = moves(); now != seen) {
                seen = now;
                moved = Clock::now();
            } else if (Clock::now() - moved >= kStillLimit) {
                std::fprintf(stderr, "deadlock: the stress run stood still for %lld s (KX7350_STRESS_SEED=%u)\n",
                             static_cast<long long>(kStillLimit.count()), seed);
                std::abort();
            }
        }
    });

    // Every class has its minimum (copies between peers only in a run that sends them).
    auto minimums_reached = [&] {
        for (unsigned k = 0; k < kClasses; ++k)
            if ((k != kBoard2Board || peer_copies) &&
                completed[k].load(std::memory_order_relaxed) < kMinimumPerClass)
                return false;
        return true;
    };
    std::vector<std::unique_ptr<StressClient>> clients;
    for (unsigned board = 0; board < kBoards; ++board) {
        Process& process = machine.create_process();
        for (unsigned open = 0; open < kOpensPerBoard; ++open) {
            // Chunked loads from the first two opens of each board, each with an array of its own.
            uint32_t chunk_host = 0;
            if (open < 2) {
                machine.set_frame_placement(platform::FramePlacement::scattered);
                chunk_host = process.alloc(StressClient::kChunkHostBytes);
                machine.set_frame_placement(platform::FramePlacement::adjacent);
            }
            clients.push_back(std::make_unique<StressClient>(process, board, seed + board * kOpensPerBoard + open,
                                                             &shared[board], &shared[board ^ 1], chunk_host,
                                                             peer_copies, completed.data()));
            ASSERT_TRUE(clients.back()->client.valid()) << "board " << board << " open " << open;
            milestones.fetch_add(1);
        }
    }
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (auto& c : clients)
        threads.emplace_back([&c, &minimums_reached, until] {
            while (Clock::now() < until) c->one();
            const uint64_t limit = c->sent() + kRequestsPastTime;
            while (!minimums_reached() && c->sent() < limit) c->one();
        });
    for (std::thread& t : threads) t.join();
    milestones.fetch_add(1);  // the unload that follows has the whole still limit

    uint64_t done[kClasses] = {}, unanswered = 0;
    for (auto& c : clients) {
        for (unsigned k = 0; k < kClasses; ++k) done[k] += c->done[k];
        unanswered += c->unanswered;
    }
    for (unsigned k = 0; k < kClasses; ++k) {
        std::printf("%-18s %8llu\n", kClassName[k], static_cast<unsigned long long>(done[k]));
        if (k == kBoard2Board && !peer_copies) continue;
        EXPECT_GE(done[k], kMinimumPerClass) << kClassName[k] << " (KX7350_STRESS_SEED=" << seed << ")";
    }
    EXPECT_EQ(unanswered, 0u);

    clients.clear();
    machine.unload_driver();
    {
        std::lock_guard lock(watchdog_mutex);
        finished = true;
    }
    watchdog_wake.notify_one();
    watchdog.join();

    const std::string log = machine.read_file(kLogFile);
    for (const char* given_up : {"not complete", "did not reach its last block"})
        EXPECT_EQ(count_of(log, given_up), 0u) << "a compaction or resize gave up: " << given_up << "\n"
                                               << log_around(log, given_up);
    for (const char* complaint : {"Attempting to take mutex", "Attempting to release mutex", "Required mutex not held"})
        EXPECT_EQ(log.find(complaint), std::string::npos) << complaint;
    EXPECT_EQ(machine.leak_report(), std::vector<std::string>{});
}

TEST(ConcurrencyStress, EightBoardsSixteenOpensEachMixedRequestsNoRaceNoDeadlock) { stress_run(false); }

// With board-to-board copies in the mix. A copy between its entry and exit holds neither board,
// so resizes on its boards are refused for a retry and compactions are skipped rather than wait,
// holding the board, for queues that wait on the copy; a queue reset on one board takes the
// copies' other halves on the peer with it.
TEST(ConcurrencyStress, WithPeerCopiesNoRaceNoDeadlock) { stress_run(true); }

}  // namespace
}  // namespace reliability
