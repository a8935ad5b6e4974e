// The board's 256 mapping entries, shared by host-buffer mappings and portal mappings of board
// memory: an entry is taken lowest first and released by clearing its in_use only (its other
// fields keep their values). The caller holds the board's per_device_mutex.
#pragma once

struct per_device;
struct mapping_data_structure;

// The lowest free entry, now taken; nullptr when all 256 are in use.
mapping_data_structure* kx7350_mapping_entry_take(per_device* pdev);
void kx7350_mapping_entry_release(mapping_data_structure* entry);
