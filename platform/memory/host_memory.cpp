/*
 * Backs a machine's RAM with one memfd object mapped shared into this process, and hands its
 * frames out by reference count. The per-frame count vector is the whole state: 0 means free, and
 * reserved frames sit at 1 for good. Every call that touches the counts takes the mutex.
 * Allocation scans from one of two hints, bottom or top. A free zeroes the frame and widens the
 * hints; once enough frames have been freed, holes are punched for every free run so the host can
 * reclaim their pages.
 */
#include "host_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

namespace {

// Setup of the backing memory cannot be recovered from, so any failure aborts the process after
// reporting errno.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "host memory: %s failed (errno %d)\n", what, errno);
    std::abort();
}

}  // namespace

HostMemory::HostMemory(uint64_t bytes) {
    size_ = (bytes + kPageSize - 1) & ~(kPageSize - 1);
    // At least two frames, since frame 0 is never handed out.
    if (size_ < 2 * kPageSize) size_ = 2 * kPageSize;
    fd_ = ::memfd_create("kx7350-ram", MFD_CLOEXEC);
    if (fd_ < 0) fail("memfd_create");
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) fail("ftruncate");
    // MAP_SHARED lets other mappings of fd_ see the same bytes as the direct map.
    void* map = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd_, 0);
    if (map == MAP_FAILED) fail("mmap");
    base_ = static_cast<uint8_t*>(map);
    refs_.assign(frame_count(), 0);
    free_count_ = frame_count();
    // Only reserved frames that lie inside RAM are marked; reserved() covers frame 0 and the VGA
    // plane.
    auto reserved_end = std::min<uint64_t>(frame_count(), (kVgaPlaneAddress + kVgaPlaneBytes) >> kPageShift);
    for (uint32_t frame = 0; frame < reserved_end; ++frame) {
        if (!reserved(frame)) continue;
        refs_[frame] = 1;  // out of the pool for good
        --free_count_;
    }
    low_hint_ = 1;
    high_hint_ = frame_count() - 1;
    // A quarter of RAM, at most 64 MiB, held by free frames before it goes back.
    give_back_after_ = std::max<uint32_t>(1, std::min<uint32_t>(frame_count() / 4, 16384));
}

HostMemory::~HostMemory() {
    ::munmap(base_, size_);
    ::close(fd_);
}

bool HostMemory::direct_physical(const void* pointer, uint64_t* physical) const {
    auto p = reinterpret_cast<uintptr_t>(pointer);
    auto b = reinterpret_cast<uintptr_t>(base_);
    if (p < b || p - b >= size_) return false;
    *physical = p - b;
    return true;
}

void HostMemory::set_placement(FramePlacement placement) {
    std::lock_guard lock(mutex_);
    placement_ = placement;
}

FramePlacement HostMemory::placement() const {
    std::lock_guard lock(mutex_);
    return placement_;
}

void HostMemory::take(uint32_t frame) {
    refs_[frame] = 1;
    --free_count_;
}

bool HostMemory::allocate_frames(uint32_t count, uint32_t* frames) {
    std::lock_guard lock(mutex_);
    if (count == 0) return true;
    // Fails before taking anything when too few frames are free.
    if (count > free_count_) return false;
    uint32_t n = 0;
    if (placement_ == FramePlacement::adjacent) {
        // Ascending scan: frames come out in increasing order, so the memory manager can use the
        // direct map for them when they happen to be consecutive. Every free frame lies between
        // the hints, so the scan meets count free frames.
        for (uint32_t f = low_hint_; n < count; ++f)
            if (is_free(f)) frames[n++] = f;
        low_hint_ = frames[count - 1] + 1;
    } else {
        // Descending scan from the top; frames come out in decreasing order.
        for (uint32_t f = high_hint_; n < count; --f)
            if (is_free(f)) frames[n++] = f;
        high_hint_ = frames[count - 1] - 1;
    }
    for (uint32_t i = 0; i < count; ++i) take(frames[i]);
    return true;
}

uint32_t HostMemory::allocate_run(uint32_t count, uint64_t limit) {
    std::lock_guard lock(mutex_);
    if (count == 0 || count > free_count_) return 0;
    // Only frames wholly under `limit` qualify: a limit of 0x5000 allows frames 1 to 4.
    uint64_t end = std::min<uint64_t>(limit, size_) >> kPageShift;  // frames below `end` qualify
    uint32_t run = 0;
    // The scan starts at frame 1, so 0 can mean no run, and the first fit is taken. Example: count
    // 3 with frames 5, 6 and 7 free reaches run 3 at f = 7, so first = 5.
    for (uint64_t f = 1; f < end; ++f) {
        run = is_free(static_cast<uint32_t>(f)) ? run + 1 : 0;
        if (run == count) {
            auto first = static_cast<uint32_t>(f + 1 - count);
            for (uint32_t i = 0; i < count; ++i) take(first + i);
            return first;
        }
    }
    return 0;
}

void HostMemory::reference(uint32_t frame) {
    // Reserved frames are never counted, and the test reads no shared state, so it needs no lock.
    if (reserved(frame)) return;
    std::lock_guard lock(mutex_);
    reference_locked(frame);
}

void HostMemory::reference_pages(const uint64_t* physicals, uint32_t count) {
    std::lock_guard lock(mutex_);
    for (uint32_t i = 0; i < count; ++i) {
        if (!contains(physicals[i], kPageSize)) continue;
        auto frame = static_cast<uint32_t>(physicals[i] >> kPageShift);
        if (!reserved(frame)) reference_locked(frame);
    }
}

void HostMemory::reference_locked(uint32_t frame) {
    // A frame outside RAM aborts rather than indexing past the counts.
    if (frame >= frame_count()) {
        std::fprintf(stderr, "host memory: reference to frame %u outside RAM\n", frame);
        std::abort();
    }
    // A free frame mapped by a view of physical memory is held out of the pool while mapped.
    if (refs_[frame] == 0) --free_count_;
    ++refs_[frame];
}

void HostMemory::release(uint32_t frame) {
    if (reserved(frame)) return;
    std::lock_guard lock(mutex_);
    release_locked(frame);
}

void HostMemory::release_frames(const uint32_t* frames, uint32_t count) {
    std::lock_guard lock(mutex_);
    for (uint32_t i = 0; i < count; ++i)
        if (contains(uint64_t{frames[i]} << kPageShift, kPageSize) && !reserved(frames[i])) release_locked(frames[i]);
}

void HostMemory::release_locked(uint32_t frame) {
    // A release of a free frame or one outside RAM aborts instead of corrupting the counts.
    if (frame >= frame_count() || refs_[frame] == 0) {
        std::fprintf(stderr, "host memory: release of free frame %u\n", frame);
        std::abort();
    }
    if (--refs_[frame] != 0) return;
    // Nothing of the last owner reaches the next one.
    std::memset(direct(uint64_t{frame} << kPageShift), 0, kPageSize);
    ++free_count_;
    // Widening the hints keeps every free frame between them.
    if (frame < low_hint_) low_hint_ = frame;
    if (frame > high_hint_) high_hint_ = frame;
    if (++freed_since_give_back_ >= give_back_after_) give_back_locked();
}

void HostMemory::give_back_locked() {
    freed_since_give_back_ = 0;
    const uint32_t frames = frame_count();
    // Starts at frame 1 and skips reserved frames, so their memory is never punched.
    for (uint32_t first = 1; first < frames;) {
        if (!is_free(first) || reserved(first)) {
            ++first;
            continue;
        }
        uint32_t end = first + 1;
        while (end < frames && is_free(end) && !reserved(end)) ++end;
        ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(uint64_t{first} << kPageShift),
                    static_cast<off_t>(uint64_t{end - first} << kPageShift));
        first = end;
    }
}

uint32_t HostMemory::references(uint32_t frame) const {
    std::lock_guard lock(mutex_);
    // A frame outside RAM answers 0.
    return frame < frame_count() ? refs_[frame] : 0;
}

uint32_t HostMemory::free_frames() const {
    std::lock_guard lock(mutex_);
    return free_count_;
}

}  // namespace platform
