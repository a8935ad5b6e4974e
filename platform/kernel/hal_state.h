// The HAL's bookkeeping of kernel mappings of device windows; internal to the platform.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

class Kernel;

// Mappings made by MmMapIoSpace on `kernel`'s machine and not unmapped yet.
std::size_t hal_io_mappings(const Kernel& kernel);
// The same, one line each: physical address and length.
std::vector<std::string> hal_io_mapping_list(const Kernel& kernel);
// Drops them (the machine is going away); answers how many there were.
std::size_t hal_forget_machine(const Kernel& kernel);

}  // namespace platform
