// The render cache's rules for lookup-table loads: a render that asks for the load a table last
// received (same buffer, tag and entry count) writes no words for it, and a load that reaches the
// board is remembered for its table. Callers hold per_device_mutex.
#pragma once

#include <cstdint>

#include "include/kx7350_ioctl.h"

struct per_device;

// True when table `table` last received exactly the load `lut` asks for.
bool kx7350_render_cache_holds(const per_device* pdev, uint32_t table, const Kx7350_dr_lut& lut);
// Remembers `lut` as the load of table `table`, once the block of render event `loader` that
// carries it has been committed.
void kx7350_render_cache_record(per_device* pdev, uint32_t table, const Kx7350_dr_lut& lut, uint32_t loader);
// A render committed without the load of table `table` that the cache holds: while the render
// whose block carries that load is pending, that block may no longer be skipped.
void kx7350_render_cache_relied_on(per_device* pdev, uint32_t table);
