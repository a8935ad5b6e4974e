// kx7350_demo: one machine with a dual board (two peers behind one bridge) and a single board,
// the driver loaded, and a client that uses the boards the way an application would, while the
// Plug and Play and power managers take them through their states. Prints one line per step
// with the status it got and what came back; exits with 1 when any step did not give what it
// should.
//
//   kx7350_demo [root]   the machine's folder (default ./demo-machine); the trace log stays in it
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "include/kx7350_ioctl.h"
#include "platform/kernel/io_types.h"
#include "platform/kernel/power.h"
#include "platform/machine.h"

namespace {

using platform::Handle;
using platform::Machine;
using platform::Process;

constexpr std::string_view kLogFile = "\\??\\C:\\kx7350log.txt";
constexpr unsigned kBoards = 3;

std::string hex(uint32_t value) {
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
        case KX7350_DR_ERR_FAILED: return "KX7350_DR_ERR_FAILED";
        case KX7350_DR_ERR_HW_DEAD: return "KX7350_DR_ERR_HW_DEAD";
        case KX7350_DR_ERR_COPY_FAULT: return "KX7350_DR_ERR_COPY_FAULT";
        case KX7350_DR_ERR_UNKNOWN_IOCTL: return "KX7350_DR_ERR_UNKNOWN_IOCTL";
        case KX7350_DR_ERR_BAD_ARG: return "KX7350_DR_ERR_BAD_ARG";
        default: return "status " + std::to_string(status);
    }
}

class Demo {
public:
    explicit Demo(std::filesystem::path root) : machine_(config(std::move(root))), client_(machine_.create_process()) {}

    int run() {
        std::printf("kx7350 demo: a dual board (boards 0 and 1, peers on one bus) and a single board (board 2)\n\n");
        std::printf("%-3s %-44s %-28s %s\n", "#", "step", "status", "result");
        std::printf("%s\n", std::string(120, '-').c_str());

        // A fresh trace log for this run.
        std::filesystem::path log = machine_.host_path(kLogFile);
        std::filesystem::remove(log);

        bring_up();
        use_boards();
        power_cycle();
        take_down();

        std::printf("%s\n", std::string(120, '-').c_str());
        std::printf("trace log: %s\n", log.string().c_str());
        if (failures_ == 0) {
            std::printf("all %d steps gave what they should\n", steps_);
            return 0;
        }
        std::printf("%d of %d steps did NOT give what they should\n", failures_, steps_);
        return 1;
    }

private:
    static platform::MachineConfig config(std::filesystem::path root) {
        platform::MachineConfig config;
        config.root = std::filesystem::absolute(root);
        platform::BoardConfig half_a;
        half_a.memory_mb = 256;
        half_a.window_mb = 128;
        half_a.dual = true;
        platform::BoardConfig half_b = half_a;
        half_b.dual = false;
        platform::BoardConfig single;
        single.memory_mb = 128;
        single.window_mb = 64;
        config.boards = {half_a, half_b, single};
        // Board memory mapped into kernel space up to 64 MB, the bridges' latency timer tuned.
        config.parameters["PCI_BAR0_MAX_SIZE_MB"] = platform::RegistryValue::dword(64);
        config.parameters["PCI_BR_LT"] = platform::RegistryValue::dword(0x40);
        return config;
    }

    // One line of the table; `ok` says whether the step gave what it should.
    void report(const std::string& step, const std::string& status, const std::string& result, bool ok) {
        ++steps_;
        if (!ok) ++failures_;
        std::printf("%-3d %-44s %-28s %s%s\n", steps_, step.c_str(), status.c_str(), result.c_str(),
                    ok ? "" : "   <-- NOT AS EXPECTED");
    }

    // A device-control request with the record in the client's memory; the record comes back.
    template <typename Record>
    NTSTATUS request(Handle handle, uint32_t code, Record* record) {
        uint32_t address = client_.alloc(sizeof *record);
        client_.write(address, record, sizeof *record);
        NTSTATUS status = client_.device_control(handle, code, address);
        client_.read(address, record, sizeof *record);
        client_.free(address);
        return status;
    }

    void bring_up() {
        NTSTATUS status = machine_.load_driver();
        std::string text = machine_.read_file(kLogFile);
        int started = 0;
        for (std::size_t at = text.find("kx7350_start status = 0"); at != std::string::npos;
             at = text.find("kx7350_start status = 0", at + 1))
            ++started;
        report("load the driver, add and start every board", nt_name(status),
               std::to_string(started) + " boards started", status == STATUS_SUCCESS && started == 3);
        // The start banners, as the trace log has them.
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.find(" KX7350 HW: ") != std::string::npos || line.find("KX7350D: Found peer") != std::string::npos)
                std::printf("      banner: %s\n", line.substr(line.find("KX7350")).c_str());

        for (unsigned n = 0; n < kBoards; ++n) {
            std::string name = "\\\\.\\kx735" + std::to_string(n);
            handles_[n] = client_.open(name);
            report("open " + name, handles_[n].valid() ? "handle" : "no handle",
                   handles_[n].valid() ? "handle " + std::to_string(handles_[n].value()) : "-", handles_[n].valid());
        }
    }

    void use_boards() {
        // Board selection: the round-robin choice among the attached boards.
        std::string chosen;
        bool ok = true;
        uint32_t last_status = 0;
        for (int i = 0; i < 4; ++i) {
            Kx7350_dr_board_select record{};
            NTSTATUS status = request(handles_[0], KX7350_DR_IOCTL_BOARD_COUNT, &record);
            ok &= status == STATUS_SUCCESS && record.status == KX7350_DR_OK && record.board_count == 3;
            last_status = record.status;
            chosen += (chosen.empty() ? "" : ", ") + std::to_string(record.board);
        }
        report("select a board, four times", driver_status_name(last_status), "3 boards; chosen " + chosen, ok);

        const uint32_t sizes[kBoards][2] = {{256, 128}, {256, 128}, {128, 64}};
        for (unsigned n = 0; n < kBoards; ++n) {
            Kx7350_dr_configuration record{};
            NTSTATUS status = request(handles_[n], KX7350_DR_IOCTL_CONFIGURATION_GET, &record);
            char text[160];
            std::snprintf(text, sizeof text, "rev %u, %u MB memory, %u MB window, driver %u.%u.%u, %u MB free",
                          record.pci_revision, record.memory_size, record.pci_memory_size, record.version_major,
                          record.version_minor, record.version_build, record.memory_free >> 20);
            report("configuration of board " + std::to_string(n), driver_status_name(record.status), text,
                   status == STATUS_SUCCESS && record.status == KX7350_DR_OK && record.memory_size == sizes[n][0] &&
                       record.pci_memory_size == sizes[n][1]);
        }

        Kx7350_dr_peers peers{};
        NTSTATUS status = request(handles_[2], KX7350_DR_IOCTL_PEERS_GET, &peers);
        std::string table;
        for (unsigned n = 0; n < kBoards; ++n)
            table += (n ? ", " : "") + std::to_string(n) + ":" + (peers.peer[n] < 0 ? "none" : std::to_string(peers.peer[n]));
        report("peer table", driver_status_name(peers.status), table,
               status == STATUS_SUCCESS && peers.peer[0] == 1 && peers.peer[1] == 0 && peers.peer[2] == -1);

        // The trace mask: everything but the detail lines, read back, then everything again.
        const uint64_t masks[2] = {0x7777777777777777ull, ~0ull};
        for (uint64_t mask : masks) {
            Kx7350_debug_data set{};
            set.size = sizeof mask;
            set.data[0] = static_cast<uint32_t>(mask);
            set.data[1] = static_cast<uint32_t>(mask >> 32);
            NTSTATUS set_status = request(handles_[1], KX7350_DR_IOCTL_DEBUG_LEVEL_SET, &set);
            Kx7350_debug_data get{};
            NTSTATUS get_status = request(handles_[1], KX7350_DR_IOCTL_DEBUG_LEVEL_GET, &get);
            uint64_t read = uint64_t{get.data[1]} << 32 | get.data[0];
            char text[80];
            std::snprintf(text, sizeof text, "set 0x%016" PRIX64 ", read 0x%016" PRIX64, mask, read);
            report("trace mask set and read", driver_status_name(get.status), text,
                   set_status == STATUS_SUCCESS && get_status == STATUS_SUCCESS && set.status == KX7350_DR_OK &&
                       get.status == KX7350_DR_OK && read == mask);
        }

        struct ResetForm {
            const char* name;
            Kx7350_dr_hw_reset record;
        };
        const ResetForm forms[] = {
            {"memory interface only", {0, 1, 0, 0, 0, 0}},  {"full", {0, 0, 1, 0, 0, 0}},
            {"memory interface and full", {0, 1, 1, 0, 0, 0}}, {"load queue", {0, 0, 0, 1, 0, 0}},
            {"render queue", {0, 0, 0, 0, 1, 0}},          {"unload queue", {0, 0, 0, 0, 0, 1}},
        };
        for (const ResetForm& form : forms) {
            Kx7350_dr_hw_reset record = form.record;
            record.status = 0xFFFFFFFF;
            NTSTATUS reset_status = request(handles_[2], KX7350_DR_IOCTL_HW_RESET, &record);
            report(std::string("reset board 2: ") + form.name, driver_status_name(record.status), nt_name(reset_status),
                   reset_status == STATUS_SUCCESS && record.status == KX7350_DR_OK);
        }
    }

    void power_cycle() {
        NTSTATUS status = machine_.power_board(0, IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3);
        report("query sleep (S3) with a handle open", nt_name(status), "refused: a client uses the board",
               status == STATUS_POWER_STATE_INVALID);
        status = machine_.power_board(0, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3);
        report("set board 0 to D3", nt_name(status), "board at low power", status == STATUS_SUCCESS);
        status = machine_.power_board(0, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0);
        // The full reset, without the queue-state report that a reset after a fault writes.
        std::string text = machine_.read_file(kLogFile);
        bool reset = text.find(" 099 kx7350_big_reset ENTER") != std::string::npos;
        bool quiet = text.find("kx7350_big_reset HWStatus = ") == std::string::npos;
        report("set board 0 back to D0", nt_name(status), reset ? "board reset quietly" : "board NOT reset",
               status == STATUS_SUCCESS && reset && quiet);
        Kx7350_dr_configuration record{};
        NTSTATUS used = request(handles_[0], KX7350_DR_IOCTL_CONFIGURATION_GET, &record);
        report("board 0 answers after D0", driver_status_name(record.status),
               std::to_string(record.memory_size) + " MB memory",
               used == STATUS_SUCCESS && record.status == KX7350_DR_OK);
    }

    void take_down() {
        NTSTATUS status = machine_.stop_board(0);
        report("stop board 0 with a handle open", nt_name(status), "refused; board 0 keeps running",
               status == STATUS_FILES_OPEN);
        for (unsigned n = 0; n < kBoards; ++n) client_.close(handles_[n]);
        report("close the three handles", "-", "", true);
        for (unsigned n = 0; n < kBoards; ++n) {
            status = machine_.stop_board(n);
            report("stop board " + std::to_string(n), nt_name(status), "stopped", status == STATUS_SUCCESS);
        }
        for (unsigned n = 0; n < kBoards; ++n) {
            status = machine_.remove_board(n);
            report("remove board " + std::to_string(n), nt_name(status), "device object deleted", status == STATUS_SUCCESS);
        }
        machine_.unload_driver();
        std::vector<std::string> leaks = machine_.leak_report();
        report("unload the driver", "-", leaks.empty() ? "leak report empty" : std::to_string(leaks.size()) + " leak(s)",
               leaks.empty());
        for (const std::string& leak : leaks) std::printf("      leak: %s\n", leak.c_str());
    }

    Machine machine_;
    Process& client_;
    Handle handles_[kBoards];
    int steps_ = 0;
    int failures_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path root = argc > 1 ? argv[1] : "demo-machine";
    // The driver appends to its log; start this run's log afresh. Only that one file goes: the
    // folder may be the user's.
    std::error_code ignored;
    std::filesystem::remove(root / "C" / "kx7350log.txt", ignored);
    Demo demo(root);
    return demo.run();
}
