// The driver's trace log: one line per message, stamped with the local time, the board, the open
// and the processor, filtered by the 64-bit mask per_host.debug_level (four level bits for each
// of sixteen modules).
//
// A trace site takes its context from the routine it sits in:
//   - the module: every source file states KX7350_TRACE_MODULE(m) once at file scope; a routine
//     of another module in that file states it again at the top of its body;
//   - the board: a local or parameter named `pdev` (per_device*), else none ("--");
//   - the open: a local or parameter named `per_open_index`, else KX7350_PRIVATE_OPEN (99);
//   - the routine's name: __func__.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/kernel/kernel.h"

struct per_device;

// Levels: the value passed at a trace site. LOG_ALWAYS skips the mask and prints no name.
constexpr uint32_t LOG_ERROR = 1;
constexpr uint32_t LOG_TRACE = 2;
constexpr uint32_t LOG_INFO = 4;
constexpr uint32_t LOG_DETAIL = 8;
constexpr uint32_t LOG_ALWAYS = 99;

// Modules: the sixteen nibbles of the mask.
constexpr uint32_t KX7350_MODULE_ENTRY = 0;     // entry/unload, attach/detach, start/stop, locks, set-up
constexpr uint32_t KX7350_MODULE_OPEN = 1;      // open and close
constexpr uint32_t KX7350_MODULE_IOCTL = 2;     // device-control entry, board selection, dispatcher
constexpr uint32_t KX7350_MODULE_HWMEM = 3;     // board memory
constexpr uint32_t KX7350_MODULE_DMA = 4;       // load and unload
constexpr uint32_t KX7350_MODULE_MAPPING = 5;   // user mappings, bus-address lists, portals, peers
constexpr uint32_t KX7350_MODULE_HOSTMEM = 6;   // host buffers
constexpr uint32_t KX7350_MODULE_RENDER = 7;    // rendering
constexpr uint32_t KX7350_MODULE_ISR = 8;       // interrupt path
constexpr uint32_t KX7350_MODULE_PCI = 9;       // PCI configuration, array addressing, resets
constexpr uint32_t KX7350_MODULE_SYNC = 10;     // wait primitive, sync and abort
constexpr uint32_t KX7350_MODULE_CQUEUE = 11;   // command queues, command-block dumper
constexpr uint32_t KX7350_MODULE_PNP = 12;      // Plug and Play, power, crash image
constexpr uint32_t KX7350_MODULE_SIM = 13;      // simulated access
constexpr uint32_t KX7350_MODULE_DEBUG = 14;    // debug and diagnostic requests, dumps
constexpr uint32_t KX7350_MODULE_CLEANUP = 15;  // cleanup, shutdown, hold queue, configuration

// Per-open index of the driver's own work (no open handle); never names a slot.
constexpr uint32_t KX7350_PRIVATE_OPEN = 99;

constexpr uint32_t KX7350_LOG_LINE_SIZE = 256;

// Context fallbacks for routines without a board or an open; a parameter or local of the same
// name hides them.
inline constexpr per_device* pdev = nullptr;
inline constexpr uint32_t per_open_index = KX7350_PRIVATE_OPEN;

// Declares the trace module of the code that follows (stored as the mask shift 4 * m).
#define KX7350_TRACE_MODULE(m) [[maybe_unused]] static constexpr uint32_t kx7350_trace_shift = 4u * (m)

// Where a trace line comes from.
struct kx7350_log_site {
    const per_device* device;  // nullptr: no board
    uint32_t open;             // per-open index, or KX7350_PRIVATE_OPEN
    uint32_t shift;            // 4 * module
    const char* name;          // routine name; nullptr or "" prints none
};

#define KX7350_LOG_SITE (kx7350_log_site{pdev, static_cast<uint32_t>(per_open_index), kx7350_trace_shift, __func__})

// One line in a 256-byte buffer with its write position.
struct kx7350_log_line {
    char text[KX7350_LOG_LINE_SIZE];
    char* position;
};

// True when a line of `level` from the module at `shift` passes the mask (read afresh, no lock).
bool kx7350_log_enabled(uint32_t shift, uint32_t level);

// The trace mask (per_host.debug_level), read and replaced whole without a lock.
uint64_t kx7350_log_mask();
void kx7350_log_mask_set(uint64_t mask);

// The file line: header, message, line-end fix, appended to the log file under log_mutex.
void kx7350_log_emit(const kx7350_log_site& site, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The debugger line: same header, built in a buffer of its own, handed to DbgPrint; no lock.
void kx7350_isr_log_emit(const kx7350_log_site& site, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define KX7350_LOG(level, format, ...)                                                   \
    do {                                                                                 \
        if (kx7350_log_enabled(kx7350_trace_shift, (level)))                             \
            kx7350_log_emit(KX7350_LOG_SITE, (level), format __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

#define KX7350_ISR_LOG(level, format, ...)                                                   \
    do {                                                                                     \
        if (kx7350_log_enabled(kx7350_trace_shift, (level)))                                 \
            kx7350_isr_log_emit(KX7350_LOG_SITE, (level), format __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

// Lines that report an event started or finished are tested against module 10's detail bit
// wherever they are written.
#define KX7350_EVENT_LOG(format, ...)                                                                    \
    do {                                                                                                 \
        if (kx7350_log_enabled(4u * KX7350_MODULE_SYNC, LOG_DETAIL))                                     \
            kx7350_log_emit(KX7350_LOG_SITE, LOG_DETAIL, format __VA_OPT__(, ) __VA_ARGS__);              \
    } while (0)

// Puts the default log file name "\??\C:\kx7350log.txt" into per_host (driver entry).
void kx7350_log_file_name_default();

// Appends a finished text to the log file (opened, appended and closed). No header, no mask test.
// Returns the open's status when it fails, else the close's.
NTSTATUS kx7350_log_write(const char* text);

// Formats at the write position of the file line buffer (caller holds log_mutex). Returns the
// characters written.
int kx7350_log_format(const char* format, va_list args);
// Formats at the write position of a debugger line buffer of the caller's own.
int kx7350_isr_log_format(kx7350_log_line* line, const char* format, va_list args);
// Formats into a caller's buffer of `size` bytes (the NUL included); a text that does not fit
// is cut and NUL-terminated. Returns the characters written.
int kx7350_format_to_buffer(char* buffer, uint32_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
