// The integrity run: a random sequence of steps a client takes on a board (allocations, loads,
// loads in chunks, frees, resizes, allocations that need compaction, writes through portal views,
// copies to and from the peer half of a dual board, crash reboots that keep board memory), checked byte for byte against a reference model of every buffer after
// every step, and at the end through the client's own unloads.
//
// The seed is printed; KX7350_TEST_SEED replays a run. KX7350_INTEGRITY_STEPS sets its length
// (default 300). A step kind is one entry of the step table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/locks.h"
#include "core/records.h"
#include "platform/board/board_model.h"
#include "tests/core/seed.h"
#include "tests/faults/board_client.h"

KX7350_TRACE_MODULE(KX7350_MODULE_ENTRY);

namespace reliability {
namespace {

using platform::Machine;
using platform::RegistryValue;

constexpr std::string_view kLogFile = "\\??\\C:\\kx7350log.txt";

unsigned integrity_steps() {
    if (const char* text = std::getenv("KX7350_INTEGRITY_STEPS")) return unsigned(std::strtoul(text, nullptr, 0));
    return 300;
}

// What the model knows of one buffer: its padded shape and, byte by byte, what it holds (bytes
// never written are not known and not compared).
struct ModelBuffer {
    Shape shape;
    std::vector<uint8_t> bytes;
    std::vector<bool> known;
    std::size_t at(int x, int y, int z) const { return (std::size_t(z) * shape.y + y) * shape.x + x; }
};

class IntegrityRun {
public:
    explicit IntegrityRun(uint32_t seed) : rng_(seed) {
        platform::MachineConfig config;
        // Board 0 takes every step; board 1, its peer on the dual board, holds the buffers that
        // peer copies reach.
        config.boards.push_back(platform::BoardConfig{.memory_mb = 128, .pci_revision = 2, .dual = true});
        config.boards.push_back(platform::BoardConfig{.memory_mb = 128, .pci_revision = 2});
        config.parameters["ForcePCIRev"] = RegistryValue::dword(0);
        config.parameters["DebugLevel"] = RegistryValue::binary({0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x51, 0x11});
        machine_ = std::make_unique<Machine>(std::move(config));
        EXPECT_EQ(machine_->load_driver(), STATUS_SUCCESS);
        connect();
    }
    ~IntegrityRun() {
        peer_client_.reset();
        client_.reset();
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
            verify_board();
        }
        verify_through_client();
        for (const auto& [name, n] : taken_) std::printf("%-14s %u\n", name.c_str(), n);
        std::printf("compactions completed: %zu\n", count_of(log(), "Compaction renders complete."));
    }

private:
    void connect() {
        client_ = std::make_unique<BoardClient>(machine_->create_process(), 0);
        ASSERT_TRUE(client_->valid());
        peer_client_ = std::make_unique<BoardClient>(*client_->process, 1);
        ASSERT_TRUE(peer_client_->valid());
    }
    std::string log() const { return machine_->read_file(kLogFile); }
    int pick(int lo, int hi) { return lo + int(rng_() % unsigned(hi - lo + 1)); }
    uint32_t any_buffer() {
        auto it = model_.begin();
        std::advance(it, rng_() % model_.size());
        return it->first;
    }
    std::vector<uint8_t> random_bytes(std::size_t n) {
        std::vector<uint8_t> data(n);
        for (uint8_t& b : data) b = uint8_t(rng_());
        return data;
    }

    // ---- steps ----
    // A buffer of random extents on the board of `c`, entered into `model` as not yet known.
    uint32_t new_buffer(BoardClient& c, std::map<uint32_t, ModelBuffer>& model, uint32_t share) {
        const Shape wanted{2, 16 * pick(1, 2), pick(4, 16), pick(2, 8)};
        const auto r = c.allocate(wanted, share);
        EXPECT_EQ(r.status, 0) << "allocation";
        if (r.status != 0) return kNoEvent;
        const buffer_size& p = r.buffer_descriptor.buffer_size;
        ModelBuffer b{{2, p.width, p.height, p.depth}, {}, {}};
        b.bytes.assign(b.shape.bytes(), 0);
        b.known.assign(b.shape.bytes(), false);
        model[r.buffer_id] = b;
        return r.buffer_id;
    }
    void allocate() {
        if (model_.size() >= 24) return;
        new_buffer(*client_, model_, 0);
    }

    // A random box copied between a buffer of board 0 and one of board 1, either way. A copy
    // writes only into a buffer that lets others write: a fresh one made for it, or (on board 1)
    // one an earlier copy made.
    void peer_copy() {
        constexpr uint32_t kOthersWrite = KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE | KX7350_PERMISSION_SHARE;
        const bool outward = !model_.empty() && (peer_.empty() || pick(0, 1) == 0);
        if (!outward && peer_.empty()) return;
        BoardClient& from = outward ? *client_ : *peer_client_;
        BoardClient& to = outward ? *peer_client_ : *client_;
        std::map<uint32_t, ModelBuffer>& source_model = outward ? model_ : peer_;
        std::map<uint32_t, ModelBuffer>& dest_model = outward ? peer_ : model_;
        auto it = source_model.begin();
        std::advance(it, rng_() % source_model.size());
        const uint32_t source = it->first;
        uint32_t dest = kNoEvent;
        if (outward && peer_.size() >= 8) {
            auto d = peer_.begin();
            std::advance(d, rng_() % peer_.size());
            dest = d->first;
        } else if (dest_model.size() < 24) {
            dest = new_buffer(to, dest_model, kOthersWrite);
        }
        if (dest == kNoEvent) return;
        const ModelBuffer& s = source_model[source];
        ModelBuffer& d = dest_model[dest];
        const Shape extents{2, pick(1, std::min(s.shape.x, d.shape.x)), pick(1, std::min(s.shape.y, d.shape.y)),
                            pick(1, std::min(s.shape.z, d.shape.z))};
        const Shape at_s{2, pick(0, s.shape.x - extents.x), pick(0, s.shape.y - extents.y), pick(0, s.shape.z - extents.z)};
        const Shape at_d{2, pick(0, d.shape.x - extents.x), pick(0, d.shape.y - extents.y), pick(0, d.shape.z - extents.z)};
        const auto r = from.board2board(source, at_s, dest, at_d, extents);
        ASSERT_EQ(r.status, 0u) << "peer copy";
        ASSERT_EQ(from.sync({r.event_id}).status, 0u) << "sync of the copy's unload";
        ASSERT_EQ(to.sync({r.dest_event_id}).status, 0u) << "sync of the copy's load";
        for (int z = 0; z < extents.z; ++z)
            for (int y = 0; y < extents.y; ++y)
                for (int x = 0; x < extents.x; ++x) {
                    const std::size_t i = s.at(at_s.x + x, at_s.y + y, at_s.z + z);
                    const std::size_t o = d.at(at_d.x + x, at_d.y + y, at_d.z + z);
                    d.bytes[o] = s.bytes[i];
                    d.known[o] = s.known[i];
                }
    }

    void load() {
        if (model_.empty()) return;
        const uint32_t id = any_buffer();
        ModelBuffer& b = model_[id];
        const int x0 = pick(0, b.shape.x - 1), y0 = pick(0, b.shape.y - 1), z0 = pick(0, b.shape.z - 1);
        const Shape box{2, pick(1, b.shape.x - x0), pick(1, b.shape.y - y0), pick(1, b.shape.z - z0)};
        const std::vector<uint8_t> data = random_bytes(box.bytes());
        const uint32_t host = client_->host_memory(box.bytes(), data);
        auto r = BoardClient::whole(id, box, host);
        r.range.range_min = {x0, y0, z0};
        r.range.range_max = {x0 + box.x - 1, y0 + box.y - 1, z0 + box.z - 1};
        r = client_->load(r);
        ASSERT_EQ(r.status, 0u) << "load";
        ASSERT_EQ(client_->sync({r.event_id}).status, 0u) << "sync of the load";
        client_->process->free(host);
        std::size_t k = 0;
        for (int z = 0; z < box.z; ++z)
            for (int y = 0; y < box.y; ++y)
                for (int x = 0; x < box.x; ++x) {
                    const std::size_t at = b.at(x0 + x, y0 + y, z0 + z);
                    b.bytes[at] = data[k++];
                    b.known[at] = true;
                }
    }

    // A new 16 x 16 x 16 buffer loaded whole from a client array whose rows lie a page apart on
    // pages no two of which are neighbours: 256 rows, one list entry each, more than one command
    // block holds, so the load goes in chunks.
    void chunked_load() {
        if (model_.size() >= 24) return;
        const auto made = client_->allocate({2, 16, 16, 16}, 0);
        ASSERT_EQ(made.status, 0) << "allocation";
        const buffer_size& p = made.buffer_descriptor.buffer_size;
        ModelBuffer b{{2, p.width, p.height, p.depth}, {}, {}};
        b.bytes = random_bytes(b.shape.bytes());
        b.known.assign(b.shape.bytes(), true);
        constexpr int kPitch = 4096;
        const uint32_t rows = uint32_t(b.shape.y * b.shape.z);
        std::vector<uint8_t> array(std::size_t(kPitch) * rows, 0);
        for (uint32_t row = 0; row < rows; ++row)
            std::copy_n(&b.bytes[std::size_t(row) * b.shape.x], b.shape.x, &array[std::size_t(row) * kPitch]);
        machine_->set_frame_placement(platform::FramePlacement::scattered);
        const uint32_t host = client_->host_memory(uint32_t(array.size()), array);
        machine_->set_frame_placement(platform::FramePlacement::adjacent);
        auto r = BoardClient::whole(made.buffer_id, b.shape, host);
        r.host_size.x = kPitch;
        r = client_->load(r);
        ASSERT_EQ(r.status, 0u) << "chunked load";
        ASSERT_EQ(client_->sync({r.event_id}).status, 0u) << "sync of the chunked load";
        client_->process->free(host);
        model_[made.buffer_id] = b;
    }

    void unload() {
        if (model_.empty()) return;
        const uint32_t id = any_buffer();
        expect_unloaded(id, model_[id]);
    }

    void free() {
        if (model_.empty()) return;
        const uint32_t id = any_buffer();
        ASSERT_EQ(client_->detach(id), 0);
        model_.erase(id);
    }

    void resize() {
        if (model_.empty()) return;
        const uint32_t id = any_buffer();
        ModelBuffer& b = model_[id];
        const Shape wanted{2, 16 * pick(1, 2), pick(4, 16), pick(2, 8)};
        const auto r = client_->resize(id, wanted);
        ASSERT_EQ(r.status, 0) << "resize";
        const auto attached = attach_shape(id);
        ModelBuffer n{attached, std::vector<uint8_t>(attached.bytes(), 0), std::vector<bool>(attached.bytes(), false)};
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
    // the holes the frees left. It may still not fit (alignment); then nothing changes.
    void compact() {
        const auto c = client_->configuration();
        ASSERT_EQ(c.status, 0u);
        const int rows = int(c.memory_free / 4096) - 1;
        if (rows < 1) return;
        const auto r = client_->allocate({1, 1024, std::min(rows, 65536), 1}, 0, 3);
        if (r.status == 0) {
            ASSERT_EQ(client_->detach(r.buffer_id), 0);
        } else {
            EXPECT_EQ(r.status, KX7350_DR_ERR_NO_HW_MEMORY) << "the big allocation";
        }
    }

    void portal_write() {
        if (model_.empty()) return;
        const uint32_t id = any_buffer();
        ModelBuffer& b = model_[id];
        // A portal box has a power-of-two extent on each axis.
        const auto power_up_to = [&](int limit) {
            int p = 1;
            for (int n = pick(0, 4); n > 0 && p * 2 <= limit; --n) p *= 2;
            return p;
        };
        const Shape box{2, power_up_to(b.shape.x), power_up_to(b.shape.y), 1};
        const auto m = client_->map(id, box, 3);
        ASSERT_EQ(m.status, 0u) << "map";
        const std::vector<uint8_t> data = random_bytes(box.bytes());
        ASSERT_TRUE(client_->process->write(uint32_t(m.uva), data.data(), uint32_t(data.size())));
        EXPECT_EQ(client_->unmap(m.map_id), 0u);
        std::size_t k = 0;
        for (int y = 0; y < box.y; ++y)
            for (int x = 0; x < box.x; ++x) {
                b.bytes[b.at(x, y, 0)] = data[k++];
                b.known[b.at(x, y, 0)] = true;
            }
    }

    // A client's full reset: the queues restart empty, board memory stays.
    void full_reset() { EXPECT_EQ(client_->full_reset(), 0u); }

    // The machine crashes and reboots with board memory kept: every buffer's bytes are still at
    // its place. The driver starts afresh, so the buffers are gone for the new client.
    void crash_reboot() {
        std::map<uint32_t, uint64_t> places, peer_places;
        for (const auto& [id, b] : model_) places[id] = address_of(id);
        for (const auto& [id, b] : peer_) peer_places[id] = address_of(id, 1);
        peer_client_.reset();
        client_.reset();
        ASSERT_EQ(machine_->crash_and_reboot(), STATUS_SUCCESS);
        for (const auto& [id, b] : model_) expect_on_board(id, b, places[id]);
        for (const auto& [id, b] : peer_) expect_on_board(id, b, peer_places[id], 1);
        model_.clear();
        peer_.clear();
        connect();
    }

    // ---- checks ----
    Shape attach_shape(uint32_t id) {
        Kx7350_dr_buffer_attach r{};
        r.buffer_id = id;
        client_->request(KX7350_DR_IOCTL_BUFFER_ATTACH, &r);
        EXPECT_EQ(r.status, 0) << "attach";
        EXPECT_EQ(client_->detach(id), 0);  // the attach's own lock given back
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

    void expect_on_board(uint32_t id, const ModelBuffer& b, uint64_t address, unsigned board = 0) {
        ASSERT_TRUE(machine_->board(board).wait_idle(std::chrono::seconds(20)));
        std::vector<uint8_t> seen(b.bytes.size());
        ASSERT_TRUE(machine_->board(board).peek(address, seen.data(), seen.size())) << "buffer " << std::hex << id;
        for (std::size_t i = 0; i < seen.size(); ++i)
            if (b.known[i] && seen[i] != b.bytes[i]) {
                ADD_FAILURE() << "board " << board << " buffer " << std::hex << id << " byte " << std::dec << i << " is " << int(seen[i])
                              << ", the model says " << int(b.bytes[i]);
                return;
            }
    }
    void verify_board() {
        for (const auto& [id, b] : model_) expect_on_board(id, b, address_of(id));
        for (const auto& [id, b] : peer_) expect_on_board(id, b, address_of(id, 1), 1);
    }

    void expect_unloaded(uint32_t id, const ModelBuffer& b, BoardClient* through = nullptr) {
        BoardClient& c = through ? *through : *client_;
        const uint32_t host = c.host_memory(b.shape.bytes());
        const auto r = c.unload(BoardClient::whole(id, b.shape, host));
        ASSERT_EQ(r.status, 0u) << "unload";
        ASSERT_EQ(c.sync({r.event_id}).status, 0u) << "sync of the unload";
        const std::vector<uint8_t> seen = c.read(host, b.shape.bytes());
        c.process->free(host);
        for (std::size_t i = 0; i < seen.size(); ++i)
            if (b.known[i] && seen[i] != b.bytes[i]) {
                ADD_FAILURE() << "unload of buffer " << std::hex << id << " byte " << std::dec << i;
                return;
            }
    }
    void verify_through_client() {
        for (const auto& [id, b] : model_) expect_unloaded(id, b);
        for (const auto& [id, b] : peer_) expect_unloaded(id, b, peer_client_.get());
    }

    std::mt19937 rng_;
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<BoardClient> client_, peer_client_;  // one process, a handle of each board
    std::map<uint32_t, ModelBuffer> model_, peer_;        // the buffers of board 0 and of board 1
    std::map<std::string, unsigned> taken_;
};

// The step kinds.
const std::vector<IntegrityRun::Step>& IntegrityRun::steps() {
    static const std::vector<Step> table = {
        {"allocate", 4, &IntegrityRun::allocate},         {"load", 6, &IntegrityRun::load},
        {"unload", 2, &IntegrityRun::unload},             {"free", 2, &IntegrityRun::free},
        {"resize", 2, &IntegrityRun::resize},             {"compact", 2, &IntegrityRun::compact},
        {"portal write", 3, &IntegrityRun::portal_write}, {"crash reboot", 1, &IntegrityRun::crash_reboot},
        {"full reset", 1, &IntegrityRun::full_reset},     {"chunked load", 1, &IntegrityRun::chunked_load},
        {"peer copy", 3, &IntegrityRun::peer_copy},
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
