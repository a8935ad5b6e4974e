// The machine's PCI buses: every function by bus, device and function number, configuration
// access as the bus driver makes it, configuration mechanism #1 through the processor's I/O
// ports 0xCF8 (address) and 0xCFC (data), and the secondary bus reset of bridges.
//
// Each configuration access is serialised: one at a time for the whole machine. The mechanism #1
// address latch is one for the machine too and keeps its value between port accesses, so a
// cycle (address, then data) is whole only when its caller keeps other cycles out; after an
// address write the bus lets other threads run, as other processors would. An address that names
// no function reads as all ones.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "pci_function.h"

namespace platform {

struct PciLocation {
    uint8_t bus = 0;
    uint8_t device = 0;    // 0-31
    uint8_t function = 0;  // 0-7
    auto operator<=>(const PciLocation&) const = default;
};

class PciBus {
public:
    static constexpr uint16_t kConfigAddressPort = 0xCF8;
    static constexpr uint16_t kConfigDataPort = 0xCFC;

    PciBus() = default;
    PciBus(const PciBus&) = delete;
    PciBus& operator=(const PciBus&) = delete;

    // Places a function; a bridge's secondary reset is wired to the functions below it.
    // Refused (false) when the location is taken or out of range.
    bool add(PciLocation location, std::shared_ptr<PciFunction> function);

    std::shared_ptr<PciFunction> function(PciLocation location) const;
    // Every present function, in bus, device, function order.
    std::vector<PciLocation> locations() const;

    // Configuration access of `length` bytes from `offset` (clipped at 256): answers the bytes
    // moved, 0 when no function is there (a read then leaves the buffer alone).
    uint32_t read_config(PciLocation location, uint32_t offset, void* to, uint32_t length) const;
    uint32_t write_config(PciLocation location, uint32_t offset, const void* from, uint32_t length);

    // Mechanism #1, 32-bit port accesses. Other ports read as all ones and ignore writes.
    uint32_t read_port(uint16_t port);
    void write_port(uint16_t port, uint32_t value);
    // Accesses of the two configuration ports so far (tests: no cycle was made).
    uint64_t port_accesses() const;

private:
    void reset_below(uint8_t secondary, uint8_t subordinate);
    bool decode_config_address(PciLocation* location, uint32_t* offset) const;

    mutable std::mutex mutex_;
    std::map<PciLocation, std::shared_ptr<PciFunction>> functions_;
    uint32_t config_address_ = 0;
    uint64_t port_accesses_ = 0;
};

}  // namespace platform
