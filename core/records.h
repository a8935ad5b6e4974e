// The driver's state: per_host (one for the driver), per_device (one per board, the device
// object's extension) and per_open (sixteen per board, one per open handle).
//
// Plain records of fixed-size tables: finding the state of a board, handle, event, identifier
// or mapping is a direct index, never an allocation. Sub-records owned by other components live
// in their own headers. Members named like their type are declared with `struct` so the name
// keeps meaning the type inside these records.
#pragma once

#include <cstdint>

#include "core/locks.h"
#include "core/reset_steps.h"
#include "core/trace.h"
#include "hostmem/hostmem_record.h"
#include "hwctl/board_drain.h"
#include "hwctl/cqueue_record.h"
#include "hwctl/event_record.h"
#include "hwmem/hwmem_record.h"
#include "include/kx7350_ioctl.h"
#include "platform/kernel/io_types.h"
#include "platform/kernel/kernel.h"
#include "render/render_cache_record.h"

// ---- Limits ----
constexpr uint32_t KX7350_MAX_OPENS = 16;            // per_open slots per board
constexpr uint32_t KX7350_DPC_COUNT = 32;            // DPC objects per board
constexpr uint32_t KX7350_ISR_DATA_QUEUE_SIZE = 32;  // interrupt-status ring words
constexpr uint32_t KX7350_MAX_HOST_BUFFERS = 256;    // driver-wide host buffers
constexpr uint32_t KX7350_MAX_KERNEL_MAPPINGS = 256; // driver-wide host-buffer mappings
constexpr uint32_t KX7350_LOG_FILE_NAME_CHARS = 256;

struct per_device;
struct per_open;

// The two PCI windows of a board; set by start, the kernel addresses cleared by stop.
struct hw_mapping {
    uint64_t register_physical;  // translated address of the 4 KB register window (BAR1)
    uint64_t register_bus;       // raw (bus) address of the register window
    uint8_t* register_kva;       // kernel mapping of the register window; nullptr when stopped
    uint64_t memory_physical;    // translated address of the memory window (BAR0)
    uint64_t memory_bus;         // raw (bus) address of the memory window
    uint8_t* memory_kva;         // kernel mapping of the memory window's start, or nullptr
    uint32_t memory_mapped;      // bytes mapped at memory_kva
};

// Timing statistics of a board in processor cycles; per-class arrays by event class.
struct timers {
    uint64_t start_tsc;
    uint64_t event_life[KX7350_EVENT_CLASSES];     // queueing to retirement, summed
    uint64_t event_exec[KX7350_EVENT_CLASSES];     // first sighting pending to retirement, summed
    uint32_t retired_count[KX7350_EVENT_CLASSES];
    uint64_t interrupt_time;                       // service thread per wake-up, summed
    uint32_t interrupt_count;
    uint64_t sync_wait[KX7350_EVENT_CLASSES];      // clients asleep in the sync wait
    uint32_t sync_count[KX7350_EVENT_CLASSES];
};

// The cycles between two time-stamp readings, as the statistics add them: a difference counts
// only when both readings are positive as signed numbers (an unset stamp is 0).
inline uint64_t kx7350_cycles_between(uint64_t from, uint64_t to) {
    return static_cast<int64_t>(from) > 0 && static_cast<int64_t>(to) > 0 ? to - from : 0;
}

// What an open handle needs for its user mappings.
struct per_os_record {
    HANDLE physical_memory_handle;     // the physical-memory section, opened on first use
    void* physical_memory_section;     // its referenced section object
    OBJECT_ATTRIBUTES object_attributes;
};

// An event a sleeping client waits for; occurred: 0 pending, 1 occurred, 3 failed.
struct event_list_entry {
    uint32_t event_id;
    uint32_t occurred;
};

struct per_open {
    per_os_record per_os;
    mutex_record per_open_mutex;        // id 0x02: open, close and portal mapping of the handle
    mutex_record per_open_ioctl_mutex;  // id 0x01: one device-control call at a time
    uint32_t held_mutexes;              // ids taken through MUTEX_ENTER by this handle's request
    per_open* list_prev;                // links of the one wait list the handle is on;
    per_open* list_next;                // pointing to itself: on no list
    KEVENT wait_event;                  // synchronisation event: the handle's wake-up
    event_list_entry event_list[KX7350_DR_SYNC_MAX_EVENTS];
    struct per_device* per_device;      // the owning board
    uint32_t interrupt_wait_mask;
    uint32_t wait_mode;                 // sync mode, queue space wanted, or interrupt bits seen
    uint8_t per_open_index;
    uint8_t in_use;
    uint16_t queue_space_wait;
    uint8_t event_count;
    uint8_t interrupt_waiting;
    uint32_t locked_user_buffers;       // transfers holding locked pages; exact, no 8-bit wrap
};

struct per_device {
    // Written by the Windows driver shell.
    KINTERRUPT* interrupt_object;
    DEVICE_OBJECT* device_object;
    DEVICE_OBJECT* physical_device_object;
    HANDLE isr_sw_thread;
    KDPC dpc[KX7350_DPC_COUNT];
    uint32_t dpc_index;  // next DPC to queue, modulo 32 (interrupt routine only)
    // Wake-ups of words whose DPC was still queued when their turn came: the next DPC that runs
    // gives them with its own (interrupt routine and DPCs, atomically).
    uint32_t dpc_wakeups_owed;
    KSPIN_LOCK interrupt_lock;
    UNICODE_STRING dos_device_name;
    uint32_t link_created;
    uint32_t attached;
    uint32_t started;
    uint32_t hold_requests;
    KEVENT remove_event;
    KEVENT stop_event;
    DEVICE_OBJECT* lower_device_object;
    LIST_ENTRY hold_queue;
    KSPIN_LOCK hold_queue_lock;
    int32_t io_count;
    uint32_t device_power_state;
    UNICODE_STRING interface_name;

    mutex_record per_device_mutex;  // id 0x04: all work on the board
    mutex_record counter_mutex;     // id 0x20: set up and released, never taken
    struct per_open per_open[KX7350_MAX_OPENS];
    uint32_t open_count;
    uint32_t per_device_index;  // board number 0 to 7
    struct hw_mapping hw_mapping;
    uint8_t interrupt_line;
    uint16_t pci_subsystem_id;
    uint8_t pci_revision;
    uint32_t early_revision;
    uint32_t memory_size;   // MB
    uint32_t bar0_size_mb;  // MB
    semaphore_record isr_sw_wakeup;
    uint32_t isr_sw_state;  // 0, 1 starting, 2 stopping, 3 ended
    semaphore_record isr_sw_exit;
    uint32_t interrupt_connected;
    uint32_t sync_sleepers;
    uint32_t hardware_dead;
    // Resets of the board (the Reset register written, or a pulse of its bridge's bus), counted by
    // kx7350_hw_reset and kx7350_bus_pulse: whoever queued an on-board copy learns from it whether
    // the copy can still run, and a sleeper whether its board was reset while it slept (atomic
    // access).
    uint32_t board_resets;
    struct per_open* interrupt_wait_list;
    uint32_t interrupt_mask;
    uint32_t buffer_id_generation;
    // Ring between the interrupt routine (writer) and the service thread (reader).
    uint32_t isr_data_queue[KX7350_ISR_DATA_QUEUE_SIZE];
    uint32_t isr_data_queue_write;
    uint32_t isr_data_queue_read;
    hwmem_record hwmem;  // also holds compact_enabled
    struct event_table event_table[KX7350_EVENT_CLASSES];
    uint32_t region_size;
    uint32_t hw_map_count;
    // Transfers between taking the board for their first chunk and their last commit or their
    // failure; a portal mapping is refused while any is (guarded by per_device_mutex).
    uint32_t transfers_building;
    struct mapping_data_structure mapping_data_structure[KX7350_MAX_MAPPINGS];
    struct port_record port_record[KX7350_MAX_PORTS];
    uint32_t region_in_use[KX7350_PORTAL_REGIONS];
    uint32_t queue_map[KX7350_EVENT_CLASSES];  // event class -> hardware queue
    struct render_cache render_cache;
    struct cqueue cqueue[KX7350_EVENT_CLASSES];
    // Whether a compaction or resize drains the board while it waits for other clients' work
    // (hwctl/board_drain.h): work that would queue sleeps at it meanwhile.
    struct board_drain drain;
    hostmem_buffer_record cqueue_memory;  // the queues' contiguous host block
    uint16_t pci_bus;
    uint16_t pci_slot;
    uint16_t bridge_bus;
    uint16_t bridge_slot;
    // Peer board on the same bus, or -1. Written by start, read whole anywhere (atomic access).
    int32_t peer_index;
    // 1 while a board-to-board copy between this board and its peer is being queued; another copy
    // waits for it, so that the two never interleave their blocks (guarded by per_device_mutex).
    // peer_copy_idle is set while it is 0: the other copy sleeps on it holding neither board.
    uint32_t peer_copy_busy;
    KEVENT peer_copy_idle;
    // 1 while one thread holds this board's and its peer's per_device_mutex together (written
    // under both): whoever holds this board's mutex then holds the peer's too.
    uint32_t peer_pair_held;
    // Requests of other boards' handles that hold this board (core/board_hold.h; guarded by
    // per_host_mutex); holds_gone is set while it is 0. The stop waits for it.
    uint32_t board_holds;
    KEVENT holds_gone;
    // Work a full reset of the peer (a higher board, whose reset could not take this board's
    // mutex) left for this board: KX7350_PEER_RESET_OWED, with KX7350_PEER_RESET_UNLOAD when this
    // board's unload queue holds source halves of copies into the peer; and
    // KX7350_PEER_RESET_PULSED when another board's reset pulsed the bus behind their bridge, which
    // asks for this board's own full reset. Set without this board's mutex (atomic access); done by
    // this board's service thread or the next holder of both.
    uint32_t peer_reset_owed;
    // Set by the one giver of a wake-up of the service thread for owed work, while that wake-up
    // may still be in the semaphore; cleared by the thread (hwctl/isr.h; atomic access).
    uint32_t owed_work_wakeup;
    // Load counts this board keeps on the destination buffers of copies from its peer whose own
    // halves a full reset threw away, until the peer's halves are gone too (per buffer slot).
    uint8_t peer_held_loads[KX7350_MAX_HW_BUFFERS];
    struct timers timers;
};

struct per_host {
    uint64_t debug_level;  // trace mask: bit (level << 4 * module)
    WCHAR log_file_name[KX7350_LOG_FILE_NAME_CHARS];
    uint32_t log_file_name_length;  // bytes, no terminator
    uint32_t system_power_state;
    uint32_t pci_br_lt;
    uint32_t pci_br_cls;
    uint32_t pci_bar0_max_size_mb;
    uint32_t force_pci_rev;
    uint32_t cpu_mhz;  // 0: not available
    uint32_t global_open_count;
    uint32_t board_count;
    uint32_t board_select_next;
    uint32_t timeout[KX7350_EVENT_CLASSES];  // ms
    uint32_t debug_render_dump;
    // The handshake value of the last board-to-board copy (atomic access): each copy takes the
    // next, so that a go or done flag left by a thrown-away copy matches no later copy.
    uint32_t peer_copy_token;
    uint32_t queue_sync;
    uint32_t dma_workaround_level;
    per_device* board_table[KX7350_MAX_BOARDS];
    per_open* sync_sleeper_list;
    uint32_t kernel_mappings[KX7350_MAX_KERNEL_MAPPINGS];  // all ones = free
    struct hostmem_buffer_record hostmem_buffer_record[KX7350_MAX_HOST_BUFFERS];
    // 1 once the two driver-wide host-buffer tables above are set up: once per driver load, so
    // that a board start never disturbs another board's host buffers and mappings.
    uint32_t hostmem_tables_ready;
    // Live views of boards' memory windows in client processes (core/window_views.h; atomic).
    uint32_t window_views;
    // The routines of other components that the resets call; filled once by driver entry.
    struct kx7350_reset_steps reset_steps;
    mutex_record per_host_mutex;  // id 0x08
    // id 0x10: held by every pulse of a bridge's secondary bus and by every reset of a board
    // (hwctl/bus_pulse.h), so that pulses never overlap and no reset meets one.
    mutex_record bus_reset_mutex;
    // The pulses of bridges' secondary buses under way, from before each looks for the boards it
    // reaches until it has marked them, and those ended so far (guarded by per_host_mutex);
    // pulses_settled is set while none is under way (hwctl/bus_pulse.h).
    uint32_t pulses_under_way;
    uint32_t pulses_ended;
    KEVENT pulses_settled;
    mutex_record log_mutex;       // id 0x40, taken directly by the trace writer
    // Every configuration cycle of mechanism #1 the driver makes, on any board, holds it: the
    // address latch at port 0xCF8 is one for the whole machine.
    KSPIN_LOCK pci_config_lock;
    uint32_t bsod_armed;
    void* bsod_destination;
    void* bsod_source;
    KBUGCHECK_CALLBACK_RECORD crash_callback_record;

    // The trace writer's file line, used only under log_mutex.
    kx7350_log_line log_line;
    LARGE_INTEGER log_time;
    TIME_FIELDS log_time_fields;

    // Set once the load-time values are in place (the driver image's static initialiser).
    uint32_t image_loaded;
    // 1 once the first register-trace line has been headed by the names line (0 at load).
    uint32_t trace_names_written;
};

// The driver-wide record of the machine the calling thread works for.
per_host* kx7350_host();

// Whether the board is in service. Start sets the flag last and stop clears it first, both under
// the board's per_device_mutex: a request that finds it set under that mutex works on a board
// whose resources stay until it lets the mutex go. Read whole anywhere else.
inline bool kx7350_board_started(const per_device* device) {
    return __atomic_load_n(&device->started, __ATOMIC_ACQUIRE) != 0;
}

// The board's resets so far (per_device.board_resets).
inline uint32_t kx7350_board_resets(const per_device* device) {
    return __atomic_load_n(&device->board_resets, __ATOMIC_ACQUIRE);
}

// Bits of per_device.peer_reset_owed.
constexpr uint32_t KX7350_PEER_RESET_OWED = 1;
constexpr uint32_t KX7350_PEER_RESET_UNLOAD = 2;
// The board's own full reset, after another board's reset pulsed the bus behind their bridge.
constexpr uint32_t KX7350_PEER_RESET_PULSED = 4;

// Whether a pulse of the bus left the board owed its own full reset, which will fail every event
// pending on it. The peer part a peer's full reset leaves (KX7350_PEER_RESET_OWED) is not such a
// reset: it resets only the queues that hold halves of copies between the two boards.
inline bool kx7350_pulsed_reset_owed(const per_device* device) {
    return (__atomic_load_n(&device->peer_reset_owed, __ATOMIC_ACQUIRE) & KX7350_PEER_RESET_PULSED) != 0;
}

// The caller's per_open, or nullptr for KX7350_PRIVATE_OPEN (or an index that names no slot).
inline per_open* kx7350_find_per_open(per_device* device, uint32_t index) {
    if (!device || index >= KX7350_MAX_OPENS) return nullptr;
    return &device->per_open[index];
}
inline const per_open* kx7350_find_per_open(const per_device* device, uint32_t index) {
    if (!device || index >= KX7350_MAX_OPENS) return nullptr;
    return &device->per_open[index];
}
