/*
 * Models one function's configuration space as four parallel 256-byte arrays: current value,
 * writable bits, write-1-to-clear bits and the power-on image. A subclass constructor builds the
 * image with the init helpers and then calls seal_power_on_image. Anything initialised after
 * sealing is missing from resets. Each bus write merges new bytes through the two masks and then
 * tells the subclass, once, which range changed. A reset copies the sealed image back and calls
 * after_reset. Multi-byte fields are stored little-endian. PciBridge uses the write hook to turn a
 * rising secondary-reset bit into a call to the handler that the bus gave it.
 */
#include "pci_function.h"

#include <algorithm>
#include <cstring>

namespace platform {

// A byte that no init call touches reads 0 and cannot be changed.
PciFunction::PciFunction() {
    std::memset(config_, 0, sizeof config_);
    std::memset(writable_, 0, sizeof writable_);
    std::memset(clear_on_one_, 0, sizeof clear_on_one_);
    std::memset(power_on_, 0, sizeof power_on_);
}

void PciFunction::read(uint32_t offset, void* to, uint32_t length) const {
    auto* out = static_cast<uint8_t*>(to);
    for (uint32_t i = 0; i < length; ++i) {
        // Widened to 64 bits so offset plus i cannot wrap back into range; bytes past 255 read 0.
        uint64_t at = uint64_t{offset} + i;
        out[i] = at < sizeof config_ ? config_[at] : 0;
    }
}

void PciFunction::write(uint32_t offset, const void* from, uint32_t length) {
    const auto* in = static_cast<const uint8_t*>(from);
    uint32_t written = 0;
    for (uint32_t i = 0; i < length; ++i) {
        uint64_t at = uint64_t{offset} + i;
        if (at >= sizeof config_) break;
        uint8_t keep = config_[at] & ~writable_[at];
        // Example: a status high byte of 0x82 with writable 0 and clear-on-one 0xF9. Writing 0x80
        // clears bit 7 and leaves 0x02, while writing 0x01 changes nothing because bit 0 is
        // neither writable nor clear-on-one.
        uint8_t value = (keep | (in[i] & writable_[at])) & ~(in[i] & clear_on_one_[at]);
        config_[at] = value;
        ++written;
    }
    // The hook gets the start offset and only the bytes actually stored; a write starting past 255
    // calls no hook.
    if (written != 0) after_write(offset, written);
}

uint8_t PciFunction::read8(uint32_t offset) const {
    uint8_t v = 0;
    read(offset, &v, 1);
    return v;
}

uint16_t PciFunction::read16(uint32_t offset) const {
    uint8_t b[2];
    read(offset, b, 2);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

uint32_t PciFunction::read32(uint32_t offset) const {
    uint8_t b[4];
    read(offset, b, 4);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

void PciFunction::power_on_reset() {
    std::memcpy(config_, power_on_, sizeof config_);
    after_reset();
}

// Writes the arrays unchecked, so offset must be below 256.
void PciFunction::init8(uint32_t offset, uint8_t value, uint8_t writable, uint8_t clear_on_one) {
    config_[offset] = value;
    writable_[offset] = writable;
    clear_on_one_[offset] = clear_on_one;
}

void PciFunction::init16(uint32_t offset, uint16_t value, uint16_t writable, uint16_t clear_on_one) {
    for (int i = 0; i < 2; ++i)
        init8(offset + i, static_cast<uint8_t>(value >> 8 * i), static_cast<uint8_t>(writable >> 8 * i),
              static_cast<uint8_t>(clear_on_one >> 8 * i));
}

void PciFunction::init32(uint32_t offset, uint32_t value, uint32_t writable, uint32_t clear_on_one) {
    for (int i = 0; i < 4; ++i)
        init8(offset + i, static_cast<uint8_t>(value >> 8 * i), static_cast<uint8_t>(writable >> 8 * i),
              static_cast<uint8_t>(clear_on_one >> 8 * i));
}

void PciFunction::init_header(uint16_t vendor, uint16_t device, uint8_t revision, uint32_t class_code,
                              uint8_t header_type) {
    init16(pci::kVendorId, vendor);
    init16(pci::kDeviceId, device);
    init16(pci::kCommand, 0, pci::kCommandWritable);
    // Status is read-only except its error bits, which a 1 clears.
    init16(pci::kStatus, pci::kStatusDevselMedium, 0, pci::kStatusErrorBits);
    init8(pci::kRevision, revision);
    init8(pci::kClassCode, static_cast<uint8_t>(class_code));
    init8(pci::kClassCode + 1, static_cast<uint8_t>(class_code >> 8));
    init8(pci::kClassCode + 2, static_cast<uint8_t>(class_code >> 16));
    init8(pci::kCacheLineSize, 0, 0xFF);
    init8(pci::kLatencyTimer, 0, 0xFF);
    init8(pci::kHeaderType, header_type);
}

// Sizing follows from the mask: only address bits at or above size are writable. For a 1 MB 32-bit
// register, writing 0xFFFFFFFF reads back 0xFFF00000. The low four bits always hold the type,
// because 0xFFFFFFF0 keeps them read-only. A 64-bit 8 GB register has no writable low bits and
// 0xFFFFFFFE in the high dword. Size 0 leaves the register zero and read-only.
void PciFunction::init_memory_bar(uint32_t offset, uint64_t size, bool is_64bit, bool prefetchable) {
    if (size == 0) {
        init32(offset, 0);
        if (is_64bit) init32(offset + 4, 0);
        return;
    }
    uint32_t type = (is_64bit ? pci::kBarMemory64 : 0) | (prefetchable ? pci::kBarPrefetchable : 0);
    uint64_t address_mask = ~(size - 1);
    uint32_t low_writable = static_cast<uint32_t>(address_mask) & 0xFFFFFFF0u;
    init32(offset, type, low_writable);
    if (is_64bit) init32(offset + 4, 0, static_cast<uint32_t>(address_mask >> 32));
}

// Copies the current values only; the masks are not part of the image because a reset never
// changes them.
void PciFunction::seal_power_on_image() { std::memcpy(power_on_, config_, sizeof config_); }

uint64_t PciFunction::bar_address(uint32_t offset, bool is_64bit) const {
    // The four type bits are dropped, leaving the address.
    uint64_t low = read32(offset) & 0xFFFFFFF0u;
    uint64_t high = is_64bit ? read32(offset + 4) : 0;
    return high << 32 | low;
}

PciBridge::PciBridge(uint16_t vendor, uint16_t device, uint8_t primary, uint8_t secondary,
                     uint8_t subordinate) {
    // Class 0x060400: PCI-to-PCI bridge.
    init_header(vendor, device, 1, 0x060400, pci::kHeaderTypeBridge);
    // Bus numbers are writable, and after_write reads them at reset time, so the handler sees
    // renumbered buses.
    init8(pci::kPrimaryBus, primary, 0xFF);
    init8(pci::kSecondaryBus, secondary, 0xFF);
    init8(pci::kSubordinateBus, subordinate, 0xFF);
    init8(pci::kSecondaryLatency, 0, 0xFF);
    init16(pci::kSecondaryStatus, pci::kStatusDevselMedium, 0, pci::kStatusErrorBits);
    // Forwarding windows: memory (0x20) and prefetchable memory with upper halves (0x24-0x2F).
    init32(pci::kMemoryBase, 0, 0xFFF0FFF0u);
    // The low nibbles of base and limit read 1 and stay read-only under 0xFFF0FFF0, which marks
    // the prefetchable window as having upper halves.
    init32(pci::kPrefetchableBase, 0x00010001u, 0xFFF0FFF0u);
    init32(pci::kPrefetchableBaseUpper, 0, 0xFFFFFFFFu);
    init32(pci::kPrefetchableLimitUpper, 0, 0xFFFFFFFFu);
    init8(pci::kInterruptLine, 0xFF, 0xFF);
    // Bridge control: parity, SERR, ISA, VGA, master abort mode, secondary reset and the
    // discard-timer bits are plain storage; only the reset bit has an effect here.
    init16(pci::kBridgeControl, 0, 0x0FFF);
    seal_power_on_image();
}

void PciBridge::set_secondary_reset_handler(std::function<void(uint8_t, uint8_t)> handler) {
    secondary_reset_ = std::move(handler);
}

void PciBridge::after_write(uint32_t offset, uint32_t length) {
    // Goes on only when the written range covers offset 0x3E. A 4-byte write at 0x3C qualifies; a
    // 1-byte write at 0x3F does not, and that byte holds no reset bit.
    if (offset > pci::kBridgeControl || offset + length <= pci::kBridgeControl) return;
    bool asserted = (read16(pci::kBridgeControl) & pci::kBridgeControlSecondaryReset) != 0;
    // The functions below are reset on the rising edge; holding the bit keeps nothing else.
    if (asserted && !reset_asserted_ && secondary_reset_)
        secondary_reset_(secondary_bus(), subordinate_bus());
    // The previous state is recorded after every write that covers the register, so clearing the
    // bit and setting it again resets the buses again.
    reset_asserted_ = asserted;
}

PciPlainFunction::PciPlainFunction(uint16_t vendor, uint16_t device, uint8_t revision,
                                   uint32_t class_code) {
    // Has no base address registers; the interrupt line starts at 0xFF and stays writable.
    init_header(vendor, device, revision, class_code, pci::kHeaderTypeDevice);
    init8(pci::kInterruptLine, 0xFF, 0xFF);
    seal_power_on_image();
}

}  // namespace platform
