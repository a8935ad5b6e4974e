// The host-buffer record dump, line by line.
#include <cstdlib>
#include <cstring>

#include "core/dki_bus_addr.h"
#include "hostmem/hostmem_dump.h"
#include "hostmem_fixture.h"

namespace hostmem_test {
namespace {

// The messages of the dump that starts at the last line ending in "hostmem_buffer_record". Only
// lines with the dump's own board and open follow it: the service threads of the boards trace
// their own lines in between.
std::vector<std::string> dump_messages(const std::string& log) {
    // Split the whole log into lines once, so the search for the header and the filtering below
    // work on the same list.
    const std::vector<std::string> lines = log_lines(log);
    const std::string first = "hostmem_buffer_record";
    // start stays lines.size() when no line ends in the header word; the loop keeps overwriting
    // it, so the last dump in the log wins over earlier ones.
    std::size_t start = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].size() >= first.size() && lines[i].compare(lines[i].size() - first.size(), first.size(), first) == 0)
            start = i;
    std::vector<std::string> messages;
    if (start == lines.size()) return messages;
    // Every message of the dump begins at the column where the header word begins, so that column
    // is where each line's text is cut.
    const std::size_t column = lines[start].size() - first.size();
    const std::size_t stamp = std::strlen("YY/MM/DD-hh:mm:ss.cc");
    // The text between the timestamp and the message names the board and open that wrote the line;
    // only lines with the same text belong to this dump.
    const std::string who = lines[start].substr(stamp, column - stamp);
    // The scan starts at the header itself, so the header is the first message; lines shorter than
    // the column, or from another writer, are skipped.
    for (std::size_t i = start; i < lines.size(); ++i)
        if (lines[i].size() >= column && lines[i].compare(stamp, who.size(), who) == 0)
            messages.push_back(lines[i].substr(column));
    return messages;
}

struct DumpTest : HostmemTest {
    std::vector<std::string> dump(const hostmem_buffer_record* record, uint32_t level) {
        {
            // The dump runs as a kernel thread only inside this block; the log is read after the
            // block ends.
            Machine::KernelThread thread(*machine);
            // No board and the driver's private open, so the dump's lines carry their own writer
            // text; 4 * KX7350_MODULE_HOSTMEM is the same shift trace() gets for this module in
            // the levels test.
            kx7350_dump_hostmem_buffer_record(nullptr, KX7350_PRIVATE_OPEN, record, level, 4 * KX7350_MODULE_HOSTMEM);
        }
        return dump_messages(log());
    }
};

TEST_F(DumpTest, NoRecordPrintsNullOnly) {
    // A null record gives only the header line and "NULL".
    EXPECT_EQ(dump(nullptr, LOG_ALWAYS), (std::vector<std::string>{"hostmem_buffer_record", "NULL"}));
}

TEST_F(DumpTest, ARecordWith25RunsShowsTheFirstTenWithBothHalvesOfTheirAddresses) {
    constexpr uint32_t runs = 25;
    // Zeroed room for 25 entries plus two entries' worth of bytes for the list fields before
    // entry[].
    auto* list = static_cast<sg_list*>(std::calloc(runs + 2, sizeof(sg_entry)));
    list->capacity = runs;
    list->sg_count = runs;
    // Entry i starts at 0x123456000 + i * 0x2000: entry 0 prints as 00000001 : 23456000h, entry 9
    // as 0x123468000, so 00000001 : 23468000h.
    for (uint32_t i = 0; i < runs; ++i) list->entry[i] = sg_entry{0x123456000ull + i * 0x2000, kPage, 0};
    hostmem_buffer_record record{};
    record.uva = 0x00410000;
    record.ba = list;
    record.state = 0x00100021;  // contiguous, map_count 0, need_to_free 2, in_use 1
    record.id = 0x25000007;
    record.index = 7;
    record.per_open_index = 5;
    record.per_device_index = 2;
    // 25 * 4096 = 102400, the size line in the tail.
    record.size = 25 * kPage;
    record.permission_share = 0;
    const std::vector<std::string> got = dump(&record, LOG_ALWAYS);
    // The list is only read by the dump, so it goes back as soon as the dump returns.
    std::free(list);
    // Thirty lines: header, uva, ba, sg_count, ten runs (4 to 13), kva at 14 and fifteen more;
    // runs 10 to 24 are not printed.
    ASSERT_EQ(got.size(), 30u);
    EXPECT_EQ(got[1], "\tuva              = 0X00410000");
    EXPECT_EQ(got[3], "\t    sg_count         = 25");
    EXPECT_EQ(got[4], "\t  0 pci_address      = 00000001 : 23456000h");
    EXPECT_EQ(got[13], "\t  9 pci_address      = 00000001 : 23468000h");
    EXPECT_EQ(got[14], "\tkva              = 0X00000000");
    const std::vector<std::string> tail(got.begin() + 15, got.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "\tkva_extra        = 0X00000000", "\tstate:", "\t    in_use           =  1",
                        "\t    need_to_free     =  2", "\t    map_count        =  0", "\t    load_count       =  0",
                        "\t    unload_count     =  0", "\t    kmemtype         = CONTIG", "\tid               = 0X25000007",
                        "\tindex            =      7", "\tper_open_index   =      5", "\tper_device_index =      2",
                        "\tsize             = 102400", "hostmem_buffer_record->permission_share", "\t\tNONE"}));
}

TEST_F(DumpTest, AFreedRecordWithoutAListAndTheDumpLevels) {
    const uint32_t id = alloc(*a, a0, kPage, 3).host_buffer_id;
    ASSERT_EQ(free(*a, a0, id), 0u);
    // A copy of the slot as the free left it, with no list.
    const hostmem_buffer_record freed = record(id);
    std::vector<std::string> got = dump(&freed, LOG_ALWAYS);
    // With no list there are no run lines: 19 lines in all.
    ASSERT_EQ(got.size(), 19u);
    EXPECT_EQ(got[2], "\tba               = 0X00000000");
    EXPECT_EQ(got[3], "\tkva              = 0X00000005");
    EXPECT_EQ(got[4], "\tkva_extra        = 0X00000000");
    EXPECT_EQ(got[11], "\t    kmemtype         = Normal");
    // The share of 3 given at allocation prints as READ and WRITE.
    EXPECT_EQ(got[18], "\t\tREAD   WRITE               ");

    // Level 1 is written when module 6's error bit is on, each line marked and named " ".
    trace(uint64_t{LOG_ERROR} << (4 * KX7350_MODULE_HOSTMEM));
    // Lines before this point were written before the mask change and are not counted.
    const std::size_t mark = log_lines(log()).size();
    got = dump(&freed, LOG_ERROR);
    ASSERT_EQ(got.size(), 19u);
    // The dump's lines name no board and the driver's open; a line a board's service thread had
    // let through before the mask changed may land among them.
    const std::vector<std::string> lines = log_lines(log());
    std::size_t ours = 0;
    for (std::size_t i = mark; i < lines.size(); ++i) {
        if (lines[i].find(" --99 ") == std::string::npos) continue;
        ++ours;
        // Each of the dump's lines must be marked at the error level.
        EXPECT_NE(lines[i].find(" ERROR:   "), std::string::npos) << lines[i];
    }
    // The same 19 lines as the LOG_ALWAYS dump, so no line was dropped.
    EXPECT_EQ(ours, 19u);
    // Level 4 with the bit off writes nothing.
    const std::size_t before = lines.size();
    {
        Machine::KernelThread thread(*machine);
        kx7350_dump_hostmem_buffer_record(nullptr, KX7350_PRIVATE_OPEN, &freed, LOG_INFO, 4 * KX7350_MODULE_HOSTMEM);
    }
    // Only the error bit is on, so an info-level dump adds no line.
    EXPECT_EQ(log_lines(log()).size(), before);
}

TEST_F(DumpTest, UnmappingAViewDumpsTheRecordUnderTheMappingModule) {
    // Only the mapping module's info level is on; the host-buffer module stays off.
    trace(uint64_t{LOG_INFO} << (4 * KX7350_MODULE_MAPPING));
    // A contiguous buffer, so the unmap's dump shows a list of one run.
    const uint32_t id = alloc(*a, a0, kPage, 7, true).host_buffer_id;
    const Kx7350_dr_kernel_buffer_map theirs = map(*b, b1, id);
    ASSERT_EQ(unmap(*b, b1, theirs.map_id), 0u);
    const std::string text = log();
    EXPECT_NE(text.find("dumping hostmem_buffer_record -> 0x"), std::string::npos);
    EXPECT_NE(text.find("\t    sg_count         = 1"), std::string::npos);
    EXPECT_NE(text.find("\tid               = 0X" + hex8(id)), std::string::npos);
}

}  // namespace
}  // namespace hostmem_test
