// Machines with the driver loaded and one client per board, ready for a request loop, and the
// record of results that the summary compares.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace bench {

// A machine of `boards` single boards with the driver loaded and the trace mask set to `mask`
// (left at its default without one); one client process per board holding a handle of its board
// and a trace-mask record in its memory.
class ClientMachine {
public:
    struct Client {
        platform::Process* process;
        platform::Handle handle;
        uint32_t record;  // user address of a Kx7350_debug_data
    };

    ClientMachine(unsigned boards, std::optional<uint64_t> mask);
    ~ClientMachine();
    ClientMachine(const ClientMachine&) = delete;
    ClientMachine& operator=(const ClientMachine&) = delete;

    platform::Machine& machine() { return *machine_; }
    Client& client(unsigned board) { return clients_.at(board); }
    // The null request: reads the trace mask through the board's handle; false when it failed.
    bool null_request(unsigned board);

private:
    std::unique_ptr<platform::Machine> machine_;
    std::vector<Client> clients_;
};

// Stops the program with a message: a benchmark whose set-up failed measures nothing.
[[noreturn]] void fail(const std::string& what);

}  // namespace bench
