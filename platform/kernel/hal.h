// Hardware abstraction layer services of the stand-in: uncached register access, the
// processor's I/O ports, PCI configuration space through the bus-data service, and mappings of
// device windows into kernel space.
//
// Register routines work on any kernel address: inside a mapping made by MmMapIoSpace they
// reach the device over the machine's bus (one 32-bit bus access per word, in ascending address
// order), elsewhere they are plain uncached loads and stores.
#pragma once

#include <cstddef>
#include <cstdint>

#include "types.h"

enum MEMORY_CACHING_TYPE : int32_t { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

// Maps `bytes` at a physical address into kernel space. Host RAM answers its kernel mapping;
// a device range gets an address of its own that only the register routines may use, except
// that the board memory behind a memory window is really mapped there too. nullptr for 0 bytes
// or when no address space is left.
void* MmMapIoSpace(PHYSICAL_ADDRESS physical_address, std::size_t bytes, MEMORY_CACHING_TYPE cache_type);
void MmUnmapIoSpace(void* base_address, std::size_t bytes);

uint32_t READ_REGISTER_ULONG(volatile uint32_t* reg);
void WRITE_REGISTER_ULONG(volatile uint32_t* reg, uint32_t value);
// `count` words between `buffer` and the registers from `reg` on, lower address first.
void READ_REGISTER_BUFFER_ULONG(volatile uint32_t* reg, uint32_t* buffer, uint32_t count);
void WRITE_REGISTER_BUFFER_ULONG(volatile uint32_t* reg, const uint32_t* buffer, uint32_t count);

// 32-bit port accesses; the machine decodes the PCI configuration ports 0xCF8 and 0xCFC
// (mechanism #1). Other ports read as all ones.
uint32_t READ_PORT_ULONG(uint16_t port);
void WRITE_PORT_ULONG(uint16_t port, uint32_t value);

enum BUS_DATA_TYPE : int32_t { PCIConfiguration = 4 };

// PCI configuration space of the function at `bus` and `slot` (device number in bits 4-0,
// function number in bits 7-5), `length` bytes from `offset`. Answers the bytes moved: 0 when
// no function is there (the buffer is then left alone) or the type is not PCIConfiguration.
uint32_t HalGetBusDataByOffset(BUS_DATA_TYPE type, uint32_t bus, uint32_t slot, void* buffer, uint32_t offset,
                               uint32_t length);
uint32_t HalSetBusDataByOffset(BUS_DATA_TYPE type, uint32_t bus, uint32_t slot, const void* buffer,
                               uint32_t offset, uint32_t length);
