// The power manager: power requests sent to a device stack, the rule that every driver a power
// request reaches starts the next one exactly once, and the power states drivers report.
//
// Power work runs in the thread that asks for it, one operation at a time together with the
// Plug and Play work, at PASSIVE_LEVEL.
#include <cstdio>

#include "platform/io/bug.h"
#include "platform/io/io_manager.h"
#include "platform/kernel/power.h"

namespace platform {

namespace {

// Gives the name used in the violation lines; any minor not listed here is shown as the generic
// "power request".
const char* power_minor_name(uint8_t minor) {
    switch (minor) {
        case IRP_MN_WAIT_WAKE: return "IRP_MN_WAIT_WAKE";
        case IRP_MN_POWER_SEQUENCE: return "IRP_MN_POWER_SEQUENCE";
        case IRP_MN_SET_POWER: return "IRP_MN_SET_POWER";
        case IRP_MN_QUERY_POWER: return "IRP_MN_QUERY_POWER";
        default: return "power request";
    }
}

}  // namespace

// The track is registered under the IRP before sending, so that during dispatch power_delivered
// and power_start_next can record which drivers it reached and which started the next request.
// Afterwards each reached driver must have started it exactly once; every other count is printed
// to stderr and kept in power_violations_.
NTSTATUS IoManager::send_power(DEVICE_OBJECT* physical_device, uint8_t minor, POWER_STATE_TYPE type, uint32_t state) {
    // Holding pnp_mutex_ runs power requests one at a time with the Plug and Play sequences.
    std::lock_guard pnp(pnp_mutex_);
    KernelScope scope(&kernel_);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) io_bug(kBugDriverFault, "power work asked for above PASSIVE_LEVEL");
    DEVICE_OBJECT* top;
    {
        std::lock_guard lock(mutex_);
        if (!node(physical_device)) return STATUS_NO_SUCH_DEVICE;
        top = top_of_stack(physical_device);
    }
    IRP* irp = allocate_irp(top->StackSize, false, nullptr, nullptr);
    // This status stays if no driver on the stack sets one.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;  // until a driver answers
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    next->Parameters.Power.Type = type;
    // The same number is read as a system state or a device state, depending on the type.
    if (type == SystemPowerState)
        next->Parameters.Power.State.SystemState = static_cast<SYSTEM_POWER_STATE>(state);
    else
        next->Parameters.Power.State.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
    {
        std::lock_guard lock(power_mutex_);
        // The track must exist before send_and_wait, or the starts and deliveries made during
        // dispatch would find no entry and be dropped.
        power_tracks_[irp] = PowerTrack{minor, {}, {}};
    }
    NTSTATUS status = send_and_wait(top, irp);

    PowerTrack track;
    {
        std::lock_guard lock(power_mutex_);
        // Once the track is erased, later starts or deliveries for this IRP pointer are ignored.
        track = std::move(power_tracks_[irp]);
        power_tracks_.erase(irp);
    }
    std::vector<std::string> found;
    // Devices without a name, or unknown to the manager, are labelled "the bus device". It takes
    // mutex_, so it is called outside power_mutex_.
    auto label = [this](DEVICE_OBJECT* device) {
        std::lock_guard lock(mutex_);
        DeviceNode* known = node(device);
        return known && !known->name.empty() ? to_utf8(known->name) : std::string("the bus device");
    };
    // A driver that called PoStartNextPowerIrp twice gives "started the next power request 2
    // times"; one that never called it gives 0.
    for (DEVICE_OBJECT* device : track.reached) {
        auto it = track.starts.find(device);
        int starts = it == track.starts.end() ? 0 : it->second;
        if (starts != 1) {
            char line[200];
            std::snprintf(line, sizeof line, "%s (state %u): the driver of %s started the next power request %d times",
                          power_minor_name(track.minor), state, label(device).c_str(), starts);
            found.emplace_back(line);
        }
    }
    // These are starts counted against a device that power_delivered never recorded for this
    // request.
    for (const auto& [device, starts] : track.starts) {
        bool reached = false;
        for (DEVICE_OBJECT* d : track.reached) reached |= d == device;
        if (!reached) {
            char line[200];
            std::snprintf(line, sizeof line, "%s (state %u): started %d times for %s, which it never reached",
                          power_minor_name(track.minor), state, starts, label(device).c_str());
            found.emplace_back(line);
        }
    }
    // The lines are built before power_mutex_ is taken, because building them takes mutex_ through
    // the label.
    if (!found.empty()) {
        std::lock_guard lock(power_mutex_);
        for (std::string& line : found) {
            std::fprintf(stderr, "stand-in power manager: %s\n", line.c_str());
            power_violations_.push_back(std::move(line));
        }
    }
    return status;
}

std::vector<IoManager::PowerReport> IoManager::power_reports() const {
    std::lock_guard lock(power_mutex_);
    return power_reports_;
}

std::vector<std::string> IoManager::power_violations() const {
    std::lock_guard lock(power_mutex_);
    return power_violations_;
}

// The start counts against the device of the current stack location, that is, the driver whose
// routine is running. IRPs that send_power did not register are ignored.
void IoManager::power_start_next(IRP* irp) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        io_bug(kBugDriverFault, "PoStartNextPowerIrp above DISPATCH_LEVEL", reinterpret_cast<uintptr_t>(irp));
    DEVICE_OBJECT* device = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    std::lock_guard lock(power_mutex_);
    auto it = power_tracks_.find(irp);
    if (it != power_tracks_.end()) it->second.starts[device]++;
}

void IoManager::power_delivered(IRP* irp, DEVICE_OBJECT* device) {
    std::lock_guard lock(power_mutex_);
    auto it = power_tracks_.find(irp);
    if (it != power_tracks_.end()) it->second.reached.push_back(device);
}

// All earlier reports are scanned in order, so the last one for this device and type is returned.
// If there is none, the device state is PowerDeviceUnspecified. Example: after D1 and then D3,
// setting D0 returns D3 and appends D0.
POWER_STATE IoManager::power_set_state(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state) {
    POWER_STATE previous{};
    previous.DeviceState = PowerDeviceUnspecified;
    uint32_t value = type == SystemPowerState ? static_cast<uint32_t>(state.SystemState)
                                              : static_cast<uint32_t>(state.DeviceState);
    std::lock_guard lock(power_mutex_);
    for (const PowerReport& report : power_reports_) {
        if (report.device != device || report.type != type) continue;
        if (type == SystemPowerState)
            previous.SystemState = static_cast<SYSTEM_POWER_STATE>(report.state);
        else
            previous.DeviceState = static_cast<DEVICE_POWER_STATE>(report.state);
    }
    power_reports_.push_back(PowerReport{device, type, value});
    return previous;
}

}  // namespace platform

// ---- Kernel entry points ----
using platform::io_manager;

void PoStartNextPowerIrp(IRP* irp) { io_manager().power_start_next(irp); }

NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
    // The request has to be set up as a power request in the next stack location before it goes
    // down.
    if (IoGetNextIrpStackLocation(irp)->MajorFunction != IRP_MJ_POWER)
        platform::io_bug(platform::kBugDriverFault, "PoCallDriver with a request that is not a power request",
                         reinterpret_cast<uintptr_t>(irp));
    return IoCallDriver(device, irp);
}

POWER_STATE PoSetPowerState(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state) {
    return io_manager().power_set_state(device, type, state);
}
