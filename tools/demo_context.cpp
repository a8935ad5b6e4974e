/*
 * Builds the demo's machine from the command-line options and provides the helpers every step
 * shares: progress lines, a one-event sync, the board used by the fault steps, and text names for
 * status codes. The constructor hands its own `boards` vector to machine_config, which fills it
 * while assembling the configuration; this works because `boards` is declared before `machine` in
 * Demo and is therefore constructed first. report keeps the step and failure counts that main
 * reads at the end to pick the exit code. All requests go through Demo::request, which copies a
 * record into fresh memory of the process and reads it back after the call.
 */
#include "tools/demo_context.h"

#include <cstdio>
#include <stdexcept>

#include "platform/kernel/power.h"

namespace demo {

namespace {

// The machine of the chosen board kinds, with the settings the steps rely on.
platform::MachineConfig machine_config(const Options& options, std::vector<Board>* boards) {
    platform::MachineConfig config;
    config.root = std::filesystem::absolute(options.root);
    for (const std::string& kind : options.boards) {
        platform::BoardConfig board;
        if (kind == "dual") {
            board.memory_mb = 256;
            board.window_mb = 128;
            board.dual = true;
            // A dual board enters the machine as two consecutive entries with the same 256 MB
            // memory and 128 MB window: the first with dual set, the second, pushed below, with it
            // cleared.
            config.boards.push_back(board);
            board.dual = false;  // the second half
        } else if (kind == "rev1") {
            board.pci_revision = 1;
        } else if (kind != "single") {
            // main checks the kinds before building, and its try around building turns this
            // exception into a usage error with exit code 2.
            throw std::invalid_argument("unknown board kind \"" + kind + "\"");
        }
        config.boards.push_back(board);
        // Each entry just pushed gets its own Board, and its index counts back from the end. For a
        // dual board pushed first, size is 2: h=2 gives index 0 (dual set), h=1 gives index 1.
        const std::size_t halves = kind == "dual" ? 2 : 1;
        for (std::size_t h = halves; h > 0; --h) {
            Board b;
            b.index = static_cast<unsigned>(config.boards.size() - h);
            b.kind = kind;
            b.config = config.boards[b.index];
            boards->push_back(b);
        }
    }
    // Each board works at its own revision (the driver's default would treat all as revision 1).
    config.parameters["ForcePCIRev"] = platform::RegistryValue::dword(0);
    // Board memory mapped into kernel space up to 64 MB, the bridges' latency timer tuned.
    config.parameters["PCI_BAR0_MAX_SIZE_MB"] = platform::RegistryValue::dword(64);
    config.parameters["PCI_BR_LT"] = platform::RegistryValue::dword(0x40);
    // Every dump before a reset that follows a fault; a load hang found after one second.
    config.parameters["DebugRenderDump"] = platform::RegistryValue::dword(0x3F);
    config.parameters["DMAInTimeout"] = platform::RegistryValue::dword(1000);
    // This tests has_value, not the mask itself, so an explicit mask of 0 is still written to the
    // registry.
    if (options.trace_mask) {
        // The eight bytes go from bit 56 down to bit 0. For example, mask 0x0102 becomes 00 00 00
        // 00 00 00 01 02.
        std::vector<uint8_t> bytes;  // most significant byte first
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(*options.trace_mask >> shift));
        config.parameters["DebugLevel"] = platform::RegistryValue::binary(std::move(bytes));
    }
    // The timing statistics convert processor cycles with this speed.
    config.processor_mhz = 1000;
    return config;
}

}  // namespace

// `options` stays a reference to options_in, so the caller's Options must outlive the Demo; main
// keeps its own alive for the whole run.
Demo::Demo(const Options& options_in)
    : options(options_in),
      machine(machine_config(options_in, &boards)),
      client(machine.create_process()),
      second(machine.create_process()) {}

void Demo::report(const std::string& step, const std::string& status, const std::string& result, bool ok) {
    // Steps are numbered from 1 in the order they report, and that number starts the printed line.
    ++steps_;
    if (!ok) ++failures_;
    std::printf("%-3d %-58s %-26s %s%s\n", steps_, step.c_str(), status.c_str(), result.c_str(),
                ok ? "" : "   <-- NOT AS EXPECTED");
    // Flushed so each progress line is out before the next step runs.
    std::fflush(stdout);
}

void Demo::detail(const std::string& text) { std::printf("      %s\n", text.c_str()); }

Kx7350_dr_sync Demo::sync(const Board& board, uint32_t event_id, int32_t timeout_ms) {
    Kx7350_dr_sync record{};
    record.status = kNone;
    record.mode = KX7350_DR_SYNC_MODE_ALL;
    record.timeout = timeout_ms;
    record.count = 1;
    record.events[0].event_id = event_id;
    // The status is preset to kNone and set back to kNone when the request itself fails. Callers
    // then see "no answer" instead of a driver status the driver never wrote.
    if (request(board.handle, KX7350_DR_IOCTL_SYNC, &record) != STATUS_SUCCESS) record.status = kNone;
    return record;
}

Board& Demo::fault_board() {
    for (Board& board : boards)
        if (board.kind == "rev1") return board;
    // This relies on at least one board; main rejects an empty board list before building.
    return boards.back();
}

std::string hex(uint32_t value) {
    // 16 characters hold "0x", eight hex digits and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string nt_name(NTSTATUS status) {
    switch (status) {
        case STATUS_SUCCESS: return "STATUS_SUCCESS";
        case STATUS_UNSUCCESSFUL: return "STATUS_UNSUCCESSFUL";
        case STATUS_FILES_OPEN: return "STATUS_FILES_OPEN";
        case STATUS_POWER_STATE_INVALID: return "STATUS_POWER_STATE_INVALID";
        case STATUS_DELETE_PENDING: return "STATUS_DELETE_PENDING";
        case STATUS_INVALID_HANDLE: return "STATUS_INVALID_HANDLE";
        case STATUS_NO_SUCH_DEVICE: return "STATUS_NO_SUCH_DEVICE";
        default: return "NTSTATUS " + hex(static_cast<uint32_t>(status));
    }
}

// Word 0 of an argument record: the driver's own status codes.
std::string driver_status_name(uint32_t status) {
    switch (status) {
        case KX7350_DR_OK: return "KX7350_DR_OK";
        case KX7350_DR_ERR_LIMIT: return "KX7350_DR_ERR_LIMIT";
        case KX7350_DR_ERR_HW_HANG: return "KX7350_DR_ERR_HW_HANG";
        case KX7350_DR_ERR_FAILED: return "KX7350_DR_ERR_FAILED";
        case KX7350_DR_ERR_HW_DEAD: return "KX7350_DR_ERR_HW_DEAD";
        case KX7350_DR_ERR_BAD_ID: return "KX7350_DR_ERR_BAD_ID";
        case KX7350_DR_ERR_PERMISSION: return "KX7350_DR_ERR_PERMISSION";
        case KX7350_DR_ERR_NO_HW_MEMORY: return "KX7350_DR_ERR_NO_HW_MEMORY";
        case KX7350_DR_ERR_NO_HOST_MEMORY: return "KX7350_DR_ERR_NO_HOST_MEMORY";
        case KX7350_DR_ERR_COPY_FAULT: return "KX7350_DR_ERR_COPY_FAULT";
        case KX7350_DR_ERR_UNKNOWN_IOCTL: return "KX7350_DR_ERR_UNKNOWN_IOCTL";
        case KX7350_DR_ERR_BAD_ARG: return "KX7350_DR_ERR_BAD_ARG";
        case KX7350_DR_ERR_RANGE: return "KX7350_DR_ERR_RANGE";
        case KX7350_DR_ERR_NO_PORT: return "KX7350_DR_ERR_NO_PORT";
        case KX7350_DR_ERR_NO_ROOM: return "KX7350_DR_ERR_NO_ROOM";
        case KX7350_DR_ERR_DMA_PORTAL_CONFLICT: return "KX7350_DR_ERR_DMA_PORTAL_CONFLICT";
        // kNone is the value the helpers preset or leave in a status word when the request
        // produced no driver answer.
        case kNone: return "no answer";
        default: return "status " + std::to_string(status);
    }
}

std::string board_name(const Board& board) { return "board " + std::to_string(board.index) + " (" + board.kind + ")"; }

}  // namespace demo
