// The board's mapping ports (portals): taking a port with a run of free regions of the memory
// window, giving it back, and writing its registers. The caller holds per_device_mutex.
#pragma once

#include <cstdint>

struct per_device;
struct buffer_record;
struct port_record;

// The lowest free port with the first aligned run of 1, 2 or 4 free regions that holds `size`
// bytes: 0 with *port set, or 31 (every port taken) / 32 (too large, or no free run) with
// *port null and nothing changed. `record` serves only the trace lines.
int kx7350_hwmem_portal_alloc(per_device* pdev, uint32_t per_open_index, const buffer_record* record,
                              uint32_t size, port_record** port);
// Gives the port and its regions back; writes no register. Answers 0.
int kx7350_hwmem_portal_free(per_device* pdev, uint32_t per_open_index, port_record* port);
// Writes the port's window and its six array registers from the record. Answers 0.
int kx7350_portal_setup(per_device* pdev, uint32_t per_open_index, const port_record* port);
// Writes the registers of every port that a live portal mapping holds again: a reset of the
// board's bus returns them to their power-on values, which would leave the mappings' windows
// reaching board memory directly. Callers hold per_device_mutex.
void kx7350_portals_restore(per_device* pdev, uint32_t per_open_index);
// Closes the port's window: pciBase and pciTop 0; the array registers stay.
void kx7350_portal_close(per_device* pdev, uint32_t per_open_index, const port_record* port);
