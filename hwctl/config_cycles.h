// Configuration cycles of mechanism #1: the driver's every access to a function's configuration
// space by bus, device and function number, and the write-back of a function's saved dwords. The
// hardware reset, the pulse of a bridge's secondary bus, the bridge tuning of the start and the
// configuration-access diagnostic all go through here.
#pragma once

#include <cstdint>

// The dwords of a function's configuration space.
constexpr uint32_t KX7350_CONFIG_DWORDS = 64;

// One configuration cycle of mechanism #1 at DISPATCH_LEVEL: address to port 0xCF8, the dword
// at port 0xCFC, 0 back to port 0xCF8. Every cycle of the driver goes through these two, each
// under one driver-wide lock, so cycles of different threads and boards never interleave.
uint32_t kx7350_config_cycle_read(uint32_t bus, uint32_t device, uint32_t function,
                                  uint32_t offset);
void kx7350_config_cycle_write(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                               uint32_t value);

// Writes a function's saved dwords back, offset 0x00 first: its command register first without
// memory space and bus mastering, so that the windows are in place before it decodes them or
// masters the bus, and last `command` at 0x04.
void kx7350_config_restore(uint32_t bus, uint32_t slot, const uint32_t saved[KX7350_CONFIG_DWORDS],
                           uint32_t command);
