// The stand-in kernel's state for one machine: configuration, registry, handle table, files,
// debugger output and the driver image's data. Internal to the platform.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "registry_value.h"
#include "types.h"

namespace platform {

class MemoryManager;
class IoManager;
class PciBus;
class InterruptController;
class DpcQueue;
class SystemThreads;

// Anything a handle can name.
class KernelObject {
public:
    virtual ~KernelObject() = default;
};

class Kernel {
public:
    struct Config {
        uint32_t processor_mhz = 0;     // 0: no "~MHz" value in the registry
        uint32_t processor_count = 1;
        double stall_scale = 1.0;       // real stall = requested * scale
        std::filesystem::path root;     // files of the machine; "\??\C:\" is root/"C"
        bool echo_debugger = false;
    };

    explicit Kernel(Config config);
    ~Kernel();

    const Config& config() const { return config_; }

    // Registry: keys by full name, compared without regard to case.
    void set_registry_value(const std::string& key, const std::string& name, RegistryValue value);
    void create_registry_key(const std::string& key);
    bool registry_key_exists(const std::string& key) const;
    bool registry_value(const std::string& key, const std::string& name, RegistryValue* out) const;

    // Handle table.
    HANDLE insert_handle(std::shared_ptr<KernelObject> object);
    std::shared_ptr<KernelObject> reference_handle(HANDLE handle) const;
    bool close_handle(HANDLE handle);
    std::size_t open_handle_count() const;

    // Files: an object-manager name to a host path under the root; empty when refused.
    std::filesystem::path resolve_file_name(std::u16string_view nt_name) const;
    // The same into `path` (NUL-terminated, at most `capacity` bytes): false when refused or too
    // long. A folder's host path is worked out once and kept, so that a name in a folder met
    // before costs no allocation.
    bool host_file_path(std::u16string_view nt_name, char* path, std::size_t capacity) const;

    // Files the kernel has open: slots of a fixed table, so that opening, writing and closing one
    // allocates nothing; a handle names its slot. (A full table puts more in the handle table.)
    struct FileSlot {
        int fd = -1;
        bool append = false;
    };
    HANDLE open_file_handle(int fd, bool append);  // nullptr when the table is full
    bool file_of_handle(HANDLE handle, FileSlot* file) const;

    // Debugger output, kept line by line.
    void debugger_print(const std::string& text);
    std::vector<std::string> debugger_lines() const;

    // The loaded driver image's data, zero at load, aligned to a cache line.
    static constexpr std::size_t kImageDataAlignment = 64;
    void* image_data(std::size_t bytes);
    void reset_image_data();

    // Time base of the time-stamp counter in nanoseconds of the cycle clock, and the counter's
    // rate (1000 when the machine reports no processor speed): one cycle-clock read makes a reading.
    int64_t boot_ns() const { return boot_ns_; }
    uint64_t tsc_mhz() const { return tsc_mhz_; }

    // The machine's memory manager (host memory, kernel pools, sections); set by the machine.
    MemoryManager* memory = nullptr;
    // The machine's I/O manager (devices, requests, Plug and Play); set by the machine.
    IoManager* io = nullptr;
    // The machine's PCI buses (configuration ports, bus data); set by the machine.
    PciBus* pci = nullptr;
    // The machine's interrupt controller, DPC queue and system threads; set by the machine.
    InterruptController* interrupts = nullptr;
    DpcQueue* dpcs = nullptr;
    SystemThreads* threads = nullptr;

    // Set once the machine has crashed (halt_kernel): its interrupts and DPCs are no longer
    // dispatched and its system threads end at their next wait.
    std::atomic<bool> halted{false};
    // The waits of this machine that sleep now, so that a crash can end them (the dispatcher's
    // own list, guarded by its mutex).
    std::mutex sleepers_mutex;
    void* sleepers = nullptr;

private:
    // The drive folder part of a name ("\??\C:\dir\") to its host folder; empty when refused.
    std::string resolve_folder(std::string_view name) const;

    Config config_;
    mutable std::mutex mutex_;
    static constexpr std::size_t kFileSlots = 64;
    static constexpr uintptr_t kFileHandleBase = 0x7F000000;
    std::array<FileSlot, kFileSlots> files_{};
    std::array<uint32_t, kFileSlots> free_files_{};  // a stack of free slots
    std::size_t free_file_count_ = 0;
    std::size_t open_files_ = 0;
    struct FolderEntry {
        std::u16string nt;
        std::string host;
    };
    mutable std::mutex folders_mutex_;
    mutable std::array<FolderEntry, 8> folders_;
    mutable std::size_t next_folder_ = 0;
    std::map<std::string, std::map<std::string, RegistryValue>> registry_;
    std::map<uintptr_t, std::shared_ptr<KernelObject>> handles_;
    uintptr_t next_handle_ = 0x100;
    std::string debugger_partial_;
    std::vector<std::string> debugger_lines_;
    // Published once made, so that the driver finds its data without a lock.
    std::atomic<unsigned char*> image_data_{nullptr};
    std::atomic<std::size_t> image_bytes_{0};
    int64_t boot_ns_ = 0;
    uint64_t tsc_mhz_ = 1000;
};

// The kernel of the machine that the calling thread works for. A thread outside any machine
// calling a kernel service is a bug and aborts.
Kernel& current_kernel();
Kernel* current_kernel_or_null();
void set_current_kernel(Kernel* kernel);

// Stops `kernel` after a crash: sets `halted` and wakes every wait, so that each system thread of
// the machine ends where it waits, without running driver code again.
void halt_kernel(Kernel& kernel);
// Ends a system thread of a halted machine where it stands; any other thread waiting in a
// halted machine is a bug (a client was inside the driver at the crash).
[[noreturn]] void end_halted_thread();

// Makes the calling thread work for `kernel` (nullptr: for none) until the scope ends.
class KernelScope {
public:
    explicit KernelScope(Kernel* kernel);
    ~KernelScope();
    KernelScope(const KernelScope&) = delete;
    KernelScope& operator=(const KernelScope&) = delete;

private:
    Kernel* previous_;
};

std::string to_utf8(std::u16string_view text);
std::u16string to_utf16(std::string_view text);
std::string lower_ascii(std::string text);

}  // namespace platform
