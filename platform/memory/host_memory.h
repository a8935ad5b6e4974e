// Host RAM of one machine: one shared-memory object of page frames, mapped once into this
// process as the "direct map" (physical address p is at direct(p)), plus the allocator of its
// frames. RAM is sparse: a page that was never touched costs nothing. A freed frame is zeroed at
// once (it reads as zero when it is handed out again) and keeps its memory for the next owner;
// free frames give their memory back to the host in batches, once many have gathered, so that
// no free costs a hole punched in the RAM object (and every mapping of it flushed) by itself.
//
// Frames are reference counted: whoever maps or pins a frame (a kernel allocation, a client's
// private page, a section view, a locked MDL) holds one reference, and the frame returns to
// the free pool only when the last one is dropped. So memory that a device may still reach
// through a locked page is never handed to someone else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "memory_settings.h"

namespace platform {

constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kPageShift = 12;

class HostMemory {
public:
    // `bytes` is rounded up to whole pages. Frame 0 is never handed out, so that bus address 0
    // never names memory anybody owns; nor are the frames of the VGA plane (kVgaPlaneAddress),
    // which stay the screen's.
    explicit HostMemory(uint64_t bytes);
    ~HostMemory();
    HostMemory(const HostMemory&) = delete;
    HostMemory& operator=(const HostMemory&) = delete;

    uint64_t size() const { return size_; }
    uint32_t frame_count() const { return static_cast<uint32_t>(size_ >> kPageShift); }
    int fd() const { return fd_; }

    bool contains(uint64_t physical, uint64_t bytes) const {
        return physical < size_ && bytes <= size_ - physical;
    }
    // The direct map's address of a physical address inside RAM.
    uint8_t* direct(uint64_t physical) const { return base_ + physical; }
    // The physical address of a pointer into the direct map; false for any other pointer.
    bool direct_physical(const void* pointer, uint64_t* physical) const;

    void set_placement(FramePlacement placement);
    FramePlacement placement() const;

    // Hands out `count` frames, each with one reference, placed by the current placement.
    // Nothing is taken when not enough frames are free.
    bool allocate_frames(uint32_t count, uint32_t* frames);
    // Hands out `count` adjacent frames that all lie below `limit` (a physical address);
    // answers the first frame, or 0 when there is no such run.
    uint32_t allocate_run(uint32_t count, uint64_t limit);

    // One more reference; a free frame is thereby taken out of the pool.
    void reference(uint32_t frame);
    // One more reference to the frame of each RAM page address of `physicals` (others are
    // skipped), taken under one lock: the pages a pin holds.
    void reference_pages(const uint64_t* physicals, uint32_t count);
    // Drops one reference; the frame is free again when none is left.
    void release(uint32_t frame);
    // As release for each frame of `frames` that lies in RAM (others are skipped), under one lock.
    void release_frames(const uint32_t* frames, uint32_t count);
    uint32_t references(uint32_t frame) const;
    uint32_t free_frames() const;

private:
    // Frames held for good: references to them are not counted.
    static bool reserved(uint32_t frame) {
        return frame == 0 || (frame >= (kVgaPlaneAddress >> kPageShift) &&
                              frame < ((kVgaPlaneAddress + kVgaPlaneBytes) >> kPageShift));
    }
    bool is_free(uint32_t frame) const { return refs_[frame] == 0; }
    void take(uint32_t frame);
    void reference_locked(uint32_t frame);
    void release_locked(uint32_t frame);
    // Gives the memory of every free frame back to the host, one hole per run of free frames.
    void give_back_locked();

    uint64_t size_;
    int fd_ = -1;
    uint8_t* base_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<uint32_t> refs_;
    uint32_t free_count_ = 0;
    uint32_t freed_since_give_back_ = 0;  // frames freed (and still holding memory) since then
    uint32_t give_back_after_ = 0;
    // Every frame below low_hint_ and above high_hint_ is taken.
    uint32_t low_hint_ = 1;
    uint32_t high_hint_ = 0;
    FramePlacement placement_ = FramePlacement::adjacent;
};

}  // namespace platform
