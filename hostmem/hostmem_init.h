// The driver-wide host-buffer tables at board start and stop.
#pragma once

struct per_device;

// Sets up the host-buffer table (every record free, with its own slot) and the kernel-mapping
// table (every entry free). The tables are shared by all boards, so this is done once per driver
// load, by the first board start; later starts leave the other boards' buffers alone. Answers 0.
int kx7350_hostmem_data_structure_init(per_device* pdev);
// Releases nothing: host buffers go with their frees and with the close of their open. Answers 0.
int kx7350_hostmem_data_structure_cleanup(per_device* pdev);
