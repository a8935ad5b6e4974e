// The Plug and Play manager's sequences beyond loading and unloading: stopping a device (query
// first), removing it when its driver agrees, pulling it out; and the machine's calls that drive
// one board's stack through them and through the power manager.
#include "platform/io/io_manager.h"
#include "platform/io/pci_bus_driver.h"
#include "platform/machine_impl.h"

namespace platform {

bool IoManager::has_driver_stack(DEVICE_OBJECT* physical_device) const {
    std::lock_guard lock(mutex_);
    return node(physical_device) && physical_device->AttachedDevice;
}

NTSTATUS IoManager::stop_device(DEVICE_OBJECT* physical_device) {
    std::lock_guard pnp(pnp_mutex_);
    if (!has_driver_stack(physical_device)) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS query = send_pnp_locked(physical_device, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(query)) {
        send_pnp_locked(physical_device, IRP_MN_CANCEL_STOP_DEVICE);
        return query;
    }
    return send_pnp_locked(physical_device, IRP_MN_STOP_DEVICE);
}

NTSTATUS IoManager::remove_device_if_allowed(DEVICE_OBJECT* physical_device) {
    std::lock_guard pnp(pnp_mutex_);
    if (!has_driver_stack(physical_device)) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS query = send_pnp_locked(physical_device, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(query)) {
        send_pnp_locked(physical_device, IRP_MN_CANCEL_REMOVE_DEVICE);
        return query;
    }
    return send_pnp_locked(physical_device, IRP_MN_REMOVE_DEVICE);
}

void IoManager::surprise_remove(DEVICE_OBJECT* physical_device) {
    std::lock_guard pnp(pnp_mutex_);
    if (!has_driver_stack(physical_device)) return;
    send_pnp_locked(physical_device, IRP_MN_SURPRISE_REMOVAL);
    wait_for_files_closed(physical_device);
    send_pnp_locked(physical_device, IRP_MN_REMOVE_DEVICE);
}

namespace {

// The bus driver's device of board `index` (configuration order): the function whose
// configuration space is that board's. nullptr for an index out of range.
DEVICE_OBJECT* board_device(IoManager& io, PciBus& pci, const std::vector<std::unique_ptr<BoardModel>>& boards,
                            unsigned index) {
    if (index >= boards.size() || !io.bus_driver()) return nullptr;
    std::shared_ptr<PciFunction> wanted = boards[index]->pci_function();
    io.bus_driver()->enumerate();
    for (DEVICE_OBJECT* device : io.bus_devices()) {
        PciLocation location;
        if (io.bus_driver()->location_of(device, &location) && pci.function(location) == wanted) return device;
    }
    return nullptr;
}

}  // namespace

// ---- The machine's calls ----
NTSTATUS Machine::start_board(unsigned index) {
    DEVICE_OBJECT* device = board_device(*impl_->io, *impl_->pci, impl_->boards, index);
    return device ? impl_->io->send_pnp(device, IRP_MN_START_DEVICE) : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS Machine::stop_board(unsigned index) {
    DEVICE_OBJECT* device = board_device(*impl_->io, *impl_->pci, impl_->boards, index);
    return device ? impl_->io->stop_device(device) : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS Machine::remove_board(unsigned index) {
    DEVICE_OBJECT* device = board_device(*impl_->io, *impl_->pci, impl_->boards, index);
    return device ? impl_->io->remove_device_if_allowed(device) : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS Machine::power_board(unsigned index, uint8_t minor, uint32_t type, uint32_t state) {
    DEVICE_OBJECT* device = board_device(*impl_->io, *impl_->pci, impl_->boards, index);
    if (!device) return STATUS_NO_SUCH_DEVICE;
    return impl_->io->send_power(device, minor, static_cast<POWER_STATE_TYPE>(type), state);
}

}  // namespace platform
