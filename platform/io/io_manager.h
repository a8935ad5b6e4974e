// The I/O manager of one machine: driver and device objects, the object names of devices and
// symbolic links, device interfaces, requests, open files and the handles of client processes,
// bug-check callbacks, and the Plug and Play manager that loads the driver and presents the
// PCI functions to it. Internal to the platform; tests reach it through io_manager(machine).
//
// The kernel entry points (io.h) find the manager of the machine that the calling thread works
// for. No lock of the manager is held while a driver routine runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/io/handle.h"
#include "platform/kernel/io.h"
#include "platform/kernel/kernel_state.h"

namespace platform {

class Machine;
class Process;
class PciBusDriver;

// Kernel services a test can make fail: the next `count` calls answer their failure.
enum class IoFault {
    create_device,       // IoCreateDevice: STATUS_INSUFFICIENT_RESOURCES
    attach_to_stack,     // IoAttachDeviceToDeviceStack: nullptr
    register_interface,  // IoRegisterDeviceInterface: STATUS_INSUFFICIENT_RESOURCES
    allocate_irp,        // IoBuildSynchronousFsdRequest: nullptr
};
constexpr int kIoFaultCount = 4;

// What the bus driver tells about a device it created (a physical device object).
class BusDevice {
public:
    virtual ~BusDevice() = default;
    virtual uint32_t bus_number() const = 0;
    // Device number in bits 31-16, function number in bits 15-0.
    virtual uint32_t address() const = 0;
    // The device's instance path, the middle of its interface names ("PCI#VEN_..&DEV_..#...").
    virtual std::string instance_path() const = 0;
};

struct DeviceNode {
    DEVICE_OBJECT object{};
    void* extension = nullptr;
    std::u16string name;                  // empty: unnamed
    DEVICE_OBJECT* attached_to = nullptr;  // the device directly below
    int references = 1;                    // the manager's own until deleted, then others'
    int files = 0;                         // files opened on it whose close has not yet run
    bool removing = false;                 // query-remove passed or pulled out: no new files
    bool deleted = false;
    std::shared_ptr<BusDevice> bus;        // set for physical device objects
};

struct FileNode {
    FILE_OBJECT object{};
    DEVICE_OBJECT* device = nullptr;  // the opened (named) device, referenced
    std::atomic<int> references{1};   // the handle's, plus one per request in flight
};

// The handles of one client process under a lock of its own: requests of different processes
// share no lock on their way to the driver. Made at the process's first open; lives with the
// manager.
struct HandleTable {
    mutable std::mutex mutex;
    std::map<uint32_t, FileNode*> files;
};

struct IrpNode;
class IrpPool;

class IoManager {
public:
    explicit IoManager(Kernel& kernel);
    ~IoManager();
    IoManager(const IoManager&) = delete;
    IoManager& operator=(const IoManager&) = delete;

    Kernel& kernel() { return kernel_; }

    // ---- Kernel services (behind the entry points of io.h) ----
    NTSTATUS create_device(DRIVER_OBJECT* driver, uint32_t extension_size, UNICODE_STRING* name,
                           uint32_t device_type, uint32_t characteristics, DEVICE_OBJECT** device);
    // A physical device object of the bus driver `driver`, described by `bus`; its extension
    // holds the BusDevice pointer.
    DEVICE_OBJECT* create_bus_device(DRIVER_OBJECT* driver, std::shared_ptr<BusDevice> bus);
    void delete_device(DEVICE_OBJECT* device);
    DEVICE_OBJECT* attach_to_stack(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
    void detach(DEVICE_OBJECT* target);
    DEVICE_OBJECT* attached_reference(DEVICE_OBJECT* device);
    bool dereference_device(void* object);  // false: not a device object
    NTSTATUS create_link(UNICODE_STRING* link, UNICODE_STRING* device_name);
    NTSTATUS delete_link(UNICODE_STRING* link);
    NTSTATUS register_interface(DEVICE_OBJECT* physical_device, const GUID* interface_class,
                                UNICODE_STRING* reference, UNICODE_STRING* symbolic_name);
    NTSTATUS device_property(DEVICE_OBJECT* physical_device, DEVICE_REGISTRY_PROPERTY property,
                             uint32_t length, void* buffer, uint32_t* result_length);

    IRP* allocate_irp(int8_t stack_size, bool synchronous, KEVENT* event, IO_STATUS_BLOCK* iosb);
    // Returns a request the manager sent (and that has completed) to the free records.
    void free_irp(IRP* irp);
    void complete_request(IRP* irp);
    KSPIN_LOCK* cancel_lock() { return &cancel_lock_; }

    BOOLEAN register_bugcheck(KBUGCHECK_CALLBACK_RECORD* record, PKBUGCHECK_CALLBACK_ROUTINE routine,
                              void* buffer, uint32_t length, const char* component);
    BOOLEAN deregister_bugcheck(KBUGCHECK_CALLBACK_RECORD* record);

    // Consumes one call of `fault`; true when that call is to fail.
    bool injected(IoFault fault);

    // ---- Drivers and Plug and Play ----
    // Loads a driver image: creates its driver object and calls `entry` with the service's
    // registry path, then presents every PCI function that the installation matches (the
    // given vendor and device identifiers) to its add-device routine and starts each device
    // that was added. Answers the entry's status.
    NTSTATUS load_driver(PDRIVER_INITIALIZE entry, std::u16string registry_path, uint16_t vendor_id,
                         uint16_t device_id);
    // Removes every device of the driver (query-remove and remove; a device whose removal is
    // refused is surprise-removed), calls the unload routine and deletes the driver object.
    void unload_driver();
    // The machine goes: whatever still runs is unloaded.
    void shutdown();
    bool driver_loaded() const;
    DRIVER_OBJECT* driver_object();
    // The bus driver's physical device objects, in bus order.
    std::vector<DEVICE_OBJECT*> bus_devices() const;
    // Presents one physical device object to the driver's add-device routine (as an
    // installation that matches it would) and starts the device when that succeeds; answers
    // the add-device's status, or the start's when add-device succeeded.
    NTSTATUS add_and_start(DEVICE_OBJECT* physical_device);
    // Sends a Plug and Play request to the top of the stack that holds `physical_device` and
    // waits for it. The start request carries the device's resource lists.
    NTSTATUS send_pnp(DEVICE_OBJECT* physical_device, uint8_t minor);
    // Tears down the stack above `physical_device`: query-remove then remove, or surprise
    // removal then remove when the query is refused; that remove waits, as after every surprise
    // removal, until the files opened on the stack are closed.
    void remove_device(DEVICE_OBJECT* physical_device);
    PciBusDriver* bus_driver() { return bus_driver_.get(); }
    void set_bus_driver(std::unique_ptr<PciBusDriver> bus_driver);

    // ---- Clients ----
    Handle open(Process& process, std::string_view dos_name);
    NTSTATUS device_control(Process& process, Handle handle, uint32_t code, uint32_t record_address);
    void close(Process& process, Handle handle);
    // Closes every handle the process still holds (a process that ends).
    void process_ended(Process& process);
    std::size_t open_handles(const Process& process) const;

    // Sends a request of `major` (not create or close) from a client handle, as a client's
    // read, write or other call would; answers its status.
    NTSTATUS send_file_request(Process& process, Handle handle, uint8_t major);

    // ---- Crash ----
    // Runs every registered bug-check callback at HIGH_LEVEL in the calling thread; answers
    // how many ran.
    std::size_t crash();

    // ---- Inspection for tests ----
    bool device_exists(std::string_view nt_name) const;
    // The device name a link points to ("\DosDevices\X" or "\??\X"); empty when there is none.
    std::string link_target(std::string_view link_name) const;
    struct InterfaceInfo {
        std::string symbolic_name;
        DEVICE_OBJECT* physical_device;
        bool enabled;
    };
    std::vector<InterfaceInfo> interfaces() const;
    std::size_t bugcheck_callbacks() const;
    // Device objects not yet gone (deleted ones still referenced included).
    std::size_t live_devices() const;
    // Request records made so far, free or in flight (they are reused, never freed).
    std::size_t request_records() const;

    // ---- Plug and Play sequences (pnp_sequences.cpp) ----
    // Query-stop, then stop; a refused query is followed by cancel-stop. Answers the refusal,
    // else the stop's status.
    NTSTATUS stop_device(DEVICE_OBJECT* physical_device);
    // Query-remove, then remove; a refused query is followed by cancel-remove and the device
    // stays. Answers the refusal, else the remove's status.
    NTSTATUS remove_device_if_allowed(DEVICE_OBJECT* physical_device);
    // The device was pulled out: surprise removal, then remove, whatever the driver answers.
    // As Windows' Plug and Play manager does, the remove is sent only once every file opened on
    // the stack has been closed (handles closed and their last requests done): until then the
    // call waits (at most 60 s, then it says so on stderr and removes the device anyway), and the
    // driver keeps serving those files.
    void surprise_remove(DEVICE_OBJECT* physical_device);

    // ---- Power manager (power_manager.cpp) ----
    // Sends a power request (IRP_MN_QUERY_POWER, IRP_MN_SET_POWER, IRP_MN_WAIT_WAKE, ...) for
    // a system or device state to the top of the stack that holds `physical_device` and waits
    // for it; answers its final status. Afterwards every driver that the request reached must
    // have started the next power request exactly once; power_violations() lists those that
    // did not.
    NTSTATUS send_power(DEVICE_OBJECT* physical_device, uint8_t minor, POWER_STATE_TYPE type, uint32_t state);
    // What drivers reported through PoSetPowerState, oldest first.
    struct PowerReport {
        DEVICE_OBJECT* device;
        POWER_STATE_TYPE type;
        uint32_t state;
    };
    std::vector<PowerReport> power_reports() const;
    std::vector<std::string> power_violations() const;
    // Behind PoStartNextPowerIrp, PoSetPowerState and the delivery of a power request.
    void power_start_next(IRP* irp);
    POWER_STATE power_set_state(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state);
    void power_delivered(IRP* irp, DEVICE_OBJECT* device);

    // ---- Requests of other kernel components (kernel_requests.cpp) ----
    // A request of `major` sent to the top of the stack over `physical_device` from a thread
    // of its own, as another kernel component would send it; `file` is the file object its
    // stack location names (any object: the driver only compares it), nullptr for none.
    // `returned` gives what the dispatch routine returned, `status` the final status once the
    // request has completed. `irp` is valid until then.
    struct SentRequest {
        IRP* irp;
        std::shared_future<NTSTATUS> returned;
        std::shared_future<NTSTATUS> status;
    };
    SentRequest send_request(DEVICE_OBJECT* physical_device, uint8_t major, FILE_OBJECT* file = nullptr);
    // IoCancelIrp for a request sent so that is still in a driver's hands; false when it has
    // completed (or its driver had no cancel routine set).
    bool cancel_request(IRP* irp);

    // ---- Leaks (leak_report.cpp) ----
    // What no driver should hold once it has been unloaded: device objects other than the bus
    // driver's, symbolic links, bug-check callbacks and requests still in flight, one line each;
    // plus the power requests whose drivers broke the one-start rule.
    std::vector<std::string> leaks();

    // ---- Faults ----
    void fail(IoFault fault, unsigned count = 1);
    // The next completion of a client's request leaves the completing thread at DISPATCH_LEVEL,
    // as a handler that forgot to lower it would; the client's call lowers it again afterwards.
    void raise_irql_at_next_completion();

    // Lets the manager's internals reach the node of a request.
    static IrpNode* irp_node(IRP* irp);
    // True while the request is in a driver's hands (sent and not completed).
    bool irp_active(IRP* irp);

private:
    friend struct IoManagerAccess;
    NTSTATUS make_device(DRIVER_OBJECT* driver, uint32_t extension_size, UNICODE_STRING* name,
                         uint32_t device_type, uint32_t characteristics, DEVICE_OBJECT** device);
    DeviceNode* node(DEVICE_OBJECT* device) const;  // nullptr when unknown; mutex_ held
    // The top of a device's stack; safe without mutex_ (attach and detach publish the links).
    DEVICE_OBJECT* top_of_stack(DEVICE_OBJECT* device) const;
    // The table of a process's handles, nullptr before its first open; found without mutex_.
    static HandleTable* handle_table(const Process& process);
    HandleTable& make_handle_table(const Process& process);
    void release_device(DeviceNode* node);                     // mutex_ held
    void file_closed(DeviceNode* node);  // a file opened on it has been closed; mutex_ held
    // Sends a request built by the manager and waits for it; answers the dispatch routine's
    // status, or the request's final status when it went pending. Frees the request.
    NTSTATUS send_and_wait(DEVICE_OBJECT* device, IRP* irp);
    // Sends a request and waits for it, like send_and_wait, and leaves it to the caller to free.
    NTSTATUS call_and_wait(DEVICE_OBJECT* device, IRP* irp);
    IRP* start_irp(IrpNode* request, int8_t stack_size, bool synchronous, KEVENT* event, IO_STATUS_BLOCK* iosb);
    // A client's request on its handle's file: the lookup and the file's reference under the
    // process's own table lock, the request record from the thread's spares.
    NTSTATUS file_request(Process& process, Handle handle, uint8_t major, uint32_t code, uint32_t record);
    // A reference of the file goes (its handle's or a request's); the last sends the close request.
    void drop_file_reference(FileNode* file);
    void release_file(FileNode* file);
    NTSTATUS send_file_major(FileNode* file, uint8_t major, uint32_t code, uint32_t record);
    // Plug and Play steps, pnp_mutex_ held.
    NTSTATUS add_and_start_locked(DEVICE_OBJECT* physical_device);
    bool has_driver_stack(DEVICE_OBJECT* physical_device) const;  // a driver's device sits on it
    NTSTATUS send_pnp_locked(DEVICE_OBJECT* physical_device, uint8_t minor);
    void remove_device_locked(DEVICE_OBJECT* physical_device);
    // Waits until no device of the stack over `physical_device` has a file whose close has not
    // run (the remove that follows a surprise removal).
    void wait_for_files_closed(DEVICE_OBJECT* physical_device);
    // Marks every device of the stack as being removed (creates refused) or not; mutex_ held.
    void mark_removing(DEVICE_OBJECT* physical_device, bool removing);

    Kernel& kernel_;
    mutable std::mutex mutex_;
    std::condition_variable files_closed_;  // a file's close has run (with mutex_)
    std::set<DeviceNode*> devices_;
    std::map<std::string, DeviceNode*> device_names_;  // by lower-case name
    std::map<std::string, std::u16string> links_;      // "\??\x" lower-case -> device name
    struct Interface {
        std::string symbolic_name;
        DEVICE_OBJECT* physical_device;
        bool enabled = false;
    };
    std::map<std::string, Interface> interfaces_;  // by lower-case symbolic name
    std::vector<KBUGCHECK_CALLBACK_RECORD*> bugchecks_;
    unsigned faults_[kIoFaultCount] = {};
    std::atomic<bool> raise_at_completion_{false};

    // Every request record made, free or in flight.
    std::shared_ptr<IrpPool> irps_;

    // The processes' handle tables, by process; the map under mutex_, each table under its own.
    std::map<const Process*, std::unique_ptr<HandleTable>> handles_;
    std::atomic<uint32_t> next_handle_{4};

    KSPIN_LOCK cancel_lock_ = 0;

    // Power requests sent by send_power: which driver started the next request how often.
    struct PowerTrack {
        uint8_t minor;
        std::vector<DEVICE_OBJECT*> reached;         // in the order the request reached them
        std::map<DEVICE_OBJECT*, int> starts;        // PoStartNextPowerIrp calls per device
    };
    mutable std::mutex power_mutex_;
    std::map<IRP*, PowerTrack> power_tracks_;
    std::vector<PowerReport> power_reports_;
    std::vector<std::string> power_violations_;

    // Threads of send_request, joined when the manager goes.
    std::mutex request_threads_mutex_;
    std::vector<std::thread> request_threads_;

    struct DriverNode;
    std::unique_ptr<DriverNode> driver_;
    std::unique_ptr<PciBusDriver> bus_driver_;
    std::mutex pnp_mutex_;  // one Plug and Play operation at a time
};

// The loaded driver's object with the names it points to.
struct IoManager::DriverNode {
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::u16string name = u"\\Driver\\kx7350";
    std::u16string registry_path;
    UNICODE_STRING registry_path_string{};
};

// The I/O manager of the machine the calling thread works for.
IoManager& io_manager();
IoManager& io_manager(Machine& machine);

// Lower-case ASCII key of an object-manager name; "\DosDevices\" becomes "\??\".
std::string object_key(std::u16string_view name);

}  // namespace platform
