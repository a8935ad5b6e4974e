// Registry parameters.
#include "core/parameters.h"

#include <cstring>

#include "core/records.h"

namespace {

// The whole union, header included, is the space ZwQueryValueKey may fill; a value whose
// information does not fit makes the query fail, and query_value then answers nullptr, so the
// setting keeps its default.
constexpr uint32_t kValueBufferBytes = 512;
constexpr uint32_t kRegistryPathChars = 255;
constexpr uint32_t kLogFileNameMaxBytes = 248;
constexpr uint32_t kDefaultTimeoutMs = 3000;

// Each sizeof of these constants counts the terminating null; lengths handed to the registry
// subtract one WCHAR for it.
constexpr WCHAR kParametersSuffix[] = u"\\Parameters";
constexpr WCHAR kProcessorKey[] = u"\\REGISTRY\\MACHINE\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr WCHAR kDosDevicesPrefix[] = u"\\??\\";

// Value buffer: the partial-information header followed by the data.
union value_buffer {
    KEY_VALUE_PARTIAL_INFORMATION info;
    uint8_t bytes[kValueBufferBytes];
};

// name_bytes excludes the terminator, and Length equals MaximumLength. Any failure to open answers
// nullptr, which callers treat as no key.
HANDLE open_key(const WCHAR* name, uint32_t name_bytes) {
    UNICODE_STRING key_name;
    key_name.Buffer = const_cast<WCHAR*>(name);
    key_name.Length = static_cast<uint16_t>(name_bytes);
    key_name.MaximumLength = static_cast<uint16_t>(name_bytes);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &key_name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return nullptr;
    return key;
}

// The value's information when it exists, fits the buffer and has the wanted type.
const KEY_VALUE_PARTIAL_INFORMATION* query_value(HANDLE key, const WCHAR* name, uint32_t type,
                                                 value_buffer* buffer) {
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, name);
    uint32_t result_length = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, buffer, sizeof *buffer, &result_length);
    // A value present with another type is treated as absent.
    if (!NT_SUCCESS(status) || buffer->info.Type != type) return nullptr;
    return &buffer->info;
}

void read_dword(HANDLE key, const WCHAR* name, uint32_t* field) {
    value_buffer buffer;
    const KEY_VALUE_PARTIAL_INFORMATION* info = query_value(key, name, REG_DWORD, &buffer);
    // Only data of exactly four bytes is copied; any other length leaves the field's default in
    // place.
    if (info && info->DataLength == sizeof(uint32_t)) std::memcpy(field, info->Data, sizeof(uint32_t));
}

void read_log_file_name(HANDLE key, per_host* host) {
    value_buffer buffer;
    const KEY_VALUE_PARTIAL_INFORMATION* info = query_value(key, u"LogFileName", REG_SZ, &buffer);
    // Shorter than one character would give a negative length.
    if (!info || info->DataLength > kLogFileNameMaxBytes || info->DataLength < sizeof(WCHAR)) return;

    WCHAR first;
    std::memcpy(&first, info->Data, sizeof first);
    uint32_t prefix_bytes = 0;
    if (first != u'\\') {
        // A name not starting with a backslash is prefixed with the four prefix characters, 8
        // bytes. For data of 6 WCHARs (12 bytes, terminator included) the stored length is 8 + 12
        // - 2 = 18 bytes, nine characters.
        prefix_bytes = sizeof kDosDevicesPrefix - sizeof(WCHAR);
        std::memcpy(host->log_file_name, kDosDevicesPrefix, prefix_bytes);
    }
    std::memcpy(reinterpret_cast<uint8_t*>(host->log_file_name) + prefix_bytes, info->Data, info->DataLength);
    host->log_file_name_length = prefix_bytes + info->DataLength - sizeof(WCHAR);
}

void read_debug_level(HANDLE key) {
    value_buffer buffer;
    const KEY_VALUE_PARTIAL_INFORMATION* info = query_value(key, u"DebugLevel", REG_BINARY, &buffer);
    if (!info || info->DataLength != sizeof(uint64_t)) return;
    // Most significant byte first.
    uint64_t mask = 0;
    // Example: bytes 00 00 00 00 00 00 01 02 give the mask 0x0102.
    for (uint32_t i = 0; i < sizeof(uint64_t); ++i) mask = (mask << 8) | info->Data[i];
    kx7350_log_mask_set(mask);
}

void store_defaults(per_host* host) {
    // Every slot of host->timeout gets 3000 ms, whether or not its registry value is read below.
    for (uint32_t& timeout : host->timeout) timeout = kDefaultTimeoutMs;
    host->debug_render_dump = 0;
    host->queue_sync = 0;
    host->dma_workaround_level = 2;
    host->pci_br_lt = 0xFFFFFFFF;
    host->pci_br_cls = 0xFFFFFFFF;
    host->pci_bar0_max_size_mb = 0xFFFFFFFF;
    host->force_pci_rev = 1;
    host->cpu_mhz = 0;
}

}  // namespace

void kx7350_read_parameters(const UNICODE_STRING* registry_path) {
    per_host* host = kx7350_host();
    // The log file name and the trace mask keep what driver entry and the load gave them.
    store_defaults(host);

    uint32_t path_bytes = registry_path && registry_path->Buffer ? registry_path->Length : 0;
    // A path that does not fit is not cut: a shortened path would name another key.
    if (path_bytes == 0 || path_bytes > kRegistryPathChars * sizeof(WCHAR)) return;
    // Room for the longest accepted path, 255 characters, plus the suffix with its terminator, 12
    // characters.
    WCHAR key_name[kRegistryPathChars + sizeof kParametersSuffix / sizeof(WCHAR)];
    std::memcpy(key_name, registry_path->Buffer, path_bytes);
    std::memcpy(reinterpret_cast<uint8_t*>(key_name) + path_bytes, kParametersSuffix, sizeof kParametersSuffix);
    // The key name's length counts the path and the suffix's 11 characters, without the
    // terminator.
    HANDLE key = open_key(key_name, path_bytes + sizeof kParametersSuffix - sizeof(WCHAR));
    if (!key) return;

    read_log_file_name(key, host);
    read_debug_level(key);
    read_dword(key, u"DMAInTimeout", &host->timeout[0]);
    read_dword(key, u"RenderTimeout", &host->timeout[1]);
    read_dword(key, u"DMAOutTimeout", &host->timeout[2]);
    read_dword(key, u"DebugRenderDump", &host->debug_render_dump);
    read_dword(key, u"QueueSync", &host->queue_sync);
    read_dword(key, u"DMAWorkaroundLevel", &host->dma_workaround_level);
    read_dword(key, u"PCI_BR_LT", &host->pci_br_lt);
    read_dword(key, u"PCI_BR_CLS", &host->pci_br_cls);
    read_dword(key, u"PCI_BAR0_MAX_SIZE_MB", &host->pci_bar0_max_size_mb);
    read_dword(key, u"ForcePCIRev", &host->force_pci_rev);
    ZwClose(key);

    // Opened only after the parameters key is closed; if it is absent cpu_mhz stays 0.
    HANDLE processor = open_key(kProcessorKey, sizeof kProcessorKey - sizeof(WCHAR));
    if (!processor) return;
    read_dword(processor, u"~MHz", &host->cpu_mhz);
    ZwClose(processor);
}
