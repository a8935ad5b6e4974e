// Machines with the driver loaded and one client per board, ready for a request loop, and the
// record of results that the summary compares.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "platform/machine.h"

namespace bench {

// What a benchmark's machine is made of besides its boards' count.
struct Shape {
    uint32_t board_memory_mb = 128;
    uint32_t ram_mb = 256;  // host RAM
    unsigned processes = 0;  // client processes, taken round the boards; 0: one per board
};

// A machine of `boards` single boards with the driver loaded and the trace mask set to `mask`
// (left at its default without one); client processes (one per board unless the shape says how
// many: process i works with board i modulo the boards' count), each holding a handle of its
// board and a page of its memory for argument records. Busy stalls take their real time (the stall
// scale is pinned at 1) and every board works at its own revision, 2.
class ClientMachine {
public:
    struct Client {
        platform::Process* process;
        platform::Handle handle;
        uint32_t record;  // user address of a page for argument records
    };

    ClientMachine(unsigned boards, std::optional<uint64_t> mask, Shape shape = {});
    ~ClientMachine();
    ClientMachine(const ClientMachine&) = delete;
    ClientMachine& operator=(const ClientMachine&) = delete;

    platform::Machine& machine() { return *machine_; }
    Client& client(unsigned index) { return clients_.at(index); }
    // The null request: reads the trace mask through client `index`'s handle; false when it failed.
    bool null_request(unsigned index);
    // A request of client `index` with `record` in its record page; the record comes back.
    // False when the request itself failed (the record's status is the caller's to check).
    template <typename Record>
    bool send(unsigned index, uint32_t code, Record* record) {
        static_assert(sizeof(Record) <= 4096);
        Client& c = clients_.at(index);
        c.process->write(c.record, record, sizeof *record);
        const bool sent = c.process->device_control(c.handle, code, c.record) == STATUS_SUCCESS;
        c.process->read(c.record, record, sizeof *record);
        return sent;
    }
    // The sync request of client `index` on one event, at most 20 s: its record's status, or all ones.
    uint32_t sync(unsigned index, uint32_t event_id);
    // Sets the trace mask through board 0's client; false when the request failed.
    bool set_mask(uint64_t mask);

private:
    std::unique_ptr<platform::Machine> machine_;
    std::vector<Client> clients_;
};

}  // namespace bench
