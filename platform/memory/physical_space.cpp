/*
 * Decodes physical addresses into host RAM, which starts at 0, or into device ranges kept in a map
 * by base, and moves bytes through them. Moves that lie wholly in RAM copy directly. Others go
 * through `access`, which splits them at the borders found by `decode` and hands each piece to
 * RAM, a handler or nothing. The range map is guarded by a shared mutex, but handlers run through
 * a shared_ptr copied out of it once the lock is released, so a removed range's handler outlives
 * the accesses still inside it.
 */
#include "physical_space.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "host_memory.h"

namespace platform {

PhysicalSpace::PhysicalSpace(HostMemory& ram) : ram_(ram) {}

bool PhysicalSpace::register_range(uint64_t base, uint64_t size,
                                   std::shared_ptr<PhysicalRangeHandler> handler) {
    if (size == 0 || !handler || base + size < base) return false;
    // RAM starts at 0, so a base below its size would overlap it.
    if (base < ram_.size()) return false;
    std::unique_lock lock(mutex_);
    auto next = ranges_.lower_bound(base);
    // The first range at or above base must start at or after the new end, and the one below must
    // end by base. With [0xC0000000, 0xC0001000) registered, a range at 0xC0000800 is refused.
    if (next != ranges_.end() && next->first < base + size) return false;
    if (next != ranges_.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second.size > base) return false;
    }
    ranges_.emplace(base, Range{size, std::move(handler)});
    return true;
}

bool PhysicalSpace::unregister_range(uint64_t base) {
    std::shared_ptr<PhysicalRangeHandler> handler;  // released outside the lock
    std::unique_lock lock(mutex_);
    auto it = ranges_.find(base);
    if (it == ranges_.end()) return false;
    handler = std::move(it->second.handler);
    ranges_.erase(it);
    return true;
}

uint8_t* PhysicalSpace::ram_span(uint64_t address, uint64_t bytes) const {
    return ram_.contains(address, bytes) ? ram_.direct(address) : nullptr;
}

PhysicalSpace::Target PhysicalSpace::decode(uint64_t address) const {
    Target target;
    if (address < ram_.size()) {
        target.kind = Target::Kind::ram;
        target.size = ram_.size();
        return target;
    }
    std::shared_lock lock(mutex_);
    auto it = ranges_.upper_bound(address);
    if (it == ranges_.begin()) return target;
    --it;
    // The entry before upper_bound is the last range starting at or below address. It holds the
    // address only if the offset into it is below its size.
    if (address - it->first >= it->second.size) return target;
    target.kind = Target::Kind::device;
    target.base = it->first;
    target.size = it->second.size;
    target.handler = it->second.handler;
    return target;
}

// Splits [address, address + bytes) at the borders of RAM and ranges and hands each piece,
// with its target, to `per_piece(target, offset_in_target, done_so_far, piece_bytes)`.
template <typename Access>
bool PhysicalSpace::access(uint64_t address, uint64_t bytes, Access&& per_piece) const {
    bool all_backed = true;
    uint64_t done = 0;
    while (done < bytes) {
        uint64_t at = address + done;
        // The remaining bytes are handed on as one unbacked piece.
        if (at < address) {  // wrapped past the top of the space
            per_piece(Target{}, 0, done, bytes - done);
            return false;
        }
        Target target = decode(at);
        uint64_t piece;
        if (target.kind == Target::Kind::none) {
            // Up to the next thing that is backed, or to the end of the move.
            uint64_t next = UINT64_MAX;
            {
                std::shared_lock lock(mutex_);
                auto it = ranges_.upper_bound(at);
                if (it != ranges_.end()) next = it->first;
            }
            // An unbacked gap runs to the next range's base or the end of the move. The none
            // target's base is 0, so the offset passed is the address itself.
            piece = std::min(bytes - done, next - at);
            all_backed = false;
        } else {
            piece = std::min(bytes - done, target.base + target.size - at);
        }
        per_piece(target, at - target.base, done, piece);
        done += piece;
    }
    return all_backed;
}

bool PhysicalSpace::read(uint64_t address, void* to, uint64_t bytes) const {
    auto* out = static_cast<uint8_t*>(to);
    // Most accesses (an engine's command words and transfer pairs) lie wholly in RAM.
    if (ram_.contains(address, bytes)) {
        std::memcpy(out, ram_.direct(address), bytes);
        return true;
    }
    return access(address, bytes, [&](const Target& t, uint64_t offset, uint64_t done, uint64_t n) {
        switch (t.kind) {
        case Target::Kind::ram: std::memcpy(out + done, ram_.direct(offset), n); break;
        case Target::Kind::device: t.handler->read(offset, out + done, n); break;
        case Target::Kind::none: std::memset(out + done, 0xFF, n); break;
        }
    });
}

bool PhysicalSpace::write(uint64_t address, const void* from, uint64_t bytes) const {
    auto* in = static_cast<const uint8_t*>(from);
    if (ram_.contains(address, bytes)) {
        std::memcpy(ram_.direct(address), in, bytes);
        return true;
    }
    return access(address, bytes, [&](const Target& t, uint64_t offset, uint64_t done, uint64_t n) {
        switch (t.kind) {
        case Target::Kind::ram: std::memcpy(ram_.direct(offset), in + done, n); break;
        case Target::Kind::device: t.handler->write(offset, in + done, n); break;
        case Target::Kind::none: break;
        }
    });
}

}  // namespace platform
