/*
 * Board memory lives in an anonymous memfd mapped shared into the process, and read, write and
 * move check the range and then copy under one mutex. A Hold lets a caller keep that mutex across
 * a series of copies, and lets go once the bytes it has moved reach a limit, so that other
 * accesses get a turn.
 */
#include "board_memory.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

namespace platform {

BoardMemory::BoardMemory(uint64_t bytes) : size_(bytes) {
    fd_ = ::memfd_create("kx7350-board-memory", MFD_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
    // Each failure after memfd_create closes the descriptor before throwing, because a constructor
    // that throws runs no destructor.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "ftruncate");
    }
    void* base = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd_, 0);
    if (base == MAP_FAILED) {
        int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "mmap");
    }
    base_ = static_cast<uint8_t*>(base);
}

BoardMemory::~BoardMemory() {
    ::munmap(base_, size_);
    ::close(fd_);
}

bool BoardMemory::read(uint64_t offset, void* to, uint64_t bytes) const {
    if (!contains(offset, bytes)) return false;
    std::lock_guard lock(access_);
    std::memcpy(to, base_ + offset, bytes);
    return true;
}

bool BoardMemory::write(uint64_t offset, const void* from, uint64_t bytes) {
    if (!contains(offset, bytes)) return false;
    std::lock_guard lock(access_);
    std::memcpy(base_ + offset, from, bytes);
    return true;
}

bool BoardMemory::move(uint64_t to, uint64_t from, uint64_t bytes) {
    if (!contains(to, bytes) || !contains(from, bytes)) return false;
    std::lock_guard lock(access_);
    // memmove rather than memcpy, because the source and destination ranges lie in the same memory
    // and may overlap.
    std::memmove(base_ + to, base_ + from, bytes);
    return true;
}

bool BoardMemory::Hold::read(uint64_t offset, void* to, uint64_t bytes) {
    if (!memory_.contains(offset, bytes)) return false;
    // The lock is taken on the first copy and kept for the later ones until taken() or release()
    // drops it.
    if (!lock_.owns_lock()) lock_.lock();
    std::memcpy(to, memory_.base_ + offset, bytes);
    taken(bytes);
    return true;
}

bool BoardMemory::Hold::write(uint64_t offset, const void* from, uint64_t bytes) {
    if (!memory_.contains(offset, bytes)) return false;
    if (!lock_.owns_lock()) lock_.lock();
    std::memcpy(memory_.base_ + offset, from, bytes);
    taken(bytes);
    return true;
}

void BoardMemory::Hold::taken(uint64_t bytes) {
    moved_ += bytes;
    // With a limit of 65536, two copies of 40000 bytes bring moved_ to 80000, so the lock is
    // released after the second copy and the count starts again at zero.
    if (moved_ >= limit_) release();
}

void BoardMemory::Hold::release() {
    if (lock_.owns_lock()) lock_.unlock();
    moved_ = 0;
}

}  // namespace platform
