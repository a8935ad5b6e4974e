// Compaction: buffers slide down under their owners with their bytes intact, mapped buffers stay,
// and the fence holds the load and unload queues until the copies have run.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "hwmem/hwmem_compact.h"
#include "hwmem/hwmem_move.h"
#include "hwmem/hwmem_regions.h"
#include <algorithm>
#include "hwmem_fixture.h"
#include "tests/support/waits.h"
#include "tests/faults/board_client.h"
#include "tests/faults/ring_filler.h"

namespace hwmem_test {
namespace {

class CompactTest : public HwmemTest {
protected:
    void SetUp() override { boot_board(128); }

    int compact() {
        int status = -1;
        inspect([&](per_device* p) { status = kx7350_hwmem_compact(p, KX7350_PRIVATE_OPEN); });
        EXPECT_TRUE(machine->board(0).wait_idle(std::chrono::seconds(20)));
        return status;
    }
    struct Placed {
        uint32_t address, bytes;
    };
    // Address and padded-array bytes of a buffer, read under the mutex.
    Placed placed(uint32_t id) {
        Placed out{};
        inspect([&](per_device* p) {
            const buffer_record* r = p->hwmem.buffer_info[id & 0xFF].buffer_record;
            out.address = r->address;
            out.bytes = ((r->array_dim_reg & 0xF) + 1) * (r->array_size_reg[0] + 1) * (r->array_size_reg[1] + 1) *
                        (r->array_size_reg[2] + 1);
        });
        return out;
    }
    std::vector<uint8_t> fill(uint32_t id) {
        const Placed at = placed(id);
        std::vector<uint8_t> data(at.bytes);
        for (uint32_t i = 0; i < at.bytes; ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 9) + id * 29);
        EXPECT_TRUE(machine->board(0).poke(at.address, data.data(), data.size()));
        return data;
    }
    std::vector<uint8_t> contents(uint32_t id) {
        const Placed at = placed(id);
        std::vector<uint8_t> data(at.bytes);
        EXPECT_TRUE(machine->board(0).peek(at.address, data.data(), data.size()));
        return data;
    }
};

TEST_F(CompactTest, RandomLayoutSlidesDownWithBytesIntactAndMappedBuffersStay) {
    uint32_t seed = std::random_device{}();
    if (const char* replay = std::getenv("KX7350_HWMEM_SEED")) seed = static_cast<uint32_t>(std::strtoul(replay, nullptr, 0));
    std::cout << "KX7350_HWMEM_SEED=" << seed << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    const Open o = open_client();
    std::vector<uint32_t> ids;
    for (int i = 0; i < 48; ++i) {
        const bool wide = random() % 2;
        const buffer_descriptor d = wide ? descriptor(1, 0, 1024, static_cast<int32_t>(16 * (1 + random() % 128)))
                                         : descriptor(0, 0, static_cast<int32_t>(1024 * (1 + random() % 64)));
        const auto r = alloc(o, d);
        ASSERT_EQ(r.status, 0);
        ids.push_back(r.buffer_id);
    }
    std::map<uint32_t, std::vector<uint8_t>> kept;
    std::vector<uint32_t> mapped;
    for (uint32_t id : ids) {
        if (random() % 2) {
            ASSERT_EQ(detach(o, id), 0);
        } else {
            kept[id] = fill(id);
            // A portal mapping is what stops a buffer from moving; the board takes three.
            if (random() % 8 == 0 && mapped.size() < KX7350_MAX_HW_MAPPINGS && placed(id).bytes >= 4096) {
                uint32_t dimension = 0;
                inspect([&](per_device* p) { dimension = p->hwmem.buffer_info[id & 0xFF].buffer_record->dimension; });
                const Kx7350_dr_xyz last = dimension == 1 ? Kx7350_dr_xyz{1023, 3, 0} : Kx7350_dr_xyz{4095, 0, 0};
                const auto m = portal_map(o, id, {0, 0, 0}, last);
                ASSERT_EQ(m.status, 0u);
                mapped.push_back(id);
            }
        }
    }
    std::map<uint32_t, uint32_t> mapped_at;
    for (uint32_t id : mapped) mapped_at[id] = placed(id).address;

    ASSERT_EQ(compact(), 0);
    inspect([&](per_device* p) {
        expect_consistent(p);
        for (uint32_t id : mapped) {
            const buffer_record* r = p->hwmem.buffer_info[id & 0xFF].buffer_record;
            EXPECT_EQ(r->address, mapped_at[id]) << "a mapped buffer moved";
        }
        // Between mapped buffers, no movable buffer lies above a free region it could have used.
        const buffer_record* r = p->hwmem.buffer_list;
        do {
            const buffer_record* n = r->link.next;
            if (!kx7350_hwmem_is_buffer(r) && n != p->hwmem.buffer_list && kx7350_hwmem_is_buffer(n) &&
                std::find(mapped.begin(), mapped.end(), p->hwmem.buffer_info[n->buffer_info_index].id) == mapped.end()) {
                EXPECT_GE((r->address + n->alignment - 1) & ~(n->alignment - 1), n->address)
                    << "buffer at " << n->address << " could have moved down";
            }
            r = n;
        } while (r != p->hwmem.buffer_list);
        EXPECT_EQ(p->hwmem.next_buffer, kx7350_hwmem_last_region(p));
    });
    for (const auto& [id, data] : kept) EXPECT_EQ(contents(id), data) << "buffer " << std::hex << id;
}

TEST_F(CompactTest, OverlappingMoveCopiesPiecesInOrderBytesIntact) {
    const Open o = open_client();
    const auto moving = alloc(o, descriptor(0, 0, 8192));
    ASSERT_EQ(moving.status, 0);
    const Placed at = placed(moving.buffer_id);
    ASSERT_EQ(at.bytes, 8192u);
    const auto data = fill(moving.buffer_id);
    // 4 KB down into the free memory below it: the source overlaps its destination by half.
    {
        const uint64_t to = at.address - 4096;
        int status = -1;
        inspect([&](per_device* p) {
            const buffer_record* record = p->hwmem.buffer_info[moving.buffer_id & 0xFF].buffer_record;
            status = kx7350_move_hw_buffer(p, KX7350_PRIVATE_OPEN, record, record->address, to, 0);
        });
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(machine->board(0).wait_idle(std::chrono::seconds(20)));
        std::vector<uint8_t> out(8192);
        ASSERT_TRUE(machine->board(0).peek(to, out.data(), out.size()));
        EXPECT_EQ(out, data);
    }
}

// Three-dimensional buffers at the top of an empty board slide down past free space larger than
// each of them: every move is one whole-array copy (source and destination apart), and each
// buffer's bytes arrive at its new place.
TEST_F(CompactTest, ThreeDimensionalBuffersSlidePastFreeSpaceWithBytesIntact) {
    const Open o = open_client();
    const struct {
        int32_t code, x, y, z;
    } shapes[] = {{0, 32, 32, 16}, {1, 16, 16, 8}, {3, 16, 8, 8}, {7, 8, 8, 4}};
    std::map<uint32_t, std::vector<uint8_t>> kept;
    std::map<uint32_t, uint32_t> was_at;
    for (const auto& s : shapes) {
        const auto r = alloc(o, descriptor(2, s.code, s.x, s.y, s.z));
        ASSERT_EQ(r.status, 0);
        kept[r.buffer_id] = fill(r.buffer_id);
        was_at[r.buffer_id] = placed(r.buffer_id).address;
    }
    ASSERT_EQ(compact(), 0);
    for (const auto& [id, data] : kept) {
        const Placed now = placed(id);
        EXPECT_GE(was_at[id] - now.address, now.bytes) << "buffer " << std::hex << id << " moved apart from itself";
        EXPECT_EQ(contents(id), data) << "buffer " << std::hex << id;
    }
    inspect([&](per_device* p) { expect_consistent(p); });
}

// A chunked load or unload asleep for queue room between its chunks has its later chunks built
// for the buffer's present address: a compaction that another open runs meanwhile (the queue
// drains under its idle wait, the sleeper waits for the board) leaves that buffer where it is,
// though free space lies below it, and every byte of the transfer arrives.
class CompactSleeperTest : public CompactTest {
protected:
    void SetUp() override { boot_board(128, 2); }
};

TEST_F(CompactSleeperTest, ABufferWhoseChunkedTransferSleepsForRoomStaysWhereItIs) {
    using reliability::BoardClient;
    constexpr unsigned kTransferQueue = 0;  // loads and unloads on a board of revision 2
    // A megabyte to or from client pages no two of which are neighbours: more list entries than
    // one command block holds, so the transfer goes in chunks. Placed at the top, free space below.
    constexpr reliability::Shape kScattered{1, 4096, 256, 1};
    BoardClient mover(machine->create_process(), 0), filler(machine->create_process(), 0);
    ASSERT_TRUE(mover.valid() && filler.valid());
    const auto cube = mover.allocate(kScattered);
    ASSERT_EQ(cube.status, 0);
    std::vector<uint32_t> targets;
    for (std::size_t i = 0; i < reliability::kRingFillBuffers; ++i)
        targets.push_back(filler.allocate({1, 64, 64, 1}).buffer_id);
    ASSERT_EQ(filler.set_trace_mask(filler.trace_mask() | uint64_t{0xF} << (4 * KX7350_MODULE_HWMEM)), 0u);
    // Written at once, so that the pages take their frames while frames are handed out apart.
    const auto scattered = [&](const std::vector<uint8_t>& bytes) {
        machine->set_frame_placement(platform::FramePlacement::scattered);
        const uint32_t at = mover.host_memory(kScattered.bytes(), bytes);
        machine->set_frame_placement(platform::FramePlacement::adjacent);
        return at;
    };

    for (const bool load : {true, false}) {
        SCOPED_TRACE(load ? "chunked load" : "chunked unload");
        const std::vector<uint8_t> data = reliability::pattern(kScattered.bytes(), load ? 5 : 6);
        if (!load) {
            const auto r = mover.load(BoardClient::whole(cube.buffer_id, kScattered, mover.host_memory(kScattered.bytes(), data)));
            ASSERT_EQ(r.status, 0u);
            ASSERT_EQ(mover.sync({r.event_id}).status, 0u);
        }
        const uint32_t was_at = mover.buffer_address(cube.buffer_id);
        machine->board(0).hang_queue(kTransferQueue);
        const reliability::RingFill fill = reliability::fill_ring(filler, kTransferQueue, targets, reliability::pattern(16, 9));
        EXPECT_TRUE(fill.full) << "the small transfers did not fill the ring";
        const uint32_t host = scattered(load ? data : std::vector<uint8_t>(data.size()));
        Kx7350_dr_buffer_load moved{};
        std::thread mover_thread([&] {
            moved = mover.transfer(load ? KX7350_DR_IOCTL_BUFFER_LOAD : KX7350_DR_IOCTL_BUFFER_UNLOAD,
                                   BoardClient::whole(cube.buffer_id, kScattered, host));
        });
        EXPECT_TRUE(kx7350_test::eventually([&] { return filler.queue_state().queue[kTransferQueue].clients_asleep == 1; }))
            << "the transfer did not go to sleep for room";

        // The compaction holds the board before the queue runs again.
        const std::size_t mark = log().size();
        int status = -1;
        std::thread compacting([&] { status = compact(); });
        EXPECT_TRUE(kx7350_test::eventually([&] {
            return log().find("Waiting for events to finish in queue 0.", mark) != std::string::npos;
        })) << "the compaction did not start its idle wait";
        machine->board(0).release_queue(kTransferQueue);
        compacting.join();
        mover_thread.join();
        EXPECT_EQ(status, 0);
        ASSERT_EQ(moved.status, 0u);
        EXPECT_EQ(mover.sync({moved.event_id}).status, 0u);
        EXPECT_TRUE(reliability::fill_synced(filler, fill, 0));
        reliability::free_fill(filler, fill);
        EXPECT_EQ(mover.buffer_address(cube.buffer_id), was_at) << "the buffer of the sleeping transfer moved";
        uint32_t back = host;
        if (load) {
            back = mover.host_memory(kScattered.bytes());
            const auto r = mover.unload(BoardClient::whole(cube.buffer_id, kScattered, back));
            ASSERT_EQ(r.status, 0u);
            EXPECT_EQ(mover.sync({r.event_id}).status, 0u);
        }
        EXPECT_TRUE(mover.read(back, kScattered.bytes()) == data) << "the transfer's bytes did not all arrive";
        inspect([&](per_device* p) { expect_consistent(p); });
    }
}

TEST_F(CompactTest, AllocationThatFitsOnlyAfterCompactionSucceeds) {
    const Open o = open_client();
    // 128 MB in 64 buffers of 2 MB; every other one freed leaves 64 MB in 2 MB holes.
    std::vector<uint32_t> ids;
    for (int i = 0; i < 64; ++i) {
        const auto r = alloc(o, descriptor(1, 0, 1024, 2048));
        ASSERT_EQ(r.status, 0);
        ids.push_back(r.buffer_id);
    }
    std::map<uint32_t, std::vector<uint8_t>> kept;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i % 2 == 0) ASSERT_EQ(detach(o, ids[i]), 0);
        else kept[ids[i]] = fill(ids[i]);
    }
    const auto big = alloc(o, descriptor(1, 0, 1024, 32768));
    EXPECT_EQ(big.status, 0);
    EXPECT_TRUE(machine->board(0).wait_idle(std::chrono::seconds(20)));
    for (const auto& [id, data] : kept) EXPECT_EQ(contents(id), data) << "buffer " << std::hex << id;
    inspect([&](per_device* p) { expect_consistent(p); });
}

// Fences that are meant to give up: the 20000 polls of 1 ms of the wait take a second.
class CompactGiveUpTest : public CompactTest {
protected:
    void SetUp() override { boot_board(128, 0, 0.05); }
};

// A 2 left in Scratch7 by an earlier compaction must not end the next one's wait while its copies
// have not run; once the queue moves again they run and the bytes arrive at the recorded places.
TEST_F(CompactGiveUpTest, StaleScratch7DoesNotEndTheFenceEarly) {
    const Open o = open_client();
    // Placed from the top down; the first compaction stacks them from 0: bottom, hole, moving.
    const auto moving = alloc(o, descriptor(0, 0, 65536));
    const auto hole = alloc(o, descriptor(0, 0, 65536));
    const auto bottom = alloc(o, descriptor(0, 0, 65536));
    ASSERT_EQ(bottom.status, 0);
    ASSERT_EQ(hole.status, 0);
    ASSERT_EQ(moving.status, 0);
    ASSERT_EQ(compact(), 0);
    ASSERT_EQ(machine->board(0).register_value(0x248), 2u);
    ASSERT_EQ(placed(moving.buffer_id).address, 2u * 65536);
    const auto data = fill(moving.buffer_id);

    ASSERT_EQ(detach(o, hole.buffer_id), 0);
    uint32_t render_queue = 0;
    inspect([&](per_device* p) { render_queue = p->queue_map[1]; });
    machine->board(0).hang_queue(render_queue);
    int status = -1;
    inspect([&](per_device* p) { status = kx7350_hwmem_compact(p, KX7350_PRIVATE_OPEN); });
    EXPECT_EQ(status, KX7350_DR_ERR_LIMIT);
    EXPECT_EQ(placed(moving.buffer_id).address, 65536u) << "the records show the new place";
    machine->board(0).release_queue(render_queue);
    ASSERT_TRUE(machine->board(0).wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(contents(moving.buffer_id), data);
    inspect([&](per_device* p) { expect_consistent(p); });
}

}  // namespace
}  // namespace hwmem_test
