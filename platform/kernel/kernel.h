// The kernel services that the driver may call: one include for the driver's sources.
#pragma once

#include "executive.h"
#include "image.h"
#include "memory.h"
#include "registry.h"
#include "types.h"
