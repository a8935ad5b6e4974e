// The machine's parts; internal to the platform.
#pragma once

#include <mutex>
#include <vector>

#include "kernel/dpc_queue.h"
#include "kernel/interrupt_controller.h"
#include "kernel/kernel_state.h"
#include "kernel/system_threads.h"
#include "io/io_manager.h"
#include "board/board_model.h"
#include "memory/memory_manager.h"
#include "pci/pci_bus.h"
#include "machine.h"

namespace platform {

struct Machine::Impl {
    // `board_memories`: the boards' memory to keep (a machine rebuilt after a crash).
    explicit Impl(MachineConfig config, const std::vector<std::shared_ptr<BoardMemory>>& board_memories = {});
    // A machine whose kernel has halted (a crash) is taken apart without calling the driver.
    ~Impl();

    MachineConfig config;
    bool owns_root = false;
    std::unique_ptr<Kernel> kernel;
    // Host memory, the physical address decoder (memory->physical()) and kernel allocations.
    std::unique_ptr<MemoryManager> memory;
    // Interrupt dispatch, deferred procedure calls and system threads, each with its threads;
    // stopped, in this order, once the driver has gone.
    std::unique_ptr<InterruptController> interrupts;
    std::unique_ptr<DpcQueue> dpcs;
    std::unique_ptr<SystemThreads> threads;
    // The PCI buses with the boards' bridges and ASICs, and the board models (their windows are
    // on memory->physical()).
    std::unique_ptr<PciBus> pci;
    std::vector<std::unique_ptr<BoardModel>> boards;
    // Devices, requests, Plug and Play and the clients' handles.
    std::unique_ptr<IoManager> io;
    // Client processes, alive until the machine goes.
    std::mutex processes_mutex;
    std::vector<std::unique_ptr<Process>> processes;
    uint32_t next_process_id = 1;
};

}  // namespace platform
