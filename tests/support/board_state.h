// A board's records read between requests as the driver's own routines read them: from a kernel
// thread of the machine, with the board's mutex held.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/locks.h"
#include "core/records.h"
#include "core/trace.h"
#include "hwmem/hwmem_record.h"
#include "platform/machine.h"

namespace kx7350_test {

// Runs `look(pdev)` with the board's mutex held and answers what it answers. The lock's trace
// lines go under the trace bits of `Module`, the suite's own.
template <uint32_t Module, typename Look>
auto with_board_held(platform::Machine& machine, per_device* pdev, Look look) {
    KX7350_TRACE_MODULE(Module);
    platform::Machine::KernelThread thread(machine);
    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    if constexpr (std::is_void_v<std::invoke_result_t<Look&, per_device*>>) {
        look(pdev);
        MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    } else {
        auto result = look(pdev);
        MUTEX_EXIT(nullptr, pdev->per_device_mutex);
        return result;
    }
}

// Where the board keeps buffer `id` now (compaction moves buffers).
template <uint32_t Module>
uint32_t buffer_address(platform::Machine& machine, per_device* pdev, uint32_t id) {
    return with_board_held<Module>(machine, pdev, [id](per_device* p) {
        return p->hwmem.buffer_info[id & 0xFF].buffer_record->address;
    });
}

// The length of a circular list of opens (the sleepers, an interrupt-wait list) whose head `head`
// points to, read under `lock`; at most 1000, where a broken list would go round for ever.
template <uint32_t Module>
unsigned count_listed(platform::Machine& machine, mutex_record& lock, per_open* const& head) {
    KX7350_TRACE_MODULE(Module);
    platform::Machine::KernelThread thread(machine);
    MUTEX_ENTER(nullptr, lock);
    unsigned count = 0;
    if (const per_open* first = head) {
        const per_open* po = first;
        do {
            ++count;
            po = po->list_next;
        } while (po != first && count < 1000);
    }
    MUTEX_EXIT(nullptr, lock);
    return count;
}

}  // namespace kx7350_test
