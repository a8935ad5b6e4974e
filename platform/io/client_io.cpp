// Clients' opens, device-control requests and closes, and the handle tables of processes.
//
// A handle names an open file of a device. The file lives while its handle or a request in
// flight refers to it: closing the handle sends the cleanup request at once and the close
// request when the last request of the file has finished, as the kernel does.
#include <cstring>

#include "platform/io/bug.h"
#include "platform/io/io_manager.h"
#include "platform/io/irp_node.h"
#include "platform/io/irp_pool.h"
#include "platform/machine.h"
#include "platform/process_impl.h"

namespace platform {

namespace {

constexpr std::string_view kDosPrefix = "\\\\.\\";

// A client's request of `major` on an open file (a device control with its code and record).
void fill_file_request(IRP* irp, FileNode* file, uint8_t major, uint32_t code, uint32_t record) {
    irp->RequestorMode = UserMode;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = &file->object;
    if (major == IRP_MJ_DEVICE_CONTROL) {
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.DeviceIoControl.Type3InputBuffer = record;
    }
}

}  // namespace

HandleTable* IoManager::handle_table(const Process& process) {
    return process.impl().handles.load(std::memory_order_acquire);
}

HandleTable& IoManager::make_handle_table(const Process& process) {
    if (HandleTable* table = handle_table(process)) return *table;
    std::lock_guard lock(mutex_);
    std::unique_ptr<HandleTable>& table = handles_[&process];
    if (!table) {
        table = std::make_unique<HandleTable>();
        process.impl().handles.store(table.get(), std::memory_order_release);
    }
    return *table;
}

Handle IoManager::open(Process& process, std::string_view dos_name) {
    if (dos_name.size() <= kDosPrefix.size() || dos_name.substr(0, kDosPrefix.size()) != kDosPrefix)
        return Handle();
    Process::Scope scope(process);
    std::u16string link = u"\\??\\" + to_utf16(dos_name.substr(kDosPrefix.size()));
    FileNode* file = nullptr;
    DEVICE_OBJECT* top = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto target = links_.find(object_key(link));
        if (target == links_.end()) return Handle();
        auto named = device_names_.find(object_key(target->second));
        if (named == device_names_.end()) return Handle();
        DeviceNode* device = named->second;
        if (device->deleted || device->removing || (device->object.Flags & DO_DEVICE_INITIALIZING)) return Handle();
        device->references++;
        device->files++;
        file = new FileNode;
        file->device = &device->object;
        file->object.Type = 5;
        file->object.Size = sizeof(FILE_OBJECT);
        file->object.DeviceObject = &device->object;
        top = top_of_stack(&device->object);
    }
    IRP* irp = allocate_irp(top->StackSize, false, nullptr, nullptr);
    irp->RequestorMode = UserMode;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_CREATE;
    next->FileObject = &file->object;
    NTSTATUS status = send_and_wait(top, irp);

    if (!NT_SUCCESS(status)) {
        // A refused create leaves nothing for the driver to close.
        std::lock_guard lock(mutex_);
        file_closed(node(file->device));
        release_device(node(file->device));
        delete file;
        return Handle();
    }
    // Values are unique across the machine's processes: one process's handle is never another's.
    uint32_t value = next_handle_.fetch_add(4, std::memory_order_relaxed);
    HandleTable& table = make_handle_table(process);
    std::lock_guard lock(table.mutex);
    table.files[value] = file;
    return Handle(value);
}

NTSTATUS IoManager::send_file_major(FileNode* file, uint8_t major, uint32_t code, uint32_t record) {
    DEVICE_OBJECT* top = top_of_stack(file->device);
    IRP* irp = allocate_irp(top->StackSize, false, nullptr, nullptr);
    fill_file_request(irp, file, major, code, record);
    return send_and_wait(top, irp);
}

void IoManager::file_closed(DeviceNode* device) {
    device->files--;
    files_closed_.notify_all();
}

// The file's last reference has gone: the close request, then the file goes.
void IoManager::release_file(FileNode* file) {
    send_file_major(file, IRP_MJ_CLOSE, 0, 0);
    std::lock_guard lock(mutex_);
    file_closed(node(file->device));
    release_device(node(file->device));
    delete file;
}

NTSTATUS IoManager::file_request(Process& process, Handle handle, uint8_t major, uint32_t code, uint32_t record) {
    Process::Scope scope(process);
    HandleTable* table = handle_table(process);
    if (!table) return STATUS_INVALID_HANDLE;
    FileNode* file;
    {
        std::lock_guard lock(table->mutex);
        auto entry = table->files.find(handle.value());
        if (entry == table->files.end()) return STATUS_INVALID_HANDLE;
        file = entry->second;
        // Taken before the handle can go: a close from now on leaves the file to this request.
        file->references.fetch_add(1, std::memory_order_relaxed);
    }
    DEVICE_OBJECT* top = top_of_stack(file->device);
    IRP* irp = allocate_irp(top->StackSize, false, nullptr, nullptr);
    fill_file_request(irp, file, major, code, record);
    NTSTATUS status = call_and_wait(top, irp);
    free_irp(irp);
    // The handle was closed while the request ran.
    drop_file_reference(file);
    return status;
}

NTSTATUS IoManager::device_control(Process& process, Handle handle, uint32_t code, uint32_t record_address) {
    return file_request(process, handle, IRP_MJ_DEVICE_CONTROL, code, record_address);
}

NTSTATUS IoManager::send_file_request(Process& process, Handle handle, uint8_t major) {
    if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE) return STATUS_INVALID_PARAMETER;
    return file_request(process, handle, major, 0, 0);
}

void IoManager::drop_file_reference(FileNode* file) {
    if (file->references.fetch_sub(1, std::memory_order_acq_rel) == 1) release_file(file);
}

void IoManager::close(Process& process, Handle handle) {
    Process::Scope scope(process);
    HandleTable* table = handle_table(process);
    if (!table) return;
    FileNode* file = nullptr;
    {
        std::lock_guard lock(table->mutex);
        auto entry = table->files.find(handle.value());
        if (entry == table->files.end()) return;
        file = entry->second;
        table->files.erase(entry);
    }
    send_file_major(file, IRP_MJ_CLEANUP, 0, 0);
    drop_file_reference(file);
}

void IoManager::process_ended(Process& process) {
    HandleTable* table = handle_table(process);
    if (!table) return;
    std::map<uint32_t, FileNode*> files;
    {
        std::lock_guard lock(table->mutex);
        files.swap(table->files);
    }
    Process::Scope scope(process);
    for (auto& [value, file] : files) {
        send_file_major(file, IRP_MJ_CLEANUP, 0, 0);
        drop_file_reference(file);
    }
}

std::size_t IoManager::open_handles(const Process& process) const {
    HandleTable* table = handle_table(process);
    if (!table) return 0;
    std::lock_guard lock(table->mutex);
    return table->files.size();
}

// ---- The client-facing calls of a process ----
Handle Process::open(std::string_view dos_name) { return machine().kernel().io->open(*this, dos_name); }

NTSTATUS Process::device_control(Handle handle, uint32_t code, uint32_t record_address) {
    return machine().kernel().io->device_control(*this, handle, code, record_address);
}

void Process::close(Handle handle) { machine().kernel().io->close(*this, handle); }

}  // namespace platform
