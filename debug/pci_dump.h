// PCI diagnostics: a walk over every present PCI function of the machine, one function per
// step, and the PCI dump (status of the board and its bridge, or every function's
// configuration space) written into the trace log.
#pragma once

#include <cstdint>

#include "debug/debug_dump.h"  // the modes: KX7350_DUMP_PCI_STATUS, KX7350_DUMP_PCI_CONFIG

struct per_device;

// From the position in *bus, *slot, *function (bus or slot -1: before the first function) to the
// next present function; bus and slot -1 once the walk has passed bus 32. Answers 0.
int kx7350_find_next_PCI_device(per_device* pdev, int16_t* bus, int16_t* slot, int16_t* function);
// Mode KX7350_DUMP_PCI_STATUS: the status lines of the board's ASIC and its bridge; any other mode: the
// configuration space of every present function. Answers 0.
int kx7350_debug_dump_PCI(per_device* pdev, uint32_t per_open_index, uint32_t mode);
