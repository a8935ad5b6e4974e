#include "bench/bench_clients.h"

#include <cstdio>
#include <cstdlib>

#include "include/kx7350_ioctl.h"

namespace bench {

void fail(const std::string& what) {
    std::fprintf(stderr, "kx7350_bench: %s\n", what.c_str());
    std::exit(1);
}

ClientMachine::ClientMachine(unsigned boards, std::optional<uint64_t> mask) {
    platform::MachineConfig config;
    config.boards.resize(boards);
    machine_ = std::make_unique<platform::Machine>(std::move(config));
    if (machine_->load_driver() != STATUS_SUCCESS) fail("the driver did not load");
    for (unsigned board = 0; board < boards; ++board) {
        platform::Process& process = machine_->create_process();
        platform::Handle handle = process.open("\\\\.\\kx735" + std::to_string(board));
        if (!handle.valid()) fail("board " + std::to_string(board) + " did not open");
        uint32_t record = process.alloc(sizeof(Kx7350_debug_data));
        clients_.push_back(Client{&process, handle, record});
    }
    if (!mask || clients_.empty()) return;
    Client& first = clients_.front();
    Kx7350_debug_data set{};
    set.size = sizeof *mask;
    set.data[0] = static_cast<uint32_t>(*mask);
    set.data[1] = static_cast<uint32_t>(*mask >> 32);
    first.process->write(first.record, &set, sizeof set);
    if (first.process->device_control(first.handle, KX7350_DR_IOCTL_DEBUG_LEVEL_SET, first.record) != STATUS_SUCCESS)
        fail("the trace mask could not be set");
}

ClientMachine::~ClientMachine() {
    for (Client& client : clients_) client.process->close(client.handle);
    machine_->unload_driver();
}

bool ClientMachine::null_request(unsigned board) {
    Client& c = clients_[board];
    return c.process->device_control(c.handle, KX7350_DR_IOCTL_DEBUG_LEVEL_GET, c.record) == STATUS_SUCCESS;
}

}  // namespace bench
