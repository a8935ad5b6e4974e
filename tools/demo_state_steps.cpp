// The driver's own view of its work: the queue state of every board, the timing statistics, and
// a hang that a client's sync finds, with the dumps it leaves in the trace log before the reset.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "hwctl/registers.h"
#include "platform/board/board_model.h"
#include "tools/demo_steps.h"

namespace demo {

namespace {

const char* queue_state_name(uint32_t state) {
    static constexpr const char* kNames[] = {"running", "empty", "paused", "halted", "reset", "invalid"};
    return state < std::size(kNames) ? kNames[state] : "?";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::size_t first_line(const std::vector<std::string>& lines, std::string_view text, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
}

// The first line of each dump that DebugRenderDump 0x3F selects, in the order they run.
constexpr std::string_view kDumps[] = {"Dumping RENDER queue (", "Dumping DMA IN queue (", "Dumping DMA OUT queue (",
                                       "Memory: ",               "Register values:",       "KC7350 PCI status ",
                                       "PCI Bus number "};
constexpr std::string_view kReset = "kx7350_big_reset";

}  // namespace

void queue_state(Demo& demo) {
    for (const Board& board : demo.boards) {
        Kx7350_diag_queue_status record{};
        record.status = kNone;
        demo.request(board.handle, KX7350_DR_IOCTL_DIAG_QUEUE_STATE, &record);
        static constexpr const char* kQueues[] = {"DMA in", "render", "DMA out"};
        std::string text;
        bool idle = true;
        for (uint32_t q = 0; q < 3; ++q) {
            const Kx7350_diag_queue_info& info = record.queue[q];
            char part[112];
            std::snprintf(part, sizeof part, "%s%s %s %u/%u level %u pending %u", q ? "; " : "", kQueues[q],
                          queue_state_name(info.state), info.used, info.size, info.scratch_level, info.events_pending);
            text += part;
            idle &= info.events_pending == 0 && info.clients_asleep == 0;
        }
        // Everything was synced; the render queue itself is never given work.
        demo.report("queue state of " + board_name(board), driver_status_name(record.status), text,
                    record.status == KX7350_DR_OK && idle && record.queue[1].state == KX7350_DIAG_QUEUE_RESET);
    }
}

void timing_statistics(Demo& demo) {
    const Board& board = demo.boards.front();
    const uint32_t text_address = demo.client.alloc(KX7350_DEBUG_TEXT_SIZE);
    Kx7350_debug_data record{};
    record.status = kNone;
    record.which = 0;
    record.text = text_address;
    demo.request(board.handle, KX7350_DR_IOCTL_DEBUG_MISC_DUMP, &record);
    std::string text(KX7350_DEBUG_TEXT_SIZE, '\0');
    demo.client.read(text_address, text.data(), KX7350_DEBUG_TEXT_SIZE);
    demo.client.free(text_address);
    text.resize(text.find('\0'));
    const std::vector<std::string> lines = lines_of(text);
    const bool timed = !lines.empty() && lines.front().rfind("Timings based on a CPU speed of 1000MHz", 0) == 0;
    demo.report("timing statistics of " + board_name(board), driver_status_name(record.status),
                std::to_string(lines.size()) + " lines", record.status == KX7350_DR_OK && timed);
    for (const std::string& line : lines) demo.detail(line);
}

void survive_hang(Demo& demo) {
    const Board& board = demo.fault_board();
    const std::size_t log_before = demo.log().size();
    // The DMA-in queue carries load work on every revision; it stops until the board is reset.
    platform::BoardModel& model = demo.machine.board(board.index);
    model.hang_queue(0);
    const std::vector<uint8_t> upper(board.volume_bytes.begin(), board.volume_bytes.begin() + kEdge * kEdge / 2);
    const uint32_t memory = demo.client.alloc(static_cast<uint32_t>(upper.size()));
    demo.client.write(memory, upper.data(), static_cast<uint32_t>(upper.size()));
    Kx7350_dr_buffer_load load = rows(board.volume, 0, kEdge / 2, kNone, memory);
    demo.request(board.handle, KX7350_DR_IOCTL_BUFFER_LOAD, &load);
    // The board's own record of the reset, which no trace mask hides.
    model.clear_accesses();
    model.record_accesses(true);
    const auto started = std::chrono::steady_clock::now();
    const Kx7350_dr_sync s = demo.sync(board, load.event_id, -1);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    model.record_accesses(false);
    demo.report(
        "hang DMA-in, client memory -> volume board buffer, sync", driver_status_name(s.status),
        board_name(board) + ": sync answered after " + std::to_string(waited.count()) + " ms",
        load.status == KX7350_DR_OK && s.status == KX7350_DR_ERR_HW_HANG);

    // The sync that finds the hang writes the dumps and resets the board before it answers, and
    // the log is written line by line: what the log holds now is all there will be.
    const std::vector<std::string> lines = lines_of(demo.log().substr(log_before));
    const std::vector<platform::BoardModel::Access> accesses = model.accesses();
    const bool board_reset =
        std::any_of(accesses.begin(), accesses.end(), [](const platform::BoardModel::Access& a) {
            return a.write && a.offset == Reset && a.value == KX7350_RESET_HARD;
        });
    model.clear_accesses();
    // The dumps, each once and in order, before the first line of the reset.
    const std::size_t reset = first_line(lines, kReset);
    std::size_t at = 0;
    std::size_t found = 0;
    std::string where;
    for (std::string_view dump : kDumps) {
        at = first_line(lines, dump, at);
        if (at >= reset) break;
        ++found;
        where += (where.empty() ? "lines " : ", ") + std::to_string(at);
    }
    // The dumps are written whatever the mask; the reset's lines only when the mask has them. The
    // board sees the reset either way.
    const bool reset_seen = reset < lines.size();
    const std::string reset_text = !board_reset ? "; board NOT reset"
                                   : reset_seen ? "; reset at line " + std::to_string(reset)
                                   : demo.traces_everything()
                                       ? "; board reset, no reset line"
                                       : "; board reset, not traced at this mask";
    demo.report(
        "seven dumps in the trace log, then the reset", std::to_string(found) + " of 7 in order",
        where + reset_text,
        found == std::size(kDumps) && board_reset && (reset_seen || !demo.traces_everything()));
    for (std::string_view dump : kDumps) {
        const std::size_t line = first_line(lines, dump);
        if (line < lines.size()) demo.detail(lines[line].substr(lines[line].find(dump)));
    }

    // The board works again: the same load, then the volume unloaded and compared.
    load = rows(board.volume, 0, kEdge / 2, kNone, memory);
    const uint32_t again = transfer_and_sync(demo, board, KX7350_DR_IOCTL_BUFFER_LOAD, load);
    demo.client.free(memory);
    const uint32_t back = kEdge * kEdge;
    const uint32_t out = demo.client.alloc(back);
    const uint32_t unloaded = transfer_and_sync(demo, board, KX7350_DR_IOCTL_BUFFER_UNLOAD, rows(board.volume, 0, kEdge, kNone, out));
    std::vector<uint8_t> seen(back);
    demo.client.read(out, seen.data(), back);
    demo.client.free(out);
    demo.report("client memory <-> volume board buffer after the reset",
                driver_status_name(again != KX7350_DR_OK ? again : unloaded),
                board_name(board) + ": " + compare(seen, board.volume_bytes),
                again == KX7350_DR_OK && unloaded == KX7350_DR_OK && seen == board.volume_bytes);
}

}  // namespace demo
