#include "machine.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "kernel/hal_state.h"
#include "kernel/kernel_state.h"
#include "io/pci_bus_driver.h"
#include "machine_impl.h"
#include "pci/pci_firmware.h"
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

Machine::Impl::Impl(MachineConfig cfg, const std::vector<std::shared_ptr<BoardMemory>>& board_memories)
    : config(std::move(cfg)) {
    check_pci_machine(config);  // before anything is made that a refusal would leave behind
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
    interrupts = std::make_unique<InterruptController>(*kernel);
    kernel->interrupts = interrupts.get();
    dpcs = std::make_unique<DpcQueue>(*kernel);
    kernel->dpcs = dpcs.get();
    threads = std::make_unique<SystemThreads>(*kernel);
    kernel->threads = threads.get();
    build_pci_machine(config, memory->physical(), &pci, &boards, board_memories);
    // Each board's interrupt line reaches the controller at the vector the bus driver reports.
    for (auto& board : boards) {
        auto line = interrupts->attach_line(InterruptController::vector_of_line(board->interrupt_line()));
        board->set_interrupt_handler([line](bool asserted) { line->set_level(asserted); }, [line] { line->serve(); });
    }
    kernel->pci = pci.get();
    io = std::make_unique<IoManager>(*kernel);
    kernel->io = io.get();
    io->set_bus_driver(std::make_unique<PciBusDriver>(*io, *pci));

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
    // The driver goes first, with the clients' handles, while memory and processes still exist;
    // after a crash it is simply dropped: no routine of it runs again, its threads have ended
    // or end at their next wait (below), and what it held goes with the machine.
    if (io && !kernel->halted) io->shutdown();
    {
        // Processes give their pages back before the kernel and the memory go.
        std::lock_guard lock(processes_mutex);
        processes.clear();
    }
    // A crashed machine's system threads end first: one may still be on its way to its next
    // wait, using the kernel's services as it goes.
    if (kernel->halted) {
        kernel->threads = nullptr;
        threads.reset();
    }
    // Nothing of the driver may run once it has gone: no interrupt, no DPC, no thread.
    kernel->interrupts = nullptr;
    interrupts.reset();
    kernel->dpcs = nullptr;
    dpcs.reset();
    kernel->threads = nullptr;
    threads.reset();
    io.reset();
    // Boards stop before the memory their windows and engines use; kernel mappings of their
    // windows that nobody unmapped go with them.
    boards.clear();
    hal_forget_machine(*kernel);
    kernel->pci = nullptr;
    pci.reset();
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

BoardModel& Machine::board(unsigned index) {
    if (index >= impl_->boards.size()) {
        std::fprintf(stderr, "Machine::board(%u): the machine has %zu boards\n", index, impl_->boards.size());
        std::abort();
    }
    return *impl_->boards[index];
}

NTSTATUS Machine::crash_and_reboot() {
    crash();
    MachineConfig settings = impl_->config;  // its root is now the machine's folder
    std::vector<std::shared_ptr<BoardMemory>> memories;
    for (const auto& board : impl_->boards) memories.push_back(board->memory());
    bool owns_root = impl_->owns_root;
    impl_->owns_root = false;  // the folder stays for the rebuilt machine
    halt_kernel(*impl_->kernel);
    impl_.reset();
    impl_ = std::make_unique<Impl>(std::move(settings), memories);
    impl_->owns_root = owns_root;
    return load_driver();
}

Machine::KernelThread::KernelThread(Machine& machine) : previous_(current_kernel_or_null()) {
    set_current_kernel(machine.impl_->kernel.get());
}

Machine::KernelThread::~KernelThread() { set_current_kernel(previous_); }

}  // namespace platform
