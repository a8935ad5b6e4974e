// Client views of the boards' memory windows.
#include "core/window_views.h"

#include "core/records.h"

// Checks whether a client's buffer pages, or an MDL's locked frames, fall inside the memory window
// of any started board. It also keeps a count of live window views so the page walk can be skipped
// while none exist. Each check builds a local windows snapshot of the board table under
// per_host_mutex, then tests each page's physical address against the snapshot's ranges.
KX7350_TRACE_MODULE(KX7350_MODULE_ENTRY);

namespace {

constexpr uint64_t kPageBytes = 4096;

// The memory windows of the started boards, [first, first + bytes) each.
struct windows {
    uint64_t first[KX7350_MAX_BOARDS];
    uint64_t bytes[KX7350_MAX_BOARDS];
    uint32_t count = 0;

    windows() {
        for (per_device*& slot : kx7350_host()->board_table) {
            const per_device* board = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
            // Start sets the window's address before it marks the board started.
            if (!board || !kx7350_board_started(board) || board->hw_mapping.memory_physical == 0) continue;
            first[count] = board->hw_mapping.memory_physical;
            // Size in MB shifted by 20 gives bytes: 256 MB becomes 0x10000000.
            bytes[count] = uint64_t{board->bar0_size_mb} << 20;
            ++count;
        }
    }
    // The subtraction form avoids computing first + bytes, which could overflow for a window at
    // the top of the address space.
    bool hold(uint64_t address) const {
        for (uint32_t i = 0; i < count; ++i)
            if (address >= first[i] && address - first[i] < bytes[i]) return true;
        return false;
    }
};

}  // namespace

void kx7350_window_view_made() { __atomic_add_fetch(&kx7350_host()->window_views, 1, __ATOMIC_ACQ_REL); }

void kx7350_window_view_gone() { __atomic_sub_fetch(&kx7350_host()->window_views, 1, __ATOMIC_ACQ_REL); }

bool kx7350_window_pages_in(uintptr_t address, uint32_t length) {
    MUTEX_REQUIRE(nullptr, kx7350_host()->per_host_mutex);
    if (length == 0 || __atomic_load_n(&kx7350_host()->window_views, __ATOMIC_ACQUIRE) == 0) return false;
    const windows w;
    // Starts at the page holding address: address 0x1FF0 with length 0x20 visits pages 0x1000 and
    // 0x2000.
    for (uint64_t page = address & ~(kPageBytes - 1); page < uint64_t{address} + length; page += kPageBytes) {
        const PHYSICAL_ADDRESS physical = MmGetPhysicalAddress(reinterpret_cast<void*>(static_cast<uintptr_t>(page)));
        // A zero physical address means the page has no translation, so it is not counted.
        if (physical.QuadPart != 0 && w.hold(static_cast<uint64_t>(physical.QuadPart))) return true;
    }
    return false;
}

bool kx7350_window_frames_in(const MDL* mdl) {
    MUTEX_REQUIRE(nullptr, kx7350_host()->per_host_mutex);
    const windows w;
    if (w.count == 0) return false;
    const uint64_t start = reinterpret_cast<uintptr_t>(mdl->StartVa) + mdl->ByteOffset;
    // Pages spanned, counting partial ones: start 0x1FF0 and ByteCount 0x20 give 3 - 1 = 2.
    const uint64_t pages = (start + mdl->ByteCount + kPageBytes - 1) / kPageBytes - start / kPageBytes;
    const PFN_NUMBER* frames = MmGetMdlPfnArray(const_cast<MDL*>(mdl));
    for (uint64_t i = 0; i < pages; ++i)
        if (w.hold(uint64_t{frames[i]} * kPageBytes)) return true;
    return false;
}
