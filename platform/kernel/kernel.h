// The kernel services that the driver may call: one include for the driver's sources.
#pragma once

#include "dpc.h"
#include "executive.h"
#include "hal.h"
#include "image.h"
#include "interrupt.h"
#include "io.h"
#include "memory.h"
#include "power.h"
#include "registry.h"
#include "thread.h"
#include "types.h"
