// The driver's registry values that tests boot machines with. The machine's Plug and Play manager
// starts every board when the driver loads; these set what the driver reads on the way.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hwctl/registers.h"
#include "platform/board/board_model.h"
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

// The Producer registers of the three queues of boards 0 to `boards` - 1, as the boards hold them:
// whether anything was queued between two looks.
inline std::vector<uint32_t> queue_producers(platform::Machine& machine, unsigned boards) {
    std::vector<uint32_t> values;
    for (unsigned b = 0; b < boards; ++b)
        for (uint32_t reg : {DmaInProducer, RenderProducer, DmaOutProducer})
            values.push_back(machine.board(b).register_value(reg));
    return values;
}

}  // namespace kx7350_test
