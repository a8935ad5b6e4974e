// Registry and file services of the stand-in kernel.
#pragma once

#include "types.h"

// ---- Registry (read only for the driver) ----
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;

constexpr ACCESS_MASK KEY_READ = 0x20019;

enum KEY_VALUE_INFORMATION_CLASS : int32_t { KeyValuePartialInformation = 2 };

struct KEY_VALUE_PARTIAL_INFORMATION {
    uint32_t TitleIndex;
    uint32_t Type;
    uint32_t DataLength;
    uint8_t Data[1];
};

// Opens a key by its full name ("\REGISTRY\MACHINE\..."); names compare without regard to case.
NTSTATUS ZwOpenKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);
// Reads one value. STATUS_OBJECT_NAME_NOT_FOUND when missing; STATUS_BUFFER_OVERFLOW (header
// only) or STATUS_BUFFER_TOO_SMALL when the buffer cannot hold the value.
NTSTATUS ZwQueryValueKey(HANDLE key, UNICODE_STRING* value_name,
                         KEY_VALUE_INFORMATION_CLASS information_class, void* information,
                         uint32_t length, uint32_t* result_length);

// ---- Files ----
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;

constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t FILE_SHARE_READ = 0x1;
constexpr uint32_t FILE_SHARE_WRITE = 0x2;
constexpr uint32_t FILE_SHARE_DELETE = 0x4;

constexpr uint32_t FILE_SUPERSEDE = 0;
constexpr uint32_t FILE_OPEN = 1;
constexpr uint32_t FILE_CREATE = 2;
constexpr uint32_t FILE_OPEN_IF = 3;
constexpr uint32_t FILE_OVERWRITE = 4;
constexpr uint32_t FILE_OVERWRITE_IF = 5;

constexpr uint32_t FILE_SYNCHRONOUS_IO_NONALERT = 0x20;
constexpr uint32_t FILE_NON_DIRECTORY_FILE = 0x40;

// Creates or opens a file under an object-manager name. "\??\X:\..." and "\DosDevices\X:\..."
// name the drive folder X under the machine's root; a name that would leave the root
// ("..", other prefixes) is refused with STATUS_OBJECT_NAME_INVALID. The folder must exist.
NTSTATUS ZwCreateFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                      IO_STATUS_BLOCK* io_status, LARGE_INTEGER* allocation_size,
                      uint32_t file_attributes, uint32_t share_access,
                      uint32_t create_disposition, uint32_t create_options, void* ea_buffer,
                      uint32_t ea_length);
// Writes at the end when the file was opened with FILE_APPEND_DATA only, else at `offset`
// (or at the current position when offset is nullptr).
NTSTATUS ZwWriteFile(HANDLE file, HANDLE event, void* apc_routine, void* apc_context,
                     IO_STATUS_BLOCK* io_status, const void* buffer, uint32_t length,
                     LARGE_INTEGER* offset, uint32_t* key);

// Closes any handle of the kernel's handle table (keys, files, sections).
NTSTATUS ZwClose(HANDLE handle);
