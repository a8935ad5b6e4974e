// Registry and file services over the machine's kernel state.
#include "registry.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "kernel_state.h"

namespace {

using platform::current_kernel;
using platform::KernelObject;

// Length counts bytes, so it is halved to count UTF-16 units: a Length of 10 gives 5 characters. A
// missing attribute block, name or buffer gives the empty string, which callers refuse as an
// invalid name.
std::string object_name(const OBJECT_ATTRIBUTES* attributes) {
    if (!attributes || !attributes->ObjectName || !attributes->ObjectName->Buffer) return {};
    const UNICODE_STRING* name = attributes->ObjectName;
    return platform::to_utf8(std::u16string_view(name->Buffer, name->Length / 2));
}

// Keeps only the key's full name; each query looks the value up afresh by that name.
class RegistryKey : public KernelObject {
public:
    explicit RegistryKey(std::string path) : path(std::move(path)) {}
    std::string path;
};

// The handle-table object for a file opened while every fixed slot is taken; it owns the
// descriptor and closes it when its last reference goes.
class OpenFile : public KernelObject {
public:
    OpenFile(int fd, bool append) : fd(fd), append(append) {}
    ~OpenFile() override { ::close(fd); }
    int fd;
    bool append;
};

}  // namespace

NTSTATUS ZwOpenKey(HANDLE* key, ACCESS_MASK, OBJECT_ATTRIBUTES* attributes) {
    std::string name = object_name(attributes);
    if (name.empty()) return STATUS_OBJECT_NAME_INVALID;
    // The key is checked before any handle is made, so a missing key leaves *key as it was; the
    // access mask is not consulted.
    if (!current_kernel().registry_key_exists(name)) return STATUS_OBJECT_NAME_NOT_FOUND;
    *key = current_kernel().insert_handle(std::make_shared<RegistryKey>(name));
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE key, UNICODE_STRING* value_name,
                         KEY_VALUE_INFORMATION_CLASS information_class, void* information,
                         uint32_t length, uint32_t* result_length) {
    // An unknown handle and a handle naming another kind of object both give a null pointer here,
    // and so STATUS_INVALID_HANDLE.
    auto object = std::dynamic_pointer_cast<RegistryKey>(current_kernel().reference_handle(key));
    if (!object) return STATUS_INVALID_HANDLE;
    if (information_class != KeyValuePartialInformation) return STATUS_INVALID_PARAMETER;
    // A missing name or buffer looks up the value with the empty name.
    std::string name = value_name && value_name->Buffer
                           ? platform::to_utf8(std::u16string_view(value_name->Buffer, value_name->Length / 2))
                           : std::string();
    platform::RegistryValue value;
    if (!current_kernel().registry_value(object->path, name, &value)) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The three 32-bit fields put Data at byte 12, so a 4-byte REG_DWORD needs 16 bytes.
    constexpr uint32_t header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    uint32_t needed = header + static_cast<uint32_t>(value.data.size());
    // Written before the size checks, so a caller whose buffer is too small still learns the size
    // it needs.
    if (result_length) *result_length = needed;
    if (length < header) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(information);
    info->TitleIndex = 0;
    info->Type = value.type;
    info->DataLength = static_cast<uint32_t>(value.data.size());
    // With a 4-byte value and length 12, the header is filled in and the data is not.
    if (length < needed) return STATUS_BUFFER_OVERFLOW;
    if (!value.data.empty()) std::memcpy(info->Data, value.data.data(), value.data.size());
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                      IO_STATUS_BLOCK* io_status, LARGE_INTEGER*, uint32_t, uint32_t,
                      uint32_t create_disposition, uint32_t, void*, uint32_t) {
    if (!attributes || !attributes->ObjectName || !attributes->ObjectName->Buffer)
        return STATUS_OBJECT_NAME_INVALID;
    const UNICODE_STRING* name = attributes->ObjectName;
    platform::Kernel& kernel = current_kernel();
    // The path stays on the stack, and host_file_path refuses a longer name rather than
    // overflowing this buffer.
    char path[4096];
    if (!kernel.host_file_path(std::u16string_view(name->Buffer, name->Length / 2), path, sizeof path)) {
        if (io_status) io_status->Status = STATUS_OBJECT_NAME_INVALID;
        return STATUS_OBJECT_NAME_INVALID;
    }
    int flags = O_WRONLY | O_CLOEXEC;
    // FILE_SUPERSEDE is treated like FILE_OVERWRITE_IF: the file is created or truncated. Files
    // are always opened write-only.
    switch (create_disposition) {
        case FILE_OPEN: break;
        case FILE_CREATE: flags |= O_CREAT | O_EXCL; break;
        case FILE_OPEN_IF: flags |= O_CREAT; break;
        case FILE_OVERWRITE: flags |= O_TRUNC; break;
        case FILE_SUPERSEDE:
        case FILE_OVERWRITE_IF: flags |= O_CREAT | O_TRUNC; break;
        default: return STATUS_INVALID_PARAMETER;
    }
    // FILE_APPEND_DATA | SYNCHRONIZE gives O_APPEND; adding FILE_WRITE_DATA or GENERIC_WRITE turns
    // that off, and writes then go to the offset the caller gives.
    bool append = (access & FILE_APPEND_DATA) && !(access & (FILE_WRITE_DATA | GENERIC_WRITE));
    if (append) flags |= O_APPEND;
    int fd = ::open(path, flags, 0644);
    if (fd < 0) {
        // EEXIST can only come from O_EXCL (FILE_CREATE). ENOENT means the file itself is missing
        // for dispositions that never create; for the others it means the folder is missing. Any
        // other error is reported as access denied.
        NTSTATUS status = errno == EEXIST ? STATUS_OBJECT_NAME_COLLISION
                          : errno == ENOENT ? (create_disposition == FILE_OPEN || create_disposition == FILE_OVERWRITE
                                                   ? STATUS_OBJECT_NAME_NOT_FOUND
                                                   : STATUS_OBJECT_PATH_NOT_FOUND)
                                            : STATUS_ACCESS_DENIED;
        if (io_status) io_status->Status = status;
        return status;
    }
    *file = kernel.open_file_handle(fd, append);
    // The fixed slots are tried first so that the usual open allocates nothing; only when they are
    // full does the descriptor move into a handle-table object.
    if (!*file) *file = kernel.insert_handle(std::make_shared<OpenFile>(fd, append));
    if (io_status) {
        io_status->Status = STATUS_SUCCESS;
        io_status->Information = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwWriteFile(HANDLE file, HANDLE, void*, void*, IO_STATUS_BLOCK* io_status, const void* buffer,
                     uint32_t length, LARGE_INTEGER* offset, uint32_t*) {
    platform::Kernel::FileSlot slot;
    if (!current_kernel().file_of_handle(file, &slot)) {
        auto object = std::dynamic_pointer_cast<OpenFile>(current_kernel().reference_handle(file));
        if (!object) return STATUS_INVALID_HANDLE;
        // A handle-table file is copied into a slot value, so both kinds of handle share the write
        // loop below.
        slot = platform::Kernel::FileSlot{object->fd, object->append};
    }
    const char* bytes = static_cast<const char*>(buffer);
    uint32_t done = 0;
    // write and pwrite may write fewer bytes than asked, so the loop continues until all are
    // written. A result of 0 counts as failure, since it would otherwise loop forever. Bytes
    // written before a failure stay in the file.
    while (done < length) {
        // In append mode the offset is ignored; pwrite at offset plus the bytes already written
        // keeps a positioned write contiguous across partial writes.
        ssize_t n = (!slot.append && offset) ? ::pwrite(slot.fd, bytes + done, length - done, offset->QuadPart + done)
                                             : ::write(slot.fd, bytes + done, length - done);
        if (n <= 0) {
            if (io_status) io_status->Status = STATUS_UNSUCCESSFUL;
            return STATUS_UNSUCCESSFUL;
        }
        done += static_cast<uint32_t>(n);
    }
    if (io_status) {
        io_status->Status = STATUS_SUCCESS;
        io_status->Information = done;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
    // Any kind of handle closes here; an OpenFile's descriptor closes only when its last reference
    // is dropped.
    return current_kernel().close_handle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
