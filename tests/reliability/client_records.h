// Placing a request's record and the blocks it points to in a client process: where a client
// puts them, or where they cannot be copied (unmapped, kernel, read-only, cut by a page end).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/machine.h"
#include "request_table.h"

namespace reliability {

// A page of the process whose next page is unmapped; 0 when none was found.
uint32_t page_before_hole(platform::Process& p, bool writable = true);

// Puts `bytes` at a client address chosen by `placement` and answers the address. page_end_cut
// keeps `cut_keep` of the bytes (0: half of them, at least one) at the end of a page before an
// unmapped page.
uint32_t place(platform::Process& p, const std::vector<uint8_t>& bytes, Placement placement, uint32_t cut_keep = 0);

// Puts the blocks of `built` into the process and their addresses into the record's pointer
// fields. The block that `field` names goes where `placement` says; a pointer field of the
// record that names no block (the client's own array) gets `array_bytes` of memory placed so.
// A field set by the caller (`field` with Placement::as_built) is left as it is.
void place_blocks(platform::Process& p, const RequestRow& row, Built& built, const Field* field, Placement placement,
                  uint32_t array_bytes);

}  // namespace reliability
