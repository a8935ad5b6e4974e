// Transfers that need more than one command block: many rows over scattered pages, whole
// volumes, and random shapes from a printed seed (KX7350_SEED replays one). What the board
// executed is checked against the client's own page frames.
#include <cstdlib>
#include <random>

#include "dma_fixture.h"

namespace dma_test {
namespace {

// One random block transfer, the host array laid out as a client sends it.
struct Shape {
    Xyz buffer, at, size, host, origin;
    uint32_t element;
    uint32_t level;
};

Shape random_shape(std::mt19937& rng) {
    auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
    Shape s{};
    const uint32_t elements[] = {2, 4, 8};
    s.element = elements[pick(0, 2)];
    s.level = uint32_t(pick(0, 2));
    s.size = {pick(1, 300), pick(1, 40), pick(1, 12)};
    s.origin = {pick(0, 40), pick(0, 5), pick(0, 2)};
    s.host = {s.size.x + s.origin.x + pick(0, 600), s.size.y + s.origin.y + pick(0, 3), s.size.z + s.origin.z + pick(0, 1)};
    // Sometimes rows or planes lie back to back in the host array.
    if (pick(0, 3) == 0) s.host.x = s.size.x, s.origin.x = 0;
    if (pick(0, 3) == 0) s.host.y = s.size.y, s.origin.y = 0;
    s.at = {pick(0, 8), pick(0, 8), pick(0, 4)};
    s.buffer = {s.at.x + s.size.x + pick(0, 8), s.at.y + s.size.y + pick(0, 8), s.at.z + s.size.z + pick(0, 2)};
    return s;
}

class ChunkTest : public DmaTest {
protected:
    // Sends one transfer and waits for it; in place, every pair the board executed for it lies
    // in one run of the client's frames under [host, host + bytes).
    void send_and_wait(uint32_t code, const Kx7350_dr_buffer_load& r, uint32_t host, uint32_t bytes, bool in_place) {
        platform::BoardModel& board = machine->board(0);
        board.clear_dma_log();
        const Kx7350_dr_buffer_load sent = send(code, r);
        ASSERT_EQ(sent.status, 0u);
        ASSERT_EQ(sync(sent.event_id).status, 0u);
        if (in_place) {
            EXPECT_TRUE(pairs_inside_runs(board.dma_log(), client_runs(host, bytes)));
        }
    }

    // Loads the block, checks the board against the client's array, unloads it into a guarded
    // array and checks every host byte; in place, every executed pair lies in one frame run.
    void round_trip(const Shape& s) {
        with_board([&](per_device*) { return kx7350_host()->dma_workaround_level = s.level; });
        platform::BoardModel& board = machine->board(0);
        const uint64_t errors = board.guest_errors();
        const uint32_t id = board_buffer(s.buffer, s.element);
        const uint32_t host_bytes = uint32_t(s.host.x * s.host.y * s.host.z) * s.element;
        const uint32_t source = client_pattern(host_bytes, uint8_t(s.size.x));
        auto host_at = [&](int32_t y, int32_t z) {
            return ((uint32_t(s.origin.z + z) * s.host.y + s.origin.y + y) * s.host.x + s.origin.x) * s.element;
        };
        board.record_dma(true);
        send_and_wait(KX7350_DR_IOCTL_BUFFER_LOAD, transfer(id, s.at, s.size, source, s.host, s.origin, s.element),
                      source, host_bytes, s.level == 0);
        if (HasFatalFailure()) return;
        const std::vector<uint8_t> from = client_bytes(source, host_bytes);
        const uint32_t row = uint32_t(s.size.x) * s.element;
        for (int32_t z = 0; z < s.size.z; ++z)
            for (int32_t y = 0; y < s.size.y; ++y) {
                const std::vector<uint8_t> expected(from.begin() + host_at(y, z), from.begin() + host_at(y, z) + row);
                ASSERT_EQ(board_bytes(board_address(id, {s.at.x, s.at.y + y, s.at.z + z}, s.element), row), expected)
                    << "row y " << y << " z " << z;
            }

        const uint32_t target = client->alloc(host_bytes);
        const std::vector<uint8_t> guard(host_bytes, 0xEE);
        client->write(target, guard.data(), host_bytes);
        send_and_wait(KX7350_DR_IOCTL_BUFFER_UNLOAD, transfer(id, s.at, s.size, target, s.host, s.origin, s.element),
                      target, host_bytes, s.level == 0);
        if (HasFatalFailure()) return;
        std::vector<uint8_t> expected = guard;
        for (int32_t z = 0; z < s.size.z; ++z)
            for (int32_t y = 0; y < s.size.y; ++y) std::memcpy(&expected[host_at(y, z)], &from[host_at(y, z)], row);
        EXPECT_EQ(client_bytes(target, host_bytes), expected);
        EXPECT_EQ(board.guest_errors(), errors);
        EXPECT_EQ(board_count(id, KX7350_HWMEM_LOAD_COUNT), 0u);
        EXPECT_EQ(locked_user_buffers(), 0u);
        client->free(source);
        client->free(target);
        Kx7350_dr_buffer_detach freed{};
        freed.buffer_id = id;
        EXPECT_EQ(request(handle, KX7350_DR_IOCTL_BUFFER_DETACH, &freed), STATUS_SUCCESS);
    }

    void random_round_trips(uint32_t cases) {
        const char* replay = std::getenv("KX7350_SEED");
        const uint32_t seed = replay ? uint32_t(std::strtoul(replay, nullptr, 0)) : std::random_device{}();
        std::printf("transfer shapes: seed %u (KX7350_SEED=%u replays)\n", seed, seed);
        std::mt19937 rng(seed);
        for (uint32_t i = 0; i < cases && !HasFatalFailure(); ++i) {
            const Shape s = random_shape(rng);
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " case " << i << ": size " << s.size.x << "x"
                                              << s.size.y << "x" << s.size.z << " host " << s.host.x << "x"
                                              << s.host.y << "x" << s.host.z << " origin " << s.origin.x << ","
                                              << s.origin.y << "," << s.origin.z << " element " << s.element
                                              << " level " << s.level);
            round_trip(s);
        }
    }
};

class ChunkTestRevision1 : public ChunkTest {
protected:
    ChunkTestRevision1() { pci_revision = 1; }
};

TEST_F(ChunkTest, RandomShapesLoadAndUnloadExactly) { random_round_trips(40); }
TEST_F(ChunkTestRevision1, RandomShapesLoadAndUnloadExactly) { random_round_trips(20); }

// Rows of 1536 bytes at a pitch of 2048 bytes: whole rows before each page end go as one pair
// moving several rows, never past the end of a page run.
TEST_F(ChunkTest, RowsAtAPitchShareOnePairPerPage) {
    round_trip({{768, 4, 2}, {0, 0, 0}, {768, 4, 2}, {1024, 4, 2}, {0, 0, 0}, 2, 0});
    uint64_t rows = 0;
    for (const platform::BoardModel::DmaPair& pair : machine->board(0).dma_log()) {
        EXPECT_EQ(pair.length, 1536u);
        if (pair.count) {
            EXPECT_EQ(pair.increment, 2048u);
        }
        rows += pair.count + 1;
    }
    EXPECT_EQ(rows, 8u);
}

// A whole 16 MiB volume, fully contiguous, from the client's pages in place: its list does not
// fit one command block and goes in chunks.
TEST_F(ChunkTest, WholeVolumeOfManyPagesGoesInChunks) {
    round_trip({{256, 256, 64}, {0, 0, 0}, {256, 256, 64}, {256, 256, 64}, {0, 0, 0}, 4, 0});
}

}  // namespace
}  // namespace dma_test
