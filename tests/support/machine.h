// The driver's registry values that tests boot machines with. The machine's Plug and Play manager
// starts every board when the driver loads; these set what the driver reads on the way.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/machine.h"

namespace kx7350_test {

using RegistryValues = std::map<std::string, platform::RegistryValue>;

// The driver works with the PCI revision each board reports (without the value it treats every
// board as revision 1, whose render work shares the DMA-in queue).
inline void use_board_revisions(RegistryValues& parameters) {
    parameters["ForcePCIRev"] = platform::RegistryValue::dword(0);
}

// The time limit of each class of work (load, render, unload): `ms`, 0xFFFFFFFF for none.
inline void set_class_timeouts(RegistryValues& parameters, uint32_t ms) {
    for (const char* name : {"DMAInTimeout", "RenderTimeout", "DMAOutTimeout"})
        parameters[name] = platform::RegistryValue::dword(ms);
}

}  // namespace kx7350_test
