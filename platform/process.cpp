/*
 * Process wraps an Impl that holds its machine, id, the kernel's memory manager and an address
 * space. alloc rounds a byte count up to whole pages, takes host frames and maps them as private
 * memory. free, read, write and query hand straight to that address space. Scope makes a process
 * and its machine's kernel current on the calling thread and restores the earlier pair when it
 * ends, so scopes nest.
 */
#include <vector>

#include "kernel/kernel_state.h"
#include "machine.h"
#include "memory/memory_manager.h"
#include "process_impl.h"

namespace platform {

namespace {
// Each thread keeps its own current process; it is null outside any Scope.
thread_local Process* t_current_process = nullptr;
}

Process* current_process() { return t_current_process; }

Process::Impl::Impl(Machine& m, uint32_t process_id)
    : machine(m), id(process_id), memory(*m.kernel().memory), space(memory) {}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() = default;

uint32_t Process::id() const { return impl_->id; }

Machine& Process::machine() const { return impl_->machine; }

uint32_t Process::alloc(uint32_t bytes, bool writable) {
    if (bytes == 0) return 0;
    // Rounds up, so one byte past a page boundary takes a whole extra page; the 64-bit sum keeps
    // counts near the 32-bit limit from wrapping to zero.
    uint32_t pages = static_cast<uint32_t>((uint64_t{bytes} + kPageSize - 1) >> kPageShift);
    HostMemory& ram = impl_->memory.ram();
    std::vector<uint32_t> frames(pages);
    // A failed frame allocation answers 0, the same as a zero-byte request.
    if (!ram.allocate_frames(pages, frames.data())) return 0;
    std::vector<uint64_t> physicals(pages);
    // Frame numbers become physical addresses by shifting by the page size.
    for (uint32_t i = 0; i < pages; ++i) physicals[i] = uint64_t{frames[i]} << kPageShift;
    uint32_t base = impl_->space.map(AddressSpace::RegionKind::private_memory, physicals.data(), pages,
                                     writable, true);
    // The mapping holds its own references now; drop the allocation's.
    for (uint32_t f : frames) ram.release(f);
    return base;
}

void Process::free(uint32_t user_address) {
    impl_->space.unmap(user_address, AddressSpace::RegionKind::private_memory);
}

bool Process::read(uint32_t user_address, void* to, uint32_t bytes) {
    return impl_->space.read(user_address, to, bytes);
}

bool Process::write(uint32_t user_address, const void* from, uint32_t bytes) {
    return impl_->space.write(user_address, from, bytes);
}

Process::PageInfo Process::query(uint32_t user_address) const {
    AddressSpace::PageInfo page = impl_->space.query(user_address);
    PageInfo info;
    info.mapped = page.mapped;
    info.writable = page.writable;
    info.cached = page.cached;
    info.physical = page.physical;
    return info;
}

Process::Scope::Scope(Process& process)
    : previous_process_(t_current_process), previous_kernel_(current_kernel_or_null()) {
    t_current_process = &process;
    set_current_kernel(&process.machine().kernel());
}

Process::Scope::~Scope() {
    // Restores in the reverse order of the constructor.
    set_current_kernel(previous_kernel_);
    t_current_process = previous_process_;
}

}  // namespace platform
