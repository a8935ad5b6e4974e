// The trace log: line header, message formatting and the log file writer.
#include "core/trace.h"

#include <cstdio>
#include <cstring>

#include "core/records.h"

KX7350_TRACE_MODULE(KX7350_MODULE_ENTRY);

namespace {

constexpr char kErrorTag[] = "ERROR: ";

char* put_two_digits(char* p, unsigned value) {
    *p++ = static_cast<char>('0' + (value / 10) % 10);
    *p++ = static_cast<char>('0' + value % 10);
    return p;
}

// Writes the header of a line at the start of `line` and leaves its write position behind it:
// stamp, board, open, processor on multiprocessor machines, "ERROR: " and the routine's name.
void kx7350_log_header(kx7350_log_line* line, const kx7350_log_site& site, uint32_t level,
                       LARGE_INTEGER* local_time, TIME_FIELDS* fields) {
    LARGE_INTEGER system_time;
    KeQuerySystemTime(&system_time);
    ExSystemTimeToLocalTime(&system_time, local_time);
    RtlTimeToTimeFields(local_time, fields);

    char* p = line->text;
    p = put_two_digits(p, static_cast<unsigned>(fields->Year) % 100);
    *p++ = '/';
    p = put_two_digits(p, static_cast<unsigned>(fields->Month));
    *p++ = '/';
    p = put_two_digits(p, static_cast<unsigned>(fields->Day));
    *p++ = '-';
    p = put_two_digits(p, static_cast<unsigned>(fields->Hour));
    *p++ = ':';
    p = put_two_digits(p, static_cast<unsigned>(fields->Minute));
    *p++ = ':';
    p = put_two_digits(p, static_cast<unsigned>(fields->Second));
    *p++ = '.';
    p = put_two_digits(p, static_cast<unsigned>(fields->Milliseconds) / 10);
    *p++ = ' ';

    if (!site.device) {
        *p++ = '-';
        *p++ = '-';
    } else {
        *p++ = ' ';
        *p++ = static_cast<char>('0' + site.device->per_device_index);
    }

    if (site.open < 10) {
        *p++ = ' ';
        *p++ = static_cast<char>('0' + site.open);
    } else {
        p = put_two_digits(p, site.open);
    }

    if (KeQueryActiveProcessorCount() > 1) {
        *p++ = ',';
        *p++ = static_cast<char>('0' + KeGetCurrentProcessorNumber());
    }
    *p++ = ' ';

    if (level == LOG_ERROR) {
        std::memcpy(p, kErrorTag, sizeof kErrorTag - 1);
        p += sizeof kErrorTag - 1;
    }

    if (level != LOG_ALWAYS) {
        // The name with its NUL turned into a blank; an empty name leaves one blank. Long names
        // are cut so that a message always has room.
        const char* name = site.name ? site.name : "";
        std::size_t length = std::strlen(name);
        std::size_t room = static_cast<std::size_t>(line->text + KX7350_LOG_LINE_SIZE / 2 - p);
        if (length > room) length = room;
        std::memcpy(p, name, length);
        p += length;
        *p++ = ' ';
    }
    *p = '\0';
    line->position = p;
}

// Formats at the line's write position, never past its end. One byte stays free so that the
// line-end fix can add its line feed. A message cut short keeps its final line feed.
int kx7350_format_at(kx7350_log_line* line, const char* format, va_list args) {
    char* start = line->position;
    std::size_t room = static_cast<std::size_t>(line->text + KX7350_LOG_LINE_SIZE - start) - 1;
    int wanted = std::vsnprintf(start, room, format, args);
    if (wanted < 0) {
        *start = '\0';
        return 0;
    }
    std::size_t written = static_cast<std::size_t>(wanted);
    if (written > room - 1) {
        written = room - 1;
        std::size_t format_length = std::strlen(format);
        if (written > 0 && format_length > 0 && format[format_length - 1] == '\n')
            start[written - 1] = '\n';
    }
    line->position = start + written;
    return static_cast<int>(written);
}

// A message of more than two characters that ends in a bare line feed ends in CR LF instead.
void kx7350_log_fix_line_end(char* message, int length) {
    if (length > 2 && message[length - 1] == '\n' && message[length - 2] != '\r') {
        message[length - 1] = '\r';
        message[length] = '\n';
        message[length + 1] = '\0';
    }
}

}  // namespace

uint64_t kx7350_log_mask() { return __atomic_load_n(&kx7350_host()->debug_level, __ATOMIC_RELAXED); }

void kx7350_log_mask_set(uint64_t mask) {
    __atomic_store_n(&kx7350_host()->debug_level, mask, __ATOMIC_RELAXED);
}

bool kx7350_log_enabled(uint32_t shift, uint32_t level) {
    if (level == LOG_ALWAYS) return true;
    return ((static_cast<uint64_t>(level) << shift) & kx7350_log_mask()) != 0;
}

int kx7350_log_format(const char* format, va_list args) {
    MUTEX_REQUIRE(nullptr, kx7350_host()->log_mutex);
    return kx7350_format_at(&kx7350_host()->log_line, format, args);
}

int kx7350_isr_log_format(kx7350_log_line* line, const char* format, va_list args) {
    return kx7350_format_at(line, format, args);
}

int kx7350_format_to_buffer(char* buffer, uint32_t size, const char* format, ...) {
    if (!buffer || size == 0) return 0;
    va_list args;
    va_start(args, format);
    int wanted = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    if (wanted < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return wanted < static_cast<int>(size) ? wanted : static_cast<int>(size - 1);
}

void kx7350_log_emit(const kx7350_log_site& site, uint32_t level, const char* format, ...) {
    per_host* host = kx7350_host();
    // Before driver entry has set the lock up there is no log to write to (a zeroed fast mutex
    // reads as owned). Unload only clears the flag; the lock keeps working for its last lines.
    if (host->log_mutex.id != KX7350_MUTEX_LOG) return;

    ExAcquireFastMutex(&host->log_mutex.lock);
    kx7350_log_line* line = &host->log_line;
    line->position = line->text;
    kx7350_log_header(line, site, level, &host->log_time, &host->log_time_fields);
    char* message = line->position;
    va_list args;
    va_start(args, format);
    int length = kx7350_log_format(format, args);
    va_end(args);
    kx7350_log_fix_line_end(message, length);
    kx7350_log_write(line->text);
    ExReleaseFastMutex(&host->log_mutex.lock);
}

void kx7350_isr_log_emit(const kx7350_log_site& site, uint32_t level, const char* format, ...) {
    // Interrupt routine, DPCs and service thread may trace at once: each line has its own buffer.
    kx7350_log_line line;
    LARGE_INTEGER local_time;
    TIME_FIELDS fields;
    kx7350_log_header(&line, site, level, &local_time, &fields);
    va_list args;
    va_start(args, format);
    kx7350_isr_log_format(&line, format, args);
    va_end(args);
    // The line goes out as it is, a '%' in it included.
    DbgPrint("%s", line.text);
}

void kx7350_log_file_name_default() {
    static constexpr WCHAR kDefaultName[] = u"\\??\\C:\\kx7350log.txt";
    per_host* host = kx7350_host();
    std::memcpy(host->log_file_name, kDefaultName, sizeof kDefaultName);
    host->log_file_name_length = sizeof kDefaultName - sizeof(WCHAR);
}

NTSTATUS kx7350_log_write(const char* text) {
    if (!text) return STATUS_SUCCESS;
    per_host* host = kx7350_host();

    uint32_t name_bytes = host->log_file_name_length;
    if (name_bytes > sizeof host->log_file_name) name_bytes = sizeof host->log_file_name;
    UNICODE_STRING name;
    name.Buffer = host->log_file_name;
    name.Length = static_cast<uint16_t>(name_bytes);
    name.MaximumLength = static_cast<uint16_t>(sizeof host->log_file_name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);

    HANDLE file = nullptr;
    IO_STATUS_BLOCK io_status;
    NTSTATUS status = ZwCreateFile(&file, FILE_APPEND_DATA | SYNCHRONIZE, &attributes, &io_status, nullptr,
                                   FILE_ATTRIBUTE_NORMAL,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN_IF,
                                   FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) return status;
    // Append access places the text at the end of the file.
    ZwWriteFile(file, nullptr, nullptr, nullptr, &io_status, text, static_cast<uint32_t>(std::strlen(text)),
                nullptr, nullptr);
    return ZwClose(file);
}
