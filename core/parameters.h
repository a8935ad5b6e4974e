// The driver's configuration: the values of the service's Parameters key and the processor
// speed, read once at driver entry into per_host.
#pragma once

#include "platform/kernel/kernel.h"

// registry_path: the service key as driver entry receives it. Every setting gets its default
// first, so whatever cannot be read (no key, a missing value, a wrong type or size) keeps it.
void kx7350_read_parameters(const UNICODE_STRING* registry_path);
