// The board-memory manager's records inside per_device: the region records and their pool, the
// buffer identifier slots, its sub-record, the mapping entries and the mapping ports.
//
// Board memory is one circular list of regions in address order, each free or a buffer, that
// together cover the board from address 0. Region records come from pool blocks that only grow
// until board stop.
#pragma once

#include <cstdint>

constexpr uint32_t KX7350_MAX_HW_BUFFERS = 256;          // buffer identifier slots per board
constexpr uint32_t KX7350_HWMEM_RECORDS_PER_BLOCK = 31;  // spares per pool block, after its header
constexpr uint32_t KX7350_BUFFER_ID_GENERATION_LIMIT = 0xFFFFF;
constexpr uint32_t KX7350_BUFFER_ID_NONE = 0xFFFFFFFF;
// buffer_info.per_open_index of a released slot, and of a buffer whose owner has closed: no
// open (nor the driver) passes as its owner.
constexpr uint8_t KX7350_HWMEM_NO_OWNER = 0xFF;

// Marker values in link.prev: a spare in the pool, and the header of a pool block.
constexpr uintptr_t KX7350_HWMEM_LINK_SPARE = 2;
constexpr uintptr_t KX7350_HWMEM_LINK_BLOCK = 3;

// buffer_record.state bit fields; each counter steps within its own bits.
// lock_count, 8 bits: opens holding a lock, plus one per lock the driver holds.
constexpr uint32_t KX7350_HWMEM_LOCK_COUNT_SHIFT = 0;
constexpr uint32_t KX7350_HWMEM_IN_USE_SHIFT = 8;           // 4 bits: 1 = buffer, 0 = free region
constexpr uint32_t KX7350_HWMEM_CAN_COMPACT_SHIFT = 12;     // 2 bits: compaction may move it
constexpr uint32_t KX7350_HWMEM_NEED_TO_FREE_SHIFT = 14;    // 2 bits: release deferred
constexpr uint32_t KX7350_HWMEM_MAP_COUNT_SHIFT = 16;       // 4 bits: live portal mappings
constexpr uint32_t KX7350_HWMEM_LOAD_COUNT_SHIFT = 20;      // 4 bits: pending loads
constexpr uint32_t KX7350_HWMEM_UNLOAD_COUNT_SHIFT = 24;    // 4 bits: pending unloads
constexpr uint32_t KX7350_HWMEM_RENDER_COUNT_SHIFT = 28;    // 4 bits: pending renders
constexpr uint32_t KX7350_HWMEM_STATE_NEW_REGION = 0x1000;  // can_compact 1, all else 0

constexpr uint8_t KX7350_HWMEM_NOT_MAPPED_PORT = 0xFF;
constexpr uint8_t KX7350_HWMEM_NOT_MAPPED_ACCESS = 0x0F;

struct buffer_record;

struct buffer_link {
    buffer_record* prev;  // previous region; in a spare or block header a marker value
    buffer_record* next;  // next region; in a spare the next spare, in a header the next block
};

// One region of board memory, one spare of the pool, or one pool-block header.
struct buffer_record {
    buffer_link link;
    uint32_t state;             // bit fields above
    int32_t buffer_info_index;  // the buffer's slot; -1 for free regions and spares
    uint8_t lock_per_open[16];  // locks held by each per-open index
    uint8_t map_process;        // per-open index that mapped the buffer first; 99 unmapped, or
                                // mapped only by shares of a first mapping that failed
    uint8_t map_port;           // port of that mapping; 0xFF when map_process is 99
    uint8_t permission_share;  // rights the owner grants others: READ 1, WRITE 2, SHARE 4, RESIZE 8
    uint8_t map_access;        // access of the current mapping; 0x0F unmapped
    uint8_t actual_element_size;  // element size code as asked (bytes per element - 1)
    uint8_t dimension;            // 0 one-, 1 two-, 2 three-dimensional
    uint8_t chunked_transfers;    // transfers between their first and last chunk (they hold `address`)
    uint32_t address;             // board-memory byte address; a buffer's ArrayBase
    uint32_t size;                // bytes of the region (a block header: the block's bytes)
    uint32_t array_size_reg[3];   // padded width, height, depth, each - 1
    uint32_t array_dim_reg;       // the buffer's ArrayDimensions value
    uint32_t alignment;           // placement alignment, a power of two of at least 1024
    uint8_t damage;               // KX7350_HWMEM_MOVE_ bits and KX7350_HWMEM_DAMAGE_ bits (hwmem_damage.h)
    uint32_t move_from;           // while a move is unconfirmed or its buffer held: where the bytes were
    uint32_t move_to;             // and where they were to go
};

// One buffer identifier slot.
struct buffer_info {
    uint32_t id;                          // identifier held; KX7350_BUFFER_ID_NONE when released
    uint8_t in_use;                       // slot taken (set before the buffer exists)
    uint8_t per_open_index;               // owner; 99 for the driver; 0xFF when released
    uint16_t index;                       // the slot's own number, fixed at initialisation
    struct buffer_record* buffer_record;  // none when released
};

struct hwmem_record {
    buffer_record* buffer_list;    // lowest region, head of the region list; none after cleanup
    buffer_record* next_buffer;    // region after the most recently placed buffer
    buffer_record* free_list;      // head of the spare pool; none when empty
    buffer_record* record_blocks;  // header of the newest pool block; none before the first
    struct buffer_info buffer_info[KX7350_MAX_HW_BUFFERS];
    uint32_t free_bytes;       // board memory not held by locked buffers
    uint32_t used_bytes;       // board memory held by locked buffers
    uint32_t hw_map_ids[4];    // map IDs of live portal mappings; all ones = empty
    uint32_t compact_enabled;  // compaction of board memory is allowed
    uint32_t moves_unconfirmed;  // buffers whose move is queued and not yet confirmed by its fence
};

// ---- Mapping entries and ports ----

constexpr uint32_t KX7350_PORTAL_REGIONS = 8;  // regions of the memory window
constexpr uint32_t KX7350_MAX_PORTS = 4;       // mapping ports per board; port 3 reserved for peer copies
constexpr uint32_t KX7350_MAX_MAPPINGS = 256;  // mapping entries per board
constexpr uint32_t KX7350_MAX_HW_MAPPINGS = 3;  // live portal mappings per board
constexpr uint32_t KX7350_MIN_MAPPING_BYTES = 4096;
constexpr uint32_t KX7350_PEER_PORT = 3;
constexpr uint32_t KX7350_RESERVED_PORT_ID = 0xFFFFFFFF;
constexpr uint32_t KX7350_MAP_ID_NONE = 0xFFFFFFFF;
constexpr uint8_t KX7350_MAPPING_KIND_HW = 1;      // a board buffer through a port
constexpr uint8_t KX7350_MAPPING_KIND_KERNEL = 2;  // a host buffer in another open's process

// The six array-register values of one array in the board's order: ArrayBase, ArraySize,
// ArrayOffsetModulus, ArrayDimensions, RangeMin, RangeMax.
struct array_registers {
    uint64_t value[6];
};

// One of the board's 256 mapping entries (portal mappings and host-buffer mappings).
struct mapping_data_structure {
    uint8_t in_use;      // entry taken
    uint8_t index;       // the entry's own number, the low byte of its map ID
    uint8_t kind;        // KX7350_MAPPING_KIND_HW or KX7350_MAPPING_KIND_KERNEL
    uint8_t port;        // port 0 to 3 of the portal, 0xFF for none
    uint32_t buffer_id;  // board buffer ID (kind 1) or host buffer ID (kind 2)
    uint32_t map_id;     // the entry's map ID while taken
    uint32_t uva;        // user address of the view
};

// One of the board's 4 mapping ports.
struct port_record {
    uint32_t in_use;        // non-zero while the port is taken
    uint32_t index;         // port number, selects the register block
    uint32_t first_region;  // first region of the port's run
    uint32_t port_id;   // map-ID layout with the port number in the low byte; all ones: reserved
    uint32_t map_id;    // map ID of the mapping that uses the port
    uint64_t pci_base;  // offset of the portal's first byte in the memory window
    uint32_t pci_size;  // portal bytes - 1 (the pciTop value)
    uint32_t size;      // bytes of the view, at least 4096; the reserved port: the whole portal
    struct array_registers regs;
};
