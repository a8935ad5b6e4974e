// One trace-log line at the default mask (the log file opened, appended to and closed, as the
// trace log does for every line) against a bare open-append-close of the same file.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_clients.h"
#include "bench/figures.h"
#include "core/records.h"

namespace bench {

namespace {

constexpr std::string_view kLogFile = "\\??\\C:\\kx7350log.txt";

std::unique_ptr<ClientMachine> g_machine;
std::filesystem::path g_path;
std::string g_line;  // as long as the driver's

const kx7350_log_site kSite{nullptr, KX7350_PRIVATE_OPEN, 4u * KX7350_MODULE_DEBUG, "kx7350_bench_line"};

void loaded_machine() {
    g_machine = std::make_unique<ClientMachine>(1, std::nullopt);
    platform::Machine& machine = g_machine->machine();
    g_path = machine.host_path(kLogFile);
    const std::size_t before = machine.read_file(kLogFile).size();
    {
        platform::Machine::KernelThread kernel(machine);
        if (!kx7350_log_enabled(kSite.shift, LOG_INFO)) fail("the default trace mask leaves the line out");
        kx7350_log_emit(kSite, LOG_INFO, "bench line %u\n", 0u);
    }
    g_line.assign(machine.read_file(kLogFile).size() - before - 2, 'x');
    g_line += "\r\n";
}

Sample log_lines() {
    platform::Machine::KernelThread kernel(g_machine->machine());
    uint32_t n = 0;
    return run_for([&] {
        kx7350_log_emit(kSite, LOG_INFO, "bench line %u\n", n++);
        return true;
    });
}

Sample open_append_close() {
    return run_for([] {
        int fd = ::open(g_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const bool written = ::write(fd, g_line.data(), g_line.size()) == static_cast<ssize_t>(g_line.size());
        ::close(fd);
        return written;
    });
}

}  // namespace

void register_log_pairs() {
    add_pair({"log_line", loaded_machine, log_lines, open_append_close, [] { g_machine.reset(); }});
    add_row({"one log line vs a bare open-append-close of the same file", "log_line", Quantity::time, "<= 1.2x"});
}

}  // namespace bench
