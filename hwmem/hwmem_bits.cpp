// Bit routines and coordinate packing.
#include "hwmem/hwmem_bits.h"

int32_t kx7350_bits_set_count(uint32_t value, uint32_t n) {
    int32_t count = 0;
    for (uint32_t i = 0; i < n && value != 0; ++i) {
        count += static_cast<int32_t>(value & 1u);
        value >>= 1;
    }
    return count;
}

uint32_t kx7350_bit_length(uint32_t value) {
    uint32_t length = 0;
    while (value != 0) {
        value >>= 1;
        ++length;
    }
    return length;
}

uint32_t kx7350_round_up_power_of_2(uint32_t value) {
    const uint32_t length = kx7350_bit_length(value);
    uint32_t power = length == 0 ? 1u : 1u << (length - 1);
    // Any other bit set: the next power up, which is 0 in 32 bits above 0x80000000.
    if ((value & ~power) != 0) power <<= 1;
    return power;
}

uint64_t kx7350_xyz_pack(const int32_t* xyz) {
    const auto field = [](int32_t v) { return static_cast<uint64_t>(static_cast<uint32_t>(v) & 0xFFFFu); };
    return field(xyz[0]) | field(xyz[1]) << 16 | field(xyz[2]) << 32;
}
