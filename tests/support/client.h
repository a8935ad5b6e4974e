// A client of the boards as tests act it out: a process opens a board by its device name and sends
// device-control requests, each with its record in the process's own memory, and reads the record
// back as the driver left it. Every suite's fixture reaches the driver through these.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "include/kx7350_ioctl.h"
#include "platform/machine.h"

namespace kx7350_test {

// The name a client opens board `number` by: "\\.\kx7350" for board 0.
inline std::string board_device(unsigned number) { return "\\\\.\\kx735" + std::to_string(number); }

// Opens board `number` from `process`, as a client does.
inline platform::Handle open_board(platform::Process& process, unsigned number) {
    return process.open(board_device(number));
}

// A process and its handle of a board.
struct ClientOpen {
    platform::Process* process = nullptr;
    platform::Handle handle;
};

// A fresh process of `machine` with a handle of board `number` (invalid when the open failed).
inline ClientOpen open_client(platform::Machine& machine, unsigned number = 0) {
    platform::Process& process = machine.create_process();
    return {&process, open_board(process, number)};
}

// Sends a request with `record` at `address` of the client's memory and reads the record back:
// the request's status.
template <typename Record>
NTSTATUS request_at(platform::Process& process, platform::Handle handle, uint32_t code, uint32_t address,
                    Record* record) {
    process.write(address, record, sizeof *record);
    const NTSTATUS status = process.device_control(handle, code, address);
    process.read(address, record, sizeof *record);
    return status;
}

// The same with the record in fresh client memory, given back afterwards.
template <typename Record>
NTSTATUS request(platform::Process& process, platform::Handle handle, uint32_t code, Record* record) {
    const uint32_t address = process.alloc(sizeof *record);
    const NTSTATUS status = request_at(process, handle, code, address, record);
    process.free(address);
    return status;
}
template <typename Record>
NTSTATUS request(const ClientOpen& c, uint32_t code, Record* record) {
    return request(*c.process, c.handle, code, record);
}

// Sends `record` through the open's handle; the request must succeed. Answers the record as the
// driver wrote it back.
template <typename Record>
Record ask(const ClientOpen& c, uint32_t code, Record record) {
    EXPECT_EQ(request(c, code, &record), STATUS_SUCCESS);
    return record;
}

// The record that sets the driver's trace mask to `mask` (a nibble of level bits per module).
inline Kx7350_debug_data trace_mask_record(uint64_t mask) {
    Kx7350_debug_data record{};
    record.data[0] = static_cast<uint32_t>(mask);
    record.data[1] = static_cast<uint32_t>(mask >> 32);
    return record;
}

}  // namespace kx7350_test
