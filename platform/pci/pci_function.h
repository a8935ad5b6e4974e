// One PCI function: its 256-byte configuration space with the access rules of its fields
// (read-only, writable, write-1-to-clear, base address registers that answer their size), the
// power-on image that a bus reset restores, and hooks for the side effects of a device.
//
// A function is accessed only through its PciBus, which serialises configuration cycles; the
// hooks run inside that serialisation.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

namespace pci {
// Standard header fields (byte offsets).
constexpr uint32_t kVendorId = 0x00;
constexpr uint32_t kDeviceId = 0x02;
constexpr uint32_t kCommand = 0x04;
constexpr uint32_t kStatus = 0x06;
constexpr uint32_t kRevision = 0x08;
constexpr uint32_t kClassCode = 0x09;  // three bytes: programming interface, subclass, class
constexpr uint32_t kCacheLineSize = 0x0C;
constexpr uint32_t kLatencyTimer = 0x0D;
constexpr uint32_t kHeaderType = 0x0E;
constexpr uint32_t kBar0 = 0x10;
constexpr uint32_t kSubsystemVendorId = 0x2C;
constexpr uint32_t kSubsystemId = 0x2E;
constexpr uint32_t kInterruptLine = 0x3C;
constexpr uint32_t kInterruptPin = 0x3D;
// Type 1 (bridge) header fields.
constexpr uint32_t kPrimaryBus = 0x18;
constexpr uint32_t kSecondaryBus = 0x19;
constexpr uint32_t kSubordinateBus = 0x1A;
constexpr uint32_t kSecondaryLatency = 0x1B;
constexpr uint32_t kSecondaryStatus = 0x1E;
constexpr uint32_t kMemoryBase = 0x20;
constexpr uint32_t kPrefetchableBase = 0x24;
constexpr uint32_t kPrefetchableBaseUpper = 0x28;
constexpr uint32_t kPrefetchableLimitUpper = 0x2C;
constexpr uint32_t kBridgeControl = 0x3E;

constexpr uint16_t kCommandIo = 0x0001;
constexpr uint16_t kCommandMemory = 0x0002;
constexpr uint16_t kCommandBusMaster = 0x0004;
constexpr uint16_t kCommandWritable = 0x0547;  // I/O, memory, master, parity, SERR, INTx disable
constexpr uint16_t kStatusErrorBits = 0xF900;  // the write-1-to-clear error bits
constexpr uint16_t kStatusDevselMedium = 0x0200;
constexpr uint16_t kBridgeControlSecondaryReset = 0x0040;

constexpr uint8_t kHeaderTypeDevice = 0x00;
constexpr uint8_t kHeaderTypeBridge = 0x01;

constexpr uint32_t kBarMemory64 = 0x4;
constexpr uint32_t kBarPrefetchable = 0x8;
}  // namespace pci

class PciFunction {
public:
    PciFunction();
    virtual ~PciFunction() = default;
    PciFunction(const PciFunction&) = delete;
    PciFunction& operator=(const PciFunction&) = delete;

    // Configuration access by the bus. Offsets past 255 read as zero and are not written.
    void read(uint32_t offset, void* to, uint32_t length) const;
    void write(uint32_t offset, const void* from, uint32_t length);

    uint8_t read8(uint32_t offset) const;
    uint16_t read16(uint32_t offset) const;
    uint32_t read32(uint32_t offset) const;

    // Back to the power-on image, then the device's own reset.
    void power_on_reset();

    bool is_bridge() const { return (config_[pci::kHeaderType] & 0x7F) == pci::kHeaderTypeBridge; }

protected:
    // Build the power-on image: the value of a field and which of its bits the bus may change.
    void init8(uint32_t offset, uint8_t value, uint8_t writable = 0, uint8_t clear_on_one = 0);
    void init16(uint32_t offset, uint16_t value, uint16_t writable = 0, uint16_t clear_on_one = 0);
    void init32(uint32_t offset, uint32_t value, uint32_t writable = 0, uint32_t clear_on_one = 0);
    // The common type 0 / type 1 identity fields and writable command, status, cache line and
    // latency fields.
    void init_header(uint16_t vendor, uint16_t device, uint8_t revision, uint32_t class_code,
                     uint8_t header_type);
    // A memory base address register at `offset` decoding `size` bytes (a power of two, 0 for
    // none); a 64-bit register also takes the dword after it.
    void init_memory_bar(uint32_t offset, uint64_t size, bool is_64bit, bool prefetchable);
    // Freezes the image built so far as the power-on image.
    void seal_power_on_image();

    // Side effects: called after every write, with the range written, and after a reset.
    virtual void after_write(uint32_t /*offset*/, uint32_t /*length*/) {}
    virtual void after_reset() {}

    uint64_t bar_address(uint32_t offset, bool is_64bit) const;

private:
    uint8_t config_[256];
    uint8_t writable_[256];
    uint8_t clear_on_one_[256];
    uint8_t power_on_[256];
};

// A PCI-to-PCI bridge: primary, secondary and subordinate bus numbers and the bridge control
// register, whose secondary-bus-reset bit resets every function below the bridge when it is set.
class PciBridge : public PciFunction {
public:
    PciBridge(uint16_t vendor, uint16_t device, uint8_t primary, uint8_t secondary, uint8_t subordinate);

    // Called with the secondary and subordinate bus numbers when the reset bit goes from 0 to 1.
    void set_secondary_reset_handler(std::function<void(uint8_t, uint8_t)> handler);

    uint8_t secondary_bus() const { return read8(pci::kSecondaryBus); }
    uint8_t subordinate_bus() const { return read8(pci::kSubordinateBus); }

protected:
    void after_write(uint32_t offset, uint32_t length) override;

private:
    std::function<void(uint8_t, uint8_t)> secondary_reset_;
    bool reset_asserted_ = false;
};

// A function with nothing behind its header: the host bridge and the machine's other devices,
// so that enumeration has something to walk.
class PciPlainFunction : public PciFunction {
public:
    PciPlainFunction(uint16_t vendor, uint16_t device, uint8_t revision, uint32_t class_code);
};

}  // namespace platform
