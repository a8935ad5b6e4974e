#include "machine.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "kernel/kernel_state.h"
#include "machine_impl.h"
#include "process_impl.h"

namespace platform {

namespace {

constexpr const char* kProcessorKey =
    "\\REGISTRY\\MACHINE\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

std::filesystem::path make_temporary_root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx7350-machine-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

std::string service_key(const MachineConfig& config) {
    return "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + config.service_name;
}

}  // namespace

Machine::Impl::Impl(MachineConfig cfg) : config(std::move(cfg)) {
    if (config.root.empty()) {
        config.root = make_temporary_root();
        owns_root = true;
    }
    std::filesystem::create_directories(config.root / "C");

    Kernel::Config kc;
    kc.processor_mhz = config.processor_mhz;
    kc.processor_count = config.processor_count;
    kc.stall_scale = config.stall_scale;
    kc.root = config.root;
    kc.echo_debugger = config.echo_debugger || std::getenv("KX7350_ECHO_DEBUGGER") != nullptr;
    kernel = std::make_unique<Kernel>(kc);
    memory = std::make_unique<MemoryManager>(uint64_t{config.ram_mb} << 20, config.frame_placement);
    kernel->memory = memory.get();

    kernel->create_registry_key(service_key(config));
    if (config.parameters_key) {
        kernel->create_registry_key(service_key(config) + "\\Parameters");
        for (const auto& [name, value] : config.parameters)
            kernel->set_registry_value(service_key(config) + "\\Parameters", name, value);
    }
    kernel->create_registry_key(kProcessorKey);
    if (config.processor_mhz != 0)
        kernel->set_registry_value(kProcessorKey, "~MHz", RegistryValue::dword(config.processor_mhz));
}

Machine::Impl::~Impl() {
    {
        // Processes give their pages back before the kernel and the memory go.
        std::lock_guard lock(processes_mutex);
        processes.clear();
    }
    kernel.reset();
    if (owns_root) {
        std::error_code ignored;
        std::filesystem::remove_all(config.root, ignored);
    }
}

Machine::Machine(MachineConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Machine::~Machine() = default;

const MachineConfig& Machine::config() const { return impl_->config; }

std::u16string Machine::service_registry_path() const { return to_utf16(service_key(impl_->config)); }

std::filesystem::path Machine::host_path(std::string_view nt_name) const {
    return impl_->kernel->resolve_file_name(to_utf16(nt_name));
}

std::string Machine::read_file(std::string_view nt_name) const {
    std::filesystem::path path = host_path(nt_name);
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Machine::debugger_lines() const { return impl_->kernel->debugger_lines(); }

Kernel& Machine::kernel() { return *impl_->kernel; }

Process& Machine::create_process() {
    std::lock_guard lock(impl_->processes_mutex);
    auto process = std::unique_ptr<Process>(
        new Process(std::make_unique<Process::Impl>(*this, impl_->next_process_id++)));
    impl_->processes.push_back(std::move(process));
    return *impl_->processes.back();
}

void Machine::set_frame_placement(FramePlacement placement) {
    impl_->memory->ram().set_placement(placement);
}

void Machine::fail_allocations(Allocator allocator, unsigned count, unsigned after) {
    impl_->memory->fail_allocations(allocator, count, after);
}

std::vector<std::string> Machine::kernel_allocations() const { return impl_->memory->outstanding(); }

PhysicalSpace& Machine::physical_space() { return impl_->memory->physical(); }

Machine::KernelThread::KernelThread(Machine& machine) : previous_(current_kernel_or_null()) {
    set_current_kernel(machine.impl_->kernel.get());
}

Machine::KernelThread::~KernelThread() { set_current_kernel(previous_); }

}  // namespace platform
