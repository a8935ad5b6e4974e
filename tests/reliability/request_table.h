// The device-control requests written down once as data: for each code its record type, the
// bytes copied in and back, and each input field with its kind and constraints. The invalid-field
// suite and the fuzzer are driven from this table.
//
// A row also builds a valid record for its code from a context of identifiers and client
// addresses that earlier answers produced, together with the client blocks the record points to
// (buffer sets, command lists, host arrays, texts).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "include/kx7350_ioctl.h"

namespace reliability {

// What a field holds, for the fuzzer's choice of values and for the address checks.
enum class FieldKind {
    plain,            // a number with the constraints of the row
    board_buffer_id,  // board buffer identifier
    host_buffer_id,   // host buffer identifier
    event_id,         // event identifier (load, render or unload)
    map_id,           // portal map identifier of a board buffer
    host_map_id,      // kernel-mapping identifier of a host buffer
    user_address,     // client address of a further block (block index in `block`)
};

struct Field {
    const char* name;
    uint32_t offset;  // in the record, or in block `block` when `in_block` is set
    uint32_t width;   // 1, 2, 4 or 8 bytes
    FieldKind kind = FieldKind::plain;
    const char* constraint = "";  // the rule, for messages: "1, 3, 5 or 7", "1 to 8" ...
    int block = -1;               // user_address: the block it names; other kinds: the block it lies in
};

// Identifiers and addresses taken from earlier answers.
struct Context {
    uint32_t board = 0;                         // the board the requests go to
    uint32_t board_buffer = 0xFFFFFFFF;         // a 3-D buffer of 4-byte elements the client owns
    buffer_size board_buffer_size{16, 16, 4};   // its extents (elements)
    uint32_t other_board_buffer = 0xFFFFFFFF;   // a buffer of another board
    uint32_t peer_buffer = 0xFFFFFFFF;          // a buffer of the peer board, of the same layout, writable by others
    uint32_t foreign_buffer = 0xFFFFFFFF;       // a buffer of another open on this board, no rights given
    uint32_t host_buffer = 0xFFFFFFFF;          // a host buffer the client owns
    uint32_t foreign_host_buffer = 0xFFFFFFFF;  // a host buffer of another open, no rights given
    uint32_t load_event = 0xFFFFFFFF;           // a load event of this board, already retired
    uint32_t render_event = 0xFFFFFFFF;         // a render event of this board, already retired
    uint32_t unload_event = 0xFFFFFFFF;         // an unload event of this board, already retired
    uint32_t map_id = 0xFFFFFFFF;               // a portal mapping of the client's, when one lives
    uint32_t host_map_id = 0xFFFFFFFF;          // a kernel mapping of a host buffer, when one lives
    uint32_t host_array = 0;                    // client memory of at least `host_array_bytes`
    uint32_t host_array_bytes = 0;
    uint32_t window_array = 0;                  // the client's view of the peer board's memory window
};

// A record and the blocks it points to. Pointer fields hold 0 until the client's memory for the
// blocks is known; place_blocks fills them.
struct Built {
    std::vector<uint8_t> record;
    std::vector<std::vector<uint8_t>> blocks;
};

// Where a bad address points.
enum class Placement { as_built, unmapped, kernel, read_only, page_end_cut };

// One invalid field of an otherwise valid record and the status the request must store.
struct InvalidCase {
    const char* field;  // a Field of the row
    std::function<uint64_t(const Context&)> value;  // the field's bad value (unused for addresses)
    uint32_t status;
    Placement placement = Placement::as_built;  // a user-address field pointed elsewhere
    const char* why = "";
    const char* field2 = nullptr;  // a second field the case needs changed, valid on its own
    uint64_t value2 = 0;
};

struct RequestRow {
    uint32_t code;
    const char* label;        // the code's name after KX7350_DR_IOCTL_
    const char* record_type;  // the argument record's type
    uint32_t record_size;     // sizeof the record type
    uint32_t in_size;         // bytes copied in; 0: nothing read
    uint32_t out_size;        // bytes copied back
    std::vector<Field> fields;  // the input fields (outputs are not listed)
    std::function<Built(const Context&)> valid;
    std::vector<InvalidCase> invalid;
    // The status the valid record gets: 0, or what the request answers when nothing is wrong
    // with it but the state the fixtures leave (no sleeper to wake, an event already run).
    uint32_t valid_status = KX7350_DR_OK;
    // The status the valid record gets on a board marked failed: 6, or 0 for the requests that
    // keep working there (selection, peers, trace mask, queue state, host buffers).
    uint32_t on_failed_board = KX7350_DR_ERR_HW_DEAD;
};

// One row per code whose record is declared.
const std::vector<RequestRow>& request_table();
const RequestRow* find_row(uint32_t code);
const Field* find_field(const RequestRow& row, const std::string& name);

// Codes of the interface whose records are not declared yet, so that they have no row. Each
// code leaves this list when its row is added.
const std::vector<uint32_t>& codes_without_row();

// Field access on built records.
void put(std::vector<uint8_t>& bytes, uint32_t offset, uint32_t width, uint64_t value);
uint64_t get(const std::vector<uint8_t>& bytes, uint32_t offset, uint32_t width);
inline void put_field(Built& built, const Field& field, uint64_t value) {
    put(field.block < 0 || field.kind == FieldKind::user_address ? built.record : built.blocks[field.block],
        field.offset, field.width, value);
}

// Client memory of one page boundary: an address whose bytes from there to the end of its page
// are `bytes_before_end`, followed by an unmapped page.
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kKernelAddress = 0x80001000;

// Waits the table's records ask for are short: a wait without limit would never end here.
constexpr uint32_t kShortWaitMs = 10;
// Scatter-gather entries a valid host-buffer address request has room for.
constexpr int32_t kListCapacity = 8;

}  // namespace reliability
