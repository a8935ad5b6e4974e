/*
 * Builds a platform machine with the given boards, loads the driver and opens one handle per
 * client process, each with a 4 KiB page that carries argument records. Requests go through send,
 * which copies a record into that page, issues the device control and copies the record back.
 * set_mask and sync are built on send, while null_request issues its control on the page as it
 * stands.
 */
#include "bench/bench_clients.h"

#include <cstdio>
#include <cstdlib>

#include "include/kx7350_ioctl.h"

namespace bench {

ClientMachine::ClientMachine(unsigned boards, std::optional<uint64_t> mask, Shape shape) {
    platform::MachineConfig config;
    config.boards.assign(boards, platform::BoardConfig{.memory_mb = shape.board_memory_mb});
    config.ram_mb = shape.ram_mb;
    config.stall_scale = 1.0;
    config.parameters["ForcePCIRev"] = platform::RegistryValue::dword(0);
    machine_ = std::make_unique<platform::Machine>(std::move(config));
    if (machine_->load_driver() != STATUS_SUCCESS) fail("the driver did not load");
    const unsigned processes = shape.processes != 0 ? shape.processes : boards;
    for (unsigned index = 0; index < processes; ++index) {
        // Processes are dealt round the boards: 3 processes on 2 boards open boards 0, 1 and 0,
        // and 8 processes on 1 board all open board 0.
        const unsigned board = index % boards;
        platform::Process& process = machine_->create_process();
        platform::Handle handle = process.open("\\\\.\\kx735" + std::to_string(board));
        if (!handle.valid()) fail("board " + std::to_string(board) + " did not open");
        // One page per process, which is why send accepts only records of at most 4096 bytes.
        uint32_t record = process.alloc(4096);
        clients_.push_back(Client{&process, handle, record});
    }
    // The mask goes out only once every client exists, because set_mask sends through client 0.
    if (mask && !set_mask(*mask)) fail("the trace mask could not be set");
}

bool ClientMachine::set_mask(uint64_t mask) {
    Kx7350_debug_data set{};
    set.size = sizeof mask;
    set.data[0] = static_cast<uint32_t>(mask);
    set.data[1] = static_cast<uint32_t>(mask >> 32);
    return !clients_.empty() && send(0, KX7350_DR_IOCTL_DEBUG_LEVEL_SET, &set) && set.status == KX7350_DR_OK;
}

uint32_t ClientMachine::sync(unsigned index, uint32_t event_id) {
    Kx7350_dr_sync record{};
    record.status = 0xFFFFFFFF;
    record.timeout = 20000;
    record.count = 1;
    record.events[0].event_id = event_id;
    if (!send(index, KX7350_DR_IOCTL_SYNC, &record)) return 0xFFFFFFFF;
    return record.wait_status == KX7350_DR_SYNC_WAIT_STATUS_OCCURRED ? record.status : 0xFFFFFFFF;
}

ClientMachine::~ClientMachine() {
    // Handles are closed before the driver is unloaded.
    for (Client& client : clients_) client.process->close(client.handle);
    machine_->unload_driver();
}

bool ClientMachine::null_request(unsigned index) {
    Client& c = clients_.at(index);
    return c.process->device_control(c.handle, KX7350_DR_IOCTL_DEBUG_LEVEL_GET, c.record) == STATUS_SUCCESS;
}

}  // namespace bench
