// Bring-up and identity: the driver loaded and every board started, handles opened, boards
// selected and described, the peer table, the trace mask and the client's reset forms.
#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "tools/demo_steps.h"

namespace demo {

// Loads the driver, counts the successful board starts in the trace log, shows the start banners,
// then opens every board from both clients and keeps the handles in each Board for the later
// steps.
void load_and_open(Demo& demo) {
    const NTSTATUS status = demo.machine.load_driver();
    const std::string text = demo.log();
    // Each search resumes one character past the last hit, so every start line is counted once.
    std::size_t started = 0;
    for (std::size_t at = text.find("kx7350_start status = 0"); at != std::string::npos;
         at = text.find("kx7350_start status = 0", at + 1))
        ++started;
    // The start lines are trace lines; below the full mask the opens show that the boards run.
    const bool traced = demo.traces_everything();
    // Below the full trace mask the start lines are absent, so only the load status is checked and
    // the boards' running is left to the opens below.
    demo.report("load the driver, add and start every board", nt_name(status),
                traced ? std::to_string(started) + " boards started" : "starts not traced at this mask",
                status == STATUS_SUCCESS && (!traced || started == demo.boards.size()));
    // The start banners, as the trace log has them.
    std::istringstream lines(text);
    // Each matching line is shown from its first "KX7350" onward, which drops whatever prefix the
    // log line carries.
    for (std::string line; std::getline(lines, line);)
        if (line.find(" KX7350 HW: ") != std::string::npos || line.find("KX7350D: Found peer") != std::string::npos)
            demo.detail("banner: " + line.substr(line.find("KX7350")));

    for (Board& board : demo.boards) {
        // The device name is the prefix followed by the board index, so board 2 opens \\.\kx7352.
        const std::string name = "\\\\.\\kx735" + std::to_string(board.index);
        board.handle = demo.client.open(name);
        // The second client's handle lets a second open exist on every board; take_down closes
        // both before it stops the boards.
        board.second = demo.second.open(name);
        demo.report("open " + name + " from both clients", board.handle.valid() && board.second.valid() ? "handles" : "no handle",
                    "handles " + std::to_string(board.handle.value()) + " and " + std::to_string(board.second.value()),
                    board.handle.valid() && board.second.valid());
    }
}

// Checks what the driver reports about the boards: the round-robin board selection, each board's
// configuration against its expected settings, and the peer table.
void identify_boards(Demo& demo) {
    const Board& first = demo.boards.front();
    const int count = static_cast<int>(demo.boards.size());
    // Board selection: the round-robin choice among the attached boards.
    std::string chosen;
    bool ok = true;
    uint32_t last_status = kNone;
    for (int i = 0; i < 4; ++i) {
        Kx7350_dr_board_select record{};
        const NTSTATUS status = demo.request(first.handle, KX7350_DR_IOCTL_BOARD_COUNT, &record);
        // The &= means any one of the four rounds failing fails the report, while last_status
        // shows only the fourth answer.
        ok &= status == STATUS_SUCCESS && record.status == KX7350_DR_OK && record.board_count == count;
        last_status = record.status;
        chosen += (chosen.empty() ? "" : ", ") + std::to_string(record.board);
    }
    demo.report("select a board, four times", driver_status_name(last_status),
                std::to_string(count) + " boards; chosen " + chosen, ok);

    for (const Board& board : demo.boards) {
        Kx7350_dr_configuration record{};
        const NTSTATUS status = demo.request(board.handle, KX7350_DR_IOCTL_CONFIGURATION_GET, &record);
        char text[160];
        // memory_free is shifted by 20 to turn bytes into megabytes, so 0x300000 shows as 3.
        std::snprintf(text, sizeof text, "rev %u, %u MB memory, %u MB window, driver %u.%u.%u, %u MB free",
                      record.pci_revision, record.memory_size, record.pci_memory_size, record.version_major,
                      record.version_minor, record.version_build, record.memory_free >> 20);
        demo.report("configuration of " + board_name(board), driver_status_name(record.status), text,
                    status == STATUS_SUCCESS && record.status == KX7350_DR_OK &&
                        record.pci_revision == board.config.pci_revision &&
                        record.memory_size == board.config.memory_mb && record.pci_memory_size == board.config.window_mb);
    }

    Kx7350_dr_peers peers{};
    // The table is indexed by board index, so one request through the last board's handle reads
    // the entries for every board.
    const NTSTATUS status = demo.request(demo.boards.back().handle, KX7350_DR_IOCTL_PEERS_GET, &peers);
    std::string table;
    ok = status == STATUS_SUCCESS;
    for (const Board& board : demo.boards) {
        const int32_t peer = peers.peer[board.index];
        table += (table.empty() ? "" : ", ") + std::to_string(board.index) + ":" + (peer < 0 ? "none" : std::to_string(peer));
        // The halves of a dual board are each other's peers; nobody else has one.
        int32_t expected = -1;
        // A first half, whose config.dual is set, expects the next index and a second half the
        // previous one, so halves 2 and 3 point at each other; any other board expects -1, shown
        // as "none".
        if (board.kind == "dual") expected = static_cast<int32_t>(board.config.dual ? board.index + 1 : board.index - 1);
        ok &= peer == expected;
    }
    demo.report("peer table", driver_status_name(peers.status), table, ok);
}

void trace_mask(Demo& demo) {
    const Board& board = demo.boards.front();
    // The mask as loaded, everything but the detail lines, then the loaded mask again.
    Kx7350_debug_data get{};
    demo.request(board.handle, KX7350_DR_IOCTL_DEBUG_LEVEL_GET, &get);
    // data[1] holds the high 32 bits; with no trace mask option set, the driver is expected to
    // have loaded all bits set.
    const uint64_t loaded = uint64_t{get.data[1]} << 32 | get.data[0];
    const uint64_t expected = demo.options.trace_mask.value_or(~0ull);
    char text[80];
    std::snprintf(text, sizeof text, "0x%016" PRIX64, loaded);
    demo.report("trace mask as loaded", driver_status_name(get.status), text, get.status == KX7350_DR_OK && loaded == expected);
    // The second round writes back the mask as loaded, so later steps that ask traces_everything
    // see the same mask they would have seen without this step.
    for (uint64_t mask : {uint64_t{0x7777777777777777ull}, loaded}) {
        Kx7350_debug_data set{};
        // Eight bytes, both halves of the 64-bit mask.
        set.size = sizeof mask;
        set.data[0] = static_cast<uint32_t>(mask);
        set.data[1] = static_cast<uint32_t>(mask >> 32);
        const NTSTATUS set_status = demo.request(board.handle, KX7350_DR_IOCTL_DEBUG_LEVEL_SET, &set);
        get = Kx7350_debug_data{};
        const NTSTATUS get_status = demo.request(board.handle, KX7350_DR_IOCTL_DEBUG_LEVEL_GET, &get);
        const uint64_t read = uint64_t{get.data[1]} << 32 | get.data[0];
        std::snprintf(text, sizeof text, "set 0x%016" PRIX64 ", read 0x%016" PRIX64, mask, read);
        demo.report("trace mask set and read", driver_status_name(get.status), text,
                    set_status == STATUS_SUCCESS && get_status == STATUS_SUCCESS && set.status == KX7350_DR_OK &&
                        get.status == KX7350_DR_OK && read == mask);
    }
}

// Sends each reset form to the last board and requires both the request and the driver's record to
// succeed.
void reset_forms(Demo& demo) {
    const Board& board = demo.boards.back();
    struct ResetForm {
        const char* name;
        Kx7350_dr_hw_reset record;
    };
    // The first field is the status, overwritten before sending; exactly one of the five flags
    // after it is set in each form, except the one form that combines memory interface and full.
    const ResetForm forms[] = {
        {"memory interface only", {0, 1, 0, 0, 0, 0}},  {"full", {0, 0, 1, 0, 0, 0}},
        {"memory interface and full", {0, 1, 1, 0, 0, 0}}, {"load queue", {0, 0, 0, 1, 0, 0}},
        {"render queue", {0, 0, 0, 0, 1, 0}},          {"unload queue", {0, 0, 0, 0, 0, 1}},
    };
    for (const ResetForm& form : forms) {
        Kx7350_dr_hw_reset record = form.record;
        record.status = kNone;
        const NTSTATUS status = demo.request(board.handle, KX7350_DR_IOCTL_HW_RESET, &record);
        demo.report("reset " + board_name(board) + ": " + form.name, driver_status_name(record.status), nt_name(status),
                    status == STATUS_SUCCESS && record.status == KX7350_DR_OK);
    }
}

}  // namespace demo
