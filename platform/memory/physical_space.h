// The machine's physical address decoder: host RAM from address 0, and the ranges that devices
// register (a board's register and memory windows). Bus address equals physical address, so
// everything that moves data by address - a board's DMA and queue fetch, a board writing into a
// peer's window, a client's access through a mapped view - goes through here.
//
// Accesses that reach no RAM and no device read as all ones and are dropped on write, as on a
// real bus; the access functions report that with `false`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

namespace platform {

class HostMemory;

// A device's side of a registered range. Offsets are relative to the range's base. An access
// never crosses the end of the range (the decoder splits it); its length is whatever the
// initiator used (1, 2, 4 or 8 bytes for a processor access, any length for a block move).
// Handlers are called without any decoder lock held, possibly from several threads at once.
class PhysicalRangeHandler {
public:
    virtual ~PhysicalRangeHandler() = default;
    virtual void read(uint64_t offset, void* to, uint64_t bytes) = 0;
    virtual void write(uint64_t offset, const void* from, uint64_t bytes) = 0;
};

class PhysicalSpace {
public:
    // Device ranges live in the hole below 4 GB, above any RAM the machine may have.
    static constexpr uint64_t kDeviceHoleBase = 0xC0000000ull;
    static constexpr uint64_t kDeviceHoleEnd = 0x100000000ull;

    explicit PhysicalSpace(HostMemory& ram);
    PhysicalSpace(const PhysicalSpace&) = delete;
    PhysicalSpace& operator=(const PhysicalSpace&) = delete;

    // Adds a device range. Refused (false) when `size` is 0, the range wraps, or it overlaps
    // RAM or a range already registered.
    bool register_range(uint64_t base, uint64_t size, std::shared_ptr<PhysicalRangeHandler> handler);
    // Removes the range registered at `base`; false when there is none. Accesses already inside
    // the handler finish; the handler object lives until the last of them returns.
    bool unregister_range(uint64_t base);

    // Byte moves at a physical address; a move may span RAM and ranges. False when any part of
    // it reached nothing (those bytes read as 0xFF, writes to them are dropped).
    bool read(uint64_t address, void* to, uint64_t bytes) const;
    bool write(uint64_t address, const void* from, uint64_t bytes) const;

    // The direct map's pointer to [address, address + bytes) when all of it is RAM, else nullptr:
    // a device moving a block to or from RAM copies it in place.
    uint8_t* ram_span(uint64_t address, uint64_t bytes) const;

    // What lies at `address`: RAM, a device range, or nothing.
    struct Target {
        enum class Kind { none, ram, device } kind = Kind::none;
        uint64_t base = 0;   // start of the RAM or the device range
        uint64_t size = 0;   // its length
        std::shared_ptr<PhysicalRangeHandler> handler;  // device only
    };
    Target decode(uint64_t address) const;

    HostMemory& ram() const { return ram_; }

private:
    struct Range {
        uint64_t size;
        std::shared_ptr<PhysicalRangeHandler> handler;
    };
    template <typename Access>
    bool access(uint64_t address, uint64_t bytes, Access&& per_piece) const;

    HostMemory& ram_;
    mutable std::shared_mutex mutex_;
    std::map<uint64_t, Range> ranges_;  // by base
};

}  // namespace platform
