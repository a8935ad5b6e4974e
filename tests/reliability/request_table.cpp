/*
 * Builds the table that drives the driver-request reliability tests, with one row per control
 * code. Each row holds the record's size and its input and output lengths, the fields a test may
 * spoil (each with its offset and width, and with the block it lies in when it is not in the
 * record), a maker of a valid record plus its extra blocks from a Context, and a list of invalid
 * cases. Each invalid case names a field, gives a value maker or none, the status the driver must
 * answer, and a placement for the field's block. Some cases also set a second field. The bad
 * values are made from the context's good identifiers by bit changes. The table is built once, on
 * the first call of request_table. find_row, find_field, put and get are the ways the tests read
 * it and edit record bytes.
 */
#include "request_table.h"

#include <cstddef>
#include <cstring>

namespace reliability {

namespace {

// The all-ones word serves as "no identifier" in ID fields and as -1 in the signed fields the rows
// describe as "or -1".
constexpr uint32_t kNone = 0xFFFFFFFF;

// ---- Bad identifiers made from good ones ----
// Board buffer IDs: board in bits 31-28, generation in 27-8, slot in 7-0.
uint32_t stale_buffer(uint32_t id) { return id + 0x100; }
// Host buffer and map IDs: board, open, slot in the low byte.
uint32_t unused_slot(uint32_t id) { return (id & ~0xFFu) | 0xFE; }
// Event IDs: class in bits 31-30, board in 10-8.
uint32_t event_of_class(uint32_t id, uint32_t event_class) { return (id & 0x3FFFFFFF) | event_class << 30; }
// Clears bits 10-8 and puts the board number there, keeping the class and every other bit. For
// example, board 5 sets those bits to 0x500. A board number above 7 would spill into bit 11, and
// all the callers here pass 1, 5 or a value from a buffer ID's top nibble.
uint32_t event_of_board(uint32_t id, uint32_t board) { return (id & ~0x700u) | board << 8; }
// The fixture boots two boards, 0 and 1, so an event ID that names board 5 points at no board.
constexpr uint32_t kBoardNotPresent = 5;

// A board buffer ID that is none, stale or of another board (7), or another open's buffer the
// caller may not use (`foreign_status`).
std::vector<InvalidCase> bad_buffer_ids(uint32_t foreign_status, const char* foreign_why) {
    // The first three cases expect BAD_ID. They are the all-ones ID, the owner's buffer with its
    // generation raised by one, and a buffer made by a client of board 1. The stale one is made by
    // stale_buffer, which adds 0x100 and so raises bits 27-8 by one while the slot stays the same:
    // 0x10000302 becomes 0x10000402. The fourth case is a buffer of the second client on the same
    // board. Each row decides how it is refused, through foreign_status and foreign_why.
    return {
        {"buffer_id", [](const Context&) { return uint64_t{kNone}; }, KX7350_DR_ERR_BAD_ID},
        {"buffer_id", [](const Context& c) { return stale_buffer(c.board_buffer); }, KX7350_DR_ERR_BAD_ID, Placement::as_built, "stale"},
        {"buffer_id", [](const Context& c) { return c.other_board_buffer; }, KX7350_DR_ERR_BAD_ID, Placement::as_built, "another board's"},
        {"buffer_id", [](const Context& c) { return c.foreign_buffer; }, foreign_status, Placement::as_built, foreign_why},
    };
}

// Packs a LoadReg command word: 4 in bits 63-60, the mask from bit 12 up, and the register in the
// low bits. For example, load_reg(0x6B0, 1) gives 0x40000000000016B0. The mask is not limited
// here, so a wide mask runs into the higher bits.
uint64_t load_reg(uint32_t reg, uint64_t mask) { return uint64_t{0x4} << 60 | mask << 12 | reg; }
// A StoreReg word: 5 in bits 63-60 and the register, with no mask. Only invalid cases use it,
// because the State list refuses StoreReg.
uint64_t store_reg(uint32_t reg) { return uint64_t{0x5} << 60 | reg; }
// An IncrReg word: 6 in bits 63-60, the mask field set to 1, and the register.
uint64_t incr_reg(uint32_t reg) { return uint64_t{0x6} << 60 | uint64_t{1} << 12 | reg; }
// The render's valid State list loads only this register, which is the first of the render state,
// so LoadReg stays inside the allowed range.
constexpr uint32_t kRenderStateFirst = 0x6B0;  // ViewFrustumRangeMin
// A LoadReg of this register must be refused, because it is not part of the render state.
constexpr uint32_t kStatusRegister = 0x100;    // outside the render state
// Invalid State lists reach this register directly or through a LoadReg mask that starts below it,
// and the driver must refuse both.
constexpr uint32_t kAddressOperand = 0x990;    // board address of the driver's table loads
// Used twice: once as an IncrReg target to be refused, and once as the LoadReg target of state[0]
// in the case whose data word starts a copy.
constexpr uint32_t kRenderOperation = 0x9B0;
// Sent as state[1] after a LoadReg of RenderOperation in state[0]. The request names no Image0 for
// writing, so the copy it would start must be refused.
constexpr uint32_t kCopyVolumeIntoImage0 = 0x1F550000;  // writes Image0

// Copies the whole object representation of a record, so the bytes always number sizeof(Record).
// That matches the sizes the rows give.
template <typename Record>
std::vector<uint8_t> bytes_of(const Record& record) {
    // Sized from the record type, so whatever a builder changes later with put stays inside the
    // record's own bytes.
    std::vector<uint8_t> out(sizeof record);
    std::memcpy(out.data(), &record, sizeof record);
    return out;
}

// Wraps a fixed value in a maker that ignores the context. Invalid cases whose bad value does not
// depend on any identifier use it.
std::function<uint64_t(const Context&)> constant(uint64_t value) {
    return [value](const Context&) { return value; };
}

// Covers the whole buffer: 0 to extent-1 on each axis, with zero offsets and mode 0. For a buffer
// 16 wide, for example, range_max.x is 15. The invalid cases that set range_max.x to the width
// therefore land one element past the end.
Kx7350_dr_range whole_range(const buffer_size& size) {
    return Kx7350_dr_range{{0, 0, 0}, {size.width - 1, size.height - 1, size.depth - 1}, {0, 0, 0}, 0};
}

// The range fields of a Kx7350_dr_range embedded at `base`.
void add_range_fields(std::vector<Field>& fields, uint32_t base, int block = -1) {
    // The order of the names follows the range's ten 4-byte words at base + 4·i: min x, y, z, then
    // max x, y, z, then offset or modulus x, y, z, then mode. The nine coordinates are described
    // as signed, and the tenth, mode, chooses between offset and modulus. A block index other than
    // -1 places the offsets inside that Built block, as render_row does for its buffer set.
    const char* names[] = {"range_min.x",      "range_min.y",      "range_min.z",      "range_max.x",
                           "range_max.y",      "range_max.z",      "offset_modulus.x", "offset_modulus.y",
                           "offset_modulus.z", "mode"};
    for (uint32_t i = 0; i < 10; ++i)
        fields.push_back({names[i], base + 4 * i, 4, FieldKind::plain, i < 9 ? "signed, inside the buffer" : "0 offset, else modulus", block});
}

// ---- Rows ----

RequestRow no_input_row(uint32_t code, const char* label, const char* type, uint32_t size, uint32_t in, uint32_t out) {
    // A row with no fields and no invalid cases. Its valid record is size zero bytes with no
    // blocks. The in and out lengths are passed as they stand, which is why PEERS_GET sends 0
    // bytes in and reads 68 back.
    return RequestRow{code, label, type, size, in, out, {}, [size](const Context&) { return Built{std::vector<uint8_t>(size), {}}; }, {}};
}

RequestRow hw_reset_row() {
    // The row starts with empty fields, builder and cases, and the lines below fill them. Both
    // lengths are 24 bytes.
    RequestRow row{KX7350_DR_IOCTL_HW_RESET, "HW_RESET", "Kx7350_dr_hw_reset", sizeof(Kx7350_dr_hw_reset), 24, 24, {}, {}, {}};
    // Each selector is one 4-byte word at its own offset, so a test can make any one of them
    // non-zero and the request then resets that part.
    for (auto [name, offset] : {std::pair{"memory", offsetof(Kx7350_dr_hw_reset, memory)},
                                {"full", offsetof(Kx7350_dr_hw_reset, full)},
                                {"load", offsetof(Kx7350_dr_hw_reset, load)},
                                {"render", offsetof(Kx7350_dr_hw_reset, render)},
                                {"unload", offsetof(Kx7350_dr_hw_reset, unload)}})
        row.fields.push_back({name, uint32_t(offset), 4, FieldKind::plain, "non-zero selects"});
    // Nothing selected: nothing is reset.
    row.valid = [](const Context&) { return Built{bytes_of(Kx7350_dr_hw_reset{}), {}}; };
    // The row has no invalid cases. Any selector value counts as "select" or "do not select".
    return row;
}

// The render's blocks: 0 the buffer set, 1 the Render list, 2 the State list.
RequestRow render_row() {
    // Both lengths are 64 bytes. The record points to three user blocks, and each block's fields
    // carry its index: 0 the buffer set, 1 the Render list, 2 the State list.
    RequestRow row{KX7350_DR_IOCTL_RENDER, "RENDER", "Kx7350_dr_render", sizeof(Kx7350_dr_render), 64, 64, {}, {}, {}};
    // Fields with a block index are measured from the start of that block and not from the record.
    // That is why buffers[0].buffer_id uses an offset inside Kx7350_dr_all_buffers_data, and why
    // state[0] and state[1] are the first two 8-byte words of block 2.
    row.fields = {
        {"lut_load_id", offsetof(Kx7350_dr_render, lut_load_id), 4, FieldKind::event_id, "a load event of this board, or -1"},
        {"load_id", offsetof(Kx7350_dr_render, load_id), 4, FieldKind::event_id, "a load event of this board, or -1"},
        {"unload_id", offsetof(Kx7350_dr_render, unload_id), 4, FieldKind::event_id, "an unload event of this board, or -1"},
        {"all_buffers_data", offsetof(Kx7350_dr_render, all_buffers_data), 8, FieldKind::user_address, "316 readable bytes", 0},
        {"render_buffer", offsetof(Kx7350_dr_render, render_buffer), 8, FieldKind::user_address, "render_count words, or 0", 1},
        {"render_count", offsetof(Kx7350_dr_render, render_count), 4, FieldKind::plain, "the block fits one page"},
        {"state_buffer", offsetof(Kx7350_dr_render, state_buffer), 8, FieldKind::user_address, "state_count words, or 0", 2},
        {"state_count", offsetof(Kx7350_dr_render, state_count), 4, FieldKind::plain, "the block fits one page"},
        {"written", offsetof(Kx7350_dr_render, written), 4, FieldKind::plain, "four flags"},
        {"buffers[0].buffer_id", offsetof(Kx7350_dr_all_buffers_data, buffers), 4, FieldKind::board_buffer_id, "a buffer the caller may use, or -1", 0},
        {"luts[0].buffer_id", offsetof(Kx7350_dr_all_buffers_data, luts), 4, FieldKind::board_buffer_id, "a buffer the caller may use, or -1", 0},
        {"luts[0].entries", offsetof(Kx7350_dr_all_buffers_data, luts) + offsetof(Kx7350_dr_lut, entries), 2, FieldKind::plain, "1 to 4096", 0},
        {"state[0]", 0, 8, FieldKind::plain, "LoadReg/IncrReg of the render state, SyncReg of the sync registers", 2},
        {"state[1]", 8, 8, FieldKind::plain, "the data word of state[0]", 2},
    };
    // Adds the ten range words of buffers[0] as they lie inside block 0, so the range cases change
    // the buffer set rather than the render record.
    add_range_fields(row.fields, offsetof(Kx7350_dr_all_buffers_data, buffers) + offsetof(Kx7350_dr_render_buffer, range), 0);
    // Every dependency and the render's own ID start at -1. Slot 0 of the buffer set names the
    // owner's board buffer over its whole range, and slot 0 of the tables loads from that same
    // buffer.
    row.valid = [](const Context& c) {
        Kx7350_dr_render r{};
        r.render_id = kNone;
        r.lut_load_id = r.load_id = r.unload_id = kNone;
        // The counts must match the block sizes built below: 1 Render word and 2 State words, 8
        // bytes each. If a list grows, its count has to grow with it, or the driver reads a
        // different number of words than the block holds.
        r.render_count = 1;
        r.state_count = 2;
        Kx7350_dr_all_buffers_data set{};
        // Every other slot is set to -1, so slot 0 is the only buffer and the only table the
        // request names.
        for (auto& b : set.buffers) b.buffer_id = kNone;
        for (auto& l : set.luts) l.buffer_id = kNone;
        set.buffers[0].buffer_id = c.board_buffer;
        set.buffers[0].range = whole_range(c.board_buffer_size);
        // Keeps the buffer ID together with 1 and 256 in the next two members and 0 in the last,
        // which makes one table load from the buffer.
        set.luts[0] = Kx7350_dr_lut{c.board_buffer, 1, 256, 0};  // one table load from the buffer
        const std::vector<uint64_t> list{0};  // one noop
        // A LoadReg of the first render-state register with mask 1, followed by its data word 0.
        // That is the pair the state[0] and state[1] cases replace.
        const std::vector<uint64_t> state{load_reg(kRenderStateFirst, 1), 0};
        // The blocks go in as set, Render list and State list, in the order that the field block
        // indices 0, 1 and 2 refer to.
        Built built{bytes_of(r), {bytes_of(set), {}, {}}};
        built.blocks[1].resize(list.size() * 8);
        std::memcpy(built.blocks[1].data(), list.data(), list.size() * 8);
        built.blocks[2].resize(state.size() * 8);
        std::memcpy(built.blocks[2].data(), state.data(), state.size() * 8);
        return built;
    };
    // Cases with an empty maker keep the value and move the block instead: unmapped or kernel
    // addresses, or page_end_cut, which cuts the block at a page end. The count cases multiply by
    // 8 bytes per word. 1000 words make 8000 bytes, more than one page. 0xFFFFFFFF and 0x20000000
    // words wrap in 32 bits, and 0x20000000 × 8 is exactly 2^32, which wraps to 0.
    row.invalid = {
        {"all_buffers_data", constant(0), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "the buffer set is missing"},
        {"all_buffers_data", {}, KX7350_DR_ERR_COPY_FAULT, Placement::unmapped},
        {"all_buffers_data", {}, KX7350_DR_ERR_COPY_FAULT, Placement::kernel},
        {"all_buffers_data", {}, KX7350_DR_ERR_COPY_FAULT, Placement::page_end_cut},
        {"render_buffer", {}, KX7350_DR_ERR_COPY_FAULT, Placement::unmapped},
        {"render_buffer", {}, KX7350_DR_ERR_COPY_FAULT, Placement::kernel},
        {"state_buffer", {}, KX7350_DR_ERR_COPY_FAULT, Placement::unmapped},
        {"state_buffer", {}, KX7350_DR_ERR_COPY_FAULT, Placement::page_end_cut},
        {"render_count", constant(1000), KX7350_DR_ERR_NO_ROOM, Placement::as_built, "larger than a page"},
        {"render_count", constant(0xFFFFFFFF), KX7350_DR_ERR_NO_ROOM, Placement::as_built, "wraps in 32 bits"},
        {"render_count", constant(0x20000000), KX7350_DR_ERR_NO_ROOM, Placement::as_built, "its bytes wrap to 0 in 32 bits"},
        {"state_count", constant(0x20000000), KX7350_DR_ERR_NO_ROOM, Placement::as_built, "its bytes wrap to 0 in 32 bits"},
        {"lut_load_id", [](const Context& c) { return c.unload_event; }, KX7350_DR_ERR_BAD_ARG, Placement::as_built, "an unload event"},
        {"load_id", [](const Context& c) { return c.render_event; }, KX7350_DR_ERR_BAD_ARG, Placement::as_built, "a render event"},
        {"unload_id", [](const Context& c) { return c.load_event; }, KX7350_DR_ERR_BAD_ARG, Placement::as_built, "a load event"},
        {"load_id", [](const Context& c) { return event_of_class(c.load_event, 3); }, KX7350_DR_ERR_BAD_ARG, Placement::as_built, "class 3"},
        {"buffers[0].buffer_id", [](const Context& c) { return stale_buffer(c.board_buffer); }, KX7350_DR_ERR_BAD_ID},
        {"buffers[0].buffer_id", [](const Context& c) { return c.other_board_buffer; }, KX7350_DR_ERR_BAD_ID},
        {"buffers[0].buffer_id", [](const Context& c) { return c.foreign_buffer; }, KX7350_DR_ERR_NOT_PRESENT, Placement::as_built, "not attached"},
        {"luts[0].buffer_id", [](const Context& c) { return stale_buffer(c.board_buffer); }, KX7350_DR_ERR_BAD_ID},
        {"range_max.x", [](const Context& c) { return uint64_t(c.board_buffer_size.width); }, KX7350_DR_ERR_RANGE, Placement::as_built, "past the buffer"},
        {"luts[0].entries", constant(0), KX7350_DR_ERR_BAD_ARG},
        {"luts[0].entries", constant(4097), KX7350_DR_ERR_BAD_ARG},
        {"state[0]", constant(store_reg(kRenderStateFirst)), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "StoreReg"},
        {"state[0]", constant(load_reg(kStatusRegister, 1)), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "LoadReg outside the render state"},
        {"state[0]", constant(load_reg(0x9FF, 3)), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "LoadReg mask past 0x9FF"},
        {"state[0]", constant(load_reg(0x9FC, 1)), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "unaligned LoadReg whose high half lies past 0x9FF"},
        {"luts[0].entries", [](const Context& c) {
             // One entry more than the buffer holds: width × height × depth elements, plus 1.
             return uint64_t(c.board_buffer_size.width * c.board_buffer_size.height * c.board_buffer_size.depth + 1);
         }, KX7350_DR_ERR_BAD_ARG, Placement::as_built, "more entries than the table buffer holds"},
        {"state[0]", constant(load_reg(kAddressOperand, 1)), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "LoadReg AddressOperand"},
        {"state[0]", constant(load_reg(kAddressOperand - 16, 4)), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "LoadReg mask reaching AddressOperand"},
        {"state[0]", constant(incr_reg(kAddressOperand)), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "IncrReg AddressOperand"},
        {"state[0]", constant(incr_reg(kRenderOperation)), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "IncrReg RenderOperation"},
        {"state[1]", constant(kCopyVolumeIntoImage0), KX7350_DR_ERR_BAD_ARG, Placement::as_built,
         "starts the copy into an Image0 the request does not name for writing", "state[0]", load_reg(kRenderOperation, 1)},
    };
    // The last case sets state[0] to LoadReg RenderOperation with mask 1 as its second field. Its
    // state[1] then becomes the data word that starts the copy.
    return row;
}

RequestRow sync_row() {
    // The record holds a mode, a timeout, a count and an array of event entries. Both lengths are
    // 88 bytes.
    RequestRow row{KX7350_DR_IOCTL_SYNC, "SYNC", "Kx7350_dr_sync", sizeof(Kx7350_dr_sync), 88, 88, {}, {}, {}};
    row.fields = {
        {"mode", offsetof(Kx7350_dr_sync, mode), 4, FieldKind::plain, "2 any, else all"},
        {"timeout", offsetof(Kx7350_dr_sync, timeout), 4, FieldKind::plain, "ms, -1 none"},
        {"count", offsetof(Kx7350_dr_sync, count), 4, FieldKind::plain, "at most 8"},
    };
    // The entries are 8 bytes apart, and each event ID is the first 4 bytes of its entry. The
    // names array has eight names, the same number as the "at most 8" rule on count.
    for (uint32_t i = 0; i < KX7350_DR_SYNC_MAX_EVENTS; ++i) {
        static const char* names[] = {"events[0]", "events[1]", "events[2]", "events[3]",
                                      "events[4]", "events[5]", "events[6]", "events[7]"};
        row.fields.push_back({names[i], uint32_t(offsetof(Kx7350_dr_sync, events) + 8 * i), 4, FieldKind::event_id, "an event of a started board"});
    }
    // Waits for all of one event, the context's load event, which the fixture has already waited
    // on. The 1000 ms timeout bounds the wait.
    row.valid = [](const Context& c) {
        Kx7350_dr_sync s{};
        s.mode = KX7350_DR_SYNC_MODE_ALL;
        s.timeout = 1000;
        s.count = 1;
        s.events[0].event_id = c.load_event;
        return Built{bytes_of(s), {}};
    };
    // Besides the counts past 8, the events cases take the good load event and either give it
    // board 5, where no board is started, or give it class 3 by setting bits 31-30.
    row.invalid = {
        {"count", constant(9), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "more than 8"},
        {"count", constant(0x7FFFFFFF), KX7350_DR_ERR_BAD_ARG},
        {"events[0]", [](const Context& c) { return event_of_board(c.load_event, kBoardNotPresent); }, KX7350_DR_ERR_BAD_ARG, Placement::as_built, "a board not present"},
        {"events[0]", [](const Context& c) { return event_of_class(c.load_event, 3); }, KX7350_DR_ERR_BAD_ARG, Placement::as_built, "class 3"},
    };
    return row;
}

RequestRow abort_row() {
    // The record is the status word followed by the event ID, 8 bytes in and out.
    RequestRow row{KX7350_DR_IOCTL_ABORT, "ABORT", "Kx7350_dr_abort", sizeof(Kx7350_dr_abort), 8, 8, {}, {}, {}};
    row.fields = {{"event_id", offsetof(Kx7350_dr_abort, event_id), 4, FieldKind::event_id, "an event of this board the caller issued"}};
    row.valid = [](const Context& c) { return Built{bytes_of(Kx7350_dr_abort{0, c.load_event}), {}}; };
    // A row's valid record does not have to succeed. Here the answer the tests expect from the
    // good record is EVENT_DONE.
    row.valid_status = KX7350_DR_ERR_EVENT_DONE;  // the context's event has run: too late to abort
    // The "another board" case moves the owner's board-0 load event to board 1 with
    // event_of_board. It stays an event of a started board, but not the handle's board.
    row.invalid = {
        {"event_id", [](const Context& c) { return event_of_class(c.load_event, 3); }, KX7350_DR_ERR_BAD_ARG, Placement::as_built, "class 3"},
        {"event_id", constant(kNone), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "none"},
        {"event_id", [](const Context& c) { return event_of_board(c.load_event, 1); }, KX7350_DR_ERR_BAD_ARG, Placement::as_built, "another board"},
    };
    return row;
}

RequestRow host_alloc_row(uint32_t code, const char* label) {
    // One row maker serves both KERNEL_BUFFER_ALLOC and KERNEL_BUFFER_ALLOC_CONTIG, which
    // build_table passes in with their own labels.
    RequestRow row{code, label, "Kx7350_dr_host_buffer_alloc", sizeof(Kx7350_dr_host_buffer_alloc), 24, 24, {}, {}, {}};
    row.fields = {
        {"size", offsetof(Kx7350_dr_host_buffer_alloc, size), 4, FieldKind::plain, "1 byte or more, rounded to pages within 32 bits"},
        {"permission_share", offsetof(Kx7350_dr_host_buffer_alloc, permission_share), 4, FieldKind::plain, "READ 1, WRITE 2, SHARE 4, RESIZE 8"},
    };
    // The ID starts at -1 because the driver fills it in. 8192 bytes is the same size the
    // fixture's host buffers use, and permission_share 0 gives other opens no rights.
    row.valid = [](const Context&) {
        Kx7350_dr_host_buffer_alloc a{};
        a.host_buffer_id = kNone;
        a.size = 8192;
        return Built{bytes_of(a), {}};
    };
    // With 4096-byte pages, 0xFFFFF001 rounded up to a whole page is 0x100000000, which does not
    // fit in 32 bits. Size 0 is refused with the same status.
    row.invalid = {
        {"size", constant(0), KX7350_DR_ERR_NO_HOST_MEMORY},
        {"size", constant(0xFFFFF001), KX7350_DR_ERR_NO_HOST_MEMORY, Placement::as_built, "page rounding overflows"},
    };
    return row;
}

// Free and kernel map: records that name one host buffer, refused for another open's buffer
// with `foreign_status`.
RequestRow host_buffer_id_row(uint32_t code, const char* label, const char* type, uint32_t size, uint32_t id_offset,
                              const char* rule, uint32_t foreign_status, const char* foreign_why) {
    // The in and out lengths both equal the record size that the caller passes.
    RequestRow row{code, label, type, size, size, size, {}, {}, {}};
    row.fields = {{"host_buffer_id", id_offset, 4, FieldKind::host_buffer_id, rule}};
    // A zeroed record with only the owner's host buffer ID written in. Every other field stays 0
    // for each of the three records that use this maker.
    row.valid = [size, id_offset](const Context& c) {
        Built built{std::vector<uint8_t>(size), {}};
        put(built.record, id_offset, 4, c.host_buffer);
        return built;
    };
    // The second case comes from unused_slot, which keeps the high bytes of the ID and puts 0xFE
    // in the slot byte: 0x01020003 becomes 0x010200FE. The third is the second client's host
    // buffer, which the fixture made with permission_share 0.
    row.invalid = {
        {"host_buffer_id", constant(kNone), KX7350_DR_ERR_BAD_ID},
        {"host_buffer_id", [](const Context& c) { return unused_slot(c.host_buffer); }, KX7350_DR_ERR_BAD_ID},
        {"host_buffer_id", [](const Context& c) { return c.foreign_host_buffer; }, foreign_status, Placement::as_built, foreign_why},
    };
    return row;
}

RequestRow host_free_row() {
    // Freeing the second client's buffer is refused with PERMISSION because the caller is not its
    // owner.
    return host_buffer_id_row(KX7350_DR_IOCTL_KERNEL_BUFFER_FREE, "KERNEL_BUFFER_FREE", "Kx7350_dr_host_buffer_free",
                              sizeof(Kx7350_dr_host_buffer_free), offsetof(Kx7350_dr_host_buffer_free, host_buffer_id),
                              "a host buffer the caller owns", KX7350_DR_ERR_PERMISSION, "not the owner");
}

RequestRow host_map_row() {
    // Mapping is refused with HOST_PERMISSION: the second client's buffer in the context was
    // allocated with no rights for other opens. The fixture's working kernel mapping uses a
    // different buffer of that client, which grants READ, WRITE and SHARE.
    return host_buffer_id_row(KX7350_DR_IOCTL_KERNEL_BUFFER_MAP, "KERNEL_BUFFER_MAP", "Kx7350_dr_kernel_buffer_map",
                              sizeof(Kx7350_dr_kernel_buffer_map), offsetof(Kx7350_dr_kernel_buffer_map, host_buffer_id),
                              "a host buffer the caller may map", KX7350_DR_ERR_HOST_PERMISSION, "no rights given");
}

RequestRow host_unmap_row() {
    RequestRow row{KX7350_DR_IOCTL_KERNEL_BUFFER_UNMAP, "KERNEL_BUFFER_UNMAP", "Kx7350_dr_kernel_buffer_unmap", sizeof(Kx7350_dr_kernel_buffer_unmap), 24, 24, {}, {}, {}};
    // The valid record unmaps the kernel mapping that the fixture made from the owner over the
    // second client's shareable buffer.
    row.fields = {{"map_id", offsetof(Kx7350_dr_kernel_buffer_unmap, map_id), 4, FieldKind::host_map_id, "a kernel mapping the caller made"}};
    row.valid = [](const Context& c) {
        Kx7350_dr_kernel_buffer_unmap u{};
        u.map_id = c.host_map_id;
        return Built{bytes_of(u), {}};
    };
    // The all-ones ID and an ID whose slot byte is 0xFE are refused differently: BAD_ID for the
    // first, NOT_PRESENT for the second.
    row.invalid = {
        {"map_id", constant(kNone), KX7350_DR_ERR_BAD_ID, Placement::as_built, "invalid while a slot is free"},
        {"map_id", [](const Context& c) { return unused_slot(c.host_map_id); }, KX7350_DR_ERR_NOT_PRESENT, Placement::as_built, "no slot holds it"},
    };
    return row;
}

// The fields of a buffer descriptor at `base`.
void add_descriptor_fields(std::vector<Field>& fields, uint32_t base) {
    // The descriptor is five 4-byte words. The size triple starts 8 bytes into it, which is how
    // width, height and depth get their offsets.
    fields.push_back({"dimension", base + 0, 4, FieldKind::plain, "0, 1 or 2"});
    fields.push_back({"element_size", base + 4, 4, FieldKind::plain, "0 to 7"});
    fields.push_back({"width", base + 8, 4, FieldKind::plain, "1 to 65536 addressed units"});
    fields.push_back({"height", base + 12, 4, FieldKind::plain, "1 to 65536"});
    fields.push_back({"depth", base + 16, 4, FieldKind::plain, "1 to 65536"});
}

// Dimension 2 and element size 3 are the same codes the fixture gives allocate_id, so this record
// describes the owner's buffer exactly as it was made.
Kx7350_dr_buffer_attach attach_record(const Context& c) {
    Kx7350_dr_buffer_attach a{};
    a.buffer_id = c.board_buffer;
    a.buffer_descriptor = {2, 3, c.board_buffer_size};
    return a;
}

// BUFFER_ALLOC, BUFFER_ATTACH and BUFFER_RESIZE all send a Kx7350_dr_buffer_attach with 32 bytes
// in and out. They differ in which fields they expose and in their cases.
RequestRow buffer_alloc_row() {
    RequestRow row{KX7350_DR_IOCTL_BUFFER_ALLOC, "BUFFER_ALLOC", "Kx7350_dr_buffer_attach", sizeof(Kx7350_dr_buffer_attach), 32, 32, {}, {}, {}};
    row.fields = {{"permission_share", offsetof(Kx7350_dr_buffer_attach, permission_share), 4, FieldKind::plain, "READ 1, WRITE 2, SHARE 4, RESIZE 8"}};
    add_descriptor_fields(row.fields, offsetof(Kx7350_dr_buffer_attach, buffer_descriptor));
    // The ID is set to -1 because allocating makes a new buffer and the driver assigns its ID.
    row.valid = [](const Context& c) {
        Kx7350_dr_buffer_attach a = attach_record(c);
        a.buffer_id = kNone;
        return Built{bytes_of(a), {}};
    };
    // 0xFFFFFFFB is -5 as a signed word. In the last case the second field sets height to 65536,
    // so width × height is 2^32 elements, which wraps to 0 in 32 bits before depth or element size
    // even count.
    row.invalid = {
        {"dimension", constant(3), KX7350_DR_ERR_BAD_ARG},
        {"dimension", constant(0xFFFFFFFF), KX7350_DR_ERR_BAD_ARG},
        {"element_size", constant(8), KX7350_DR_ERR_BAD_ARG},
        {"element_size", constant(0xFFFFFFFF), KX7350_DR_ERR_BAD_ARG},
        {"width", constant(0), KX7350_DR_ERR_BAD_ARG},
        {"height", constant(0), KX7350_DR_ERR_BAD_ARG},
        {"depth", constant(0), KX7350_DR_ERR_BAD_ARG},
        {"width", constant(0xFFFFFFFB), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "negative"},
        {"width", constant(65537), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "more than the array registers carry"},
        {"depth", constant(0x40000), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "more than board memory"},
        {"width", constant(65536), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "the size wraps in 32 bits", "height", 65536},
    };
    return row;
}

RequestRow buffer_attach_row() {
    RequestRow row{KX7350_DR_IOCTL_BUFFER_ATTACH, "BUFFER_ATTACH", "Kx7350_dr_buffer_attach", sizeof(Kx7350_dr_buffer_attach), 32, 32, {}, {}, {}};
    // Only the ID is exposed. The descriptor copied from attach_record stays as the buffer was
    // made.
    row.fields = {{"buffer_id", offsetof(Kx7350_dr_buffer_attach, buffer_id), 4, FieldKind::board_buffer_id, "a buffer of this board"}};
    row.valid = [](const Context& c) { return Built{bytes_of(attach_record(c)), {}}; };
    // The cases are an ID of no buffer, the generation raised by one, the slot byte replaced by
    // 0xFE, and a buffer made on board 1.
    row.invalid = {
        {"buffer_id", constant(kNone), KX7350_DR_ERR_BAD_ID},
        {"buffer_id", [](const Context& c) { return stale_buffer(c.board_buffer); }, KX7350_DR_ERR_BAD_ID, Placement::as_built, "stale"},
        {"buffer_id", [](const Context& c) { return unused_slot(c.board_buffer); }, KX7350_DR_ERR_BAD_ID, Placement::as_built, "slot not in use"},
        {"buffer_id", [](const Context& c) { return c.other_board_buffer; }, KX7350_DR_ERR_BAD_ID, Placement::as_built, "another board's"},
    };
    return row;
}

RequestRow buffer_resize_row() {
    RequestRow row{KX7350_DR_IOCTL_BUFFER_RESIZE, "BUFFER_RESIZE", "Kx7350_dr_buffer_attach", sizeof(Kx7350_dr_buffer_attach), 32, 32, {}, {}, {}};
    // Resize checks the caller's RESIZE right, so the second client's buffer, made with
    // permission_share 0, is refused with PERMISSION, as the shared cases below expect.
    row.fields = {{"buffer_id", offsetof(Kx7350_dr_buffer_attach, buffer_id), 4, FieldKind::board_buffer_id, "a buffer the caller may resize"}};
    add_descriptor_fields(row.fields, offsetof(Kx7350_dr_buffer_attach, buffer_descriptor));
    // Doubling the depth is the one change in the valid resize. The other descriptor fields keep
    // the values the buffer was made with.
    row.valid = [](const Context& c) {
        Kx7350_dr_buffer_attach a = attach_record(c);
        a.buffer_descriptor.buffer_size.depth *= 2;
        return Built{bytes_of(a), {}};
    };
    row.invalid = bad_buffer_ids(KX7350_DR_ERR_PERMISSION, "no RESIZE right");
    // Changing the element size or the dimension is refused with RANGE, not BAD_ARG. Element size
    // 8 is also out of the 0-to-7 range, but the expected answer here is still RANGE.
    row.invalid.insert(row.invalid.end(), {
        {"element_size", constant(0), KX7350_DR_ERR_RANGE, Placement::as_built, "element size changes"},
        {"dimension", constant(1), KX7350_DR_ERR_RANGE, Placement::as_built, "not three-dimensional"},
        {"element_size", constant(8), KX7350_DR_ERR_RANGE, Placement::as_built, "element size changes"},
        {"width", constant(0), KX7350_DR_ERR_BAD_ARG},
        {"depth", constant(0x40000), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "more than board memory"},
    });
    return row;
}

RequestRow buffer_detach_row() {
    RequestRow row{KX7350_DR_IOCTL_BUFFER_DETACH, "BUFFER_DETACH", "Kx7350_dr_buffer_detach", sizeof(Kx7350_dr_buffer_detach), 8, 8, {}, {}, {}};
    row.fields = {{"buffer_id", offsetof(Kx7350_dr_buffer_detach, buffer_id), 4, FieldKind::board_buffer_id, "a buffer the caller attached"}};
    // The record is the status word and then the buffer ID. The second client's buffer is refused
    // with NOT_PRESENT because the owner never attached it.
    row.valid = [](const Context& c) { return Built{bytes_of(Kx7350_dr_buffer_detach{0, c.board_buffer}), {}}; };
    row.invalid = bad_buffer_ids(KX7350_DR_ERR_NOT_PRESENT, "never attached");
    return row;
}

// Load and unload: the whole board buffer from a packed client array at host_ptr.
RequestRow transfer_row(uint32_t code, const char* label, bool load) {
    // Both directions are built from Kx7350_dr_buffer_load. Only the type label differs, and the
    // lengths are 112 bytes in and 8 out.
    RequestRow row{code, label, load ? "Kx7350_dr_buffer_load" : "Kx7350_dr_buffer_unload", sizeof(Kx7350_dr_buffer_load), 112, 8, {}, {}, {}};
    using L = Kx7350_dr_buffer_load;
    // With host_buffer_id at -1, the transfer uses the client array at host_ptr. Its shape is set
    // by host_dimension, host_element_size and host_size, and host_origin places the block inside
    // it.
    row.fields = {
        {"render_id", offsetof(L, render_id), 4, FieldKind::event_id, "a render event of this board, or -1"},
        {"wait_id", offsetof(L, wait_id), 4, FieldKind::event_id, "a transfer event of the other direction, or -1"},
        {"buffer_id", offsetof(L, buffer_id), 4, FieldKind::board_buffer_id, "a buffer the caller attached"},
        {"host_buffer_id", offsetof(L, host_buffer_id), 4, FieldKind::host_buffer_id, "a host buffer the caller may use, or -1"},
        {"host_ptr", offsetof(L, host_ptr), 8, FieldKind::user_address, "the client's array, when no host buffer"},
        {"host_dimension", offsetof(L, host_dimension), 4, FieldKind::plain, "0, 1 or 2"},
        {"host_element_size", offsetof(L, host_element_size), 4, FieldKind::plain, "0, 1, 3 or 7"},
        {"host_size.x", offsetof(L, host_size), 4, FieldKind::plain, "1 or more"},
        {"host_size.y", offsetof(L, host_size) + 4, 4, FieldKind::plain, "1 or more"},
        {"host_size.z", offsetof(L, host_size) + 8, 4, FieldKind::plain, "1 or more"},
        {"host_alignment", offsetof(L, host_alignment), 4, FieldKind::plain, "alignment code"},
        {"host_origin.x", offsetof(L, host_origin), 4, FieldKind::plain, "0 or more, the block inside the array"},
        {"host_origin.y", offsetof(L, host_origin) + 4, 4, FieldKind::plain, "0 or more"},
        {"host_origin.z", offsetof(L, host_origin) + 8, 4, FieldKind::plain, "0 or more"},
    };
    // The range fields come last and refer to the board buffer, while the host fields describe the
    // client array.
    add_range_fields(row.fields, offsetof(L, range));
    // The host array has the board buffer's own size and the same dimension and element-size
    // codes, 2 and 3. The whole buffer therefore maps onto the fixture's array of
    // host_array_bytes.
    row.valid = [](const Context& c) {
        L t{};
        t.event_id = kNone;
        t.render_id = t.wait_id = kNone;
        t.buffer_id = c.board_buffer;
        t.range = whole_range(c.board_buffer_size);
        t.host_buffer_id = kNone;
        t.host_ptr = c.host_array;
        t.host_dimension = 2;
        t.host_element_size = 3;
        t.host_size = {c.board_buffer_size.width, c.board_buffer_size.height, c.board_buffer_size.depth};
        return Built{bytes_of(t), {}};
    };
    // The cases that set host_size.z, host_origin.z and range_min.x reach past 32 bits or past
    // user space only together with the fields the valid record already holds. A change to those
    // values can make them stop failing.
    row.invalid = bad_buffer_ids(KX7350_DR_ERR_NOT_PRESENT, "never attached");
    row.invalid.insert(row.invalid.end(), {
        {"host_buffer_id", [](const Context& c) { return unused_slot(c.host_buffer); }, KX7350_DR_ERR_BAD_ID},
        {"host_buffer_id", [](const Context& c) { return c.foreign_host_buffer; }, KX7350_DR_ERR_HOST_PERMISSION, Placement::as_built, "no rights given"},
        {"host_ptr", constant(0), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "neither host buffer nor pointer"},
        {"host_ptr", {}, KX7350_DR_ERR_OS_MAPPING, Placement::unmapped, "the pages cannot be locked"},
        {"host_ptr", {}, KX7350_DR_ERR_BAD_ARG, Placement::kernel, "the host array leaves the user space"},
        {"host_ptr", [](const Context& c) { return uint64_t{c.window_array}; }, KX7350_DR_ERR_DMA_PORTAL_CONFLICT,
         Placement::as_built, "the host array lies in the peer board's memory window"},
        {"host_dimension", constant(3), KX7350_DR_ERR_BAD_ARG},
        {"host_element_size", constant(2), KX7350_DR_ERR_BAD_ARG},
        {"host_element_size", constant(8), KX7350_DR_ERR_BAD_ARG},
        {"host_size.x", constant(0), KX7350_DR_ERR_BAD_ARG},
        {"host_size.z", constant(0xFFFFFFFF), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "negative"},
        {"host_origin.x", constant(0xFFFFFFFF), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "negative"},
        {"host_origin.y", constant(1), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "the block leaves the host array"},
        {"host_size.x", constant(0x10000), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "the array's bytes pass 32 bits", "host_size.y", 0x10000},
        {"host_origin.z", constant(0x7FFFFFFF), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "origin plus extent wraps"},
        {"range_max.x", [](const Context& c) { return uint64_t(c.board_buffer_size.width); }, KX7350_DR_ERR_BAD_ARG, Placement::as_built, "the block leaves the host array"},
        {"range_min.y", constant(0xFFFFFFFF), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "negative: the block leaves the host array"},
        {"range_min.x", constant(0x80000000), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "the extent passes 32 bits"},
        {"range_max.z", constant(0x7FFFFFFF), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "the extent passes 32 bits"},
        {"render_id", [](const Context& c) { return c.load_event; }, KX7350_DR_ERR_BAD_ARG, Placement::as_built, "not a render event"},
        {"wait_id", [](const Context& c) { return c.render_event; }, KX7350_DR_ERR_BAD_ARG, Placement::as_built, "a render event"},
        // The block stays in the client's memory, but the array it lies in would reach past 2 GB.
        {"host_size.z", constant(0x200000), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "the host array leaves the user space"},
        {"host_origin.z", constant(0x1FFFFC), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "the host array leaves the user space", "host_size.z", 0x200000},
    });
    // Only an unload writes the client's array, so a read-only array is refused only in that
    // direction.
    if (!load)  // the client's array is written: read-only pages cannot be locked for it
        row.invalid.push_back({"host_ptr", {}, KX7350_DR_ERR_OS_MAPPING, Placement::read_only, "read-only pages"});
    return row;
}

RequestRow buffer_map_row() {
    using M = Kx7350_dr_buffer_map;
    // Both lengths are 80 bytes. The valid record maps the whole owner's buffer for reading and
    // writing, with map_id set to -1 because the driver assigns it.
    RequestRow row{KX7350_DR_IOCTL_BUFFER_MAP, "BUFFER_MAP", "Kx7350_dr_buffer_map", sizeof(M), 80, 80, {}, {}, {}};
    row.fields = {
        {"buffer_id", offsetof(M, buffer_id), 4, FieldKind::board_buffer_id, "a buffer the caller attached"},
        {"access_share", offsetof(M, access_share), 4, FieldKind::plain, "1, 3, 5 or 7"},
        {"host_element_size", offsetof(M, host_element_size), 4, FieldKind::plain, "with host_alignment, within the element"},
        {"host_alignment", offsetof(M, host_alignment), 4, FieldKind::plain, "alignment code"},
    };
    add_range_fields(row.fields, offsetof(M, range));
    row.valid = [](const Context& c) {
        M m{};
        m.buffer_id = c.board_buffer;
        m.map_id = kNone;
        m.access_share = KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE;
        m.range = whole_range(c.board_buffer_size);
        m.host_element_size = 3;
        return Built{bytes_of(m), {}};
    };
    row.invalid = bad_buffer_ids(KX7350_DR_ERR_NOT_PRESENT, "never attached");
    // Map ranges need power-of-two extents. In the extent-15 case, range_max.y 14 with min 0 gives
    // 15. range_max.z 0x7FFFFFFF with min 0 gives 2^31. In the last case, mode 1 is set as the
    // second field, so offset_modulus.x 2 is read as the modulus 3 its label names, and the answer
    // is NOT_POWER_OF_2 rather than RANGE.
    row.invalid.insert(row.invalid.end(), {
        {"access_share", constant(0), KX7350_DR_ERR_BAD_ARG},
        {"access_share", constant(2), KX7350_DR_ERR_BAD_ARG},
        {"access_share", constant(9), KX7350_DR_ERR_BAD_ARG},
        {"range_max.x", constant(0xFFFFFFFF), KX7350_DR_ERR_RANGE, Placement::as_built, "below range_min"},
        {"range_max.y", constant(14), KX7350_DR_ERR_RANGE, Placement::as_built, "extent 15, not a power of two"},
        {"range_max.x", constant(16), KX7350_DR_ERR_RANGE, Placement::as_built, "past the buffer"},
        {"offset_modulus.x", constant(2), KX7350_DR_ERR_RANGE, Placement::as_built, "offset above range_min"},
        {"offset_modulus.y", constant(0xFFFFFFFF), KX7350_DR_ERR_RANGE, Placement::as_built, "odd offset"},
        {"host_element_size", constant(4), KX7350_DR_ERR_RANGE, Placement::as_built, "wider than the element"},
        {"host_alignment", constant(1), KX7350_DR_ERR_RANGE, Placement::as_built, "wider than the element"},
        {"range_max.z", constant(0x7FFFFFFF), KX7350_DR_ERR_RANGE, Placement::as_built, "extent of 2^31"},
        {"offset_modulus.x", constant(2), KX7350_DR_ERR_NOT_POWER_OF_2, Placement::as_built, "modulus 3", "mode", 1},
    });
    return row;
}

RequestRow buffer_unmap_row() {
    RequestRow row{KX7350_DR_IOCTL_BUFFER_UNMAP, "BUFFER_UNMAP", "Kx7350_dr_buffer_unmap", sizeof(Kx7350_dr_buffer_unmap), 24, 24, {}, {}, {}};
    // The field kind is map_id, for portal mappings, which is different from the host_map_id kind
    // of kernel buffer mappings.
    row.fields = {{"map_id", offsetof(Kx7350_dr_buffer_unmap, map_id), 4, FieldKind::map_id, "a portal mapping the caller made"}};
    row.valid = [](const Context& c) {
        Kx7350_dr_buffer_unmap u{};
        u.map_id = c.map_id;
        return Built{bytes_of(u), {}};
    };
    // Passing the owner's kernel mapping of a host buffer, where a portal mapping is expected, is
    // refused with WRONG_SPACE.
    row.invalid = {
        {"map_id", constant(kNone), KX7350_DR_ERR_BAD_ID},
        {"map_id", [](const Context& c) { return c.host_map_id; }, KX7350_DR_ERR_WRONG_SPACE, Placement::as_built, "a host buffer's mapping"},
    };
    return row;
}

// When text_block_bytes is non-zero, a zeroed block of that size is added as block 0, which is
// where the text field's block index points.
Built debug_data(uint32_t which, uint32_t text_block_bytes = 0) {
    Kx7350_debug_data d{};
    d.which = which;
    Built built{bytes_of(d), {}};
    if (text_block_bytes) built.blocks.push_back(std::vector<uint8_t>(text_block_bytes));
    return built;
}

RequestRow debug_level_set_row() {
    // The row has no invalid cases. Any 64-bit mask is accepted, and size is described as not
    // read.
    RequestRow row{KX7350_DR_IOCTL_DEBUG_LEVEL_SET, "DEBUG_LEVEL_SET", "Kx7350_debug_data", sizeof(Kx7350_debug_data), 16, 16, {}, {}, {}};
    row.fields = {
        {"size", offsetof(Kx7350_debug_data, size), 4, FieldKind::plain, "not read"},
        {"data[0]", offsetof(Kx7350_debug_data, data), 4, FieldKind::plain, "mask bits 31-0"},
        {"data[1]", offsetof(Kx7350_debug_data, data) + 4, 4, FieldKind::plain, "mask bits 63-32"},
    };
    row.valid = [](const Context&) {
        Kx7350_debug_data d{};
        d.size = 8;
        d.data[0] = 0x3;  // errors and the level-2 lines
        return Built{bytes_of(d), {}};
    };
    return row;
}

RequestRow cqueue_dump_row() {
    // The lengths differ: 32 bytes in and 12 out.
    RequestRow row{KX7350_DR_IOCTL_DEBUG_CQUEUE_DUMP, "DEBUG_CQUEUE_DUMP", "Kx7350_debug_data", sizeof(Kx7350_debug_data), 32, 12, {}, {}, {}};
    row.fields = {{"which", offsetof(Kx7350_debug_data, which), 4, FieldKind::plain, "0, 1, 2 or 4"}};
    row.valid = [](const Context&) { return debug_data(0); };
    // Only 0, 1, 2 and 4 are allowed, so 3, which lies between them, and 5, just past 4, are the
    // edges that are tested.
    row.invalid = {
        {"which", constant(3), KX7350_DR_ERR_BAD_ARG},
        {"which", constant(5), KX7350_DR_ERR_BAD_ARG},
        {"which", constant(0xFFFFFFFF), KX7350_DR_ERR_BAD_ARG},
    };
    return row;
}

RequestRow misc_dump_row() {
    // The lengths are 28 bytes in and 12 out. The valid record asks for the text into a writable
    // block of KX7350_DEBUG_TEXT_SIZE bytes.
    RequestRow row{KX7350_DR_IOCTL_DEBUG_MISC_DUMP, "DEBUG_MISC_DUMP", "Kx7350_debug_data", sizeof(Kx7350_debug_data), 28, 12, {}, {}, {}};
    row.fields = {
        {"which", offsetof(Kx7350_debug_data, which), 4, FieldKind::plain, "0 text, 1 restart, else nothing"},
        {"cpu_mhz", offsetof(Kx7350_debug_data, cpu_mhz), 4, FieldKind::plain, "0 the registry value"},
        {"text", offsetof(Kx7350_debug_data, text), 4, FieldKind::user_address, "2000 writable bytes, or 0", 0},
    };
    row.valid = [](const Context&) { return debug_data(0, KX7350_DEBUG_TEXT_SIZE); };
    // A text buffer that cannot be written is not reported: the status stays 0 and nothing of
    // the client's memory is touched.
    row.invalid = {
        {"text", {}, KX7350_DR_OK, Placement::unmapped, "not reported"},
        {"text", {}, KX7350_DR_OK, Placement::kernel, "not reported"},
        {"text", {}, KX7350_DR_OK, Placement::read_only, "not reported"},
    };
    return row;
}

// ---- Board-to-board copy ----

// The source region on the board that gets the request, the destination on its peer board.
RequestRow board2board_row() {
    using B = Kx7350_dr_buffer_board2board;
    // Both lengths are 116 bytes. The source fields refer to the handle's board, and the dest_
    // fields to its peer.
    RequestRow row{KX7350_DR_IOCTL_BUFFER_BOARD2BOARD, "BUFFER_BOARD2BOARD", "Kx7350_dr_buffer_board2board", sizeof(B), 116, 116, {}, {}, {}};
    // Only three dest_range words are listed, each at its offset inside the embedded
    // Kx7350_dr_range. The source range gets all ten words from add_range_fields below.
    row.fields = {
        {"render_id", offsetof(B, render_id), 4, FieldKind::event_id, "a render event of the source board, or -1"},
        {"wait_id", offsetof(B, wait_id), 4, FieldKind::event_id, "a load event of the source board, or -1"},
        {"buffer_id", offsetof(B, buffer_id), 4, FieldKind::board_buffer_id, "a buffer of this board the caller may read"},
        {"dest_render_id", offsetof(B, dest_render_id), 4, FieldKind::event_id, "an event of the destination board, or -1"},
        {"dest_wait_id", offsetof(B, dest_wait_id), 4, FieldKind::event_id, "an event of the destination board, or -1"},
        {"dest_buffer_id", offsetof(B, dest_buffer_id), 4, FieldKind::board_buffer_id, "a buffer of the peer board giving others write"},
        {"dest_range_max.x", offsetof(B, dest_range) + offsetof(Kx7350_dr_range, range_max), 4, FieldKind::plain, "the source region's extents"},
        {"dest_range_min.z", offsetof(B, dest_range) + offsetof(Kx7350_dr_range, range_min) + 8, 4, FieldKind::plain, "the source region's extents"},
        {"dest_range_min.x", offsetof(B, dest_range) + offsetof(Kx7350_dr_range, range_min), 4, FieldKind::plain, "inside the destination buffer"},
    };
    add_range_fields(row.fields, offsetof(B, range));
    // Every event and dependency starts at -1. The whole owner's buffer is copied onto the whole
    // peer buffer, which the fixture made on board 1 with WRITE for others, so the two extents
    // match.
    row.valid = [](const Context& c) {
        B r{};
        r.event_id = r.dest_event_id = kNone;
        r.render_id = r.wait_id = r.dest_render_id = r.dest_wait_id = kNone;
        r.buffer_id = c.board_buffer;
        r.range = whole_range(c.board_buffer_size);
        r.dest_buffer_id = c.peer_buffer;
        r.dest_range = whole_range(c.board_buffer_size);
        return Built{bytes_of(r), {}};
    };
    // The extent cases change one side only, so the source and destination sizes differ. The "same
    // board" case names the second client's buffer, which is on board 0 like the source. The "no
    // write for others" case names board 1's buffer made with permission_share 0.
    row.invalid = {
        {"buffer_id", constant(kNone), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "no board"},
        {"buffer_id", [](const Context& c) { return stale_buffer(c.board_buffer); }, KX7350_DR_ERR_BAD_ID, Placement::as_built, "stale"},
        {"buffer_id", [](const Context& c) { return c.peer_buffer; }, KX7350_DR_ERR_BAD_ARG, Placement::as_built, "the source on another board than the handle's"},
        {"dest_buffer_id", constant(kNone), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "no board"},
        {"dest_buffer_id", [](const Context& c) { return c.foreign_buffer; }, KX7350_DR_ERR_BAD_ARG, Placement::as_built, "the same board"},
        {"dest_buffer_id", [](const Context& c) { return stale_buffer(c.peer_buffer); }, KX7350_DR_ERR_BAD_ID, Placement::as_built, "stale"},
        {"dest_buffer_id", [](const Context& c) { return c.other_board_buffer; }, KX7350_DR_ERR_PERMISSION, Placement::as_built, "no write for others"},
        {"dest_range_max.x", constant(7), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "extents differ"},
        {"dest_range_min.z", constant(5), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "extents differ"},
        {"range_max.x", constant(7), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "extents differ"},
        // Refused before the entry handshake is queued: nothing moves on either board.
        {"range_max.x", constant(0x80000000), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "extent below 1, taken in 64 bits",
         "range_min.x", 1},
        {"range_min.x", constant(1), KX7350_DR_ERR_RANGE, Placement::as_built, "one element past the source buffer",
         "range_max.x", uint64_t(Context{}.board_buffer_size.width)},
        {"dest_range_min.x", constant(1), KX7350_DR_ERR_RANGE, Placement::as_built, "one element past the destination buffer",
         "dest_range_max.x", uint64_t(Context{}.board_buffer_size.width)},
        {"render_id", [](const Context& c) { return uint64_t{c.load_event}; }, KX7350_DR_ERR_BAD_ARG, Placement::as_built, "a load event"},
        {"render_id", [](const Context& c) { return uint64_t{event_of_board(c.render_event, c.peer_buffer >> 28)}; },
         KX7350_DR_ERR_EVENT_BUSY, Placement::as_built, "the peer board's"},
        {"wait_id", [](const Context& c) { return uint64_t{event_of_board(c.load_event, c.peer_buffer >> 28)}; },
         KX7350_DR_ERR_EVENT_BUSY, Placement::as_built, "the peer board's"},
    };
    return row;
}

// ---- Diagnostics ----

constexpr uint32_t kScratch6 = 0x240;  // a scratch register no queue block uses
// 64 << 20 is 67108864 bytes. That matches the 64 MB PCI_BAR0_MAX_SIZE_MB the fixture sets, so
// offsets from this value up lie past the mapped window.
constexpr uint32_t kMemoryWindowMapped = 64u << 20;  // the fixtures map 64 MB of the memory window

RequestRow sim_register_row() {
    using R = Kx7350_sim_register_access;
    // The valid record reads 4 bytes from kScratch6, so sending it changes no register.
    RequestRow row{KX7350_DR_IOCTL_SIM_REGISTER_ACCESS, "SIM_REGISTER_ACCESS", "Kx7350_sim_register_access", sizeof(R), 24, 24, {}, {}, {}};
    row.fields = {
        {"offset", offsetof(R, offset), 4, FieldKind::plain, "a multiple of 4, the word inside the 4 KB window"},
        {"kind", offsetof(R, kind), 4, FieldKind::plain, "1 read, 2 write"},
        {"size", offsetof(R, size), 4, FieldKind::plain, "4 or 8"},
        {"value", offsetof(R, value), 8, FieldKind::plain, "any"},
    };
    row.valid = [](const Context&) { return Built{bytes_of(R{0, kScratch6, KX7350_SIM_READ, 4, 0}), {}}; };
    // The window ends at 0x1000. An 8-byte word at 0xFFC covers 0xFFC to 0x1003. 0xFFFFFFFC plus 4
    // wraps to 0 in 32 bits, so the size is added in a way that must catch the wrap.
    row.invalid = {
        {"size", constant(0), KX7350_DR_ERR_BAD_ARG},
        {"size", constant(2), KX7350_DR_ERR_BAD_ARG},
        {"offset", constant(kScratch6 + 2), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "unaligned"},
        {"offset", constant(0x1000), KX7350_DR_ERR_RANGE, Placement::as_built, "past the window"},
        {"offset", constant(0xFFC), KX7350_DR_ERR_RANGE, Placement::as_built, "an 8-byte word past the window", "size", 8},
        {"offset", constant(0xFFFFFFFC), KX7350_DR_ERR_RANGE, Placement::as_built, "wraps in 32 bits"},
        {"kind", constant(0), KX7350_DR_ERR_BAD_ARG},
        {"kind", constant(3), KX7350_DR_ERR_BAD_ARG},
    };
    return row;
}

RequestRow sim_memory_row() {
    using M = Kx7350_sim_memory_access;
    // The lengths are 32 bytes in and out. The valid record reads 4 bytes at offset 0 of the
    // window itself, with map_id -1.
    RequestRow row{KX7350_DR_IOCTL_SIM_MEMORY_ACCESS, "SIM_MEMORY_ACCESS", "Kx7350_sim_memory_access", sizeof(M), 32, 32, {}, {}, {}};
    row.fields = {
        {"map_id", offsetof(M, map_id), 4, FieldKind::map_id, "a portal mapping of the caller, or -1 the window"},
        {"offset", offsetof(M, offset), 4, FieldKind::plain, "inside the mapping and the mapped window"},
        {"kind", offsetof(M, kind), 4, FieldKind::plain, "1 read, 2 write"},
        {"size", offsetof(M, size), 4, FieldKind::plain, "4 or 8"},
        {"value", offsetof(M, value), 8, FieldKind::plain, "any"},
    };
    row.valid = [](const Context&) { return Built{bytes_of(M{0, kNone, 0, KX7350_SIM_READ, 4, 0, 0}), {}}; };
    // At kMemoryWindowMapped − 2, a 4-byte word starts two bytes before the end and runs two bytes
    // past it. A kernel mapping's ID passed as map_id is refused with WRONG_SPACE, and an ID whose
    // slot byte is 0xFE with BAD_ID.
    row.invalid = {
        {"size", constant(0), KX7350_DR_ERR_BAD_ARG},
        {"size", constant(16), KX7350_DR_ERR_BAD_ARG},
        {"kind", constant(0), KX7350_DR_ERR_BAD_ARG},
        {"offset", constant(kMemoryWindowMapped), KX7350_DR_ERR_RANGE, Placement::as_built, "past the mapped window"},
        {"offset", constant(kMemoryWindowMapped - 2), KX7350_DR_ERR_RANGE, Placement::as_built, "the word crosses the end"},
        {"map_id", [](const Context& c) { return unused_slot(c.host_map_id); }, KX7350_DR_ERR_BAD_ID, Placement::as_built, "no such mapping"},
        {"map_id", [](const Context& c) { return c.host_map_id; }, KX7350_DR_ERR_WRONG_SPACE, Placement::as_built, "a host buffer's mapping"},
    };
    return row;
}

RequestRow pci_config_row() {
    using P = Kx7350_diag_pci_config_access;
    // Both lengths are 24 bytes. dev_no, bus_no, slot_no and func_no are 2-byte fields, so 256 and
    // 0xFFFF fit in them even though they are out of range.
    RequestRow row{KX7350_DR_IOCTL_DIAG_PCI_CONFIG_ACCESS, "DIAG_PCI_CONFIG_ACCESS", "Kx7350_diag_pci_config_access", sizeof(P), 24, 24, {}, {}, {}};
    row.fields = {
        {"kind", offsetof(P, kind), 4, FieldKind::plain, "1 read, 2 write, 3 ASIC reset"},
        {"dev_no", offsetof(P, dev_no), 2, FieldKind::plain, "-1 next, 0 at the position, 1 ASIC, 2 bridge"},
        {"bus_no", offsetof(P, bus_no), 2, FieldKind::plain, "0 to 255"},
        {"slot_no", offsetof(P, slot_no), 2, FieldKind::plain, "0 to 31"},
        {"func_no", offsetof(P, func_no), 2, FieldKind::plain, "0 to 7"},
        {"offset", offsetof(P, offset), 4, FieldKind::plain, "0 to 255"},
        {"value", offsetof(P, value), 4, FieldKind::plain, "any"},
    };
    // The identifier dword of the board's own function.
    row.valid = [](const Context&) { return Built{bytes_of(P{0, KX7350_PCI_CONFIG_READ, KX7350_PCI_DEV_ASIC, 0, 0, 0, 0, 0}), {}}; };
    // The position cases set dev_no to KX7350_PCI_DEV_AT as their second field, because only then
    // are bus, slot and function read. 0xFFFE is −2 in the 2-byte dev_no.
    row.invalid = {
        {"dev_no", constant(3), KX7350_DR_ERR_BAD_ARG},
        {"dev_no", constant(0xFFFE), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "-2"},
        {"kind", constant(0), KX7350_DR_ERR_BAD_ARG},
        {"kind", constant(4), KX7350_DR_ERR_BAD_ARG},
        {"offset", constant(0x100), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "past the configuration space"},
        {"bus_no", constant(256), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "a made-up position", "dev_no", uint64_t(KX7350_PCI_DEV_AT)},
        {"bus_no", constant(0xFFFF), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "bus -1", "dev_no", uint64_t(KX7350_PCI_DEV_AT)},
        {"slot_no", constant(32), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "a made-up position", "dev_no", uint64_t(KX7350_PCI_DEV_AT)},
        {"func_no", constant(8), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "a made-up position", "dev_no", uint64_t(KX7350_PCI_DEV_AT)},
    };
    return row;
}

// The valid wait writes 0 to a scratch register and waits a few milliseconds: without a limit
// (0xFFFFFFFF) it would sleep until an interrupt came.
RequestRow interrupt_wait_row() {
    using W = Kx7350_diag_interrupt_wait;
    // Both lengths are 24 bytes. The valid record waits kShortWaitMs at offset kScratch6 with
    // value 0.
    RequestRow row{KX7350_DR_IOCTL_DIAG_INTERRUPT_WAIT, "DIAG_INTERRUPT_WAIT", "Kx7350_diag_interrupt_wait", sizeof(W), 24, 24, {}, {}, {}};
    row.fields = {
        {"timeout", offsetof(W, timeout), 4, FieldKind::plain, "ms; -1 without limit, which callers here never send"},
        {"offset", offsetof(W, offset), 4, FieldKind::plain, "the word inside the 4 KB register window"},
        {"value", offsetof(W, value), 4, FieldKind::plain, "any"},
    };
    row.valid = [](const Context&) { return Built{bytes_of(W{0, 0, kShortWaitMs, kScratch6, 0, 0}), {}}; };
    // Offset 0xFFD puts a 4-byte word across 0x1000. 0xFFFFFFFE wraps when the word's size is
    // added. Offset 2 is inside the window but is not a multiple of 4, and it alone is refused
    // with BAD_ARG rather than RANGE.
    row.invalid = {
        {"offset", constant(0x1000), KX7350_DR_ERR_RANGE, Placement::as_built, "past the window"},
        {"offset", constant(0xFFD), KX7350_DR_ERR_RANGE, Placement::as_built, "the word crosses the end"},
        {"offset", constant(0xFFFFFFFE), KX7350_DR_ERR_RANGE, Placement::as_built, "wraps in 32 bits"},
        {"offset", constant(0x2), KX7350_DR_ERR_BAD_ARG, Placement::as_built, "not a whole register"},
    };
    return row;
}

// Waking a client when none sleeps answers 5, which is the valid record's answer here.
RequestRow client_wakeup_row() {
    using W = Kx7350_diag_sync_wakeup;
    // Both fields are 2 bytes wide, and the valid record sets both to KX7350_DIAG_WAKEUP_ANY.
    RequestRow row{KX7350_DR_IOCTL_DIAG_CLIENT_WAKEUP, "DIAG_CLIENT_WAKEUP", "Kx7350_diag_sync_wakeup", sizeof(W), 8, 8, {}, {}, {}};
    row.fields = {
        {"client", offsetof(W, client), 2, FieldKind::plain, "per-open index, or 0xFFFF any"},
        {"board", offsetof(W, board), 2, FieldKind::plain, "board number, or 0xFFFF any"},
    };
    row.valid = [](const Context&) { return Built{bytes_of(W{0, KX7350_DIAG_WAKEUP_ANY, KX7350_DIAG_WAKEUP_ANY}), {}}; };
    // The valid record's answer is FAILED, on working boards as well as on a board marked failed.
    row.valid_status = KX7350_DR_ERR_FAILED;
    row.on_failed_board = KX7350_DR_ERR_FAILED;
    return row;
}

RequestRow buffer_hw_address_row() {
    using A = Kx7350_diag_buffer_hw_address;
    // The lengths are 16 bytes in and out.
    RequestRow row{KX7350_DR_IOCTL_DIAG_BUFFER_HW_ADDRESS, "DIAG_BUFFER_HW_ADDRESS", "Kx7350_diag_buffer_hw_address", sizeof(A), 16, 16, {}, {}, {}};
    row.fields = {{"buffer_id", offsetof(A, buffer_id), 4, FieldKind::board_buffer_id, "a buffer of this board"}};
    row.valid = [](const Context& c) { return Built{bytes_of(A{0, c.board_buffer, 0, 0}), {}}; };
    // Any open of the board may ask for a buffer's address, so the second client's buffer answers
    // OK. The other three shared cases still expect BAD_ID.
    row.invalid = bad_buffer_ids(KX7350_DR_OK, "any open of the board may ask");
    return row;
}

// The list's entries are written over the record's tail and on, into the rest of the client's
// page that the record lies in.
RequestRow host_buffer_address_row() {
    using A = Kx7350_diag_kernel_buffer_pci_address;
    // This row reuses host_buffer_id_row, so its ID field and its three ID cases come from there.
    // Here the second client's buffer answers OK, because any open may ask.
    RequestRow row = host_buffer_id_row(KX7350_DR_IOCTL_DIAG_KERNEL_BUFFER_PHYS_ADDRESS, "DIAG_KERNEL_BUFFER_PHYS_ADDRESS",
                                        "Kx7350_diag_kernel_buffer_pci_address", sizeof(A), offsetof(A, host_buffer_id),
                                        "a host buffer in use", KX7350_DR_OK, "any open may ask");
    row.fields.push_back({"capacity", offsetof(A, capacity), 4, FieldKind::plain, "signed, at least the list's entries"});
    // The ID-only builder is copied before row.valid is replaced. The new lambda then calls the
    // copy and only adds the capacity.
    const auto id_only = row.valid;
    row.valid = [id_only](const Context& c) {
        Built built = id_only(c);
        put(built.record, offsetof(A, capacity), 4, kListCapacity);
        return built;
    };
    // Capacity is signed. 0, -1 and the most negative value all leave no room for even one entry,
    // so each one answers TABLE_FULL.
    row.invalid.insert(row.invalid.end(), {
        {"capacity", constant(0), KX7350_DR_ERR_TABLE_FULL},
        {"capacity", constant(0xFFFFFFFF), KX7350_DR_ERR_TABLE_FULL, Placement::as_built, "negative"},
        {"capacity", constant(0x80000000), KX7350_DR_ERR_TABLE_FULL, Placement::as_built, "most negative"},
    });
    return row;
}

// Requests that work on a board marked failed.
RequestRow working_on_failed_board(RequestRow row) {
    // Rows not passed through here keep the default on_failed_board, the answer expected when the
    // board is marked failed.
    row.on_failed_board = KX7350_DR_OK;
    return row;
}

// A row's place in this vector is its identity to users that index the table. New rows go at the
// end, and the order of the ones before must stay as it is.
std::vector<RequestRow> build_table() {
    std::vector<RequestRow> t;
    t.push_back(no_input_row(KX7350_DR_IOCTL_CONFIGURATION_GET, "CONFIGURATION_GET", "Kx7350_dr_configuration", sizeof(Kx7350_dr_configuration), 40, 40));
    t.push_back(working_on_failed_board(no_input_row(KX7350_DR_IOCTL_BOARD_COUNT, "BOARD_COUNT", "Kx7350_dr_board_select", sizeof(Kx7350_dr_board_select), 12, 12)));
    t.push_back(hw_reset_row());
    t.push_back(render_row());
    t.push_back(sync_row());
    t.push_back(abort_row());
    t.push_back(working_on_failed_board(host_alloc_row(KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC, "KERNEL_BUFFER_ALLOC")));
    t.push_back(working_on_failed_board(host_free_row()));
    t.push_back(working_on_failed_board(host_map_row()));
    t.push_back(working_on_failed_board(host_unmap_row()));
    t.push_back(working_on_failed_board(host_alloc_row(KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC_CONTIG, "KERNEL_BUFFER_ALLOC_CONTIG")));
    t.push_back(working_on_failed_board(no_input_row(KX7350_DR_IOCTL_PEERS_GET, "PEERS_GET", "Kx7350_dr_peers", sizeof(Kx7350_dr_peers), 0, 68)));
    t.push_back(buffer_alloc_row());
    t.push_back(buffer_attach_row());
    t.push_back(buffer_resize_row());
    t.push_back(buffer_detach_row());
    t.push_back(transfer_row(KX7350_DR_IOCTL_BUFFER_LOAD, "BUFFER_LOAD", true));
    t.push_back(transfer_row(KX7350_DR_IOCTL_BUFFER_UNLOAD, "BUFFER_UNLOAD", false));
    t.push_back(buffer_map_row());
    t.push_back(buffer_unmap_row());
    t.push_back(working_on_failed_board(no_input_row(KX7350_DR_IOCTL_DIAG_QUEUE_STATE, "DIAG_QUEUE_STATE", "Kx7350_diag_queue_status", sizeof(Kx7350_diag_queue_status), 3136, 3136)));
    t.push_back(working_on_failed_board(no_input_row(KX7350_DR_IOCTL_DEBUG_LEVEL_GET, "DEBUG_LEVEL_GET", "Kx7350_debug_data", sizeof(Kx7350_debug_data), 0, 16)));
    t.push_back(working_on_failed_board(debug_level_set_row()));
    t.push_back(no_input_row(KX7350_DR_IOCTL_DEBUG_BUFFER_DUMP, "DEBUG_BUFFER_DUMP", "Kx7350_debug_data", sizeof(Kx7350_debug_data), 12, 12));
    t.push_back(cqueue_dump_row());
    t.push_back(misc_dump_row());
    // Rows are only ever appended: the fuzzer's inputs name rows by their place.
    t.push_back(board2board_row());
    t.push_back(working_on_failed_board(no_input_row(KX7350_DR_IOCTL_DIAG_CLIENTS_ASLEEP, "DIAG_CLIENTS_ASLEEP", "Kx7350_diag_sync_sleeping", sizeof(Kx7350_diag_sync_sleeping), 428, 428)));
    t.push_back(client_wakeup_row());
    t.push_back(working_on_failed_board(sim_memory_row()));
    t.push_back(working_on_failed_board(sim_register_row()));
    t.push_back(working_on_failed_board(pci_config_row()));
    t.push_back(working_on_failed_board(no_input_row(KX7350_DR_IOCTL_DIAG_HW_MAP, "DIAG_HW_MAP", "Kx7350_diag_hw_map", sizeof(Kx7350_diag_hw_map), 40, 40)));
    t.push_back(working_on_failed_board(buffer_hw_address_row()));
    t.push_back(working_on_failed_board(host_buffer_address_row()));
    t.push_back(working_on_failed_board(interrupt_wait_row()));
    return t;
}

}  // namespace

// The table is a function-local static, built on the first call and kept for the life of the
// program. Row and field pointers from find_row and find_field therefore stay valid.
const std::vector<RequestRow>& request_table() {
    static const std::vector<RequestRow> table = build_table();
    return table;
}

// A linear search that returns the first row with the code. A code with no row gives nullptr, and
// the caller must check for it.
const RequestRow* find_row(uint32_t code) {
    for (const RequestRow& row : request_table())
        if (row.code == code) return &row;
    return nullptr;
}

// Compares the string to each field's name and returns the first match, or nullptr when the row
// has no field of that name.
const Field* find_field(const RequestRow& row, const std::string& name) {
    for (const Field& field : row.fields)
        if (name == field.name) return &field;
    return nullptr;
}

// An empty list, so every control code this list could hold has a row.
const std::vector<uint32_t>& codes_without_row() {
    static const std::vector<uint32_t> codes{};
    return codes;
}

// Writes the first width bytes of value's 8-byte representation at offset, which are its low bytes
// on a little-endian host. A write that would pass the end of the bytes does nothing, so a field
// outside a short record is left unset without any error.
void put(std::vector<uint8_t>& bytes, uint32_t offset, uint32_t width, uint64_t value) {
    if (offset + width <= bytes.size()) std::memcpy(bytes.data() + offset, &value, width);
}

// The reverse of put: a field that would pass the end reads as 0. The fixture, for example, reads
// the event ID as get(back, 4, 4) from bytes 4 to 7 of the returned record.
uint64_t get(const std::vector<uint8_t>& bytes, uint32_t offset, uint32_t width) {
    uint64_t value = 0;
    if (offset + width <= bytes.size()) std::memcpy(&value, bytes.data() + offset, width);
    return value;
}

}  // namespace reliability
