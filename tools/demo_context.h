// The demo's shared state: the machine with its boards, the two client processes, what each
// board holds for the later steps, the progress table and the request helper every step uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "include/kx7350_ioctl.h"
#include "platform/kernel/io_types.h"
#include "platform/kernel/types.h"
#include "platform/machine.h"

namespace demo {

using platform::Handle;
using platform::Machine;
using platform::Process;

inline constexpr std::string_view kLogFile = "\\??\\C:\\kx7350log.txt";
inline constexpr uint32_t kNone = 0xFFFFFFFF;

// What the command line chose.
struct Options {
    std::vector<std::string> boards{"dual", "single", "rev1"};  // board kinds, in machine order
    std::string scenario = "full";
    std::optional<uint64_t> trace_mask;  // the registry's DebugLevel; none: the driver's default
    std::filesystem::path root = "demo-machine";
    bool inject_mismatch = false;  // the render check expects one byte that is not there
};

// One board of the machine and what the steps leave on it for the later ones.
struct Board {
    unsigned index = 0;
    std::string kind;  // "dual", "single" or "rev1"
    platform::BoardConfig config;
    Handle handle;  // the client's handle
    Handle second;  // the second process's handle
    // Board buffers: the volume, the image a render writes and two lookup tables.
    uint32_t volume = kNone, image = kNone, tables[2] = {kNone, kNone};
    buffer_size padded{};  // the volume's and the image's padded extents
    // A paged host buffer shared with the second process, and its views.
    uint32_t host_buffer = kNone, host_view = 0, second_view = 0;
    // A contiguous host buffer the image is unloaded into, and the owner's view.
    uint32_t contiguous_buffer = kNone, contiguous_view = 0;
    std::vector<uint8_t> volume_bytes;  // what the volume holds once loaded
};

// Edge of the demo's volume and image: kEdge x kEdge bytes.
inline constexpr int32_t kEdge = 64;

class Demo {
public:
    explicit Demo(const Options& options);

    const Options& options;
    std::vector<Board> boards;  // filled while the machine is built
    Machine machine;
    Process& client;
    Process& second;

    // One progress line; `ok` says whether the step gave what it should.
    void report(const std::string& step, const std::string& status, const std::string& result, bool ok);
    // A detail line under the last step.
    void detail(const std::string& text);
    int steps() const { return steps_; }
    int failures() const { return failures_; }

    // A device-control request with the record in fresh memory of `process`; the record comes back.
    template <typename Record>
    NTSTATUS request(Process& process, Handle handle, uint32_t code, Record* record) {
        const uint32_t address = process.alloc(sizeof *record);
        process.write(address, record, sizeof *record);
        const NTSTATUS status = process.device_control(handle, code, address);
        process.read(address, record, sizeof *record);
        process.free(address);
        return status;
    }
    template <typename Record>
    NTSTATUS request(Handle handle, uint32_t code, Record* record) {
        return request(client, handle, code, record);
    }

    // The sync request on one event, with a generous limit; the record comes back.
    Kx7350_dr_sync sync(const Board& board, uint32_t event_id, int32_t timeout_ms = 20000);

    // True when the trace mask lets every line through (the driver's default): the steps that
    // look for the driver's own trace lines only do so then.
    bool traces_everything() const { return options.trace_mask.value_or(~0ull) == ~0ull; }
    // The trace log as it stands.
    std::string log() const { return machine.read_file(kLogFile); }
    // The board the fault steps use: the revision-1 board when there is one, else the last.
    Board& fault_board();

private:
    int steps_ = 0;
    int failures_ = 0;
};

// Status names for the progress lines.
std::string hex(uint32_t value);
std::string nt_name(NTSTATUS status);
std::string driver_status_name(uint32_t status);
// "<name> (board n, kind)" for progress lines.
std::string board_name(const Board& board);

}  // namespace demo
