// A machine whose test thread is a kernel thread, with the trace log ready as driver entry
// leaves it (default file name, driver-wide locks set up).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/records.h"
#include "platform/machine.h"
#include "tests/support/trace_log.h"

namespace kx7350_test {

struct CoreMachine {
    explicit CoreMachine(platform::MachineConfig config = {}) : machine(std::move(config)), thread(machine) {
        kx7350_log_file_name_default();
        kx7350_per_host_lock_init();
    }

    std::string log() const { return machine.read_file(kLogFile); }

    platform::Machine machine;
    platform::Machine::KernelThread thread;
};

// A zeroed board record, as attach receives its device extension.
inline std::unique_ptr<per_device> zeroed_board(uint32_t index) {
    auto board = std::make_unique<per_device>();
    board->per_device_index = index;
    return board;
}

// Mutex `m` held, for the scope's length, as the request of open `open` of board `pdev` holds it
// while it calls the driver's routines (KX7350_PRIVATE_OPEN: as the driver's own work does). The
// mutex is set up (kx7350_per_host_lock_init, kx7350_per_device_lock_init, ...).
class MutexHeld {
public:
    MutexHeld(per_device* pdev, uint32_t open, mutex_record& m) : pdev_(pdev), open_(open), m_(&m) {
        kx7350_mutex_enter(site(), KX7350_LOCK_SITE, kx7350_find_per_open(pdev_, open_), m_);
    }
    ~MutexHeld() { kx7350_mutex_exit(site(), KX7350_LOCK_SITE, kx7350_find_per_open(pdev_, open_), m_); }
    MutexHeld(const MutexHeld&) = delete;
    MutexHeld& operator=(const MutexHeld&) = delete;

private:
    kx7350_log_site site() const { return kx7350_log_site{pdev_, open_, 0, "MutexHeld"}; }
    per_device* pdev_;
    uint32_t open_;
    mutex_record* m_;
};

// The board's per_device_mutex, held as above.
struct BoardHeld : MutexHeld {
    BoardHeld(per_device* pdev, uint32_t open) : MutexHeld(pdev, open, pdev->per_device_mutex) {}
};

}  // namespace kx7350_test
