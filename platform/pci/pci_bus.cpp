/*
 * Keeps every PCI function in a map keyed by bus, device and function under one mutex, and answers
 * configuration accesses either directly through read_config and write_config or through the two
 * mechanism #1 ports. A write to the address port only latches config_address_. A later data-port
 * access decodes that latch into a location and a dword offset, then reads or writes four bytes of
 * the addressed function. Bridges added here get a reset handler that calls reset_below. That
 * handler runs inside a configuration write, so it already holds the same lock.
 */
#include "pci_bus.h"

#include <algorithm>
#include <thread>

namespace platform {

namespace {
// Bit 31 of the latched address: without it, data-port reads answer all ones and data-port writes
// are dropped.
constexpr uint32_t kConfigEnable = 0x80000000u;
}

bool PciBus::add(PciLocation location, std::shared_ptr<PciFunction> function) {
    // Any bus number is accepted, since a uint8_t holds only legal values. A taken location is
    // refused and keeps its existing function.
    if (!function || location.device > 31 || location.function > 7) return false;
    std::lock_guard lock(mutex_);
    if (functions_.count(location) != 0) return false;
    if (function->is_bridge()) {
        // The handler runs inside a configuration write, with mutex_ already held.
        static_cast<PciBridge&>(*function).set_secondary_reset_handler(
            [this](uint8_t secondary, uint8_t subordinate) { reset_below(secondary, subordinate); });
    }
    functions_.emplace(location, std::move(function));
    return true;
}

std::shared_ptr<PciFunction> PciBus::function(PciLocation location) const {
    std::lock_guard lock(mutex_);
    auto it = functions_.find(location);
    return it == functions_.end() ? nullptr : it->second;
}

std::vector<PciLocation> PciBus::locations() const {
    std::lock_guard lock(mutex_);
    std::vector<PciLocation> result;
    for (const auto& [location, function] : functions_) result.push_back(location);
    return result;
}

uint32_t PciBus::read_config(PciLocation location, uint32_t offset, void* to, uint32_t length) const {
    std::lock_guard lock(mutex_);
    auto it = functions_.find(location);
    // An offset of 256 or more moves nothing and answers 0, the same as an empty location.
    if (it == functions_.end() || offset >= 256) return 0;
    // Clips to the end of the space: offset 250 with length 16 moves 6 bytes.
    length = std::min<uint32_t>(length, 256 - offset);
    it->second->read(offset, to, length);
    return length;
}

uint32_t PciBus::write_config(PciLocation location, uint32_t offset, const void* from, uint32_t length) {
    std::lock_guard lock(mutex_);
    auto it = functions_.find(location);
    if (it == functions_.end() || offset >= 256) return 0;
    length = std::min<uint32_t>(length, 256 - offset);
    it->second->write(offset, from, length);
    return length;
}

// Precondition: mutex_ is held. Example: latch 0x80012A0C decodes to bus 1, device 5 (bits 11-15),
// function 2 (bits 8-10) and offset 0x0C.
bool PciBus::decode_config_address(PciLocation* location, uint32_t* offset) const {
    if ((config_address_ & kConfigEnable) == 0) return false;
    location->bus = static_cast<uint8_t>(config_address_ >> 16);
    location->device = static_cast<uint8_t>((config_address_ >> 11) & 31);
    location->function = static_cast<uint8_t>((config_address_ >> 8) & 7);
    *offset = config_address_ & 0xFC;
    return true;
}

uint64_t PciBus::port_accesses() const {
    std::lock_guard lock(mutex_);
    return port_accesses_;
}

uint32_t PciBus::read_port(uint16_t port) {
    std::lock_guard lock(mutex_);
    // Only the two configuration ports are counted; other ports neither count nor change anything.
    if (port == kConfigAddressPort || port == kConfigDataPort) ++port_accesses_;
    if (port == kConfigAddressPort) return config_address_;
    if (port != kConfigDataPort) return 0xFFFFFFFFu;
    PciLocation location;
    uint32_t offset = 0;
    if (!decode_config_address(&location, &offset)) return 0xFFFFFFFFu;
    auto it = functions_.find(location);
    // Port reads are always whole dwords at a dword-aligned offset.
    return it == functions_.end() ? 0xFFFFFFFFu : it->second->read32(offset);
}

void PciBus::write_port(uint16_t port, uint32_t value) {
    std::unique_lock lock(mutex_);
    if (port == kConfigAddressPort || port == kConfigDataPort) ++port_accesses_;
    if (port == kConfigAddressPort) {
        // Example: writing 0x8F012A0F latches 0x80012A0C.
        config_address_ = value & 0x80FFFFFCu;  // reserved bits and the low two bits read as 0
        // Other processors run on between a cycle's two port accesses: let another thread in
        // here, so that a caller which does not keep its cycles apart is seen to mix them.
        lock.unlock();
        std::this_thread::yield();
        return;
    }
    if (port != kConfigDataPort) return;
    PciLocation location;
    uint32_t offset = 0;
    if (!decode_config_address(&location, &offset)) return;
    auto it = functions_.find(location);
    if (it == functions_.end()) return;
    // The dword is split little-endian and goes through PciFunction::write. The write masks and
    // the after_write hook then apply exactly as for a 4-byte write_config.
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    it->second->write(offset, bytes, 4);
}

// Takes no lock: it is reached only from a bridge's after_write while mutex_ is already held, and
// locking the std::mutex again would deadlock. Every function on a bus from secondary to
// subordinate inclusive is reset.
void PciBus::reset_below(uint8_t secondary, uint8_t subordinate) {
    for (auto& [location, function] : functions_)
        if (location.bus >= secondary && location.bus <= subordinate) function->power_on_reset();
}

}  // namespace platform
