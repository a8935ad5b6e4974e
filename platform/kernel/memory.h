// Memory services of the stand-in kernel: pools, contiguous memory, physical addresses, memory
// descriptor lists (MDLs), client memory, the exception guard and the physical-memory section.
//
// Kernel addresses are native pointers into kernel mappings of the machine's RAM. Client
// (user) addresses are 32-bit values below MM_USER_PROBE_ADDRESS in the address space of the
// current process: the process whose client thread is calling. An argument that can carry
// either kind is pointer-wide; the value tells them apart.
//
// Services that raise an exception in the real kernel (probing and locking pages, mapping
// locked pages into a process, touching client memory) raise here too, and must run inside
// KeRunGuarded, which stands in for a structured exception block; raised outside a guard, they
// stop the machine as an unhandled kernel exception would.
#pragma once

#include <cstddef>

#include "types.h"

// ---- Pools ----
enum POOL_TYPE : int32_t { NonPagedPool = 0, PagedPool = 1 };

// Whole pages of RAM at a page-aligned kernel address; nullptr when out of memory. Pages of
// either pool may be physically scattered.
void* ExAllocatePoolWithTag(POOL_TYPE type, std::size_t bytes, uint32_t tag);
// Frees a pool block; anything else stops the machine.
void ExFreePool(void* block);

// ---- Contiguous memory ----
// Physically contiguous pages whose every byte lies at or below `highest_acceptable`; nullptr
// when there is no such run.
void* MmAllocateContiguousMemory(std::size_t bytes, PHYSICAL_ADDRESS highest_acceptable);
void MmFreeContiguousMemory(void* block);

// The physical (and bus) address of a kernel address, or of a user address of the current
// process; 0 when nothing is mapped there.
PHYSICAL_ADDRESS MmGetPhysicalAddress(void* address);

// ---- Client memory ----
// First address that is not user space.
constexpr uintptr_t MM_USER_PROBE_ADDRESS = 0x80000000u;

// Moves bytes between the kernel and the current process's memory as the client's own
// accesses would. A page that is unmapped (or read-only, for writing), a range outside user
// space or a thread without a process raises STATUS_ACCESS_VIOLATION; the bytes before the
// faulting page have then been moved.
void MmReadUserMemory(void* to, uintptr_t user_address, std::size_t bytes);
void MmWriteUserMemory(uintptr_t user_address, const void* from, std::size_t bytes);

// ---- Exceptions ----
// Raises `status` as an exception.
[[noreturn]] void ExRaiseStatus(NTSTATUS status);
// Runs body(context) under a guard that accepts every exception: answers STATUS_SUCCESS, or
// the status that a service raised inside it (the body is then left at that point).
NTSTATUS KeRunGuarded(void (*body)(void* context), void* context);

// ---- Memory descriptor lists ----
// The stand-in's own layout: the header, then one frame number per page of the range.
struct MDL {
    MDL* Next;
    uint32_t Size;         // bytes of the header and its frame array
    uint16_t MdlFlags;
    void* Process;         // the process whose user pages are locked; nullptr for kernel pages
    void* MappedSystemVa;  // kernel address of the range, when it has one
    void* StartVa;         // the range's start, rounded down to its page
    uint32_t ByteCount;
    uint32_t ByteOffset;   // the range's start within its first page
};
using PMDL = MDL*;
using PFN_NUMBER = uint32_t;

constexpr uint16_t MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr uint16_t MDL_PAGES_LOCKED = 0x0002;
constexpr uint16_t MDL_ALLOCATED_FIXED_SIZE = 0x0008;
constexpr uint16_t MDL_WRITE_OPERATION = 0x0080;

inline PFN_NUMBER* MmGetMdlPfnArray(MDL* mdl) { return reinterpret_cast<PFN_NUMBER*>(mdl + 1); }
inline void* MmGetMdlVirtualAddress(const MDL* mdl) {
    return static_cast<uint8_t*>(mdl->StartVa) + mdl->ByteOffset;
}
inline uint32_t MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }

enum LOCK_OPERATION : int32_t { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };

// An MDL describing `length` bytes from `virtual_address` (a kernel or a user address); the
// secondary-buffer, quota and request arguments are accepted and not used (the driver passes
// FALSE, TRUE, nullptr). nullptr when `length` is 0 or no memory is left.
MDL* IoAllocateMdl(void* virtual_address, uint32_t length, BOOLEAN secondary_buffer,
                   BOOLEAN charge_quota, void* irp);
// Frees the MDL itself; pages still locked stay locked (and show in the leak report).
void IoFreeMdl(MDL* mdl);

// Locks the described pages and fills the frame array. Raises STATUS_ACCESS_VIOLATION when a
// page is not mapped, is read-only and `operation` is not IoReadAccess, or (in UserMode) the
// range reaches outside user space. In KernelMode a kernel range or a user range of the
// current process may be locked.
void MmProbeAndLockPages(MDL* mdl, KPROCESSOR_MODE access_mode, LOCK_OPERATION operation);
void MmUnlockPages(MDL* mdl);

// Maps locked pages, cached and writable: in UserMode into the current process (answers the
// user address of the range as a pointer value; raises STATUS_INSUFFICIENT_RESOURCES when it
// cannot), in KernelMode into kernel space (nullptr when it cannot).
void* MmMapLockedPages(MDL* mdl, KPROCESSOR_MODE access_mode);
// Removes such a mapping: a user address in the current process, or a kernel address. An
// address that is no mapping of this MDL there stops the machine.
void MmUnmapLockedPages(void* base_address, MDL* mdl);

// ---- Sections and objects ----
constexpr ACCESS_MASK SECTION_ALL_ACCESS = 0xF001F;
constexpr uint32_t PAGE_READONLY = 0x02;
constexpr uint32_t PAGE_READWRITE = 0x04;
constexpr uint32_t PAGE_NOCACHE = 0x200;

enum SECTION_INHERIT : int32_t { ViewShare = 1, ViewUnmap = 2 };

// The handle that names the calling thread's process.
inline HANDLE NtCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

// Opens a named section; the only one is "\Device\PhysicalMemory" (compared without regard to
// case when OBJ_CASE_INSENSITIVE is given). Close the handle with ZwClose.
NTSTATUS ZwOpenSection(HANDLE* section_handle, ACCESS_MASK desired_access, OBJECT_ATTRIBUTES* attributes);

// Maps `*view_size` bytes of physical memory from `*section_offset` into the current process
// (`process` must be NtCurrentProcess()) at an address of the system's choosing (`*base_address`
// must be nullptr on entry). The offset is rounded down to its page and the size up to whole
// pages, and both are written back. `protection` is PAGE_READWRITE or PAGE_READONLY, optionally
// with PAGE_NOCACHE. Pages of RAM show the bytes the kernel and devices see; pages of a
// device's window reach the device at every access. The zero-bits, commit-size, inheritance
// and allocation-type arguments are accepted and not used.
NTSTATUS ZwMapViewOfSection(HANDLE section_handle, HANDLE process, void** base_address,
                            uintptr_t zero_bits, std::size_t commit_size,
                            LARGE_INTEGER* section_offset, std::size_t* view_size,
                            SECTION_INHERIT inherit_disposition, uint32_t allocation_type,
                            uint32_t protection);
// Removes the view at `base_address` from the current process; STATUS_NOT_MAPPED_VIEW when
// the process holds no view there.
NTSTATUS ZwUnmapViewOfSection(HANDLE process, void* base_address);

// References the object behind a handle of any type (`object_type` nullptr) and answers its
// pointer, valid until ObDereferenceObject; `handle_information` must be nullptr.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desired_access, void* object_type,
                                   KPROCESSOR_MODE access_mode, void** object, void* handle_information);
void ObDereferenceObject(void* object);
