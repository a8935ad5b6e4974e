/*
 * Finds the functions on a PCI bus, reads each one's identity and interrupt from its configuration
 * header, sizes its memory base address registers, and makes a bus device object for it through
 * the I/O manager. Every major function of the driver object goes to one static dispatch routine,
 * which finds the function through the device extension and serves it: configuration reads and
 * writes, Plug and Play state changes, capabilities, power, create and close. A per-function
 * Behaviour, set at any time under the driver's mutex, can fail those requests, drop resources, or
 * have a request completed later on a thread of its own. Those threads are joined when the driver
 * is destroyed. Each request a function receives is recorded in order.
 */
#include "platform/io/pci_bus_driver.h"

#include <cstdio>
#include <cstring>

#include "platform/kernel/interrupt_controller.h"
#include "platform/kernel/power.h"

namespace platform {

namespace {

// Size of the header read at enumeration, and the bound on any configuration access served below:
// offsets 0 to 255.
constexpr uint32_t kConfigSize = 256;
constexpr uint32_t kBarCount = 6;

// Starts from all ones, so if read_config fills nothing the value reads back as 0xFFFFFFFF.
uint32_t read32(PciBus& bus, PciLocation location, uint32_t offset) {
    uint32_t value = 0xFFFFFFFFu;
    bus.read_config(location, offset, &value, 4);
    return value;
}

void write32(PciBus& bus, PciLocation location, uint32_t offset, uint32_t value) {
    bus.write_config(location, offset, &value, 4);
}

}  // namespace

// One enumerated function. owner lets the static dispatch routine reach the driver instance; the
// device object is the one the I/O manager made for it.
struct PciBusDriver::Function : BusDevice {
    PciLocation location;
    uint16_t vendor = 0;
    uint16_t device_id = 0;
    uint16_t subsystem_vendor = 0;
    uint16_t subsystem = 0;
    uint8_t revision = 0;
    // Like a pin of 0, a line of 0xFF makes resources report no interrupt.
    uint8_t interrupt_line = 0xFF;
    uint8_t interrupt_pin = 0;
    struct Bar {
        uint64_t address;
        uint64_t size;
    };
    std::vector<Bar> bars;
    DEVICE_OBJECT* device = nullptr;
    PciBusDriver* owner = nullptr;
    // Guarded by the owner's mutex.
    Behaviour behaviour;
    // Major and minor function of each request served, in order of arrival.
    std::vector<Seen> seen;

    uint32_t bus_number() const override { return location.bus; }
    // Device number in the high 16 bits, function in the low: device 3, function 1 gives 0x30001.
    // Reported as the capabilities Address.
    uint32_t address() const override { return uint32_t{location.device} << 16 | location.function; }
    std::string instance_path() const override {
        char text[96];
        std::snprintf(text, sizeof text, "PCI#VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X#B%02XD%02XF%u", vendor,
                      device_id, subsystem, subsystem_vendor, revision, location.bus, location.device,
                      location.function);
        return text;
    }
};

// Pointing every major function at dispatch means any request sent to one of these devices reaches
// serve.
PciBusDriver::PciBusDriver(IoManager& io, PciBus& bus) : io_(io), bus_(bus) {
    driver_.Type = 4;
    driver_.Size = sizeof(DRIVER_OBJECT);
    driver_.DriverExtension = &extension_;
    extension_.DriverObject = &driver_;
    for (PDRIVER_DISPATCH& routine : driver_.MajorFunction) routine = &PciBusDriver::dispatch;
}

// The completer threads capture this driver and a function by reference, so they are joined before
// either goes.
PciBusDriver::~PciBusDriver() {
    for (std::thread& completer : completers_) completer.join();
}

// Bridges and locations already recorded are skipped, so calling this again adds only functions
// not yet known.
void PciBusDriver::enumerate() {
    for (PciLocation location : bus_.locations()) {
        std::shared_ptr<PciFunction> config = bus_.function(location);
        if (!config || config->is_bridge()) continue;
        {
            std::lock_guard lock(mutex_);
            bool known = false;
            for (const auto& function : functions_) known |= function->location == location;
            if (known) continue;
        }
        auto function = std::make_shared<Function>();
        function->location = location;
        function->owner = this;
        uint8_t header[kConfigSize] = {};
        // The whole header is read at once; the fields are then copied out at their offsets with
        // memcpy, which makes no demands on alignment.
        bus_.read_config(location, 0, header, kConfigSize);
        std::memcpy(&function->vendor, header + pci::kVendorId, 2);
        std::memcpy(&function->device_id, header + pci::kDeviceId, 2);
        std::memcpy(&function->subsystem_vendor, header + pci::kSubsystemVendorId, 2);
        std::memcpy(&function->subsystem, header + pci::kSubsystemId, 2);
        function->revision = header[pci::kRevision];
        function->interrupt_line = header[pci::kInterruptLine];
        function->interrupt_pin = header[pci::kInterruptPin];

        // Size each memory base address register as enumeration does: all ones written with
        // memory decoding off, the size read back, the address restored.
        uint16_t command = 0;
        std::memcpy(&command, header + pci::kCommand, 2);
        // Memory decoding is switched off while the registers hold all ones, and restored with the
        // saved command afterwards.
        uint16_t quiet = command & ~pci::kCommandMemory;
        bus_.write_config(location, pci::kCommand, &quiet, 2);
        for (uint32_t index = 0; index < kBarCount; ++index) {
            uint32_t offset = pci::kBar0 + 4 * index;
            uint32_t low = read32(bus_, location, offset);
            // Bit 0 set marks an I/O space register, which is neither sized nor reported.
            if (low & 1) continue;  // I/O space: the stand-in's functions have none
            // A 64-bit register takes the next register as its high half; that one is skipped at
            // the loop's end.
            bool is_64bit = (low & 0x6) == pci::kBarMemory64;
            uint32_t high = is_64bit ? read32(bus_, location, offset + 4) : 0;
            write32(bus_, location, offset, 0xFFFFFFFFu);
            if (is_64bit) write32(bus_, location, offset + 4, 0xFFFFFFFFu);
            // The low four bits hold type flags, not address bits, so they are cleared before the
            // size is worked out.
            uint64_t mask = read32(bus_, location, offset) & 0xFFFFFFF0u;
            if (is_64bit) mask |= uint64_t{read32(bus_, location, offset + 4)} << 32;
            write32(bus_, location, offset, low);
            if (is_64bit) write32(bus_, location, offset + 4, high);
            // A register that keeps no address bit is not implemented.
            if (mask != 0) {
                // A 32-bit register reading back 0xFFFFF000 gets its upper half filled in, giving
                // 0xFFFFFFFFFFFFF000, and ~mask + 1 gives 0x1000, a 4 KiB window.
                if (!is_64bit) mask |= 0xFFFFFFFF00000000ull;
                function->bars.push_back({uint64_t{high} << 32 | (low & 0xFFFFFFF0u), ~mask + 1});
            }
            if (is_64bit) ++index;
        }
        bus_.write_config(location, pci::kCommand, &command, 2);

        // If no device object is made, the function is not recorded, so a later enumerate tries it
        // again.
        function->device = io_.create_bus_device(&driver_, function);
        if (!function->device) continue;
        std::lock_guard lock(mutex_);
        functions_.push_back(std::move(function));
    }
}

std::vector<DEVICE_OBJECT*> PciBusDriver::devices() const {
    std::lock_guard lock(mutex_);
    std::vector<DEVICE_OBJECT*> list;
    for (const auto& function : functions_) list.push_back(function->device);
    return list;
}

DEVICE_OBJECT* PciBusDriver::device_at(PciLocation location) const {
    std::lock_guard lock(mutex_);
    for (const auto& function : functions_)
        if (function->location == location) return function->device;
    return nullptr;
}

// A linear search under the mutex; the pointer it returns is used by callers after that lock is
// released.
PciBusDriver::Function* PciBusDriver::function_of(DEVICE_OBJECT* device) const {
    std::lock_guard lock(mutex_);
    for (const auto& function : functions_)
        if (function->device == device) return function.get();
    return nullptr;
}

bool PciBusDriver::location_of(DEVICE_OBJECT* physical_device, PciLocation* location) const {
    Function* function = function_of(physical_device);
    if (!function) return false;
    *location = function->location;
    return true;
}

bool PciBusDriver::read_ids(DEVICE_OBJECT* physical_device, uint16_t* vendor_id, uint16_t* device_id) const {
    Function* function = function_of(physical_device);
    if (!function) return false;
    *vendor_id = function->vendor;
    *device_id = function->device_id;
    return true;
}

// Builds a raw and a translated list that differ only in the interrupt's level and vector. A
// nonzero omit_memory_size drops every register of exactly that size; zero drops none.
PciBusDriver::Resources PciBusDriver::resources(DEVICE_OBJECT* physical_device) const {
    Resources lists;
    Function* function = function_of(physical_device);
    if (!function) return lists;
    Behaviour behaviour;
    {
        std::lock_guard lock(mutex_);
        behaviour = function->behaviour;
    }
    std::vector<Function::Bar> bars;
    for (const Function::Bar& bar : function->bars)
        if (behaviour.omit_memory_size == 0 || bar.size != behaviour.omit_memory_size) bars.push_back(bar);
    bool has_interrupt =
        function->interrupt_pin != 0 && function->interrupt_line != 0xFF && !behaviour.omit_interrupt;
    uint32_t count = static_cast<uint32_t>(bars.size()) + (has_interrupt ? 1 : 0);
    // CM_RESOURCE_LIST already holds one partial descriptor, so only count - 1 are added: two
    // registers plus an interrupt gives three, two of them extra. A count of zero still takes the
    // full structure.
    std::size_t bytes = sizeof(CM_RESOURCE_LIST) + (count > 1 ? count - 1 : 0) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    uint32_t processors = io_.kernel().config().processor_count;
    // One bit per processor: 4 processors give 0xF. At or above the width of uintptr_t the mask is
    // all ones, since shifting by the full width is undefined.
    uintptr_t affinity = processors >= 8 * sizeof(uintptr_t) ? ~uintptr_t{0} : (uintptr_t{1} << processors) - 1;
    for (bool translated : {false, true}) {
        std::vector<uint8_t>& storage = translated ? lists.translated : lists.raw;
        storage.assign(bytes, 0);
        auto* list = reinterpret_cast<CM_RESOURCE_LIST*>(storage.data());
        list->Count = 1;
        CM_FULL_RESOURCE_DESCRIPTOR& full = list->List[0];
        full.InterfaceType = PCIBus;
        full.BusNumber = function->location.bus;
        full.PartialResourceList.Version = 1;
        full.PartialResourceList.Revision = 1;
        full.PartialResourceList.Count = count;
        CM_PARTIAL_RESOURCE_DESCRIPTOR* descriptor = full.PartialResourceList.PartialDescriptors;
        for (const Function::Bar& bar : bars) {
            descriptor->Type = CmResourceTypeMemory;
            descriptor->ShareDisposition = CmResourceShareDeviceExclusive;
            descriptor->Flags = CM_RESOURCE_MEMORY_READ_WRITE;
            descriptor->u.Memory.Start.QuadPart = static_cast<int64_t>(bar.address);
            descriptor->u.Memory.Length = static_cast<uint32_t>(bar.size);
            ++descriptor;
        }
        if (has_interrupt) {
            uint32_t line = function->interrupt_line;
            descriptor->Type = CmResourceTypeInterrupt;
            descriptor->ShareDisposition = CmResourceShareShared;
            descriptor->Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
            descriptor->u.Interrupt.Level = translated ? 26 - line % 16 : line;
            descriptor->u.Interrupt.Vector = translated ? InterruptController::vector_of_line(static_cast<uint8_t>(line)) : line;
            descriptor->u.Interrupt.Affinity = affinity;
        }
    }
    return lists;
}

void PciBusDriver::set_behaviour(DEVICE_OBJECT* physical_device, Behaviour behaviour) {
    Function* function = function_of(physical_device);
    if (!function) return;
    std::lock_guard lock(mutex_);
    function->behaviour = behaviour;
}

std::vector<PciBusDriver::Seen> PciBusDriver::requests_seen(DEVICE_OBJECT* physical_device) const {
    Function* function = function_of(physical_device);
    if (!function) return {};
    std::lock_guard lock(mutex_);
    return function->seen;
}

// dispatch has to be static to fit the dispatch routine type; the extension's first field holds
// the BusDevice pointer, and owner routes the call to the driver instance.
NTSTATUS PciBusDriver::dispatch(DEVICE_OBJECT* device, IRP* irp) {
    // Every device of this driver is a function; the extension holds its description.
    auto* function = static_cast<Function*>(*static_cast<BusDevice**>(device->DeviceExtension));
    return function->owner->serve(*function, irp);
}

// The request is recorded and the behaviour copied under the mutex, and the rest runs without it.
// Status and information start from what the request carries, so an unhandled Plug and Play minor
// function leaves both as they were.
NTSTATUS PciBusDriver::serve(Function& function, IRP* irp) {
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    Behaviour behaviour;
    {
        std::lock_guard lock(mutex_);
        function.seen.push_back({stack->MajorFunction, stack->MinorFunction});
        behaviour = function.behaviour;
    }
    NTSTATUS status = irp->IoStatus.Status;
    uintptr_t information = irp->IoStatus.Information;
    switch (stack->MajorFunction) {
        case IRP_MJ_PNP:
            switch (stack->MinorFunction) {
                case IRP_MN_READ_CONFIG:
                case IRP_MN_WRITE_CONFIG: {
                    auto& access = stack->Parameters.ReadWriteConfig;
                    information = 0;
                    // An injected configuration failure takes precedence over any check of the
                    // request.
                    if (!NT_SUCCESS(behaviour.config_status)) {
                        status = behaviour.config_status;
                    } else if (access.WhichSpace != PCI_WHICHSPACE_CONFIG || !access.Buffer ||
                               access.Offset >= kConfigSize || access.Length > kConfigSize - access.Offset) {
                        status = STATUS_INVALID_PARAMETER;
                    } else {
                        uint32_t moved = stack->MinorFunction == IRP_MN_READ_CONFIG
                                             ? bus_.read_config(function.location, access.Offset, access.Buffer, access.Length)
                                             : bus_.write_config(function.location, access.Offset, access.Buffer, access.Length);
                        // A short transfer fails the request, but information still reports the
                        // bytes actually moved.
                        status = moved == access.Length ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
                        information = moved;
                    }
                    break;
                }
                case IRP_MN_START_DEVICE:
                case IRP_MN_QUERY_STOP_DEVICE:
                case IRP_MN_CANCEL_STOP_DEVICE:
                case IRP_MN_STOP_DEVICE:
                case IRP_MN_QUERY_REMOVE_DEVICE:
                case IRP_MN_CANCEL_REMOVE_DEVICE:
                case IRP_MN_REMOVE_DEVICE:
                case IRP_MN_SURPRISE_REMOVAL:
                    // These state changes succeed with nothing done on the bus side.
                    status = STATUS_SUCCESS;
                    break;
                case IRP_MN_QUERY_CAPABILITIES: {
                    DEVICE_CAPABILITIES* capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
                    if (!NT_SUCCESS(behaviour.capabilities_status)) {
                        status = behaviour.capabilities_status;
                    } else if (!capabilities) {
                        status = STATUS_INVALID_PARAMETER;
                    } else {
                        capabilities->Address = function.address();
                        capabilities->UINumber = function.location.device;
                        // Index 1 maps to D0, and indices 2 through 6 map to D3.
                        capabilities->DeviceState[0] = PowerDeviceUnspecified;
                        capabilities->DeviceState[1] = PowerDeviceD0;
                        for (int state = 2; state < 7; ++state) capabilities->DeviceState[state] = PowerDeviceD3;
                        capabilities->DeviceWake = PowerDeviceUnspecified;
                        status = STATUS_SUCCESS;
                    }
                    break;
                }
                default:
                    break;  // not handled: the status the request carries stands
            }
            break;
        case IRP_MJ_POWER:
            // The bus driver is done with this power request: the next one may come.
            PoStartNextPowerIrp(irp);
            // The status comes from the behaviour alone, whatever the request carried.
            status = behaviour.power_status;
            information = 0;
            break;
        case IRP_MJ_CREATE:
        case IRP_MJ_CLEANUP:
        case IRP_MJ_CLOSE:
            status = STATUS_SUCCESS;
            information = 0;
            break;
        default:
            // Any major function not listed is refused.
            status = STATUS_INVALID_DEVICE_REQUEST;
            information = 0;
            break;
    }
    // Completed at once, the request is returned with the same status it was completed with.
    if (!behaviour.complete_later) {
        complete(function, irp, status, information);
        return status;
    }
    // Marked pending before the thread exists, because that thread may complete the request and
    // clear its stack locations before serve returns.
    IoMarkIrpPending(irp);
    Kernel* kernel = &io_.kernel();
    // Completer threads are only collected here and joined in the destructor.
    std::lock_guard lock(mutex_);
    completers_.emplace_back([this, &function, irp, status, information, kernel] {
        KernelScope scope(kernel);
        // The completion runs at DISPATCH_LEVEL, so completion routines above see that level, and
        // the caller's previous level is restored afterwards.
        KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
        complete(function, irp, status, information);
        KfLowerIrql(old);
    });
    return STATUS_PENDING;
}

// The request is completed as the last step; after IoCompleteRequest it may already be freed or
// handed on, so it is not touched again.
void PciBusDriver::complete(Function&, IRP* irp, NTSTATUS status, uintptr_t information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace platform
