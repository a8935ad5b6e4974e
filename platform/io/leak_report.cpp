// The leak report: what a driver still holds of the kernel, one readable line each.
#include <cstdio>

#include "platform/io/io_manager.h"
#include "platform/io/irp_node.h"
#include "platform/io/irp_pool.h"
#include "platform/kernel/hal_state.h"
#include "platform/machine_impl.h"

namespace platform {

// Builds one line per thing still held; devices, links, bug-check callbacks and the request count
// are read under the manager's mutex, and the power-rule lines are added after that lock is
// released.
std::vector<std::string> IoManager::leaks() {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        for (const DeviceNode* device : devices_) {
            if (device->bus) continue;  // the bus driver's own
            std::string line = device->name.empty() ? "unnamed device object" : "device object " + to_utf8(device->name);
            if (device->deleted) line += " (deleted, still referenced)";
            lines.push_back(line);
        }
        for (const auto& [link, target] : links_) lines.push_back("symbolic link " + link + " -> " + to_utf8(target));
        for (const KBUGCHECK_CALLBACK_RECORD* record : bugchecks_)
            lines.push_back(std::string("bug-check callback of ") + (record->Component ? record->Component : "?"));
        // Counts records whose state is not free, so a request taken and never given back, or one
        // still completing, shows here; the line is added only when the count is nonzero.
        if (std::size_t in_flight = irps_->in_flight())
            lines.push_back(std::to_string(in_flight) + " request(s) still in flight");
    }
    for (const std::string& violation : power_violations()) lines.push_back("power rule broken: " + violation);
    return lines;
}

// Starts from the I/O manager's lines, then adds memory, HAL I/O mappings and counts of system
// threads, interrupts and kernel handles; each count adds a line only when nonzero, so an empty
// list means none of these sources reported anything outstanding.
std::vector<std::string> Machine::leak_report() const {
    Impl& impl = *impl_;
    std::vector<std::string> lines = impl.io->leaks();
    for (std::string& line : impl.memory->outstanding()) lines.push_back(std::move(line));
    for (std::string& line : hal_io_mapping_list(*impl.kernel)) lines.push_back(std::move(line));
    if (std::size_t running = impl.threads->running())
        lines.push_back(std::to_string(running) + " system thread(s) still running");
    if (std::size_t connected = impl.interrupts->connected())
        lines.push_back(std::to_string(connected) + " interrupt(s) still connected");
    if (std::size_t handles = impl.kernel->open_handle_count())
        lines.push_back(std::to_string(handles) + " kernel handle(s) still open");
    return lines;
}

}  // namespace platform
