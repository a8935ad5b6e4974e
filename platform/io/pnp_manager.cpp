// The Plug and Play manager: loading and unloading the driver, presenting the bus's functions to
// its add-device routine, and the start and removal requests of each device stack.
//
// Plug and Play work runs in the thread that asks for it (the machine's caller), one operation
// at a time, as a system thread of the machine at PASSIVE_LEVEL.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/io/bug.h"
#include "platform/io/io_manager.h"
#include "platform/io/irp_node.h"
#include "platform/io/pci_bus_driver.h"
#include "include/kx7350_ioctl.h"
#include "platform/machine.h"

namespace platform {

namespace {

UNICODE_STRING counted(std::u16string& text) {
    UNICODE_STRING string;
    string.Buffer = text.data();
    string.Length = static_cast<uint16_t>(text.size() * sizeof(WCHAR));
    string.MaximumLength = string.Length;
    return string;
}

// Plug and Play work runs as a system thread: the machine's, no client process.
class SystemThreadScope {
public:
    explicit SystemThreadScope(Kernel& kernel) : kernel_scope_(&kernel) {
        if (KeGetCurrentIrql() != PASSIVE_LEVEL)
            io_bug(kBugDriverFault, "Plug and Play work asked for above PASSIVE_LEVEL");
    }

private:
    KernelScope kernel_scope_;
};

}  // namespace

void IoManager::set_bus_driver(std::unique_ptr<PciBusDriver> bus_driver) { bus_driver_ = std::move(bus_driver); }

bool IoManager::driver_loaded() const {
    std::lock_guard lock(mutex_);
    return driver_ != nullptr;
}

DRIVER_OBJECT* IoManager::driver_object() {
    std::lock_guard lock(mutex_);
    return driver_ ? &driver_->object : nullptr;
}

std::vector<DEVICE_OBJECT*> IoManager::bus_devices() const {
    return bus_driver_ ? bus_driver_->devices() : std::vector<DEVICE_OBJECT*>();
}

NTSTATUS IoManager::load_driver(PDRIVER_INITIALIZE entry, std::u16string registry_path,
                                uint16_t vendor_id, uint16_t device_id) {
    std::lock_guard pnp(pnp_mutex_);
    if (driver_loaded()) return STATUS_OBJECT_NAME_COLLISION;
    SystemThreadScope scope(kernel_);
    // A fresh image: its data is zero, as after loading it from disk.
    kernel_.reset_image_data();
    auto driver = std::make_unique<DriverNode>();
    driver->object.Type = 4;
    driver->object.Size = sizeof(DRIVER_OBJECT);
    driver->object.DriverExtension = &driver->extension;
    driver->extension.DriverObject = &driver->object;
    driver->object.DriverName = counted(driver->name);
    driver->registry_path = std::move(registry_path);
    driver->registry_path_string = counted(driver->registry_path);
    DriverNode* loaded = driver.get();
    {
        std::lock_guard lock(mutex_);
        driver_ = std::move(driver);
    }
    NTSTATUS status = entry(&loaded->object, &loaded->registry_path_string);
    if (!NT_SUCCESS(status)) {
        std::lock_guard lock(mutex_);
        driver_.reset();
        return status;
    }
    if (bus_driver_) {
        bus_driver_->enumerate();
        for (DEVICE_OBJECT* physical_device : bus_driver_->devices()) {
            uint16_t vendor = 0;
            uint16_t device = 0;
            if (bus_driver_->read_ids(physical_device, &vendor, &device) && vendor == vendor_id &&
                device == device_id)
                add_and_start_locked(physical_device);
        }
    }
    return status;
}

NTSTATUS IoManager::add_and_start(DEVICE_OBJECT* physical_device) {
    std::lock_guard pnp(pnp_mutex_);
    return add_and_start_locked(physical_device);
}

NTSTATUS IoManager::add_and_start_locked(DEVICE_OBJECT* physical_device) {
    SystemThreadScope scope(kernel_);
    DRIVER_OBJECT* driver = driver_object();
    if (!driver || !driver->DriverExtension->AddDevice) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = driver->DriverExtension->AddDevice(driver, physical_device);
    if (!NT_SUCCESS(status)) return status;
    {
        std::lock_guard lock(mutex_);
        if (!physical_device->AttachedDevice) return status;  // the driver added nothing to start
    }
    return send_pnp_locked(physical_device, IRP_MN_START_DEVICE);
}

NTSTATUS IoManager::send_pnp(DEVICE_OBJECT* physical_device, uint8_t minor) {
    std::lock_guard pnp(pnp_mutex_);
    return send_pnp_locked(physical_device, minor);
}

NTSTATUS IoManager::send_pnp_locked(DEVICE_OBJECT* physical_device, uint8_t minor) {
    SystemThreadScope scope(kernel_);
    DEVICE_OBJECT* top;
    {
        std::lock_guard lock(mutex_);
        if (!node(physical_device)) return STATUS_NO_SUCH_DEVICE;
        top = top_of_stack(physical_device);
        // A device pulled out takes no new files from the moment it is gone.
        if (minor == IRP_MN_SURPRISE_REMOVAL) mark_removing(physical_device, true);
    }
    PciBusDriver::Resources resources;
    DEVICE_CAPABILITIES capabilities{};
    IRP* irp = allocate_irp(top->StackSize, false, nullptr, nullptr);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    if (minor == IRP_MN_START_DEVICE && bus_driver_) {
        resources = bus_driver_->resources(physical_device);
        if (!resources.raw.empty()) {
            next->Parameters.StartDevice.AllocatedResources = reinterpret_cast<CM_RESOURCE_LIST*>(resources.raw.data());
            next->Parameters.StartDevice.AllocatedResourcesTranslated =
                reinterpret_cast<CM_RESOURCE_LIST*>(resources.translated.data());
        }
    } else if (minor == IRP_MN_QUERY_CAPABILITIES) {
        capabilities.Size = sizeof capabilities;
        capabilities.Version = 1;
        capabilities.Address = 0xFFFFFFFFu;
        capabilities.UINumber = 0xFFFFFFFFu;
        next->Parameters.DeviceCapabilities.Capabilities = &capabilities;
    }
    const NTSTATUS status = send_and_wait(top, irp);
    // Once its drivers have agreed to a removal the device takes no new files, until the removal
    // is cancelled.
    if ((minor == IRP_MN_QUERY_REMOVE_DEVICE && NT_SUCCESS(status)) || minor == IRP_MN_CANCEL_REMOVE_DEVICE) {
        std::lock_guard lock(mutex_);
        mark_removing(physical_device, minor == IRP_MN_QUERY_REMOVE_DEVICE);
    }
    return status;
}

void IoManager::mark_removing(DEVICE_OBJECT* physical_device, bool removing) {
    for (DEVICE_OBJECT* device = physical_device; device; device = device->AttachedDevice)
        if (DeviceNode* stacked = node(device)) stacked->removing = removing;
}

void IoManager::remove_device(DEVICE_OBJECT* physical_device) {
    std::lock_guard pnp(pnp_mutex_);
    remove_device_locked(physical_device);
}

void IoManager::remove_device_locked(DEVICE_OBJECT* physical_device) {
    {
        std::lock_guard lock(mutex_);
        if (!node(physical_device) || !physical_device->AttachedDevice) return;
    }
    if (!NT_SUCCESS(send_pnp_locked(physical_device, IRP_MN_QUERY_REMOVE_DEVICE))) {
        // Refused (handles open): the device goes anyway, as when it is pulled out.
        send_pnp_locked(physical_device, IRP_MN_CANCEL_REMOVE_DEVICE);
        send_pnp_locked(physical_device, IRP_MN_SURPRISE_REMOVAL);
        wait_for_files_closed(physical_device);
    }
    send_pnp_locked(physical_device, IRP_MN_REMOVE_DEVICE);
}

void IoManager::wait_for_files_closed(DEVICE_OBJECT* physical_device) {
    // A client request asleep in the driver without any bound would hold a Windows process's
    // exit for good; here the removal goes on after a generous while, and says so.
    constexpr auto kFilesClosedBound = std::chrono::seconds(60);
    std::unique_lock lock(mutex_);
    const bool closed = files_closed_.wait_for(lock, kFilesClosedBound, [&] {
        for (DEVICE_OBJECT* device = physical_device; device; device = device->AttachedDevice) {
            const DeviceNode* stacked = node(device);
            if (stacked && stacked->files > 0) return false;
        }
        return true;
    });
    if (!closed)
        std::fprintf(stderr, "stand-in Plug and Play manager: a removed device still has open files; removing it anyway\n");
}

void IoManager::unload_driver() {
    std::lock_guard pnp(pnp_mutex_);
    if (!driver_loaded()) return;
    // Clients still holding handles lose them first, as processes that end would.
    std::vector<Process*> clients;
    {
        std::lock_guard lock(mutex_);
        for (auto& [process, table] : handles_) clients.push_back(const_cast<Process*>(process));
    }
    for (Process* process : clients) process_ended(*process);

    for (DEVICE_OBJECT* physical_device : bus_devices()) remove_device_locked(physical_device);

    SystemThreadScope scope(kernel_);
    DRIVER_OBJECT* driver = driver_object();
    if (driver->DeviceObject)
        std::fprintf(stderr, "stand-in I/O manager: the driver left device objects behind at unload\n");
    if (driver->DriverUnload) driver->DriverUnload(driver);
    std::lock_guard lock(mutex_);
    driver_.reset();
}

void IoManager::shutdown() { unload_driver(); }

IoManager& io_manager(Machine& machine) { return *machine.kernel().io; }

// ---- The machine's driver calls ----
NTSTATUS Machine::load_driver() {
    const MachineConfig& settings = config();
    return kernel().io->load_driver(&DriverEntry, service_registry_path(), settings.vendor_id,
                                    KX7350_PCI_DEVICE_ID);
}

void Machine::unload_driver() { kernel().io->unload_driver(); }

std::size_t Machine::crash() { return kernel().io->crash(); }

}  // namespace platform
