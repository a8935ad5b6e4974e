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

    // A burst: one bus master's accesses taken as one longer access. The memory is taken at the
    // first access and let go once `limit` bytes have moved (or at `release`, or at the end of
    // the hold), so a master that moves many small pieces in a row takes the memory once per
    // `limit` bytes instead of once per piece. The holder lets go before anything that may wait
    // for another lock or reach this memory another way (a bus access, a board-memory fetch).
    class Hold {
    public:
        Hold(BoardMemory& memory, uint64_t limit)
            : memory_(memory), lock_(memory.access_, std::defer_lock), limit_(limit) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // As BoardMemory's own.
        bool read(uint64_t offset, void* to, uint64_t bytes);
        bool write(uint64_t offset, const void* from, uint64_t bytes);
        void release();

    private:
        void taken(uint64_t bytes);

        BoardMemory& memory_;
        std::unique_lock<std::mutex> lock_;
        uint64_t limit_;
        uint64_t moved_ = 0;  // since the memory was taken
    };

private:
    mutable std::mutex access_;
    uint64_t size_;
    int fd_ = -1;
    uint8_t* base_ = nullptr;
};

}  // namespace platform
