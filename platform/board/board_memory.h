// A board's memory: one shared-memory object of its own, mapped once into this process for the
// model, so that another mapping of the same object (a kernel mapping of the memory window) sees
// the same bytes. Sparse: untouched pages cost nothing. It outlives the model that uses it, so
// that a machine rebuilt after a crash can be handed the same memory.
#pragma once

#include <cstdint>
#include <mutex>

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
    // False, and nothing moved, when the range (each range) is not wholly inside the memory.
    // The bus masters (the board's engine, another board's transfer or the host through the
    // memory window) reach the memory one access at a time, as through the board's memory
    // controller: two engines that move data through one region at once, with nothing ordering
    // them, leave the bytes of one or the other. A direct mapping of the memory bypasses this.
    bool read(uint64_t offset, void* to, uint64_t bytes) const;
    bool write(uint64_t offset, const void* from, uint64_t bytes);
    bool move(uint64_t to, uint64_t from, uint64_t bytes);

private:
    mutable std::mutex access_;
    uint64_t size_;
    int fd_ = -1;
    uint8_t* base_ = nullptr;
};

}  // namespace platform
