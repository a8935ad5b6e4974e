// Ordered, timed mutexes and the counting semaphores of the interrupt path.
//
// Each mutex's id is a single bit that is also its rank: a request takes mutexes in increasing
// id and releases them in reverse. The caller's per_open keeps the ids its request holds, so the
// macros can report a breach of that order (at error level, then proceed). Work done for
// KX7350_PRIVATE_OPEN passes no per_open: its order is timed, never checked. A routine's
// requirement that its caller hold a mutex is checked for every caller, the driver's own work
// included: the kernel knows which thread owns each mutex, whatever board it belongs to. All
// lines are the calling routine's trace lines.
// A breach also asks the kernel debugger to stop at the macro's use, as a checked build's
// assertion does (RtlAssert); with no debugger to stop in, the call goes on all the same.
#pragma once

#include <cstdint>

#include "core/trace.h"
#include "platform/kernel/kernel.h"

struct per_device;
struct per_open;

// Ids in lock order.
constexpr uint32_t KX7350_MUTEX_PER_OPEN_IOCTL = 0x01;
constexpr uint32_t KX7350_MUTEX_PER_OPEN = 0x02;
constexpr uint32_t KX7350_MUTEX_PER_DEVICE = 0x04;
constexpr uint32_t KX7350_MUTEX_PER_HOST = 0x08;
constexpr uint32_t KX7350_MUTEX_BUS_RESET = 0x10;
constexpr uint32_t KX7350_MUTEX_COUNTER = 0x20;
constexpr uint32_t KX7350_MUTEX_LOG = 0x40;

constexpr int32_t KX7350_SEMAPHORE_LIMIT = 33;

struct mutex_record {
    uint32_t id;
    uint32_t initialized;
    FAST_MUTEX lock;       // not recursive
    uint64_t acquired_at;  // cycle count right after the last acquisition
    uint64_t held_total;   // cycles between acquisition and release, summed
    uint64_t wait_total;   // cycles spent waiting to acquire, summed
    uint32_t count;        // acquisitions
};

struct semaphore_record {
    KSEMAPHORE semaphore;  // count 0, limit KX7350_SEMAPHORE_LIMIT
    uint32_t initialized;
};

// po: the caller's per_open, or nullptr for KX7350_PRIVATE_OPEN (no order checks, held set
// untouched). A routine that requires a lock checks it at its entry with MUTEX_REQUIRE(po, m),
// once for each mutex it names, on each board: the calling thread must own m. po only fills the
// report's held set (none for nullptr), so any open, or nullptr, names the caller there.
#define MUTEX_ENTER(po, m) kx7350_mutex_enter(KX7350_LOG_SITE, KX7350_LOCK_SITE, (po), &(m))
#define MUTEX_EXIT(po, m) kx7350_mutex_exit(KX7350_LOG_SITE, KX7350_LOCK_SITE, (po), &(m))
#define MUTEX_REQUIRE(po, m) kx7350_mutex_require(KX7350_LOG_SITE, KX7350_LOCK_SITE, (po), &(m))
// The opposite, for a routine whose caller must not hold m (it takes m itself, or sleeps).
#define MUTEX_FORBID(po, m) kx7350_mutex_forbid(KX7350_LOG_SITE, KX7350_LOCK_SITE, (po), &(m))
// Release by one with priority boost 2.
#define SEMAPHORE_GIVE(s) kx7350_semaphore_give(KX7350_LOG_SITE, &(s))
// Wait for one; ms -1 waits without limit. Answers STATUS_SUCCESS or STATUS_TIMEOUT.
#define SEMAPHORE_TAKE(s, ms) kx7350_semaphore_take(KX7350_LOG_SITE, &(s), (ms))

// Where a lock macro is used in the source: where the debugger stops on a breach.
struct kx7350_lock_site {
    const char* file;
    uint32_t line;
};
#define KX7350_LOCK_SITE (kx7350_lock_site{__FILE__, __LINE__})

void kx7350_mutex_enter(const kx7350_log_site& site, const kx7350_lock_site& at, per_open* po, mutex_record* m);
void kx7350_mutex_exit(const kx7350_log_site& site, const kx7350_lock_site& at, per_open* po, mutex_record* m);
void kx7350_mutex_require(const kx7350_log_site& site, const kx7350_lock_site& at, const per_open* po,
                          const mutex_record* m);
void kx7350_mutex_forbid(const kx7350_log_site& site, const kx7350_lock_site& at, const per_open* po,
                         const mutex_record* m);
void kx7350_semaphore_give(const kx7350_log_site& site, semaphore_record* s);
NTSTATUS kx7350_semaphore_take(const kx7350_log_site& site, semaphore_record* s, int32_t ms);

// Set-up and release: each set-up skips a record whose flag is already 1; the release routines
// only clear flags. All answer 0.
int kx7350_per_host_lock_init();
int kx7350_per_host_lock_cleanup();
int kx7350_per_device_lock_init(per_device* pdev);
int kx7350_per_device_lock_cleanup(per_device* pdev);
int kx7350_per_open_lock_init(per_device* pdev);
int kx7350_per_open_lock_cleanup(per_device* pdev);
