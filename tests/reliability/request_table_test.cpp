// The request table against the dispatcher and the records: every code has a row (or is named
// in the one list of codes still without a record), and every row's sizes are its record's.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <set>

#include "core/dispatch.h"
#include "request_table.h"

namespace reliability {
namespace {

TEST(RequestTable, EveryCodeOfTheDispatcherHasARowOrIsListedAsWithoutRecord) {
    std::set<uint32_t> dispatched;
    for (uint32_t i = 0; i < kx7350_ioctl_table_size; ++i) {
        const kx7350_ioctl_entry& entry = kx7350_ioctl_table[i];
        dispatched.insert(entry.code);
        const bool listed = std::count(codes_without_row().begin(), codes_without_row().end(), entry.code) != 0;
        const RequestRow* row = find_row(entry.code);
        EXPECT_NE(row != nullptr, listed) << entry.label << ": exactly one of a row and the list";
        if (row) {
            EXPECT_STREQ(row->label, entry.label);
            EXPECT_NE(entry.handler, nullptr) << entry.label << " has a row but no handler";
        }
    }
    for (const RequestRow& row : request_table()) EXPECT_TRUE(dispatched.count(row.code)) << row.label;
    for (uint32_t code : codes_without_row()) EXPECT_TRUE(dispatched.count(code)) << std::hex << code;
    EXPECT_EQ(request_table().size() + codes_without_row().size(), kx7350_ioctl_table_size);
    std::set<uint32_t> rows;
    for (const RequestRow& row : request_table()) EXPECT_TRUE(rows.insert(row.code).second) << row.label << " twice";
}

TEST(RequestTable, SizesMatchTheRecordsAndFieldsLieInside) {
    for (const RequestRow& row : request_table()) {
        SCOPED_TRACE(row.label);
        EXPECT_LE(row.in_size, row.record_size);
        EXPECT_LE(row.out_size, row.record_size);
        EXPECT_GE(row.out_size, 4u) << "the status word goes back";
        const Built built = row.valid(Context{});
        EXPECT_EQ(built.record.size(), row.record_size);
        for (const Field& f : row.fields) {
            SCOPED_TRACE(f.name);
            if (f.kind == FieldKind::user_address || f.block < 0) {
                EXPECT_LE(f.offset + f.width, row.in_size) << "an input field outside the bytes copied in";
                if (f.kind == FieldKind::user_address && f.block >= 0) {
                    EXPECT_LT(size_t(f.block), built.blocks.size());
                }
            } else {
                ASSERT_LT(size_t(f.block), built.blocks.size());
                EXPECT_LE(f.offset + f.width, built.blocks[f.block].size());
            }
        }
        for (const InvalidCase& c : row.invalid) {
            EXPECT_NE(find_field(row, c.field), nullptr) << c.field;
            if (c.field2) {
                EXPECT_NE(find_field(row, c.field2), nullptr) << c.field2;
            }
        }
    }
}

// The fuzzer's seed corpus holds, for each row, an input whose last step sends that row's valid
// record (steps of 4 bytes: who, row, placement, no mutation). Rebuild it after a change of the
// table with KX7350_FUZZ_WRITE_SEEDS=tests/fuzz/corpus build/fuzz/tests/fuzz/kx7350_request_fuzzer.
TEST(RequestTable, SeedCorpusHasAnInputPerRow) {
    const std::vector<RequestRow>& table = request_table();
    for (size_t i = 0; i < table.size(); ++i) {
        const std::string path = std::string(KX7350_SOURCE_DIR) + "/tests/fuzz/corpus/" + table[i].label;
        std::ifstream file(path, std::ios::binary);
        const std::vector<char> seed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ASSERT_GE(seed.size(), 4u) << path;
        ASSERT_EQ(seed.size() % 4, 0u) << path;
        EXPECT_EQ(uint8_t(seed[seed.size() - 3]), i) << path << " does not end with a request of its row";
    }
}

}  // namespace
}  // namespace reliability
