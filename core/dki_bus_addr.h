// Bus-address lists: a range of host memory as runs of bus addresses whose tail is laid out as
// one DMA In or DMA Out command, so that a transfer of the whole range fills in the command
// word and copies the list from that word on into a command queue.
#pragma once

#include <cstdint>

#include "hostmem/hostmem_record.h"

struct per_device;

// One run: its bus address and length. The layout of one transfer pair of a DMA command.
struct sg_entry {
    uint64_t pci_address;
    uint32_t length;
    uint32_t increment;  // always 0
};

// One paged-pool block of (capacity + 2) * 16 bytes: this header, the entries, and an all-zero
// terminator right behind entry sg_count - 1. From dma_command to the end of the terminator the
// bytes are exactly one DMA command.
struct sg_list {
    uint32_t capacity;     // entries the block has room for, besides the terminator
    uint32_t sg_count;     // entries in use
    uint64_t dma_command;  // left unwritten here; a transfer fills it before copying the list
    sg_entry entry[];
};

static_assert(sizeof(sg_entry) == 16, "a transfer pair is two quadwords");
static_assert(sizeof(sg_list) == 16, "entries start at offset 16");

// Pool tag of the lists: "Ddk " in memory order.
constexpr uint32_t KX7350_SG_LIST_TAG = 0x206B6444;

// Builds the list of the range that `record` describes (kva, size, kva_extra, kmemtype) into
// record->ba and answers its entry count; 0 with ba nullptr when no list is made: no pool, an
// empty range, a locked-pages range without its MDL, or a range marked contiguous whose pages
// are not adjacent. The caller owns the list (ExFreePool). A client's range is walked in the
// current process, so the caller runs in the client's context.
uint32_t kx7350_dki_build_bus_addr(per_device* pdev, uint32_t per_open_index, hostmem_buffer_record* record);
