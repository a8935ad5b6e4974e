// Counted UTF-16 strings: number conversion, appending, and freeing kernel-made buffers.
#include <cstring>

#include "platform/io/io_manager.h"
#include "platform/memory/memory_manager.h"

namespace {

// Appends `count` characters; a NUL follows when the buffer has room for it.
NTSTATUS append(UNICODE_STRING* destination, const WCHAR* source, std::size_t count) {
    std::size_t bytes = count * sizeof(WCHAR);
    // On failure nothing changes. Example: with Length 4 and MaximumLength 8, appending 2
    // characters needs 8 bytes, which fits, but leaves no room for the NUL.
    if (destination->Length + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    // memmove allows the source to overlap the destination's buffer.
    if (bytes) std::memmove(reinterpret_cast<char*>(destination->Buffer) + destination->Length, source, bytes);
    destination->Length = static_cast<uint16_t>(destination->Length + bytes);
    if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[destination->Length / sizeof(WCHAR)] = u'\0';
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlIntegerToUnicodeString(uint32_t value, uint32_t base, UNICODE_STRING* string) {
    // Digits fill the 33-slot array from its end, so that 32 binary digits fit. Example: 255 in
    // base 16 gives 'F', 'F', count 2, 4 bytes.
    if (base == 0) base = 10;
    if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
    WCHAR digits[33];
    int count = 0;
    do {
        uint32_t digit = value % base;
        digits[32 - ++count] = static_cast<WCHAR>(digit < 10 ? u'0' + digit : u'A' + digit - 10);
        value /= base;
    } while (value);
    std::size_t bytes = static_cast<std::size_t>(count) * sizeof(WCHAR);
    // When the buffer is too small, the string is left unchanged.
    if (bytes > string->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(string->Buffer, digits + 32 - count, bytes);
    string->Length = static_cast<uint16_t>(bytes);
    if (bytes + sizeof(WCHAR) <= string->MaximumLength) string->Buffer[count] = u'\0';
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeStringToString(UNICODE_STRING* destination, const UNICODE_STRING* source) {
    // A missing source, or one with no buffer, appends nothing and succeeds.
    if (!source || !source->Buffer) return STATUS_SUCCESS;
    return append(destination, source->Buffer, source->Length / sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeToString(UNICODE_STRING* destination, const WCHAR* source) {
    if (!source) return STATUS_SUCCESS;
    return append(destination, source, std::char_traits<char16_t>::length(source));
}

void RtlFreeUnicodeString(UNICODE_STRING* string) {
    // The buffer is returned as a paged-pool block and all fields are zeroed, so a second call
    // does nothing.
    if (!string || !string->Buffer) return;
    platform::current_kernel().memory->free_block(string->Buffer, platform::MemoryManager::BlockKind::paged_pool);
    string->Buffer = nullptr;
    string->Length = 0;
    string->MaximumLength = 0;
}
