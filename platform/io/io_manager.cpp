// Device objects, their stacks, names, links, interfaces and properties.
#include "platform/io/io_manager.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/io/bug.h"
#include "platform/io/irp_node.h"
#include "platform/io/irp_pool.h"
#include "platform/io/pci_bus_driver.h"
#include "platform/memory/memory_manager.h"

namespace platform {

namespace {

std::u16string_view view(const UNICODE_STRING* string) {
    // Length counts bytes, so halving it gives the char16_t count. A null string or a null buffer
    // reads as empty.
    if (!string || !string->Buffer) return {};
    return std::u16string_view(string->Buffer, string->Length / 2);
}

// Extensions are rounded up to a multiple of this, because aligned_alloc wants the size to be a
// multiple of the alignment.
constexpr std::size_t kExtensionAlignment = 64;

// A reference on a device object held in the object manager's table.
class DeviceReference : public KernelObject {
public:
    DeviceReference(IoManager& io, DEVICE_OBJECT* device) : io_(io), device_(device) {}
    // Gives back the device reference that attached_reference took, once the object manager drops
    // this holder.
    ~DeviceReference() override { io_.dereference_device(device_); }

private:
    IoManager& io_;
    DEVICE_OBJECT* device_;
};

}  // namespace

std::string object_key(std::u16string_view name) {
    std::string key = lower_ascii(to_utf8(name));
    static constexpr std::string_view kDosDevices = "\\dosdevices\\";
    if (key.compare(0, kDosDevices.size(), kDosDevices) == 0)
        key = "\\??\\" + key.substr(kDosDevices.size());
    return key;
}

IoManager::IoManager(Kernel& kernel) : kernel_(kernel), irps_(std::make_shared<IrpPool>()) {}

// Senders are joined first, so no request is still running when the bus driver and the device
// nodes below are freed.
IoManager::~IoManager() {
    // Requests other components sent end with their driver (the machine unloaded it first).
    for (std::thread& sender : request_threads_) sender.join();
    // The bus driver's completions still under way end before anything they touch goes.
    bus_driver_.reset();
    // Whatever is left (a driver that never deleted its devices) goes with the machine.
    for (auto& [process, table] : handles_)
        for (auto& [value, file] : table->files) delete file;
    for (DeviceNode* device : devices_) {
        std::free(device->extension);
        delete device;
    }
}

IoManager& io_manager() {
    IoManager* manager = current_kernel().io;
    // A missing manager is treated as a driver fault and stops the machine instead of returning.
    if (!manager) io_bug(kBugDriverFault, "I/O service called on a machine without an I/O manager");
    return *manager;
}

DeviceNode* IoManager::node(DEVICE_OBJECT* device) const {
    if (!device) return nullptr;
    auto* candidate = static_cast<DeviceNode*>(device->Platform);
    // Platform is read from the caller's object, so only membership in devices_ proves that it
    // names a live node. Unknown or already released objects give nullptr.
    return devices_.count(candidate) ? candidate : nullptr;
}

namespace {

// The links of a stack are read by requests without the manager's lock.
DEVICE_OBJECT* attached_above(DEVICE_OBJECT* device) {
    // The acquire pairs with the release in set_attached_above, so a request that climbs a stack
    // without mutex_ sees a fully attached device.
    return std::atomic_ref<DEVICE_OBJECT*>(device->AttachedDevice).load(std::memory_order_acquire);
}
void set_attached_above(DEVICE_OBJECT* device, DEVICE_OBJECT* above) {
    std::atomic_ref<DEVICE_OBJECT*>(device->AttachedDevice).store(above, std::memory_order_release);
}

}  // namespace

DEVICE_OBJECT* IoManager::top_of_stack(DEVICE_OBJECT* device) const {
    while (DEVICE_OBJECT* above = attached_above(device)) device = above;
    return device;
}

void IoManager::release_device(DeviceNode* device) {
    // Callers hold mutex_. An undeleted device keeps one reference of its own, which
    // dereference_device will not drop, and delete_device gives it back. The node and its
    // extension are freed only when the count reaches zero.
    if (--device->references > 0) return;
    devices_.erase(device);
    std::free(device->extension);
    delete device;
}

bool IoManager::injected(IoFault fault) {
    std::lock_guard lock(mutex_);
    unsigned& count = faults_[static_cast<int>(fault)];
    // Each injected fault fails the next `count` calls and then lets calls pass again.
    if (count == 0) return false;
    --count;
    return true;
}

void IoManager::fail(IoFault fault, unsigned count) {
    std::lock_guard lock(mutex_);
    // This replaces the count rather than adding to it, so a count of 0 turns the fault off.
    faults_[static_cast<int>(fault)] = count;
}

NTSTATUS IoManager::create_device(DRIVER_OBJECT* driver, uint32_t extension_size, UNICODE_STRING* name,
                                  uint32_t device_type, uint32_t characteristics,
                                  DEVICE_OBJECT** device) {
    // The injected failure comes before anything is allocated, so nothing needs undoing.
    if (injected(IoFault::create_device)) return STATUS_INSUFFICIENT_RESOURCES;
    return make_device(driver, extension_size, name, device_type, characteristics, device);
}

NTSTATUS IoManager::make_device(DRIVER_OBJECT* driver, uint32_t extension_size, UNICODE_STRING* name,
                                uint32_t device_type, uint32_t characteristics, DEVICE_OBJECT** device) {
    if (!driver || !device) return STATUS_INVALID_PARAMETER;
    auto fresh = std::make_unique<DeviceNode>();
    // A zero size leaves both the extension and DeviceExtension null.
    if (extension_size) {
        // A 100-byte extension becomes 128 bytes: (100 + 63) / 64 × 64.
        std::size_t bytes = (extension_size + kExtensionAlignment - 1) / kExtensionAlignment * kExtensionAlignment;
        fresh->extension = std::aligned_alloc(kExtensionAlignment, bytes);
        if (!fresh->extension) return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(fresh->extension, 0, bytes);
    }
    fresh->name = std::u16string(view(name));
    DEVICE_OBJECT& object = fresh->object;
    object.Type = 3;
    object.Size = sizeof(DEVICE_OBJECT);
    object.DriverObject = driver;
    // Opens refuse a device while this flag is set. The driver, or create_bus_device, must clear
    // it.
    object.Flags = DO_DEVICE_INITIALIZING;
    object.Characteristics = characteristics;
    object.DeviceExtension = fresh->extension;
    object.DeviceType = device_type;
    // A lone device needs one stack location. attach_to_stack raises this for a device placed
    // above another.
    object.StackSize = 1;
    object.Platform = fresh.get();

    std::lock_guard lock(mutex_);
    if (!fresh->name.empty()) {
        std::string key = object_key(fresh->name);
        // On a name collision the extension is freed here and the node goes with `fresh`. The
        // driver's list and the tables are untouched.
        if (device_names_.count(key)) {
            std::free(fresh->extension);
            return STATUS_OBJECT_NAME_COLLISION;
        }
        device_names_[key] = fresh.get();
    }
    // Newest first, as the driver object's list is kept.
    object.NextDevice = driver->DeviceObject;
    driver->DeviceObject = &object;
    *device = &object;
    // The node is released from the unique_ptr only after every failure path, so devices_ owns it
    // from here on.
    devices_.insert(fresh.release());
    return STATUS_SUCCESS;
}

DEVICE_OBJECT* IoManager::create_bus_device(DRIVER_OBJECT* driver, std::shared_ptr<BusDevice> bus) {
    DEVICE_OBJECT* device = nullptr;
    // The bus's own devices are not subject to the faults injected for the driver under test.
    if (!NT_SUCCESS(make_device(driver, sizeof(BusDevice*), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, &device)))
        return nullptr;
    std::lock_guard lock(mutex_);
    DeviceNode* created = node(device);
    // The bus driver finds its description of the device in the extension.
    *static_cast<BusDevice**>(device->DeviceExtension) = bus.get();
    created->bus = std::move(bus);
    // The device is usable at once: initializing is cleared and it is marked bus-enumerated.
    device->Flags = (device->Flags & ~DO_DEVICE_INITIALIZING) | DO_BUS_ENUMERATED_DEVICE;
    return device;
}

void IoManager::delete_device(DEVICE_OBJECT* device) {
    std::lock_guard lock(mutex_);
    DeviceNode* target = node(device);
    // A second delete is caught here, whether the node is still alive but flagged deleted or
    // already freed.
    if (!target || target->deleted)
        io_bug(kBugDriverFault, "IoDeleteDevice of a device object that does not exist",
               reinterpret_cast<uintptr_t>(device));
    if (target->attached_to)
        io_bug(kBugDriverFault, "IoDeleteDevice of a device still attached to a lower device",
               reinterpret_cast<uintptr_t>(device));
    if (device->AttachedDevice)
        io_bug(kBugDriverFault, "IoDeleteDevice of a device that another device is attached to",
               reinterpret_cast<uintptr_t>(device));
    // Dropping the name lets another device take it. Opens can no longer find this device.
    if (!target->name.empty()) device_names_.erase(object_key(target->name));
    DRIVER_OBJECT* driver = device->DriverObject;
    // Walking pointer-to-pointer unlinks the list head and a middle entry the same way. A device
    // not in the list leaves it unchanged.
    for (DEVICE_OBJECT** link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
        if (*link == device) {
            *link = device->NextDevice;
            break;
        }
    }
    // While open files or attached references still count on the node, it stays alive but flagged
    // deleted, and opens refuse it.
    target->deleted = true;
    release_device(target);
}

DEVICE_OBJECT* IoManager::attach_to_stack(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
    if (injected(IoFault::attach_to_stack)) return nullptr;
    std::lock_guard lock(mutex_);
    DeviceNode* above = node(source);
    DeviceNode* below = node(target);
    if (!above || !below || above->attached_to)
        io_bug(kBugDriverFault, "IoAttachDeviceToDeviceStack with a bad or already attached device",
               reinterpret_cast<uintptr_t>(source), reinterpret_cast<uintptr_t>(target));
    // The source is attached above the current top of the target's stack, not necessarily the
    // target itself. That top is returned as the device below.
    DEVICE_OBJECT* top = top_of_stack(target);
    // Attaching to a deleted top fails quietly with nullptr instead of stopping the machine.
    if (node(top)->deleted) return nullptr;
    set_attached_above(top, source);
    above->attached_to = top;
    // An IRP sized for the new top gets one location per layer. A lone device below (StackSize 1)
    // gives 2.
    source->StackSize = static_cast<int8_t>(top->StackSize + 1);
    return top;
}

void IoManager::detach(DEVICE_OBJECT* target) {
    std::lock_guard lock(mutex_);
    DeviceNode* below = node(target);
    if (!below || !target->AttachedDevice)
        io_bug(kBugDriverFault, "IoDetachDevice of a device with nothing attached to it",
               reinterpret_cast<uintptr_t>(target));
    DeviceNode* above = node(target->AttachedDevice);
    // Clearing attached_to is what lets the upper device be deleted afterwards.
    if (above) above->attached_to = nullptr;
    set_attached_above(target, nullptr);
}

DEVICE_OBJECT* IoManager::attached_reference(DEVICE_OBJECT* device) {
    DEVICE_OBJECT* top;
    {
        std::lock_guard lock(mutex_);
        if (!node(device))
            io_bug(kBugDriverFault, "IoGetAttachedDeviceReference of an unknown device",
                   reinterpret_cast<uintptr_t>(device));
        top = top_of_stack(device);
        // The reference is taken on the top of the stack, which is the device returned, not the
        // device passed in.
        node(top)->references++;
    }
    // The object manager keys a reference by the object's address, for a device the
    // DEVICE_OBJECT itself; ObDereferenceObject drops the holder, which releases the device.
    // The aliasing pointer only carries that address and is never followed.
    auto holder = std::make_shared<DeviceReference>(*this, top);
    // The aliasing constructor shares ownership of the holder but carries the device's address.
    // The object manager keys on that address, and destroying the holder releases the device.
    std::shared_ptr<KernelObject> alias(holder, reinterpret_cast<KernelObject*>(top));
    kernel_.memory->reference_object(std::move(alias));
    return top;
}

bool IoManager::dereference_device(void* object) {
    std::lock_guard lock(mutex_);
    DeviceNode* device = node(static_cast<DEVICE_OBJECT*>(object));
    // False means the object is not a live device node, and nothing is released.
    if (!device) return false;
    // An undeleted device must keep its own reference, so a count of 1 is already too few. After
    // deletion any count above 0 may be dropped.
    if (device->references <= (device->deleted ? 0 : 1))
        io_bug(kBugDriverFault, "ObDereferenceObject of a device object without a reference",
               reinterpret_cast<uintptr_t>(object));
    release_device(device);
    return true;
}

NTSTATUS IoManager::create_link(UNICODE_STRING* link, UNICODE_STRING* device_name) {
    // Null strings, null buffers and zero lengths are all refused before anything is stored.
    if (view(link).empty() || view(device_name).empty()) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard lock(mutex_);
    std::string key = object_key(view(link));
    if (links_.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    // The key folds case, but the device name is stored as given. open() looks it up again through
    // object_key.
    links_[key] = std::u16string(view(device_name));
    return STATUS_SUCCESS;
}

NTSTATUS IoManager::delete_link(UNICODE_STRING* link) {
    std::lock_guard lock(mutex_);
    return links_.erase(object_key(view(link))) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoManager::register_interface(DEVICE_OBJECT* physical_device, const GUID* interface_class,
                                       UNICODE_STRING* reference, UNICODE_STRING* symbolic_name) {
    if (!interface_class || !symbolic_name) return STATUS_INVALID_PARAMETER;
    std::string name;
    {
        std::lock_guard lock(mutex_);
        DeviceNode* device = node(physical_device);
        // Only devices created by create_bus_device carry a bus description, so only they can
        // register interfaces.
        if (!device || !device->bus || device->deleted) return STATUS_INVALID_DEVICE_REQUEST;
        char guid[64];
        // The GUID is written in its usual braced, hyphenated form with lowercase hex digits.
        std::snprintf(guid, sizeof guid, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                      interface_class->Data1, interface_class->Data2, interface_class->Data3,
                      interface_class->Data4[0], interface_class->Data4[1], interface_class->Data4[2],
                      interface_class->Data4[3], interface_class->Data4[4], interface_class->Data4[5],
                      interface_class->Data4[6], interface_class->Data4[7]);
        name = "\\??\\" + device->bus->instance_path() + "#" + guid;
        if (!view(reference).empty()) name += "\\" + to_utf8(view(reference));
    }
    // The injected fault is checked after the name is built but before allocation, so a failure
    // leaves symbolic_name untouched.
    if (injected(IoFault::register_interface)) return STATUS_INSUFFICIENT_RESOURCES;

    std::u16string wide = to_utf16(name);
    // The buffer includes the terminating NUL, while Length below does not count it.
    std::size_t bytes = (wide.size() + 1) * sizeof(WCHAR);
    // The pool buffer is handed to the caller through symbolic_name. This manager keeps no pointer
    // to it.
    auto* buffer = static_cast<WCHAR*>(kernel_.memory->allocate_pool(true, bytes, 0x20206f49));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, wide.c_str(), bytes);
    symbolic_name->Buffer = buffer;
    symbolic_name->Length = static_cast<uint16_t>(wide.size() * sizeof(WCHAR));
    symbolic_name->MaximumLength = static_cast<uint16_t>(bytes);

    std::lock_guard lock(mutex_);
    // A second registration of the same interface answers the same name; it stays as it was.
    std::string key = lower_ascii(name);
    // Entries are keyed by the lowercased name, so a repeat that differs only in case keeps the
    // first entry. New interfaces start disabled.
    if (!interfaces_.count(key)) interfaces_[key] = Interface{name, physical_device, false};
    return STATUS_SUCCESS;
}

NTSTATUS IoManager::device_property(DEVICE_OBJECT* physical_device, DEVICE_REGISTRY_PROPERTY property,
                                    uint32_t length, void* buffer, uint32_t* result_length) {
    uint32_t value = 0;
    {
        std::lock_guard lock(mutex_);
        DeviceNode* device = node(physical_device);
        if (!device || !device->bus) return STATUS_INVALID_DEVICE_REQUEST;
        // Only the bus number and the address are answered; every other property gives
        // STATUS_INVALID_PARAMETER.
        switch (property) {
            case DevicePropertyBusNumber:
                value = device->bus->bus_number();
                break;
            case DevicePropertyAddress:
                value = device->bus->address();
                break;
            default:
                return STATUS_INVALID_PARAMETER;
        }
    }
    // The needed size (4) is reported even when the buffer is too small, so a caller can retry
    // with enough room.
    if (result_length) *result_length = sizeof value;
    if (length < sizeof value || !buffer) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, &value, sizeof value);
    return STATUS_SUCCESS;
}

BOOLEAN IoManager::register_bugcheck(KBUGCHECK_CALLBACK_RECORD* record,
                                     PKBUGCHECK_CALLBACK_ROUTINE routine, void* buffer,
                                     uint32_t length, const char* component) {
    std::lock_guard lock(mutex_);
    // Only an empty record can be inserted, so the same record cannot be registered twice.
    if (!record || !routine || record->State != KBUGCHECK_BUFFER_EMPTY) return FALSE;
    record->CallbackRoutine = routine;
    record->Buffer = buffer;
    record->Length = length;
    record->Component = component;
    // Checksum is the plain sum of the routine, buffer, length and component values.
    record->Checksum = reinterpret_cast<uintptr_t>(routine) + reinterpret_cast<uintptr_t>(buffer) +
                       length + reinterpret_cast<uintptr_t>(component);
    record->State = KBUGCHECK_BUFFER_INSERTED;
    bugchecks_.push_back(record);
    return TRUE;
}

BOOLEAN IoManager::deregister_bugcheck(KBUGCHECK_CALLBACK_RECORD* record) {
    std::lock_guard lock(mutex_);
    for (auto it = bugchecks_.begin(); it != bugchecks_.end(); ++it) {
        if (*it != record) continue;
        bugchecks_.erase(it);
        record->State = KBUGCHECK_BUFFER_EMPTY;
        return TRUE;
    }
    return FALSE;
}

std::size_t IoManager::crash() {
    std::vector<KBUGCHECK_CALLBACK_RECORD*> callbacks;
    {
        std::lock_guard lock(mutex_);
        // The list is copied under the lock. The callbacks then run with mutex_ not held, since at
        // HIGH_LEVEL they must take no locks.
        callbacks = bugchecks_;
    }
    KernelScope scope(&kernel_);
    // The callbacks run with the rest of the system stopped: no waits, no locks.
    KIRQL old = KfRaiseIrql(HIGH_LEVEL);
    for (KBUGCHECK_CALLBACK_RECORD* record : callbacks) record->CallbackRoutine(record->Buffer, record->Length);
    // The IRQL goes back to its old value once every callback has returned, and the number that
    // ran is returned.
    KfLowerIrql(old);
    return callbacks.size();
}

bool IoManager::device_exists(std::string_view nt_name) const {
    std::lock_guard lock(mutex_);
    // The lookup goes through object_key, so it ignores case and accepts the "\DosDevices\" form.
    return device_names_.count(object_key(to_utf16(nt_name))) != 0;
}

std::string IoManager::link_target(std::string_view link_name) const {
    std::lock_guard lock(mutex_);
    auto it = links_.find(object_key(to_utf16(link_name)));
    // An unknown link gives an empty string.
    return it == links_.end() ? std::string() : to_utf8(it->second);
}

std::vector<IoManager::InterfaceInfo> IoManager::interfaces() const {
    std::lock_guard lock(mutex_);
    std::vector<InterfaceInfo> list;
    for (const auto& [key, entry] : interfaces_)
        list.push_back(InterfaceInfo{entry.symbolic_name, entry.physical_device, entry.enabled});
    return list;
}

std::size_t IoManager::bugcheck_callbacks() const {
    std::lock_guard lock(mutex_);
    return bugchecks_.size();
}

std::size_t IoManager::live_devices() const {
    std::lock_guard lock(mutex_);
    return devices_.size();
}

}  // namespace platform

// ---- Kernel entry points ----
using platform::io_manager;

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, uint32_t extension_size, UNICODE_STRING* name,
                        uint32_t device_type, uint32_t characteristics, BOOLEAN,
                        DEVICE_OBJECT** device) {
    // The exclusive flag is ignored. Injected faults apply here, unlike the bus's own devices.
    return io_manager().create_device(driver, extension_size, name, device_type, characteristics, device);
}

void IoDeleteDevice(DEVICE_OBJECT* device) { io_manager().delete_device(device); }

DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
    return io_manager().attach_to_stack(source, target);
}

void IoDetachDevice(DEVICE_OBJECT* target) { io_manager().detach(target); }

DEVICE_OBJECT* IoGetAttachedDeviceReference(DEVICE_OBJECT* device) {
    // The caller owns one reference on the returned top device and drops it with
    // ObDereferenceObject.
    return io_manager().attached_reference(device);
}

NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* link_name, UNICODE_STRING* device_name) {
    return io_manager().create_link(link_name, device_name);
}

NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* link_name) { return io_manager().delete_link(link_name); }

NTSTATUS IoRegisterDeviceInterface(DEVICE_OBJECT* physical_device, const GUID* interface_class,
                                   UNICODE_STRING* reference_string,
                                   UNICODE_STRING* symbolic_link_name) {
    return io_manager().register_interface(physical_device, interface_class, reference_string,
                                           symbolic_link_name);
}

NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* physical_device, DEVICE_REGISTRY_PROPERTY property,
                             uint32_t length, void* buffer, uint32_t* result_length) {
    return io_manager().device_property(physical_device, property, length, buffer, result_length);
}

BOOLEAN KeRegisterBugCheckCallback(KBUGCHECK_CALLBACK_RECORD* record,
                                   PKBUGCHECK_CALLBACK_ROUTINE routine, void* buffer,
                                   uint32_t length, const char* component) {
    return io_manager().register_bugcheck(record, routine, buffer, length, component);
}

BOOLEAN KeDeregisterBugCheckCallback(KBUGCHECK_CALLBACK_RECORD* record) {
    return io_manager().deregister_bugcheck(record);
}
