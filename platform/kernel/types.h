// Basic kernel types and status values of the stand-in kernel.
//
// Written for this project from what the driver expects of its kernel; only the names the
// driver uses are declared, with our own layouts.
#pragma once

#include <cstddef>
#include <cstdint>

using NTSTATUS = int32_t;
using KIRQL = uint8_t;
using HANDLE = void*;
using WCHAR = char16_t;
using ACCESS_MASK = uint32_t;
using BOOLEAN = uint8_t;
using KPROCESSOR_MODE = uint8_t;

// Byte-sized values that match BOOLEAN, unlike the bool literals.
constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

// Only the sign matters. 0 and positive values such as STATUS_TIMEOUT (0x102) or STATUS_PENDING
// succeed, and so does STATUS_WAIT_0. Values from 0x80000000 up become negative:
// STATUS_BUFFER_OVERFLOW is -2147483643 and fails.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// Status values (the numeric values are the stand-in's own and only have to be distinct).
constexpr NTSTATUS STATUS_SUCCESS = 0;
// Equal to STATUS_SUCCESS, so a wait that succeeds on its one object compares equal to both.
constexpr NTSTATUS STATUS_WAIT_0 = 0;
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
// These are written as unsigned literals and then cast because they do not fit int32_t; the
// conversion wraps them to negative values.
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005u);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000Eu);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010u);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = static_cast<NTSTATUS>(0xC0000005u);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024u);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033u);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035u);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003Au);
constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056u);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009Au);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120u);
constexpr NTSTATUS STATUS_FILES_OPEN = static_cast<NTSTATUS>(0xC0000107u);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = static_cast<NTSTATUS>(0xC00000A3u);
constexpr NTSTATUS STATUS_CONFLICTING_ADDRESSES = static_cast<NTSTATUS>(0xC0000018u);
constexpr NTSTATUS STATUS_SEMAPHORE_LIMIT_EXCEEDED = static_cast<NTSTATUS>(0xC0000047u);
constexpr NTSTATUS STATUS_NOT_MAPPED_VIEW = static_cast<NTSTATUS>(0xC0000019u);
constexpr NTSTATUS STATUS_INVALID_PAGE_PROTECTION = static_cast<NTSTATUS>(0xC0000045u);
constexpr NTSTATUS STATUS_INVALID_VIEW_SIZE = static_cast<NTSTATUS>(0xC000001Fu);

// Interrupt request levels.
constexpr KIRQL PASSIVE_LEVEL = 0;
// Levels rise from PASSIVE_LEVEL. Creating and ending a system thread both require PASSIVE_LEVEL.
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL PROFILE_LEVEL = 27;
constexpr KIRQL HIGH_LEVEL = 31;

constexpr KPROCESSOR_MODE KernelMode = 0;
constexpr KPROCESSOR_MODE UserMode = 1;

// Two views of one 64-bit value. On a little-endian host, QuadPart -10000 (1 ms relative, in 100
// ns units) reads as LowPart 0xFFFFD8F0 and HighPart -1.
union LARGE_INTEGER {
    struct {
        uint32_t LowPart;
        int32_t HighPart;
    } u;
    int64_t QuadPart;
};
using PHYSICAL_ADDRESS = LARGE_INTEGER;

// Counted UTF-16 string; Length and MaximumLength in bytes, no terminator counted.
struct UNICODE_STRING {
    // Five WCHARs give a Length of 10. Being uint16_t, Length and MaximumLength both stop at 65535
    // bytes.
    uint16_t Length;
    uint16_t MaximumLength;
    WCHAR* Buffer;
};

// Object attributes for opening named objects (keys, files, sections).
constexpr uint32_t OBJ_CASE_INSENSITIVE = 0x40;
constexpr uint32_t OBJ_KERNEL_HANDLE = 0x200;

struct OBJECT_ATTRIBUTES {
    uint32_t Length;
    HANDLE RootDirectory;
    UNICODE_STRING* ObjectName;
    uint32_t Attributes;
    void* SecurityDescriptor;
    void* SecurityQualityOfService;
};

// Sets every field, so a structure on the stack needs no zeroing first; SecurityQualityOfService
// is always cleared.
inline void InitializeObjectAttributes(OBJECT_ATTRIBUTES* attributes, UNICODE_STRING* name,
                                       uint32_t flags, HANDLE root, void* security) {
    attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    attributes->RootDirectory = root;
    attributes->ObjectName = name;
    attributes->Attributes = flags;
    attributes->SecurityDescriptor = security;
    attributes->SecurityQualityOfService = nullptr;
}

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    uintptr_t Information;
};

// Doubly linked list head, as the records embed it.
struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};

// An empty list is a head that points at itself both ways. IsListEmpty tests only Flink, and every
// other list function expects a head set up like this.
inline void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// head->Blink is written last because the store before it still goes through the old last entry.
// On an empty list that entry is the head itself, so head->Flink becomes the entry as well.
inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
    entry->Flink = head;
    entry->Blink = head->Blink;
    head->Blink->Flink = entry;
    head->Blink = entry;
}
// The caller must check IsListEmpty first, since on an empty list this answers the head itself.
// The removed entry keeps its old links.
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
    LIST_ENTRY* entry = head->Flink;
    head->Flink = entry->Flink;
    entry->Flink->Blink = head;
    return entry;
}
// The entry keeps its stale links afterwards, so it must not be removed a second time.
inline void RemoveEntryList(LIST_ENTRY* entry) {
    entry->Blink->Flink = entry->Flink;
    entry->Flink->Blink = entry->Blink;
}

// Fills a counted string from a NUL-terminated UTF-16 literal (u"...").
void RtlInitUnicodeString(UNICODE_STRING* destination, const WCHAR* source);
