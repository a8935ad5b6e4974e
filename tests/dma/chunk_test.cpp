// Transfers that need more than one command block: many rows over scattered pages, whole
// volumes, and random shapes from a printed seed (KX7350_SEED replays one). What the board
// executed is checked against the client's own page frames.
#include <cstdlib>
#include <random>

#include "dma_fixture.h"

namespace dma_test {
namespace {

// Where the host array lies: client memory (from `offset` bytes into a page, so that the first
// list entry is not page-sized), a paged host buffer or a physically contiguous one.
enum class HostKind { client, paged_buffer, contiguous_buffer };

// One random block transfer, the host array laid out as a client sends it.
struct Shape {
    Xyz buffer, at, size, host, origin;
    uint32_t element;
    uint32_t level;
    HostKind kind = HostKind::client;
    uint32_t offset = 0;
    bool scattered = false;  // no two neighbouring host pages physically adjacent
};

Shape random_shape(std::mt19937& rng) {
    auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
    Shape s{};
    const uint32_t elements[] = {1, 2, 4, 8};
    s.element = elements[pick(0, 3)];
    s.level = uint32_t(pick(0, 2));
    s.size = {pick(1, 300), pick(1, 40), pick(1, 12)};
    // Single rows and single planes take their own paths through the set-up and the builder.
    if (pick(0, 3) == 0) s.size.y = 1;
    if (pick(0, 5) == 0) s.size.z = 1;
    // Now and then planes of several pages, so that one block crosses many list entries.
    if (pick(0, 7) == 0) s.size = {pick(1000, 2000), pick(4, 12), pick(2, 3)};
    s.origin = {pick(0, 40), pick(0, 5), pick(0, 2)};
    s.host = {s.size.x + s.origin.x + pick(0, 600), s.size.y + s.origin.y + pick(0, 3), s.size.z + s.origin.z + pick(0, 1)};
    // Sometimes rows or planes lie back to back in the host array.
    if (pick(0, 3) == 0) s.host.x = s.size.x, s.origin.x = 0;
    if (pick(0, 3) == 0) s.host.y = s.size.y, s.origin.y = 0;
    if (pick(0, 3) == 0) s.host.z = s.size.z, s.origin.z = 0;
    s.at = {pick(0, 8), pick(0, 8), pick(0, 4)};
    s.buffer = {s.at.x + s.size.x + pick(0, 8), s.at.y + s.size.y + pick(0, 8), s.at.z + s.size.z + pick(0, 2)};
    s.kind = HostKind(std::min(pick(0, 5), 2));
    s.offset = s.kind == HostKind::client && pick(0, 1) ? uint32_t(pick(1, 511)) * 8 : 0;
    s.scattered = pick(0, 1);
    return s;
}

std::ostream& operator<<(std::ostream& out, const Shape& s) {
    return out << "size " << s.size.x << "x" << s.size.y << "x" << s.size.z << " host " << s.host.x << "x"
               << s.host.y << "x" << s.host.z << " origin " << s.origin.x << "," << s.origin.y << "," << s.origin.z
               << " at " << s.at.x << "," << s.at.y << "," << s.at.z << " element " << s.element << " level "
               << s.level << " host kind " << int(s.kind) << " offset " << s.offset << " scattered " << s.scattered;
}

class ChunkTest : public DmaTest {
protected:
    // The board's own revision holds (2 unless a fixture says otherwise).
    ChunkTest() { kx7350_test::use_board_revisions(parameters); }

    // Sends one transfer and waits for it; in place, every pair the board executed for it lies
    // in one run of the client's frames under [host, host + bytes). The board raises no guest
    // error on the way.
    void send_and_wait(uint32_t code, const Kx7350_dr_buffer_load& r, uint32_t host, uint32_t bytes, bool in_place) {
        platform::BoardModel& board = machine->board(0);
        const uint64_t errors = board.guest_errors();
        board.clear_dma_log();
        const Kx7350_dr_buffer_load sent = send(code, r);
        ASSERT_EQ(sent.status, 0u);
        ASSERT_EQ(sync(sent.event_id).status, 0u);
        EXPECT_EQ(board.guest_errors(), errors);
        if (in_place) {
            EXPECT_TRUE(pairs_inside_runs(board.dma_log(), client_runs(host, bytes)));
        }
    }

    // Host memory for the array: the client's own or a host buffer seen through its view.
    struct Host {
        uint32_t address = 0;  // where the array starts in the client's space
        uint32_t buffer_id = kNone;
        uint32_t allocation = 0;
    };
    Host host_memory(const Shape& s, uint32_t bytes) {
        machine->set_frame_placement(s.scattered ? platform::FramePlacement::scattered
                                                 : platform::FramePlacement::adjacent);
        struct Restore {
            platform::Machine& m;
            ~Restore() { m.set_frame_placement(platform::FramePlacement::adjacent); }
        } restore{*machine};
        Host h;
        if (s.kind == HostKind::client) {
            h.allocation = client->alloc(bytes + s.offset);
            h.address = h.allocation + s.offset;
            return h;
        }
        const Kx7350_dr_host_buffer_alloc alloc =
            kx7350_test::host_buffer_alloc({client, handle}, bytes, 0, s.kind != HostKind::paged_buffer);
        EXPECT_EQ(alloc.status, 0u);
        h.address = static_cast<uint32_t>(alloc.uva);
        h.buffer_id = alloc.host_buffer_id;
        return h;
    }
    void release(const Host& h) {
        if (h.buffer_id == kNone) {
            client->free(h.allocation);
            return;
        }
        Kx7350_dr_host_buffer_free record{0xDEAD, h.buffer_id, {}};
        EXPECT_EQ(request(handle, KX7350_DR_IOCTL_KERNEL_BUFFER_FREE, &record), STATUS_SUCCESS);
        EXPECT_EQ(record.status, 0u);
    }
    Kx7350_dr_buffer_load host_transfer(uint32_t id, const Shape& s, const Host& h) {
        Kx7350_dr_buffer_load r = transfer(id, s.at, s.size, h.address, s.host, s.origin, s.element);
        if (h.buffer_id != kNone) r.host_ptr = 0, r.host_buffer_id = h.buffer_id;
        return r;
    }

    // Loads the block, checks the board against the client's array, unloads it into a guarded
    // array and checks every host byte; in place, every executed pair lies in one frame run.
    void round_trip(const Shape& s) {
        with_board([&](per_device*) { return kx7350_host()->dma_workaround_level = s.level; });
        platform::BoardModel& board = machine->board(0);
        const uint32_t id = board_buffer(s.buffer, s.element);
        const uint32_t host_bytes = uint32_t(s.host.x * s.host.y * s.host.z) * s.element;
        auto host_at = [&](int32_t y, int32_t z) {
            return ((uint32_t(s.origin.z + z) * s.host.y + s.origin.y + y) * s.host.x + s.origin.x) * s.element;
        };
        // Host buffers are always used in place; client pages at level 0 too.
        const bool in_place = s.level == 0 || s.kind != HostKind::client;
        const Host source = host_memory(s, host_bytes);
        std::vector<uint8_t> from(host_bytes);
        for (uint32_t i = 0; i < host_bytes; ++i) from[i] = static_cast<uint8_t>(i * 7 + s.size.x + (i >> 8));
        client->write(source.address, from.data(), host_bytes);
        board.record_dma(true);
        send_and_wait(KX7350_DR_IOCTL_BUFFER_LOAD, host_transfer(id, s, source), source.address, host_bytes, in_place);
        if (HasFatalFailure()) return;
        const uint32_t row = uint32_t(s.size.x) * s.element;
        for (int32_t z = 0; z < s.size.z; ++z)
            for (int32_t y = 0; y < s.size.y; ++y) {
                const std::vector<uint8_t> expected(from.begin() + host_at(y, z), from.begin() + host_at(y, z) + row);
                ASSERT_EQ(board_bytes(board_address(id, {s.at.x, s.at.y + y, s.at.z + z}, s.element), row), expected)
                    << "row y " << y << " z " << z;
            }

        const Host target = host_memory(s, host_bytes);
        const std::vector<uint8_t> guard(host_bytes, 0xEE);
        client->write(target.address, guard.data(), host_bytes);
        send_and_wait(KX7350_DR_IOCTL_BUFFER_UNLOAD, host_transfer(id, s, target), target.address, host_bytes,
                      in_place);
        if (HasFatalFailure()) return;
        std::vector<uint8_t> expected = guard;
        for (int32_t z = 0; z < s.size.z; ++z)
            for (int32_t y = 0; y < s.size.y; ++y) std::memcpy(&expected[host_at(y, z)], &from[host_at(y, z)], row);
        EXPECT_EQ(client_bytes(target.address, host_bytes), expected);
        EXPECT_EQ(board_count(id, KX7350_HWMEM_LOAD_COUNT), 0u);
        EXPECT_EQ(board_count(id, KX7350_HWMEM_UNLOAD_COUNT), 0u);
        EXPECT_EQ(locked_user_buffers(), 0u);
        release(source);
        release(target);
        kx7350_test::detach({client, handle}, id);
        EXPECT_EQ(host_buffers_in_use(), 0u);
    }

    // The pairs the board executed for the round trip's unload: `pairs` of them, each moving
    // count + 1 blocks of `length` bytes `increment` apart.
    void expect_pairs_of_the_unload(size_t pairs, uint32_t length, uint32_t count, uint32_t increment) {
        const std::vector<platform::BoardModel::DmaPair> log = machine->board(0).dma_log();
        ASSERT_EQ(log.size(), pairs);
        for (const platform::BoardModel::DmaPair& pair : log) {
            EXPECT_EQ(pair.length, length);
            EXPECT_EQ(pair.count, count);
            EXPECT_EQ(pair.increment, increment);
        }
    }

    void random_round_trips(uint32_t cases) {
        const char* replay = std::getenv("KX7350_SEED");
        const uint32_t seed = replay ? uint32_t(std::strtoul(replay, nullptr, 0)) : std::random_device{}();
        std::printf("transfer shapes: seed %u (KX7350_SEED=%u replays)\n", seed, seed);
        std::mt19937 rng(seed);
        for (uint32_t i = 0; i < cases && !HasFatalFailure() && !HasFailure(); ++i) {
            const Shape s = random_shape(rng);
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " case " << i << ": " << s);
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

// Shapes that went wrong once. Single rows narrower than the host rows, one host row apart:
// the planes of such a block have gaps between them however many rows the host array has.
TEST_F(ChunkTestRevision1, SingleRowPlanesWithGapsLandInPlace) {
    for (uint32_t level : {0u, 1u, 2u}) {
        SCOPED_TRACE(::testing::Message() << "level " << level);
        round_trip({{107, 1, 10}, {0, 0, 0}, {107, 1, 8}, {312, 1, 10}, {0, 0, 2}, 8, level});
        round_trip({{40, 1, 3}, {0, 0, 0}, {40, 1, 3}, {41, 1, 3}, {0, 0, 0}, 4, level});
    }
}

// Rows of 1536 bytes at a pitch of 2048 bytes, 4 rows to a plane, 2 planes, over scattered
// pages: whole rows before each page end go as one pair moving two rows, four pairs in all.
TEST_F(ChunkTest, RowsAtAPitchShareOnePairPerPage) {
    Shape s{{768, 4, 2}, {0, 0, 0}, {768, 4, 2}, {1024, 4, 2}, {0, 0, 0}, 2, 0};
    s.scattered = true;
    round_trip(s);
    expect_pairs_of_the_unload(4, 1536, 1, 2048);
}

// The same rows when the first list entry is 3072 bytes: every other row crosses a page end
// and goes as two single-block pairs (1024 and 512 bytes); no pair moves more than one row.
TEST_F(ChunkTest, RowsCrossingPageEndsGoAsSplitRows) {
    Shape s{{768, 4, 2}, {0, 0, 0}, {768, 4, 2}, {1024, 4, 2}, {0, 0, 0}, 2, 0};
    s.offset = 1024;
    s.scattered = true;
    round_trip(s);
    std::vector<uint32_t> lengths;
    for (const platform::BoardModel::DmaPair& pair : machine->board(0).dma_log()) {
        EXPECT_EQ(pair.count, 0u);
        lengths.push_back(pair.length);
    }
    EXPECT_EQ(lengths, (std::vector<uint32_t>{1536, 1024, 512, 1536, 1024, 512, 1536, 1024, 512, 1536, 1024, 512}));
}

// A one-entry list (a physically contiguous host buffer): each plane's rows go as one pair.
TEST_F(ChunkTest, OneEntryListSendsAPlanePerPair) {
    Shape s{{768, 4, 2}, {0, 0, 0}, {768, 4, 2}, {1024, 4, 2}, {0, 0, 0}, 2, 0};
    s.kind = HostKind::contiguous_buffer;
    round_trip(s);
    expect_pairs_of_the_unload(2, 1536, 3, 2048);
}

// A whole 16 MiB volume from fully scattered client pages (4096 list entries) loads and unloads
// unchanged: its list does not fit one command block and goes in chunks.
TEST_F(ChunkTest, WholeVolumeOfScatteredPagesGoesInChunks) {
    Shape s{{256, 256, 64}, {0, 0, 0}, {256, 256, 64}, {256, 256, 64}, {0, 0, 0}, 4, 0};
    s.scattered = true;
    round_trip(s);
}

// Fully contiguous transfers from N scattered pages (N list entries): a whole list fits one
// block up to 244 entries for a load and 245 for an unload; beyond that it goes in chunks
// instead of failing.
TEST_F(ChunkTest, WholeListBoundaryGoesInChunksBeyondOneBlock) {
    for (int32_t pages : {244, 245, 246}) {
        SCOPED_TRACE(::testing::Message() << pages << " pages");
        Shape s{{1024, pages, 1}, {0, 0, 0}, {1024, pages, 1}, {1024, pages, 1}, {0, 0, 0}, 4, 0};
        s.scattered = true;
        round_trip(s);
        if (HasFatalFailure()) return;
    }
}

// More than 65536 rows from one list entry: no pair moves more than 65536 blocks, the pairs
// move every row once, and the rows land in place.
TEST_F(ChunkTest, MoreThan65536RowsFromOneEntryLandInPlace) {
    const Xyz size{4, 512, 160};
    const Xyz host{8, 512, 160};
    Shape s{size, {0, 0, 0}, size, host, {0, 0, 0}, 1, 2};
    s.kind = HostKind::contiguous_buffer;
    const uint32_t id = board_buffer(size, 1);
    const uint32_t bytes = uint32_t(host.x * host.y * host.z);
    const Host h = host_memory(s, bytes);
    std::vector<uint8_t> from(bytes);
    for (uint32_t i = 0; i < bytes; ++i) from[i] = static_cast<uint8_t>(i * 7 + (i >> 9) + 1);
    client->write(h.address, from.data(), bytes);
    platform::BoardModel& board = machine->board(0);
    board.record_dma(true);
    send_and_wait(KX7350_DR_IOCTL_BUFFER_LOAD, host_transfer(id, s, h), h.address, bytes, true);
    uint64_t rows = 0;
    for (const platform::BoardModel::DmaPair& pair : board.dma_log()) {
        EXPECT_LE(pair.count, 65535u);
        rows += uint64_t(pair.count) + 1;
    }
    EXPECT_EQ(rows, uint64_t(size.y) * size.z);
    const uint64_t base = board_address(id, {0, 0, 0}, 1);
    const std::vector<uint8_t> board_copy = board_bytes(base, padded.width * padded.height * size.z);
    for (int32_t z = 0; z < size.z; ++z)
        for (int32_t y = 0; y < size.y; ++y)
            for (int32_t x = 0; x < size.x; ++x)
                ASSERT_EQ(board_copy[(uint64_t(z) * padded.height + y) * padded.width + x],
                          from[(uint64_t(z) * host.y + y) * host.x + x])
                    << x << "," << y << "," << z;
    release(h);
}

// Geometry the set-up refuses is refused before anything is locked, allocated or queued.
TEST_F(ChunkTest, BadGeometryIsRefusedBeforeAnyChunk) {
    const uint32_t id = board_buffer({64, 64, 4}, 4);
    const uint32_t host = client->alloc(1 << 20);
    platform::BoardModel& board = machine->board(0);
    board.record_dma(true);
    const uint32_t producer = with_board([&](per_device* d) { return d->cqueue[d->queue_map[0]].producer; });
    Kx7350_dr_buffer_load empty = transfer(id, {0, 0, 0}, {64, 64, 4}, host, {64, 64, 4}, {0, 0, 0}, 4);
    empty.range.range_max.y = -1;  // no rows
    Kx7350_dr_buffer_load huge = transfer(id, {0, 0, 0}, {64, 64, 4}, host, {0x10000, 0x10000, 4}, {0, 0, 0}, 4);
    Kx7350_dr_buffer_load negative = transfer(id, {0, 0, 0}, {64, 64, 4}, host, {64, 64, 4}, {0, -1, 0}, 4);
    for (const Kx7350_dr_buffer_load& r : {empty, huge, negative}) {
        EXPECT_EQ(load(r).status, uint32_t(KX7350_DR_ERR_BAD_ARG));
        EXPECT_EQ(unload(r).status, uint32_t(KX7350_DR_ERR_BAD_ARG));
    }
    EXPECT_EQ(with_board([&](per_device* d) { return d->cqueue[d->queue_map[0]].producer; }), producer);
    EXPECT_TRUE(board.dma_log().empty());
    EXPECT_EQ(locked_user_buffers(), 0u);
    EXPECT_EQ(host_buffers_in_use(), 0u);
    EXPECT_EQ(board_count(id, KX7350_HWMEM_LOAD_COUNT), 0u);
}


// The pass loop writes its documented detail lines where their events happen: whole rows and
// planes sent, blocks split at page ends and the walk to the pages after them, rows that finish a
// started plane, the host position, the portions, and the flushes with their reason.
TEST_F(ChunkTest, PassLoopWritesTheDocumentedDetailLines) {
    // Rows of 1536 bytes 6144 apart from 3072 bytes into a page: every row crosses a page end,
    // and the next row begins two pages on.
    Shape crossing{{768, 4, 2}, {0, 0, 0}, {768, 4, 2}, {3072, 4, 2}, {0, 0, 0}, 2, 0};
    crossing.offset = 3072;
    crossing.scattered = true;
    round_trip(crossing);
    // Rows of 512 bytes 1024 apart, 8 to a plane, from 3072 bytes into a page: one row, four,
    // then the three that finish the first plane.
    Shape finishing{{256, 8, 2}, {0, 0, 0}, {256, 8, 2}, {512, 8, 2}, {0, 0, 0}, 2, 0};
    finishing.offset = 3072;
    finishing.scattered = true;
    round_trip(finishing);
    // Planes of contiguous rows with a gap between them, from one list entry: one pair of planes.
    Shape planes{{512, 2, 3}, {0, 0, 0}, {512, 2, 3}, {512, 3, 3}, {0, 0, 0}, 2, 0};
    planes.kind = HostKind::contiguous_buffer;
    round_trip(planes);

    const std::string text = log();
    for (const char* line : {"first xfer =1024 remainder=",
                             "sending 1024 bytes before pg bndry.",
                             "Advancing to physical page 1.",
                             "sending  512 bytes after pg bndry.",
                             "(after remainder) Advance to page 2.",
                             "Host off 00001800h X=  0, Y=  1, Z=  0.",
                             "this xfer =1536 remainder=",
                             "sending 1 lines (0 planes).",
                             "sending 4 lines (0 planes).",
                             "(top) flushing ",
                             "sending 3 lines to finish plane.",
                             "(fix) flushing ",
                             " min Fix 1",
                             "sending 3 planes.",
                             "X broken Y contig dZ = 2.",
                             "X contig Y broken dZ = 3."})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The lines they replace are gone.
    EXPECT_EQ(text.find(" blocks.\n"), std::string::npos);
    EXPECT_EQ(text.find("pieces of a block"), std::string::npos);
}

}  // namespace
}  // namespace dma_test
