// Power and the way down: a sleep refused while a client uses the board, a power cycle that
// resets the board quietly, a stop refused while handles are open, then close, stop, remove and
// unload with an empty leak report.
#include "platform/kernel/io_types.h"
#include "platform/kernel/power.h"
#include "tools/demo_steps.h"

namespace demo {

void power_cycle(Demo& demo) {
    const Board& board = demo.boards.front();
    const unsigned n = board.index;
    NTSTATUS status = demo.machine.power_board(n, IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3);
    demo.report("query sleep (S3) with a handle open", nt_name(status), "refused: a client uses the board",
                status == STATUS_POWER_STATE_INVALID);
    status = demo.machine.power_board(n, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3);
    demo.report("set " + board_name(board) + " to D3", nt_name(status), "board at low power", status == STATUS_SUCCESS);
    const std::size_t log_before = demo.log().size();
    status = demo.machine.power_board(n, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0);
    // The full reset, without the queue-state report that a reset after a fault writes.
    const std::string text = demo.log().substr(log_before);
    const bool reset = text.find(" kx7350_big_reset ENTER") != std::string::npos;
    const bool quiet = text.find("kx7350_big_reset HWStatus = ") == std::string::npos;
    const bool traced = demo.traces_everything();  // the ENTER line is a trace line
    demo.report("set " + board_name(board) + " back to D0", nt_name(status),
                !traced ? "board back at full power" : reset ? "board reset quietly" : "board NOT reset",
                status == STATUS_SUCCESS && (reset || !traced) && quiet);
    Kx7350_dr_configuration record{};
    const NTSTATUS used = demo.request(board.handle, KX7350_DR_IOCTL_CONFIGURATION_GET, &record);
    demo.report(board_name(board) + " answers after D0", driver_status_name(record.status),
                std::to_string(record.memory_size) + " MB memory", used == STATUS_SUCCESS && record.status == KX7350_DR_OK);
}

void take_down(Demo& demo) {
    const Board& first = demo.boards.front();
    NTSTATUS status = demo.machine.stop_board(first.index);
    demo.report("stop " + board_name(first) + " with handles open", nt_name(status), "refused; the board keeps running",
                status == STATUS_FILES_OPEN);
    // Closing runs each open's cleanup: mappings, host buffers and board buffers go with it.
    for (Board& board : demo.boards) {
        demo.second.close(board.second);
        demo.client.close(board.handle);
    }
    demo.report("close every handle of both clients", "-", std::to_string(2 * demo.boards.size()) + " handles", true);
    for (const Board& board : demo.boards) {
        status = demo.machine.stop_board(board.index);
        demo.report("stop " + board_name(board), nt_name(status), "stopped", status == STATUS_SUCCESS);
    }
    for (const Board& board : demo.boards) {
        status = demo.machine.remove_board(board.index);
        demo.report("remove " + board_name(board), nt_name(status), "device object deleted", status == STATUS_SUCCESS);
    }
    demo.machine.unload_driver();
    const std::vector<std::string> leaks = demo.machine.leak_report();
    demo.report("unload the driver", "-", leaks.empty() ? "leak report empty" : std::to_string(leaks.size()) + " leak(s)",
                leaks.empty());
    for (const std::string& leak : leaks) demo.detail("leak: " + leak);
}

}  // namespace demo
