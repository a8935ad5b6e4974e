// The physical-memory section and references to kernel objects by pointer.
#include <vector>

#include "platform/kernel/executive.h"
#include "platform/kernel/kernel_state.h"
#include "platform/kernel/memory.h"
#include "platform/machine.h"
#include "platform/process_impl.h"
#include "address_space.h"
#include "memory_manager.h"

using platform::AddressSpace;
using platform::kPageSize;
using platform::MemoryManager;

namespace {

constexpr uint32_t kBadObject = 0x18;  // reference count of an object went wrong

// "\Device\PhysicalMemory": its views map physical addresses, so it needs no state.
class PhysicalMemorySection : public platform::KernelObject {};

constexpr std::string_view kPhysicalMemoryName = "\\Device\\PhysicalMemory";

platform::Kernel& kernel() { return platform::current_kernel(); }
MemoryManager& memory() { return *kernel().memory; }

AddressSpace* current_space() {
    platform::Process* process = platform::current_process();
    return process ? &process->impl().space : nullptr;
}

}  // namespace

NTSTATUS ZwOpenSection(HANDLE* section_handle, ACCESS_MASK, OBJECT_ATTRIBUTES* attributes) {
    if (!section_handle || !attributes || !attributes->ObjectName) return STATUS_INVALID_PARAMETER;
    const UNICODE_STRING& name = *attributes->ObjectName;
    std::string text = platform::to_utf8(std::u16string_view(name.Buffer, name.Length / sizeof(WCHAR)));
    bool match = (attributes->Attributes & OBJ_CASE_INSENSITIVE)
                     ? platform::lower_ascii(text) == platform::lower_ascii(std::string(kPhysicalMemoryName))
                     : text == kPhysicalMemoryName;
    if (!match) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (memory().injected_failure(platform::Allocator::section_open)) return STATUS_INSUFFICIENT_RESOURCES;
    *section_handle = kernel().insert_handle(std::make_shared<PhysicalMemorySection>());
    return STATUS_SUCCESS;
}

NTSTATUS ZwMapViewOfSection(HANDLE section_handle, HANDLE process, void** base_address, uintptr_t,
                            std::size_t, LARGE_INTEGER* section_offset, std::size_t* view_size,
                            SECTION_INHERIT, uint32_t, uint32_t protection) {
    auto section = kernel().reference_handle(section_handle);
    if (!section) return STATUS_INVALID_HANDLE;
    if (!dynamic_cast<PhysicalMemorySection*>(section.get())) return STATUS_OBJECT_TYPE_MISMATCH;
    AddressSpace* space = current_space();
    if (process != NtCurrentProcess() || !space) return STATUS_INVALID_HANDLE;
    if (!base_address || *base_address) return STATUS_NOT_SUPPORTED;
    if (!section_offset || section_offset->QuadPart < 0 || !view_size || *view_size == 0 ||
        *view_size > AddressSpace::kUserEnd)
        return STATUS_INVALID_VIEW_SIZE;
    uint32_t access = protection & ~PAGE_NOCACHE;
    if (access != PAGE_READWRITE && access != PAGE_READONLY) return STATUS_INVALID_PAGE_PROTECTION;

    uint64_t offset = static_cast<uint64_t>(section_offset->QuadPart);
    uint64_t start = offset & ~(kPageSize - 1);
    uint64_t end = (offset + *view_size + kPageSize - 1) & ~(kPageSize - 1);
    if (end <= start || end - start > AddressSpace::kUserEnd) return STATUS_INVALID_VIEW_SIZE;
    if (memory().injected_failure(platform::Allocator::user_mapping)) return STATUS_INSUFFICIENT_RESOURCES;

    auto pages = static_cast<uint32_t>((end - start) / kPageSize);
    std::vector<uint64_t> physicals(pages);
    for (uint32_t i = 0; i < pages; ++i) physicals[i] = start + uint64_t{i} * kPageSize;
    uint32_t base = space->map(AddressSpace::RegionKind::section_view, physicals.data(), pages,
                               access == PAGE_READWRITE, (protection & PAGE_NOCACHE) == 0);
    if (base == 0) return STATUS_INSUFFICIENT_RESOURCES;
    *base_address = reinterpret_cast<void*>(uintptr_t{base});
    section_offset->QuadPart = static_cast<int64_t>(start);
    *view_size = static_cast<std::size_t>(end - start);
    return STATUS_SUCCESS;
}

NTSTATUS ZwUnmapViewOfSection(HANDLE process, void* base_address) {
    AddressSpace* space = current_space();
    if (process != NtCurrentProcess() || !space) return STATUS_INVALID_HANDLE;
    auto value = reinterpret_cast<uintptr_t>(base_address);
    if (value >= AddressSpace::kUserEnd ||
        !space->unmap(static_cast<uint32_t>(value), AddressSpace::RegionKind::section_view))
        return STATUS_NOT_MAPPED_VIEW;
    return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, void* object_type, KPROCESSOR_MODE,
                                   void** object, void* handle_information) {
    if (!object || object_type || handle_information) return STATUS_INVALID_PARAMETER;
    auto referenced = kernel().reference_handle(handle);
    if (!referenced) return STATUS_INVALID_HANDLE;
    if (memory().injected_failure(platform::Allocator::object_reference)) return STATUS_INSUFFICIENT_RESOURCES;
    *object = memory().reference_object(std::move(referenced));
    return STATUS_SUCCESS;
}

void ObDereferenceObject(void* object) {
    if (!memory().dereference_object(object)) KeBugCheckEx(kBadObject, reinterpret_cast<uintptr_t>(object), 0, 0, 0);
}
