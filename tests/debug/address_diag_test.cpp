// Address diagnostics through a client's handle: a host buffer's bus-address list (built on
// demand and kept by the buffer, merged by runs or split by pages according to the board that
// built it) and a board buffer's address and size.
#include <gtest/gtest.h>

#include <vector>

#include "diag_fixture.h"

namespace {

using namespace debug_test;
using platform::RegistryValue;

constexpr uint32_t kPage = 4096;

// The record with room for `capacity` entries, every byte after the header 0xAB.
struct ListRecord {
    ListRecord(Process& p, uint32_t id, int32_t capacity, uint32_t room) : process(p), room(room) {
        address = p.alloc(16 + 16 * room + 16);
        std::vector<uint8_t> fill(16 + 16 * room + 16, 0xAB);
        p.write(address, fill.data(), static_cast<uint32_t>(fill.size()));
        const uint32_t header[4] = {0xDEAD, id, static_cast<uint32_t>(capacity), 0x7777};
        p.write(address, header, sizeof header);
    }
    ~ListRecord() { process.free(address); }
    uint32_t word(uint32_t k) {
        uint32_t w = 0;
        process.read(address + 4 * k, &w, 4);
        return w;
    }
    Kx7350_diag_sg_entry entry(uint32_t k) {
        Kx7350_diag_sg_entry e{};
        process.read(address + 16 + 16 * k, &e, sizeof e);
        return e;
    }
    Process& process;
    uint32_t room;
    uint32_t address;
};

class AddressDiag : public DiagTest {
protected:
    // Board 0 of revision 2 and board 1 of revision 1, each worked with as it reports itself.
    void boot_two_revisions() {
        MachineConfig config;
        config.boards = {platform::BoardConfig{.pci_revision = 2}, platform::BoardConfig{.pci_revision = 1}};
        kx7350_test::use_board_revisions(config.parameters);
        boot(2, std::move(config));
        handle = open_board(0);
        ASSERT_TRUE(handle.valid());
    }
    // Sends the list request for `record` through `o`.
    void query(const Open& o, ListRecord& record) {
        ASSERT_EQ(o.process->device_control(o.handle, KX7350_DR_IOCTL_DIAG_KERNEL_BUFFER_PHYS_ADDRESS, record.address),
                  STATUS_SUCCESS);
    }
    // The runs of physically adjacent pages under the owner's view, as (address, bytes).
    std::vector<std::pair<uint64_t, uint32_t>> runs(Process& owner, uint32_t uva, uint32_t pages, bool merge) {
        std::vector<std::pair<uint64_t, uint32_t>> out;
        for (uint32_t k = 0; k < pages; ++k) {
            const uint64_t physical = owner.query(uva + k * kPage).physical;
            if (merge && !out.empty() && out.back().first + out.back().second == physical)
                out.back().second += kPage;
            else
                out.push_back({physical, kPage});
        }
        return out;
    }
    void expect_list(ListRecord& record, const std::vector<std::pair<uint64_t, uint32_t>>& expected) {
        EXPECT_EQ(record.word(0), 0u);
        ASSERT_EQ(record.word(3), expected.size());
        for (uint32_t k = 0; k < expected.size(); ++k) {
            const Kx7350_diag_sg_entry e = record.entry(k);
            EXPECT_EQ(e.pci_address, expected[k].first) << "entry " << k;
            EXPECT_EQ(e.length, expected[k].second) << "entry " << k;
            EXPECT_EQ(e.increment, 0u);
        }
        // Nothing after the entries: the list's terminator is not copied.
        EXPECT_EQ(record.entry(static_cast<uint32_t>(expected.size())).length, 0xABABABABu);
    }
};

TEST_F(AddressDiag, AContiguousBufferIsOneEntryAndShortOrBadRequestsChangeNothing) {
    boot_two_revisions();
    const Kx7350_dr_host_buffer_alloc buffer = host_buffer(first(), 3 * kPage, true);
    ASSERT_EQ(buffer.status, 0u);
    const Open other = open_client(1);  // any open of any board may ask

    ListRecord exact(*other.process, buffer.host_buffer_id, 1, 1);
    query(other, exact);
    expect_list(exact, {{client->query(static_cast<uint32_t>(buffer.uva)).physical, 3 * kPage}});

    struct Row {
        uint32_t id;
        int32_t capacity;
        uint32_t status;
        const char* line;
    };
    const Row rows[] = {
        {buffer.host_buffer_id, 0, KX7350_DR_ERR_TABLE_FULL, "sg_list not long enough, have 0, need 1"},
        {buffer.host_buffer_id, -1, KX7350_DR_ERR_TABLE_FULL, "sg_list not long enough, have -1, need 1"},
        {kNone, 4, KX7350_DR_ERR_BAD_ID, "Hostmem buffer ID 0xFFFFFFFF invalid"},
        {buffer.host_buffer_id + 0x100, 4, KX7350_DR_ERR_BAD_ID, "invalid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const std::size_t logged = log().size();
        ListRecord record(*other.process, row.id, row.capacity, 1);
        query(other, record);
        EXPECT_EQ(record.word(0), row.status);
        EXPECT_EQ(record.word(3), 0x7777u) << "count as passed";
        EXPECT_EQ(record.word(4), 0xABABABABu) << "bytes 16-31 as passed";
        EXPECT_EQ(count_of(log().substr(logged), row.line), 1u);
    }

    ASSERT_EQ(kx7350_test::host_buffer_free(first(), buffer.host_buffer_id).status, 0u);
    ListRecord freed(*other.process, buffer.host_buffer_id, 4, 4);
    query(other, freed);
    EXPECT_EQ(freed.word(0), static_cast<uint32_t>(KX7350_DR_ERR_BAD_ID));
    EXPECT_EQ(count_of(log(), "is not in use."), 1u);
}

TEST_F(AddressDiag, APagedListIsBuiltOnDemandByRunsOrByPagesAndStaysWithTheBuffer) {
    boot_two_revisions();
    constexpr uint32_t kPages = 8;
    const Open early = open_client(1);

    // Adjacent pages, first listed through the revision-2 board: one entry per run.
    const Kx7350_dr_host_buffer_alloc merged = host_buffer(first(), kPages * kPage, false);
    ASSERT_EQ(merged.status, 0u);
    const auto merged_runs = runs(*client, static_cast<uint32_t>(merged.uva), kPages, true);
    ASSERT_LT(merged_runs.size(), kPages) << "the test needs adjacent pages";
    ListRecord a(*client, merged.host_buffer_id, kPages, kPages);
    query(first(), a);
    expect_list(a, merged_runs);

    // Scattered pages: every page is a run of its own.
    machine->set_frame_placement(platform::FramePlacement::scattered);
    const Kx7350_dr_host_buffer_alloc scattered = host_buffer(first(), 4 * kPage, false);
    machine->set_frame_placement(platform::FramePlacement::adjacent);
    ASSERT_EQ(scattered.status, 0u);
    ListRecord b(*client, scattered.host_buffer_id, 4, 4);
    query(first(), b);
    expect_list(b, runs(*client, static_cast<uint32_t>(scattered.uva), 4, true));
    EXPECT_EQ(b.word(3), 4u);

    // Adjacent pages first listed through the revision-1 board: one entry per page, and that list
    // is the buffer's own, whichever board asks next.
    const Kx7350_dr_host_buffer_alloc split = host_buffer(first(), kPages * kPage, false);
    ASSERT_EQ(split.status, 0u);
    const auto pages = runs(*client, static_cast<uint32_t>(split.uva), kPages, false);
    ListRecord c(*early.process, split.host_buffer_id, kPages, kPages);
    query(early, c);
    expect_list(c, pages);
    ListRecord again(*client, split.host_buffer_id, kPages, kPages);
    query(first(), again);
    expect_list(again, pages);
}

TEST_F(AddressDiag, ABoardBufferReportsItsRegionToAnyOpenOfItsBoard) {
    boot_two_revisions();
    const Open other = open_client(0);
    const uint32_t id = board_buffer(first(), 5000);
    Kx7350_diag_buffer_hw_address got =
        ask(other, KX7350_DR_IOCTL_DIAG_BUFFER_HW_ADDRESS, Kx7350_diag_buffer_hw_address{0xDEAD, id, 1, 2});
    EXPECT_EQ(got.status, 0u);
    EXPECT_GE(got.size, 5000u);
    EXPECT_EQ(got.size % 1024, 0u);
    // The region the board reaches at that address is the buffer's: a portal write lands there.
    const Kx7350_dr_buffer_map view = portal(first(), id, 4096);
    ASSERT_EQ(view.status, 0u);
    const uint32_t word = 0x600DF00D;
    ASSERT_TRUE(client->write(static_cast<uint32_t>(view.uva) + 8, &word, 4));
    uint32_t seen = 0;
    ASSERT_TRUE(machine->board(0).peek(got.address + 8, &seen, 4));
    EXPECT_EQ(seen, word);

    const uint32_t elsewhere = board_buffer(open_client(1), 1024);
    struct Row {
        uint32_t id;
        const char* line;
    };
    const Row rows[] = {{kNone, "ERROR: kx7350_ioctl_diag_buffer_hw_address Buffer ID 0xFFFFFFFF invalid ID"},
                        {elsewhere, "is not for this board"},
                        {id ^ 0x100, "not valid now"}};  // an older generation of the slot
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const std::size_t logged = log().size();
        got = ask(other, KX7350_DR_IOCTL_DIAG_BUFFER_HW_ADDRESS, Kx7350_diag_buffer_hw_address{0xDEAD, row.id, 1, 2});
        EXPECT_EQ(got.status, static_cast<uint32_t>(KX7350_DR_ERR_BAD_ID));
        EXPECT_EQ(got.address, 1u);
        EXPECT_EQ(got.size, 2u);
        EXPECT_EQ(count_of(log().substr(logged), row.line), 1u);
    }
}

}  // namespace
