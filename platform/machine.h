// The stand-in machine: one object is one computer with host memory, a PCI bus with boards, the
// kernel's managers, a registry, a folder for its files and client processes.
//
// Tests, the demo and the benchmarks drive the system only through this API: build a machine,
// create processes, read and write their memory, open a board's device, issue device-control
// requests, inject faults, read the trace log and the debugger output, stop and unload.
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

namespace platform {

class Kernel;

struct BoardConfig {
    uint32_t memory_mb = 64;     // board memory
    uint32_t window_mb = 64;     // size of the memory window (BAR0)
    uint8_t pci_revision = 2;    // the board's own PCI revision
    uint16_t subsystem_id = 0;   // PCI subsystem id (0x1005/0x1006 name the halves of a dual board)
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
