// The loaded driver image's own data.
//
// Every machine loads its own image of the driver, so the driver's static data (its driver-wide
// record) exists once per machine. The stand-in's loader keeps that data and hands it to the
// image's code running on any thread of the machine. It is zero when the driver is loaded.
#pragma once

#include <cstddef>

// The image's data block of `bytes` bytes for the machine the calling thread works for.
// The size must be the same at every call.
void* MmGetImageData(std::size_t bytes);
