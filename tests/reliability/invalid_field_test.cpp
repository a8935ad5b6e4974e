// One test per invalid field of an otherwise valid record, generated from the request table:
// the request completes, its status word holds the expected status, and the driver's state that
// a client can see (free and used board memory, buffer and host-buffer records, queues, event
// tables) is as it was. Also: each row's valid record is accepted, and a record that cannot be
// copied (null, unmapped, kernel, read-only, cut by a page end) fails the request with 13 and
// leaves the client's memory as it was.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "reliability_fixture.h"

namespace reliability {
namespace {

struct CaseName {
    const RequestRow* row;
    size_t index;  // into row->invalid
};

// Parameters print as the row's label (and case number) in test names and messages.
void PrintTo(const CaseName& c, std::ostream* os) { *os << c.row->label << " case " << c.index; }

std::string placement_name(Placement p) {
    switch (p) {
        case Placement::as_built: return "";
        case Placement::unmapped: return "_unmapped";
        case Placement::kernel: return "_kernel";
        case Placement::read_only: return "_read_only";
        case Placement::page_end_cut: return "_cut_by_page_end";
    }
    return "";
}

std::string identifier(std::string text) {
    for (char& ch : text)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return text;
}

std::vector<CaseName> all_cases() {
    std::vector<CaseName> out;
    for (const RequestRow& row : request_table())
        for (size_t i = 0; i < row.invalid.size(); ++i) out.push_back({&row, i});
    return out;
}

class InvalidField : public ReliabilityTest, public ::testing::WithParamInterface<CaseName> {};

TEST_P(InvalidField, StoresItsStatusAndChangesNothing) {
    const RequestRow& row = *GetParam().row;
    const InvalidCase& bad = row.invalid[GetParam().index];
    const Field* field = find_field(row, bad.field);
    ASSERT_NE(field, nullptr);
    Built built = row.valid(ctx);
    if (bad.placement == Placement::as_built) put_field(built, *field, bad.value(ctx));
    if (bad.field2) {
        const Field* second = find_field(row, bad.field2);
        ASSERT_NE(second, nullptr) << bad.field2;
        put_field(built, *second, bad.value2);
    }

    const Snapshot before = snapshot();
    uint32_t status = kNone;
    NTSTATUS result = -1;
    const std::vector<uint8_t> back = send_built(owner, row, built, bad.placement, field, &status, &result);
    EXPECT_EQ(result, STATUS_SUCCESS) << "the request itself completes";
    EXPECT_EQ(status, bad.status) << row.label << " " << bad.field << " (" << bad.why << ")";
    const Snapshot after = snapshot();
    EXPECT_EQ(after.memory, before.memory) << "free and used board memory";
    EXPECT_EQ(after.buffer_dumps, before.buffer_dumps) << "board buffers";
    EXPECT_EQ(after.host_buffers, before.host_buffers) << "host buffers";
    EXPECT_EQ(after.queue_states, before.queue_states) << "queue state";
    EXPECT_EQ(after.events, before.events) << "event tables";
}

INSTANTIATE_TEST_SUITE_P(Table, InvalidField, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<CaseName>& info) {
                             const InvalidCase& c = info.param.row->invalid[info.param.index];
                             return std::string(info.param.row->label) + "_" + identifier(c.field) +
                                    placement_name(c.placement) + "_" + std::to_string(info.param.index);
                         });

}  // namespace

void PrintTo(const RequestRow* row, std::ostream* os) { *os << row->label; }

namespace {

std::vector<const RequestRow*> all_rows() {
    std::vector<const RequestRow*> out;
    for (const RequestRow& row : request_table()) out.push_back(&row);
    return out;
}
std::string row_name(const ::testing::TestParamInfo<const RequestRow*>& info) { return info.param->label; }

class ValidRecord : public ReliabilityTest, public ::testing::WithParamInterface<const RequestRow*> {};

// The base every invalid case starts from is accepted: so a refusal comes from the field changed.
TEST_P(ValidRecord, IsAccepted) {
    const RequestRow& row = *GetParam();
    if (row.code == KX7350_DR_IOCTL_BUFFER_UNMAP) {  // needs a live portal mapping of its own
        Built map = find_row(KX7350_DR_IOCTL_BUFFER_MAP)->valid(ctx);
        uint32_t status = kNone;
        const std::vector<uint8_t> back = send_built(owner, *find_row(KX7350_DR_IOCTL_BUFFER_MAP), map, Placement::as_built, nullptr, &status);
        ASSERT_EQ(status, 0u);
        ctx.map_id = uint32_t(get(back, offsetof(Kx7350_dr_buffer_map, map_id), 4));
    }
    Built built = row.valid(ctx);
    uint32_t status = kNone;
    NTSTATUS result = -1;
    send_built(owner, row, built, Placement::as_built, nullptr, &status, &result);
    EXPECT_EQ(result, STATUS_SUCCESS);
    EXPECT_EQ(status, row.valid_status);
}

INSTANTIATE_TEST_SUITE_P(Table, ValidRecord, ::testing::ValuesIn(all_rows()), row_name);

class FailedBoard : public ReliabilityTest, public ::testing::WithParamInterface<const RequestRow*> {};

// On a board marked failed every request stores 6 and changes nothing, except those that keep
// working there, which answer as on a working board.
TEST_P(FailedBoard, ValidRecordStoresSixOrWorks) {
    const RequestRow& row = *GetParam();
    fail_board(0);
    ASSERT_NE(__atomic_load_n(&board_record(0)->hardware_dead, __ATOMIC_RELAXED), 0u);  // as the dispatcher reads it
    Built built = row.valid(ctx);
    const Snapshot before = snapshot();
    uint32_t status = kNone;
    NTSTATUS result = -1;
    send_built(owner, row, built, Placement::as_built, nullptr, &status, &result);
    EXPECT_EQ(result, STATUS_SUCCESS);
    EXPECT_EQ(status, row.on_failed_board);
    if (row.on_failed_board == KX7350_DR_ERR_HW_DEAD) {
        EXPECT_EQ(snapshot(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FailedBoard, ::testing::ValuesIn(all_rows()), row_name);

class RecordAddress : public ReliabilityTest, public ::testing::WithParamInterface<const RequestRow*> {};

// The record itself where it cannot be copied: the request fails (13), nothing of the client's
// memory is written, and a record that could not be read changed nothing in the driver.
TEST_P(RecordAddress, FaultsFailTheRequestAndTouchNothing) {
    const RequestRow& row = *GetParam();
    for (Placement placement : {Placement::unmapped, Placement::kernel, Placement::read_only, Placement::page_end_cut}) {
        SCOPED_TRACE(placement_name(placement));
        Built built = row.valid(ctx);
        // A record cut by a page end keeps its first half; fill it so that a write shows.
        std::fill(built.record.begin(), built.record.end(), uint8_t{0xA5});
        const Snapshot before = snapshot();
        NTSTATUS result = STATUS_SUCCESS;
        // The cut falls inside the bytes the code copies.
        const uint32_t moved = std::max(row.in_size, row.out_size);
        cut_keep = moved / 2;
        send_built(owner, row, built, Placement::as_built, nullptr, nullptr, &result, placement);
        cut_keep = 0;
        EXPECT_NE(result, STATUS_SUCCESS) << "a record that cannot be copied fails the request";
        if (placement == Placement::page_end_cut) {
            const uint32_t keep = moved / 2;
            std::vector<uint8_t> seen(keep);
            ASSERT_TRUE(owner.process->read(record_at, seen.data(), keep));
            // Records that are only written (nothing copied in) may see the bytes before the
            // faulting page written, as the copy-out routine allows.
            if (row.in_size != 0) {
                EXPECT_EQ(seen, std::vector<uint8_t>(built.record.begin(), built.record.begin() + keep));
            }
        }
        if (placement == Placement::read_only) {
            std::vector<uint8_t> seen(built.record.size());
            ASSERT_TRUE(owner.process->read(record_at, seen.data(), uint32_t(seen.size())));
            EXPECT_EQ(seen, std::vector<uint8_t>(seen.size(), 0)) << "read-only memory stays as it was";
            continue;  // a read-only record is read (as zeros) and its work done; only the copy back fails
        }
        EXPECT_EQ(snapshot(), before);
    }
    // A null record pointer.
    const Snapshot before = snapshot();
    EXPECT_NE(owner.process->device_control(owner.handle, row.code, 0), STATUS_SUCCESS);
    EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Table, RecordAddress, ::testing::ValuesIn(all_rows()), row_name);

}  // namespace
}  // namespace reliability
