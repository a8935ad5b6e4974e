// A board's memory: one shared-memory object of its own, mapped once into this process for the
// model, so that another mapping of the same object (a kernel mapping of the memory window) sees
// the same bytes. Sparse: untouched pages cost nothing. It outlives the model that uses it, so
// that a machine rebuilt after a crash can be handed the same memory.
#pragma once

#include <cstdint>

namespace platform {

class BoardMemory {
public:
    explicit BoardMemory(uint64_t bytes);
    ~BoardMemory();
    BoardMemory(const BoardMemory&) = delete;
    BoardMemory& operator=(const BoardMemory&) = delete;

    uint64_t size() const { return size_; }
    int fd() const { return fd_; }
    uint8_t* data() const { return base_; }

    bool contains(uint64_t offset, uint64_t bytes) const {
        return offset <= size_ && bytes <= size_ - offset;
    }
    // False, and nothing moved, when the range is not wholly inside the memory.
    bool read(uint64_t offset, void* to, uint64_t bytes) const;
    bool write(uint64_t offset, const void* from, uint64_t bytes);

private:
    uint64_t size_;
    int fd_ = -1;
    uint8_t* base_ = nullptr;
};

}  // namespace platform
