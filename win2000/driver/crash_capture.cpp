// Crash-screen capture. At a system crash the callback copies the VGA screen into the memory of
// the first board whose memory is mapped into kernel space far enough (the destination); at that
// board's next start, after the reboot, the copy is written out as a bitmap beside the trace log.
//
// The callback may interrupt any code of the driver, including the arming and disarming below,
// so it relies only on their order: arming stores both pointers before the flag, disarming
// (in the stop's release steps) clears the flag before the VGA mapping goes.
#include <cstring>

#include "core/records.h"
#include "win2000/driver/shell.h"
#include "win2000/driver/shell_trace.h"

KX7350_TRACE_MODULE(KX7350_MODULE_PNP);

namespace {

// The saved-screen block at the start of board memory: the mark, then the VGA plane.
constexpr char kBlockMark[] = "KX7350BSODDUMP";
constexpr uint32_t kMarkBytes = sizeof kBlockMark - 1;
constexpr uint32_t kLineBytes = 80;  // 640 pixels of one bit
constexpr uint32_t kLines = 480;
static_assert(kMarkBytes + kLines * kLineBytes == KX7350_BSOD_BLOCK_BYTES);
static_assert(kLines * kLineBytes == KX7350_VGA_PLANE_BYTES);
constexpr uint8_t kWrittenOut = '*';  // replaces the mark's first byte once written out
constexpr uint64_t kVgaPhysical = 0xA0000;

constexpr WCHAR kBitmapSuffix[] = u"_bsod.bmp";
constexpr uint32_t kBitmapHeaderBytes = 62;
constexpr uint32_t kBitmapFileBytes = kBitmapHeaderBytes + KX7350_VGA_PLANE_BYTES;
constexpr uint32_t kPixelsPerMetre = 2835;

uint8_t* put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    return at + 2;
}

uint8_t* put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
    return at + 4;
}

// File header, information header and the two-entry palette of a 640 by 480 one-bit picture
// stored bottom line first.
void kx7350_bitmap_header(uint8_t (&header)[kBitmapHeaderBytes]) {
    uint8_t* p = header;
    *p++ = 'B';
    *p++ = 'M';
    p = put32(p, kBitmapFileBytes);
    p = put16(p, 0);
    p = put16(p, 0);
    p = put32(p, kBitmapHeaderBytes);
    p = put32(p, 40);  // information header
    p = put32(p, kLineBytes * 8);
    p = put32(p, kLines);
    p = put16(p, 1);  // planes
    p = put16(p, 1);  // bits per pixel
    p = put32(p, 0);  // no compression
    p = put32(p, KX7350_VGA_PLANE_BYTES);
    p = put32(p, kPixelsPerMetre);
    p = put32(p, kPixelsPerMetre);
    p = put32(p, 2);  // colours used
    p = put32(p, 2);  // important colours
    p = put32(p, 0x00000000);  // black
    put32(p, 0xFFFFFFFF);      // white
}

// The trace log's path followed by "_bsod.bmp", NUL-terminated, in `text`.
void kx7350_bitmap_name(WCHAR* text, UNICODE_STRING* name) {
    const per_host* host = kx7350_host();
    uint32_t log_bytes = host->log_file_name_length;
    if (log_bytes > sizeof host->log_file_name) log_bytes = sizeof host->log_file_name;
    std::memcpy(text, host->log_file_name, log_bytes);
    std::memcpy(reinterpret_cast<char*>(text) + log_bytes, kBitmapSuffix, sizeof kBitmapSuffix);
    name->Buffer = text;
    name->Length = static_cast<uint16_t>(log_bytes + sizeof kBitmapSuffix - sizeof(WCHAR));
    name->MaximumLength = static_cast<uint16_t>(log_bytes + sizeof kBitmapSuffix);
}

// Writes the block's picture to the bitmap file and names the file in the log, whatever the
// mask. A file that cannot be created leaves nothing written and nothing logged; the results of
// the writes are not looked at.
void kx7350_write_crash_bitmap(per_device* pdev, const uint8_t* block) {
    constexpr const char* kx7350_routine = "kx7350_panic_dump_and_setup";
    WCHAR text[KX7350_LOG_FILE_NAME_CHARS + sizeof kBitmapSuffix / sizeof(WCHAR)];
    UNICODE_STRING name;
    kx7350_bitmap_name(text, &name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);

    HANDLE file = nullptr;
    IO_STATUS_BLOCK io_status;
    NTSTATUS status = ZwCreateFile(&file, FILE_WRITE_DATA | SYNCHRONIZE, &attributes, &io_status, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) return;

    uint8_t header[kBitmapHeaderBytes];
    kx7350_bitmap_header(header);
    ZwWriteFile(file, nullptr, nullptr, nullptr, &io_status, header, sizeof header, nullptr, nullptr);
    // The picture is stored upside down: the screen's last line comes first.
    for (uint32_t line = kLines; line-- > 0;)
        ZwWriteFile(file, nullptr, nullptr, nullptr, &io_status, block + kMarkBytes + line * kLineBytes, kLineBytes,
                    nullptr, nullptr);
    ZwClose(file);

    // The log takes narrow text: the path is shown character for character.
    char shown[sizeof text / sizeof(WCHAR)];
    uint32_t characters = name.Length / sizeof(WCHAR);
    for (uint32_t i = 0; i < characters; ++i) shown[i] = text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    shown[characters] = '\0';
    kx7350_log_emit(KX7350_LOG_SITE, LOG_INFO, "Wrote previous BugCheck (BSOD) image to %s\n", shown);
}

}  // namespace

void kx7350_bugcheck_callback(void* buffer, uint32_t length) {
    // The pair registered as the buffer is read from per_host itself.
    (void)buffer;
    (void)length;
    per_host* host = kx7350_host();
    if (__atomic_load_n(&host->bsod_armed, __ATOMIC_SEQ_CST) == 0) return;
    auto* destination = static_cast<uint8_t*>(host->bsod_destination);
    const auto* source = static_cast<const volatile uint32_t*>(host->bsod_source);
    if (!destination || !source) return;
    // Plain moves only: the rest of the system has stopped. The plane's words land 14 bytes into
    // the block, off their natural alignment, hence the unaligned stores.
    std::memcpy(destination, kBlockMark, kMarkBytes);
    uint8_t* plane = destination + kMarkBytes;
    for (uint32_t i = 0; i < KX7350_VGA_PLANE_BYTES / 4; ++i) {
        uint32_t word = source[i];
        std::memcpy(plane + 4 * i, &word, sizeof word);
    }
}

void kx7350_panic_dump_and_setup(per_device* pdev, void* block) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    auto* bytes = static_cast<uint8_t*>(block);
    if (std::memcmp(bytes, kBlockMark, kMarkBytes) == 0) {
        // Marked before the file is written, so that the image is offered once only.
        bytes[0] = kWrittenOut;
        kx7350_write_crash_bitmap(pdev, bytes);
    }
    per_host* host = kx7350_host();
    if (host->bsod_armed == 0) {
        // The first qualifying board to start keeps the destination until it stops. A VGA
        // mapping that cannot be made arms the capture without effect.
        host->bsod_destination = block;
        PHYSICAL_ADDRESS vga;
        vga.QuadPart = static_cast<int64_t>(kVgaPhysical);
        host->bsod_source = MmMapIoSpace(vga, KX7350_VGA_PLANE_BYTES, MmNonCached);
        __atomic_store_n(&host->bsod_armed, 1u, __ATOMIC_SEQ_CST);
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}
