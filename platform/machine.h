// The stand-in machine: one object is one computer with host memory, a PCI bus with boards, the
// kernel's managers, a registry, a folder for its files and client processes.
//
// Tests, the demo and the benchmarks drive the system only through this API: build a machine,
// create processes, read and write their memory, open a board's device, issue device-control
// requests, inject faults, read the trace log and the debugger output, stop and unload.
//
// Crash and reboot (crash_and_reboot): the registered bug-check callbacks run at HIGH_LEVEL with
// their buffers, as in crash(). Then the machine halts: no interrupt or DPC is dispatched any
// more and each system thread ends at its next wait. Its kernel, driver, processes and handles
// are discarded without any routine of the driver being called (no stop, no unload); a crash is
// not an unload, so nothing it held is judged by the leak report. The machine is then rebuilt
// from the same configuration, with the same root folder (the trace log and other files stay)
// and the same board memory objects (board memory survives a reboot); host RAM, the VGA plane
// included, starts afresh. Last the driver is loaded and the boards are started again. No
// client request may be in flight at the crash, nor a KernelThread or Process::Scope of the
// machine open; Process objects of the machine are gone after it (create new ones).
//
// The VGA plane: physical kVgaPlaneAddress (0xA0000) to 0xBFFFF. Its frames are never handed
// out by the RAM allocator; MmMapIoSpace of a range inside it gives a mapping of those frames
// that counts as a device mapping (listed by leak_report until unmapped). Tests put a screen
// there with physical_space().write(kVgaPlaneAddress + offset, ...) and make its mapping fail
// with fail_allocations(Allocator::vga_plane) (counted apart from Allocator::io_space).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/registry_value.h"
#include "kernel/types.h"
#include "io/handle.h"
#include "memory/memory_settings.h"

namespace platform {

class Kernel;
class Machine;
class PhysicalSpace;
class BoardModel;

// A client process: a 32-bit user address space (user addresses below 0x80000000, never
// kernel addresses) of 4 KB pages that map host RAM read-write or read-only, a window of a
// device (uncached: every access reaches the device), or nothing. Calls of a Process run in
// the calling thread, which is for that time a client thread of the process: the process is
// the "current process" of every kernel service reached from it.
class Process {
public:
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    uint32_t id() const;
    Machine& machine() const;

    // Private memory of whole pages; answers the user address, 0 when `bytes` is 0 or no RAM
    // or address space is left. Read-only memory reads as zero.
    uint32_t alloc(uint32_t bytes, bool writable = true);
    // Frees what `alloc` returned (its start address); anything else is ignored.
    void free(uint32_t user_address);
    // Moves bytes as the client's own accesses would; false when any page of the range is
    // unmapped (or, for write, read-only). Bytes before the first such page have been moved.
    bool read(uint32_t user_address, void* to, uint32_t bytes);
    bool write(uint32_t user_address, const void* from, uint32_t bytes);

    // What one page of the address space maps (for tests and diagnostics).
    struct PageInfo {
        bool mapped = false;
        bool writable = false;
        bool cached = false;       // false for device windows and uncached views
        uint64_t physical = 0;     // physical address of the byte asked about
    };
    PageInfo query(uint32_t user_address) const;

    // Makes the calling thread a client thread of this process (and a thread of its machine)
    // until the scope ends: the way unit tests call driver routines as if from a request.
    class Scope {
    public:
        explicit Scope(Process& process);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Process* previous_process_;
        Kernel* previous_kernel_;
    };

    // ---- Devices ----
    // Opens a device by its DOS name, "\\.\kx7350" for the link "\DosDevices\kx7350":
    // sends the create request to the device's stack. An invalid handle when there is no such
    // device, its removal is under way (its query-remove passed, or it was pulled out) or its
    // driver refuses the open.
    Handle open(std::string_view dos_name);
    // A method-neither device-control request with the record's user address, passed to the
    // driver untouched. Answers the status the driver's routine returned (its outcome is in
    // the record); STATUS_INVALID_HANDLE for a handle this process does not hold.
    NTSTATUS device_control(Handle handle, uint32_t code, uint32_t record_address);
    // Closes the handle: the cleanup request at once, the close request when no request of the
    // handle is in flight any more. Handles still open when the process ends, or when the
    // driver is unloaded, are closed the same way.
    void close(Handle handle);

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    friend class Machine;
    explicit Process(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The process whose client thread the calling thread is; nullptr outside any.
Process* current_process();

// Each board sits behind an on-board PCI-to-PCI bridge of its own on bus 0, with its ASIC at
// device 0 of the bridge's secondary bus; a dual board puts two ASICs (devices 0 and 1) behind
// one bridge. Bus addresses of the windows are assigned when the machine is built.
struct BoardConfig {
    uint32_t memory_mb = 128;    // board memory: (128 << a) * (b + 1) MB, a and b 0 to 7
    uint32_t window_mb = 64;     // memory window (BAR0): 0, or a power of two from 64 to 4096 MB
    uint8_t pci_revision = 2;    // the board's own PCI revision
    uint16_t subsystem_id = 0;   // PCI subsystem id (0x1005/0x1006 name the halves of a dual board;
                                 // a dual board's halves get them when left 0)
    bool dual = false;           // two peers behind one bridge (this entry and the next)
};

struct MachineConfig {
    std::vector<BoardConfig> boards;
    // Folder for the machine's files; "\??\C:\" is its sub-folder "C". Empty: a fresh temporary
    // folder that the machine removes when it is destroyed.
    std::filesystem::path root;
    std::string service_name = "kx7350";
    // Values of the driver service's "Parameters" key, by value name.
    std::map<std::string, RegistryValue> parameters;
    bool parameters_key = true;      // false: the key does not exist
    uint32_t processor_mhz = 0;      // "~MHz"; 0: the value is absent
    uint32_t processor_count = 1;
    double stall_scale = 1.0;        // busy stalls really take requested time * scale
    uint16_t vendor_id = 0x7350;     // the boards' PCI vendor identifier
    bool echo_debugger = false;      // also print debugger output to stderr
    uint32_t ram_mb = 256;           // host RAM (at most 3072: devices live above 3 GB)
    FramePlacement frame_placement = FramePlacement::adjacent;
};

class Machine {
public:
    explicit Machine(MachineConfig config);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineConfig& config() const;

    // The driver service's registry path as driver entry receives it.
    std::u16string service_registry_path() const;

    // Reads a file of the machine by its object-manager name, e.g. "\??\C:\kx7350log.txt";
    // empty when it does not exist.
    std::string read_file(std::string_view nt_name) const;
    // The host path of a machine file name (empty when the name is refused).
    std::filesystem::path host_path(std::string_view nt_name) const;

    std::vector<std::string> debugger_lines() const;

    // ---- Driver ----
    // Loads the driver: its entry with the service's registry path, then add-device and start
    // of every board the bus presents. Answers the entry's status.
    NTSTATUS load_driver();
    // Closes the clients' handles, removes every board, then unloads the driver.
    void unload_driver();
    // A system crash: the registered bug-check callbacks run at HIGH_LEVEL in the calling
    // thread. Answers how many ran. The machine runs on as before.
    std::size_t crash();
    // A crash, then a reboot (see the header comment): answers the status of the driver's entry
    // on the rebuilt machine.
    NTSTATUS crash_and_reboot();
    // What the driver still holds of the kernel, one line each: device objects, symbolic links,
    // pool and contiguous blocks, kernel mappings (of RAM and of device windows), MDLs, system
    // threads, connected interrupts, kernel handles, bug-check callbacks, requests in flight,
    // and power requests whose drivers did not start the next one exactly once. Empty after a
    // clean unload_driver(); before it, the driver's legitimate holdings are listed too.
    std::vector<std::string> leak_report() const;

    // ---- Plug and Play and power: board `index` (MachineConfig::boards order) ----
    // The start request with the board's resource lists (a stopped board starts again).
    NTSTATUS start_board(unsigned index);
    // Query-stop, then stop; a refused query (STATUS_FILES_OPEN while handles are open) is
    // cancelled and answered, and the board keeps running.
    NTSTATUS stop_board(unsigned index);
    // Query-remove, then remove; a refused query is cancelled and answered.
    NTSTATUS remove_board(unsigned index);
    // One power request: `minor` IRP_MN_QUERY_POWER (3), IRP_MN_SET_POWER (2), ...; `type` 0
    // for a system state (1 working ... 4 sleeping 3, 5 hibernate, 6 shutdown), 1 for a device
    // state (1 D0 ... 4 D3). Answers the request's final status.
    // Each of these answers STATUS_NO_SUCH_DEVICE for an index out of range; stop and remove
    // also for a board whose driver has no device on it (never added, or removed).
    NTSTATUS power_board(unsigned index, uint8_t minor, uint32_t type, uint32_t state);

    // ---- Memory ----
    // A new client process with an empty address space.
    Process& create_process();
    // Placement of the frames of later allocations (initially MachineConfig::frame_placement).
    void set_frame_placement(FramePlacement placement);
    // After `after` more successful calls, the next `count` calls of `allocator` fail.
    void fail_allocations(Allocator allocator, unsigned count = 1, unsigned after = 0);
    // What the kernel still holds: one line per pool block, contiguous block, kernel mapping,
    // and the counts of MDLs and locked MDLs. Empty when nothing is outstanding.
    std::vector<std::string> kernel_allocations() const;
    // The machine's physical address decoder (RAM and the devices' windows).
    PhysicalSpace& physical_space();

    // ---- Boards ----
    // The model of board `index` (the order of MachineConfig::boards): fault injection, idle
    // wait, memory peek and poke, the interrupt line. Aborts for an index out of range.
    BoardModel& board(unsigned index);

    // Runs the calling thread as a kernel thread of this machine until the scope ends: the way
    // unit tests of driver routines call them directly.
    class KernelThread {
    public:
        explicit KernelThread(Machine& machine);
        ~KernelThread();
        KernelThread(const KernelThread&) = delete;
        KernelThread& operator=(const KernelThread&) = delete;

    private:
        Kernel* previous_;
    };

    Kernel& kernel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
