// The device-control interface of the kx7350 driver, shared with user mode: status codes,
// control codes and argument records.
//
// Every request carries one pointer to a fixed-size argument record in the client's memory.
// Word 0 of every record is the status the driver writes back. All fields are little-endian
// 32-bit words; addresses of further client blocks are 32-bit client addresses.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Board identity ----
constexpr uint16_t KX7350_PCI_VENDOR_ID = 0x7350;
constexpr uint16_t KX7350_PCI_DEVICE_ID = 0x1004;

// ---- Driver version, printed by the start banner and returned by the configuration request ----
constexpr uint32_t KX7350_VERSION_MAJOR = 0;
constexpr uint32_t KX7350_VERSION_MINOR = 3;
constexpr uint32_t KX7350_VERSION_BUILD = 29003;
constexpr uint32_t KX7350_OS_VERSION = 40;

// ---- Limits visible to clients ----
constexpr uint32_t KX7350_MAX_BOARDS = 8;
constexpr uint32_t KX7350_DR_SYNC_MAX_EVENTS = 8;

// ---- Status codes: word 0 of every record, and the result of internal routines ----
// Plain integer literals so that they compare cleanly with signed and unsigned statuses.
// 3, 14, 16, 26 and 27 are not assigned.
#define KX7350_DR_OK 0
#define KX7350_DR_ERR_EVENT_FINISHED 1  // internal: the event completed before a wait was built
#define KX7350_DR_ERR_LIMIT 2
#define KX7350_DR_ERR_HW_HANG 4
#define KX7350_DR_ERR_FAILED 5
#define KX7350_DR_ERR_HW_DEAD 6
#define KX7350_DR_ERR_BAD_ID 7
#define KX7350_DR_ERR_PERMISSION 8
#define KX7350_DR_ERR_NO_RECORD_POOL 9  // internal
#define KX7350_DR_ERR_NO_HW_MEMORY 10
#define KX7350_DR_ERR_NO_HOST_MEMORY 11
#define KX7350_DR_ERR_TOO_MANY_BUFFERS 12
#define KX7350_DR_ERR_COPY_FAULT 13
#define KX7350_DR_ERR_OS_MAPPING 15
#define KX7350_DR_ERR_UNKNOWN_IOCTL 17
#define KX7350_DR_ERR_NO_RECORDS 18
#define KX7350_DR_ERR_QUEUE 19
#define KX7350_DR_ERR_WRONG_SPACE 20
#define KX7350_DR_ERR_TABLE_FULL 21
#define KX7350_DR_ERR_KERNEL_MAPPINGS_FULL 22
#define KX7350_DR_ERR_NOT_PRESENT 23
#define KX7350_DR_ERR_HOST_PERMISSION 24
#define KX7350_DR_ERR_ALREADY_FREED 25
#define KX7350_DR_ERR_BAD_ARG 28
#define KX7350_DR_ERR_HOST_TOO_SMALL 29
#define KX7350_DR_ERR_RANGE 30
#define KX7350_DR_ERR_NO_PORT 31
#define KX7350_DR_ERR_NO_PCI_SPACE 32
#define KX7350_DR_ERR_TOO_MANY_MAPPINGS 33
#define KX7350_DR_ERR_NO_COMPACT 34  // internal: compaction disabled, allocation goes on
#define KX7350_DR_ERR_NOT_POWER_OF_2 35
#define KX7350_DR_ERR_NO_ROOM 36
#define KX7350_DR_ERR_EVENT_BUSY 37
#define KX7350_DR_ERR_HW_ERRATUM 38
#define KX7350_DR_ERR_DMA_PORTAL_CONFLICT 39
#define KX7350_DR_ERR_EVENT_DONE 40

// Results of the wait primitive; a separate set of values, not status codes.
#define KX7350_DR_SYNC_WAIT_STATUS_OCCURRED 1
#define KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT 2

// ---- Device-control codes ----
// Device type 0x9000, any access, method neither: code = 0x90000003 + function * 4.
constexpr uint32_t KX7350_DR_IOCTL_CODE(uint32_t function) { return 0x90000003u + function * 4u; }

constexpr uint32_t KX7350_DR_IOCTL_CONFIGURATION_GET = KX7350_DR_IOCTL_CODE(1);
constexpr uint32_t KX7350_DR_IOCTL_BOARD_COUNT = KX7350_DR_IOCTL_CODE(2);
constexpr uint32_t KX7350_DR_IOCTL_HW_RESET = KX7350_DR_IOCTL_CODE(3);
constexpr uint32_t KX7350_DR_IOCTL_RENDER = KX7350_DR_IOCTL_CODE(4);
constexpr uint32_t KX7350_DR_IOCTL_SYNC = KX7350_DR_IOCTL_CODE(5);
constexpr uint32_t KX7350_DR_IOCTL_ABORT = KX7350_DR_IOCTL_CODE(8);
constexpr uint32_t KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC = KX7350_DR_IOCTL_CODE(10);
constexpr uint32_t KX7350_DR_IOCTL_KERNEL_BUFFER_FREE = KX7350_DR_IOCTL_CODE(11);
constexpr uint32_t KX7350_DR_IOCTL_KERNEL_BUFFER_MAP = KX7350_DR_IOCTL_CODE(12);
constexpr uint32_t KX7350_DR_IOCTL_KERNEL_BUFFER_UNMAP = KX7350_DR_IOCTL_CODE(13);
constexpr uint32_t KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC_CONTIG = KX7350_DR_IOCTL_CODE(14);
constexpr uint32_t KX7350_DR_IOCTL_PEERS_GET = KX7350_DR_IOCTL_CODE(15);
constexpr uint32_t KX7350_DR_IOCTL_BUFFER_ALLOC = KX7350_DR_IOCTL_CODE(16);
constexpr uint32_t KX7350_DR_IOCTL_BUFFER_ATTACH = KX7350_DR_IOCTL_CODE(17);
constexpr uint32_t KX7350_DR_IOCTL_BUFFER_RESIZE = KX7350_DR_IOCTL_CODE(18);
constexpr uint32_t KX7350_DR_IOCTL_BUFFER_DETACH = KX7350_DR_IOCTL_CODE(19);
constexpr uint32_t KX7350_DR_IOCTL_BUFFER_LOAD = KX7350_DR_IOCTL_CODE(20);
constexpr uint32_t KX7350_DR_IOCTL_BUFFER_UNLOAD = KX7350_DR_IOCTL_CODE(21);
constexpr uint32_t KX7350_DR_IOCTL_BUFFER_MAP = KX7350_DR_IOCTL_CODE(22);
constexpr uint32_t KX7350_DR_IOCTL_BUFFER_UNMAP = KX7350_DR_IOCTL_CODE(23);
constexpr uint32_t KX7350_DR_IOCTL_BUFFER_BOARD2BOARD = KX7350_DR_IOCTL_CODE(24);
constexpr uint32_t KX7350_DR_IOCTL_DIAG_CLIENTS_ASLEEP = KX7350_DR_IOCTL_CODE(29);
constexpr uint32_t KX7350_DR_IOCTL_DIAG_CLIENT_WAKEUP = KX7350_DR_IOCTL_CODE(30);
constexpr uint32_t KX7350_DR_IOCTL_DIAG_QUEUE_STATE = KX7350_DR_IOCTL_CODE(31);
constexpr uint32_t KX7350_DR_IOCTL_DEBUG_LEVEL_GET = KX7350_DR_IOCTL_CODE(32);
constexpr uint32_t KX7350_DR_IOCTL_DEBUG_LEVEL_SET = KX7350_DR_IOCTL_CODE(33);
constexpr uint32_t KX7350_DR_IOCTL_DEBUG_BUFFER_DUMP = KX7350_DR_IOCTL_CODE(36);
constexpr uint32_t KX7350_DR_IOCTL_SIM_MEMORY_ACCESS = KX7350_DR_IOCTL_CODE(40);
constexpr uint32_t KX7350_DR_IOCTL_SIM_REGISTER_ACCESS = KX7350_DR_IOCTL_CODE(41);
constexpr uint32_t KX7350_DR_IOCTL_DIAG_PCI_CONFIG_ACCESS = KX7350_DR_IOCTL_CODE(43);
constexpr uint32_t KX7350_DR_IOCTL_DIAG_HW_MAP = KX7350_DR_IOCTL_CODE(44);
constexpr uint32_t KX7350_DR_IOCTL_DIAG_BUFFER_HW_ADDRESS = KX7350_DR_IOCTL_CODE(45);
constexpr uint32_t KX7350_DR_IOCTL_DIAG_KERNEL_BUFFER_PHYS_ADDRESS = KX7350_DR_IOCTL_CODE(46);
constexpr uint32_t KX7350_DR_IOCTL_DIAG_INTERRUPT_WAIT = KX7350_DR_IOCTL_CODE(47);
constexpr uint32_t KX7350_DR_IOCTL_DEBUG_CQUEUE_DUMP = KX7350_DR_IOCTL_CODE(48);
constexpr uint32_t KX7350_DR_IOCTL_DEBUG_MISC_DUMP = KX7350_DR_IOCTL_CODE(49);

static_assert(KX7350_DR_IOCTL_CONFIGURATION_GET == 0x90000007u);
static_assert(KX7350_DR_IOCTL_DEBUG_MISC_DUMP == 0x900000C7u);

// ---- Argument records of the dispatcher and board selection ----

// KX7350_DR_IOCTL_BOARD_COUNT: 12 bytes in and back; the values put in are not used.
struct Kx7350_dr_board_select {
    uint32_t status;
    int32_t board_count;  // boards attached
    int32_t board;        // the board chosen
};
static_assert(sizeof(Kx7350_dr_board_select) == 12);

// KX7350_DR_IOCTL_PEERS_GET: 68 bytes back, nothing read.
struct Kx7350_dr_peers {
    uint32_t status;                      // always 0
    int32_t peer[KX7350_MAX_BOARDS];      // peer board of each slot, or -1
    uint32_t enabled[KX7350_MAX_BOARDS];  // 1 when a board occupies the slot
};
static_assert(sizeof(Kx7350_dr_peers) == 68);

// The debug requests' record (five codes). Each code copies in and back only a prefix:
// DEBUG_LEVEL_GET -/16, DEBUG_LEVEL_SET 16/16, DEBUG_BUFFER_DUMP 12/12,
// DEBUG_CQUEUE_DUMP 32/12, DEBUG_MISC_DUMP 28/12.
struct Kx7350_debug_data {
    uint32_t status;
    uint32_t size;  // trace-mask requests: data bytes (8); others: returned as it came
    union {
        uint32_t data[2];  // trace mask: bits 31-0 in data[0], bits 63-32 in data[1]
        struct {
            uint32_t which;   // queue-dump selector; misc dump: 0 statistics text, 1 restart
            int32_t cpu_mhz;  // misc dump: processor speed override, 0 = registry value
        };
    };
    uint32_t text;  // misc dump: client address of a 2000-byte text buffer, 0 = none
    uint32_t reserved[3];
};
static_assert(sizeof(Kx7350_debug_data) == 32);
// KX7350_DR_IOCTL_DEBUG_BUFFER_DUMP: the 12-byte form, status, size and the first data word; only
// the status is written, the other two words go back as they came.
constexpr uint32_t KX7350_DEBUG_DATA_BUFFER_DUMP_SIZE = 12;
static_assert(offsetof(Kx7350_debug_data, data) + sizeof(uint32_t) == KX7350_DEBUG_DATA_BUFFER_DUMP_SIZE);

// ---- Argument records of the other subsystems ----
// Each subsystem's builder declares its records here, with a size check, in this order
// (bytes copied in / back per code):
//   hardware control: Kx7350_dr_configuration 40/40, Kx7350_dr_hw_reset 24/24,
//     Kx7350_dr_sync 88/88, Kx7350_dr_abort 8/8
//   rendering: Kx7350_dr_render 64/64
//   host buffers: Kx7350_dr_host_buffer_alloc 24/24 (two codes), Kx7350_dr_host_buffer_free 24/24,
//     Kx7350_dr_kernel_buffer_map 32/32, Kx7350_dr_kernel_buffer_unmap 24/24
//   board memory: Kx7350_dr_buffer_attach 32/32 (three codes), Kx7350_dr_buffer_detach 8/8,
//     Kx7350_dr_buffer_map 80/80, Kx7350_dr_buffer_unmap 24/24
//   transfers: Kx7350_dr_buffer_load 112/8, Kx7350_dr_buffer_unload 112/8,
//     Kx7350_dr_buffer_board2board 116/116
//   diagnostics: Kx7350_diag_sync_sleeping 428/428, Kx7350_diag_sync_wakeup 8/8,
//     Kx7350_diag_queue_status 3136/3136, Kx7350_sim_memory_access 32/32,
//     Kx7350_sim_register_access 24/24, Kx7350_diag_pci_config_access 24/24,
//     Kx7350_diag_hw_map 40/40, Kx7350_diag_buffer_hw_address 16/16,
//     Kx7350_diag_kernel_buffer_pci_address 32/32, Kx7350_diag_interrupt_wait 24/24

// ---- Records shared by several subsystems' argument records ----

// A region of a board buffer, embedded in the map, render, load, unload and board-to-board
// records: 40 bytes.
struct Kx7350_dr_xyz {
    int32_t x;
    int32_t y;
    int32_t z;
};
constexpr uint32_t KX7350_DR_RANGE_MODE_OFFSET = 0;  // any other mode: modulus (wrap) addressing
struct Kx7350_dr_range {
    Kx7350_dr_xyz range_min;       // first element on each axis
    Kx7350_dr_xyz range_max;       // last element on each axis, inclusive
    Kx7350_dr_xyz offset_modulus;  // offset addressing: the offset; modulus: the modulus - 1
    uint32_t mode;
};
static_assert(sizeof(Kx7350_dr_range) == 40);
static_assert(offsetof(Kx7350_dr_range, offset_modulus) == 24);

// ---- Argument records of hardware control ----

// KX7350_DR_IOCTL_CONFIGURATION_GET: 40 bytes in and back. Every field is output; on a board
// marked failed only the status changes.
struct Kx7350_dr_configuration {
    uint32_t status;
    uint32_t pci_revision;     // the revision the driver works with
    uint32_t memory_size;      // board memory, MB
    uint32_t pci_memory_size;  // the board-memory window (BAR0), MB
    uint32_t version_major;
    uint32_t version_minor;
    uint32_t version_build;
    uint32_t os_version;
    uint32_t memory_free;  // bytes of board memory not held by locked buffers
    uint32_t memory_used;  // bytes held by locked buffers
};
static_assert(sizeof(Kx7350_dr_configuration) == 40);

// KX7350_DR_IOCTL_HW_RESET: 24 bytes in and back. Non-zero flags select what is reset.
struct Kx7350_dr_hw_reset {
    uint32_t status;
    uint32_t memory;  // the memory interface (alone, or with full a hard reset first)
    uint32_t full;    // the queues of all three classes, then the whole board
    uint32_t load;    // fail the pending events of the class and reset its queue
    uint32_t render;
    uint32_t unload;
};
static_assert(sizeof(Kx7350_dr_hw_reset) == 24);

// KX7350_DR_IOCTL_SYNC: 88 bytes in and back.
constexpr uint32_t KX7350_DR_SYNC_MODE_ALL = 1;  // any value but ANY waits for all
constexpr uint32_t KX7350_DR_SYNC_MODE_ANY = 2;
struct Kx7350_dr_sync_event {
    uint32_t event_id;  // in
    uint32_t occurred;  // out: 1 finished (normally or by failure), 0 not finished or not examined
};
struct Kx7350_dr_sync {
    uint32_t status;          // 0, 4 (a listed event failed or hung), 6, 7 or 28
    uint32_t wait_status;     // KX7350_DR_SYNC_WAIT_STATUS_OCCURRED or _TIMEOUT; left alone with 7/28
    uint32_t mode;            // KX7350_DR_SYNC_MODE_ANY, else all
    int32_t timeout;          // ms per sleep; -1 no limit of the client's own; 0 never sleep
    int32_t count;            // entries used, at most KX7350_DR_SYNC_MAX_EVENTS (more: 28)
    uint32_t occurred_count;  // listed entries found finished
    Kx7350_dr_sync_event events[KX7350_DR_SYNC_MAX_EVENTS];
};
static_assert(sizeof(Kx7350_dr_sync) == 88);

// KX7350_DR_IOCTL_ABORT: 8 bytes in and back.
struct Kx7350_dr_abort {
    uint32_t status;    // 0, 4, 6, 8 (another open's event), 28, 37 or 40
    uint32_t event_id;  // written back unchanged
};
static_assert(sizeof(Kx7350_dr_abort) == 8);

// ---- Argument records of board memory ----

// Rights the owner of a board buffer grants to the other opens (permission_share).
constexpr uint32_t KX7350_PERMISSION_READ = 1;
constexpr uint32_t KX7350_PERMISSION_WRITE = 2;
constexpr uint32_t KX7350_PERMISSION_SHARE = 4;
constexpr uint32_t KX7350_PERMISSION_RESIZE = 8;

// Extents of an array in elements.
struct buffer_size {
    int32_t width;
    int32_t height;  // 1 for one-dimensional arrays
    int32_t depth;   // 1 for one- and two-dimensional arrays
};
static_assert(sizeof(buffer_size) == 12);

// An array in board memory: as asked for, or padded to the board's tiles as written back.
struct buffer_descriptor {
    int32_t dimension;     // 0 one-, 1 two-, 2 three-dimensional
    int32_t element_size;  // element size code: bytes per element - 1, 0 to 7
    struct buffer_size buffer_size;
};
static_assert(sizeof(buffer_descriptor) == 20);

// KX7350_DR_IOCTL_BUFFER_ALLOC, _ATTACH and _RESIZE: 32 bytes in and back. Outputs other than
// the status are written only on success.
struct Kx7350_dr_buffer_attach {
    int32_t status;
    uint32_t buffer_id;         // out for allocation; in for attach and resize
    uint32_t permission_share;  // KX7350_PERMISSION_ bits, low 8 bits used: in for allocation, out for attach
    struct buffer_descriptor buffer_descriptor;  // in for allocation; out (padded) for allocation and attach
};
static_assert(sizeof(Kx7350_dr_buffer_attach) == 32);

// KX7350_DR_IOCTL_BUFFER_DETACH: 8 bytes in and back.
struct Kx7350_dr_buffer_detach {
    int32_t status;
    uint32_t buffer_id;  // in
};
static_assert(sizeof(Kx7350_dr_buffer_detach) == 8);
// ---- Argument records of rendering ----

// One buffer of a render's set: the buffer and the region of it the render addresses.
struct Kx7350_dr_render_buffer {
    uint32_t buffer_id;  // 0xFFFFFFFF: this buffer of the set is not loaded
    struct Kx7350_dr_range range;
};
static_assert(sizeof(Kx7350_dr_render_buffer) == 44);

// One lookup-table load.
struct Kx7350_dr_lut {
    uint32_t buffer_id;  // board buffer holding the table; 0xFFFFFFFF: no load for this table
    uint32_t value;      // the client's tag of the load, compared by the render cache only
    uint16_t entries;    // table entries to load, 1 to 4096
    uint16_t unused;     // not read
};
static_assert(sizeof(Kx7350_dr_lut) == 12);

// What a render uses, read only: 316 bytes.
constexpr uint32_t KX7350_DR_RENDER_BUFFERS = 5;  // Volume, Image0, Image1, Depth0, Depth1
constexpr uint32_t KX7350_DR_RENDER_LUTS = 8;     // entry i: hardware lookup table i
struct Kx7350_dr_all_buffers_data {
    struct Kx7350_dr_render_buffer buffers[KX7350_DR_RENDER_BUFFERS];
    struct Kx7350_dr_lut luts[KX7350_DR_RENDER_LUTS];
};
static_assert(sizeof(Kx7350_dr_all_buffers_data) == 316);
static_assert(offsetof(Kx7350_dr_all_buffers_data, luts) == 220);

// KX7350_DR_IOCTL_RENDER: 64 bytes in and back. Event IDs 0xFFFFFFFF: no wait.
struct Kx7350_dr_render {
    uint32_t status;
    uint32_t render_id;         // out: the render's event ID, 0xFFFFFFFF when none was issued
    uint32_t lut_load_id;       // load event to wait for before the table loads
    uint32_t load_id;           // load event to wait for before the Render list
    uint32_t unload_id;         // unload event to wait for before the Render list
    uint32_t reserved0;         // not read
    uint64_t all_buffers_data;  // user address of the Kx7350_dr_all_buffers_data; 0: missing
    uint64_t render_buffer;     // user address of the Render list; 0: none
    uint32_t render_count;      // command words in the Render list
    uint32_t reserved1;         // not read
    uint64_t state_buffer;      // user address of the State list; 0: none
    uint32_t state_count;       // command words in the State list
    uint8_t written[4];         // non-zero: the render writes Image0, Image1, Depth0, Depth1
};
static_assert(sizeof(Kx7350_dr_render) == 64);
static_assert(offsetof(Kx7350_dr_render, all_buffers_data) == 24);
static_assert(offsetof(Kx7350_dr_render, state_buffer) == 48);


// KX7350_DR_IOCTL_BUFFER_MAP: 80 bytes in and back.
struct Kx7350_dr_buffer_map {
    uint32_t status;
    uint32_t buffer_id;          // in
    uint32_t map_id;             // out: the new map ID; all ones on failure
    uint32_t access_share;       // in: READ 1, WRITE 2, SHARE 4; 1, 3, 5 or 7
    Kx7350_dr_range range;       // in: the box of the buffer, in its elements
    uint32_t host_element_size;  // in: element size code of the client's view
    uint32_t host_alignment;     // in: alignment code of the client's view
    uint64_t uva;                // out: the view in the calling process, high half 0; 0 on failure
    uint32_t size;               // out on success: bytes mapped
    uint32_t reserved;           // returned as it came
};
static_assert(sizeof(Kx7350_dr_buffer_map) == 80);
static_assert(offsetof(Kx7350_dr_buffer_map, range) == 16);
static_assert(offsetof(Kx7350_dr_buffer_map, uva) == 64);

// KX7350_DR_IOCTL_BUFFER_UNMAP: 24 bytes in and back.
struct Kx7350_dr_buffer_unmap {
    uint32_t status;
    uint32_t map_id;       // in; all ones once the unmap has run
    uint32_t reserved[4];  // returned as they came
};
static_assert(sizeof(Kx7350_dr_buffer_unmap) == 24);
// ---- Argument records of host buffers ----

// KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC (paged, pages locked) and
// KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC_CONTIG (physically contiguous): 24 bytes in and back.
struct Kx7350_dr_host_buffer_alloc {
    uint32_t status;
    uint32_t host_buffer_id;    // out: the new buffer's ID, -1 when none was taken
    uint64_t uva;               // out: the owner's view in the calling process, high half 0
    uint32_t size;              // in: bytes wanted; out: rounded up to whole 4096-byte pages
    uint32_t permission_share;  // in: rights of other opens, READ 1, WRITE 2, SHARE 4, RESIZE 8
};
static_assert(sizeof(Kx7350_dr_host_buffer_alloc) == 24);

// KX7350_DR_IOCTL_KERNEL_BUFFER_FREE: 24 bytes in and back.
struct Kx7350_dr_host_buffer_free {
    uint32_t status;
    uint32_t host_buffer_id;  // returned unchanged
    uint32_t reserved[4];     // returned as they came
};
static_assert(sizeof(Kx7350_dr_host_buffer_free) == 24);

// KX7350_DR_IOCTL_KERNEL_BUFFER_MAP: 32 bytes in and back.
struct Kx7350_dr_kernel_buffer_map {
    uint32_t status;
    uint32_t host_buffer_id;  // in
    uint32_t map_id;          // out: the new map ID, the host buffer ID for its owner, or -1
    uint32_t reserved0;
    uint64_t uva;             // out on success: the view in the calling process, high half 0
    uint32_t size;            // out on success: bytes of the buffer
    uint32_t reserved1;
};
static_assert(sizeof(Kx7350_dr_kernel_buffer_map) == 32);

// KX7350_DR_IOCTL_KERNEL_BUFFER_UNMAP: 24 bytes in and back.
struct Kx7350_dr_kernel_buffer_unmap {
    uint32_t status;
    uint32_t map_id;       // in, returned unchanged
    uint32_t reserved[4];  // returned as they came
};
static_assert(sizeof(Kx7350_dr_kernel_buffer_unmap) == 24);

// ---- Argument records of transfers ----

// KX7350_DR_IOCTL_BUFFER_LOAD and KX7350_DR_IOCTL_BUFFER_UNLOAD: 112 bytes in, the first 8 back.
// The block has the extents of `range` and lies at host_origin in a host array of host_size
// elements, x fastest, with no gaps.
struct Kx7350_dr_buffer_load {
    uint32_t status;
    uint32_t event_id;           // out: the transfer's event; as passed when the request fails
    uint32_t render_id;          // in: render event to wait for, or -1
    uint32_t wait_id;            // in: transfer event of the other direction to wait for, or -1
    uint32_t buffer_id;          // in: the board buffer
    Kx7350_dr_range range;       // in: region of the board buffer, in elements
    uint32_t host_buffer_id;     // in: host buffer holding the host array, or -1 for host_ptr
    uint64_t host_ptr;           // in: the client's host array; the low 32 bits are used
    uint32_t host_dimension;     // in: 0, 1 or 2
    uint32_t host_element_size;  // in: bytes per host element - 1: 0, 1, 3 or 7
    Kx7350_dr_xyz host_size;     // in: extents of the host array, in elements
    uint32_t host_alignment;     // in: host alignment code of the array addressing
    Kx7350_dr_xyz host_origin;   // in: position of the block in the host array
    uint32_t reserved;
};
static_assert(sizeof(Kx7350_dr_buffer_load) == 112);
static_assert(offsetof(Kx7350_dr_buffer_load, host_buffer_id) == 60);
static_assert(offsetof(Kx7350_dr_buffer_load, host_ptr) == 64);
static_assert(offsetof(Kx7350_dr_buffer_load, host_origin) == 96);
using Kx7350_dr_buffer_unload = Kx7350_dr_buffer_load;

// KX7350_DR_IOCTL_BUFFER_BOARD2BOARD: 116 bytes in and back. The first 60 bytes are those of an
// unload (the source region on the board that received the request); the destination region on
// its peer board follows. Both event identifiers come back as none when nothing was queued.
struct Kx7350_dr_buffer_board2board {
    uint32_t status;
    uint32_t event_id;        // out: the source's unload event of the last segment
    uint32_t render_id;       // in: source render event the first segment waits for, or -1
    uint32_t wait_id;         // in: source load event the first segment waits for, or -1
    uint32_t buffer_id;       // in: the source buffer
    Kx7350_dr_range range;    // in: source region, in elements
    uint32_t dest_event_id;   // out: the destination's load event, complete once all has arrived
    uint32_t dest_render_id;  // in: destination event to wait for before the copy starts, or -1
    uint32_t dest_wait_id;    // in: destination event to wait for before the copy starts, or -1
    uint32_t dest_buffer_id;  // in: the destination buffer on the peer board
    Kx7350_dr_range dest_range;  // in: destination region, of the source region's extents
};
static_assert(sizeof(Kx7350_dr_buffer_board2board) == 116);
static_assert(offsetof(Kx7350_dr_buffer_board2board, dest_event_id) == 60);
static_assert(offsetof(Kx7350_dr_buffer_board2board, dest_range) == 76);
// ---- Argument records of diagnostics ----

// KX7350_DR_IOCTL_DIAG_QUEUE_STATE: 3136 bytes in and back. Entry n shows physical queue n with
// the pending events of event class n (0 load, 1 render, 2 unload).
constexpr uint32_t KX7350_DIAG_QUEUE_RUNNING = 0;
constexpr uint32_t KX7350_DIAG_QUEUE_EMPTY = 1;
constexpr uint32_t KX7350_DIAG_QUEUE_PAUSED = 2;
constexpr uint32_t KX7350_DIAG_QUEUE_HALTED = 3;
constexpr uint32_t KX7350_DIAG_QUEUE_RESET = 4;
constexpr uint32_t KX7350_DIAG_QUEUE_INVALID = 5;
constexpr uint32_t KX7350_DIAG_QUEUE_EVENTS = 128;  // the oldest pending events listed
struct Kx7350_diag_event_info {
    uint32_t event_id;
    uint16_t client;  // per-open index of the issuer; 99: the driver
    uint8_t synched;  // sync callers waiting on the event
    uint8_t pad;      // never written
};
static_assert(sizeof(Kx7350_diag_event_info) == 8);
struct Kx7350_diag_queue_info {
    uint32_t state;           // KX7350_DIAG_QUEUE_*
    uint32_t size;            // ring slots
    uint32_t used;            // ring slots not yet consumed; 0 when the queue is reset
    uint32_t scratch_level;   // Scratch value once the last event issued has run; 0 when reset
    uint16_t clients_asleep;  // clients waiting for room
    uint16_t events_pending;  // 0 to 256
    Kx7350_diag_event_info events[KX7350_DIAG_QUEUE_EVENTS];  // oldest first; the rest untouched
};
static_assert(sizeof(Kx7350_diag_queue_info) == 1044);
struct Kx7350_diag_queue_status {
    uint32_t status;  // always 0
    Kx7350_diag_queue_info queue[3];
};
static_assert(sizeof(Kx7350_diag_queue_status) == 3136);

// KX7350_DR_IOCTL_DEBUG_MISC_DUMP: the text buffer's size; the text always ends in its NUL.
constexpr uint32_t KX7350_DEBUG_TEXT_SIZE = 2000;

// Simulated access: one 32- or 64-bit word reached through the driver's own kernel mappings.
constexpr uint32_t KX7350_SIM_READ = 1;
constexpr uint32_t KX7350_SIM_WRITE = 2;

// KX7350_DR_IOCTL_SIM_REGISTER_ACCESS: 24 bytes in and back.
struct Kx7350_sim_register_access {
    uint32_t status;
    uint32_t offset;  // byte offset in the 4 KB register window, a multiple of 4
    uint32_t kind;    // KX7350_SIM_READ or KX7350_SIM_WRITE
    uint32_t size;    // 4 or 8 bytes
    uint64_t value;   // in for a write, out for a read; a 4-byte read clears bits 63-32
};
static_assert(sizeof(Kx7350_sim_register_access) == 24);

// KX7350_DR_IOCTL_SIM_MEMORY_ACCESS: 32 bytes in and back.
struct Kx7350_sim_memory_access {
    uint32_t status;
    uint32_t map_id;  // one of the caller's portal mappings, or 0xFFFFFFFF: the memory window itself
    uint32_t offset;  // byte offset into the mapping or the window; any alignment
    uint32_t kind;    // KX7350_SIM_READ or KX7350_SIM_WRITE
    uint32_t size;    // 4 or 8 bytes
    uint32_t padding;  // returned as it came
    uint64_t value;
};
static_assert(sizeof(Kx7350_sim_memory_access) == 32);
static_assert(offsetof(Kx7350_sim_memory_access, value) == 24);

// KX7350_DR_IOCTL_DIAG_KERNEL_BUFFER_PHYS_ADDRESS: the 32-byte fixed part in and back, then
// `count` entries written over the place of the first one and on, on success only.
struct Kx7350_diag_sg_entry {
    uint64_t pci_address;
    uint32_t length;
    uint32_t increment;  // always 0
};
static_assert(sizeof(Kx7350_diag_sg_entry) == 16);
struct Kx7350_diag_kernel_buffer_pci_address {
    uint32_t status;          // 0, 7, 21 (capacity too small) or 23 (no list)
    uint32_t host_buffer_id;  // in
    int32_t capacity;         // in: entries the caller's list has room for
    uint32_t count;           // out on success: entries written
    Kx7350_diag_sg_entry sg_list[1];  // the first of `capacity` entries
};
static_assert(sizeof(Kx7350_diag_kernel_buffer_pci_address) == 32);

// KX7350_DR_IOCTL_DIAG_BUFFER_HW_ADDRESS: 16 bytes in and back.
struct Kx7350_diag_buffer_hw_address {
    uint32_t status;     // 0 or 7
    uint32_t buffer_id;  // in: a buffer of this board
    uint32_t address;    // out on success: board-memory byte address
    uint32_t size;       // out on success: bytes of its region
};
static_assert(sizeof(Kx7350_diag_buffer_hw_address) == 16);

// KX7350_DR_IOCTL_DIAG_PCI_CONFIG_ACCESS: 24 bytes in and back.
constexpr uint32_t KX7350_PCI_CONFIG_READ = 1;
constexpr uint32_t KX7350_PCI_CONFIG_WRITE = 2;
constexpr uint32_t KX7350_PCI_CONFIG_ASIC_RESET = 3;
constexpr int16_t KX7350_PCI_DEV_NEXT = -1;    // the next present function after the position
constexpr int16_t KX7350_PCI_DEV_AT = 0;       // the function at the position
constexpr int16_t KX7350_PCI_DEV_ASIC = 1;     // the board's ASIC
constexpr int16_t KX7350_PCI_DEV_BRIDGE = 2;   // the board's on-board bridge
struct Kx7350_diag_pci_config_access {
    uint32_t status;  // 0 or 28
    uint32_t kind;    // KX7350_PCI_CONFIG_*
    int16_t dev_no;   // KX7350_PCI_DEV_*
    int16_t bus_no;   // in and out: bus 0-255; -1 ends a walk
    int16_t slot_no;  // device 0-31
    int16_t func_no;  // function 0-7
    uint32_t offset;  // 0-255, bits 1-0 ignored
    uint32_t value;   // in for a write, out for a read
};
static_assert(sizeof(Kx7350_diag_pci_config_access) == 24);

// KX7350_DR_IOCTL_DIAG_INTERRUPT_WAIT: 24 bytes in and back.
struct Kx7350_diag_interrupt_wait {
    uint32_t status;            // 0 or 30
    uint32_t wait_status;       // KX7350_DR_SYNC_WAIT_STATUS_OCCURRED or _TIMEOUT
    uint32_t timeout;           // ms; 0xFFFFFFFF without limit
    uint32_t offset;            // register written before the wait
    uint32_t value;             // the value written there
    uint32_t interrupt_status;  // out: the interrupt bits seen while waiting
};
static_assert(sizeof(Kx7350_diag_interrupt_wait) == 24);

// KX7350_DR_IOCTL_DIAG_CLIENTS_ASLEEP: 428 bytes in and back.
constexpr uint32_t KX7350_DIAG_SLEEPERS_MAX = 105;
struct Kx7350_diag_sleeper {
    uint16_t client;  // per-open index
    uint8_t board;
    uint8_t events;   // event identifiers the client waits for
};
static_assert(sizeof(Kx7350_diag_sleeper) == 4);
struct Kx7350_diag_sync_sleeping {
    uint32_t status;  // always 0
    uint32_t count;   // entries filled, oldest sleeper first; the rest come back as sent
    Kx7350_diag_sleeper sleeper[KX7350_DIAG_SLEEPERS_MAX];
};
static_assert(sizeof(Kx7350_diag_sync_sleeping) == 428);

// KX7350_DR_IOCTL_DIAG_CLIENT_WAKEUP: 8 bytes in and back.
constexpr uint16_t KX7350_DIAG_WAKEUP_ANY = 0xFFFF;
struct Kx7350_diag_sync_wakeup {
    uint32_t status;  // 0 one client woken, 5 no sleeper matched
    uint16_t client;  // per-open index, or KX7350_DIAG_WAKEUP_ANY
    uint16_t board;   // board number, or KX7350_DIAG_WAKEUP_ANY
};
static_assert(sizeof(Kx7350_diag_sync_wakeup) == 8);

// KX7350_DR_IOCTL_DIAG_HW_MAP: 40 bytes in and back; nothing is read. Each successful request
// maps both windows anew into the calling process; the views go when the handle closes.
struct Kx7350_diag_hw_map {
    uint32_t status;  // 0, 5, 15 or 21
    uint32_t padding0;
    uint64_t memory_uva;  // memory window (BAR0) view, high half 0; 0 when none
    uint32_t memory_size;
    uint32_t padding1;
    uint64_t register_uva;  // register window (BAR1) view; 0 when none
    uint32_t register_size;  // 4096, or 0
    uint32_t padding2;
};
static_assert(sizeof(Kx7350_diag_hw_map) == 40);
static_assert(offsetof(Kx7350_diag_hw_map, register_uva) == 24);
