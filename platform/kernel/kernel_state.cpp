#include "kernel_state.h"

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <new>
#include <unistd.h>

#include "cycle_clock.h"

namespace platform {

namespace {
// Each thread has its own pointer, null until set_current_kernel or a KernelScope sets it.
thread_local Kernel* t_current_kernel = nullptr;
}

// The four data bytes are the value in host byte order.
RegistryValue RegistryValue::dword(uint32_t value) {
    RegistryValue v;
    v.type = 4;
    v.data.resize(4);
    std::memcpy(v.data.data(), &value, 4);
    return v;
}

// The stored data includes the terminating NUL: "ab" becomes three UTF-16 units, six bytes.
static RegistryValue utf16_value(uint32_t type, std::string_view text) {
    RegistryValue v;
    v.type = type;
    std::u16string wide = to_utf16(text);
    wide.push_back(u'\0');
    v.data.resize(wide.size() * 2);
    std::memcpy(v.data.data(), wide.data(), v.data.size());
    return v;
}

RegistryValue RegistryValue::string(std::string_view text) { return utf16_value(1, text); }
RegistryValue RegistryValue::expand_string(std::string_view text) { return utf16_value(2, text); }

RegistryValue RegistryValue::binary(std::vector<uint8_t> bytes) {
    RegistryValue v;
    v.type = 3;
    v.data = std::move(bytes);
    return v;
}

// A processor count of 0 becomes 1, and a speed of 0 keeps the default tsc_mhz_. The free-slot
// stack is filled in reverse so slot 0 is handed out first: with N slots it holds N-1 down to 0,
// and the top entry, index N-1, holds 0.
Kernel::Kernel(Config config)
    : config_(std::move(config)),
      boot_ns_(cycle_clock_ns()) {
    if (config_.processor_count == 0) config_.processor_count = 1;
    if (config_.processor_mhz != 0) tsc_mhz_ = config_.processor_mhz;
    for (std::size_t i = 0; i < kFileSlots; ++i) free_files_[i] = static_cast<uint32_t>(kFileSlots - 1 - i);
    free_file_count_ = kFileSlots;
}

Kernel::~Kernel() { reset_image_data(); }

void Kernel::create_registry_key(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Indexing creates the key empty when it is missing and leaves an existing key's values alone.
    // Names are lowered so lookups ignore case.
    registry_[lower_ascii(key)];
}

void Kernel::set_registry_value(const std::string& key, const std::string& name, RegistryValue value) {
    std::lock_guard lock(mutex_);
    registry_[lower_ascii(key)][lower_ascii(name)] = std::move(value);
}

bool Kernel::registry_key_exists(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return registry_.count(lower_ascii(key)) != 0;
}

// Leaves out untouched when the key or value is missing.
bool Kernel::registry_value(const std::string& key, const std::string& name, RegistryValue* out) const {
    std::lock_guard lock(mutex_);
    auto k = registry_.find(lower_ascii(key));
    if (k == registry_.end()) return false;
    auto v = k->second.find(lower_ascii(name));
    if (v == k->second.end()) return false;
    *out = v->second;
    return true;
}

// Handle values grow by 4 from next_handle_ and are not handed out again after a close.
HANDLE Kernel::insert_handle(std::shared_ptr<KernelObject> object) {
    std::lock_guard lock(mutex_);
    uintptr_t value = next_handle_;
    next_handle_ += 4;
    handles_[value] = std::move(object);
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> Kernel::reference_handle(HANDLE handle) const {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    return it == handles_.end() ? nullptr : it->second;
}

// Answers nullptr when every slot is taken; slot 2 becomes kFileHandleBase + 8.
HANDLE Kernel::open_file_handle(int fd, bool append) {
    std::lock_guard lock(mutex_);
    if (free_file_count_ == 0) return nullptr;
    uint32_t slot = free_files_[--free_file_count_];
    files_[slot] = FileSlot{fd, append};
    ++open_files_;
    return reinterpret_cast<HANDLE>(kFileHandleBase + 4 * uintptr_t{slot});
}

bool Kernel::file_of_handle(HANDLE handle, FileSlot* file) const {
    auto value = reinterpret_cast<uintptr_t>(handle);
    // Values outside the slot range or off the 4-byte step are refused before the lock is taken. A
    // slot whose fd is negative counts as closed.
    if (value < kFileHandleBase || value % 4 != 0 || (value - kFileHandleBase) / 4 >= kFileSlots) return false;
    std::lock_guard lock(mutex_);
    const FileSlot& slot = files_[(value - kFileHandleBase) / 4];
    if (slot.fd < 0) return false;
    *file = slot;
    return true;
}

// A file handle's slot is cleared and pushed back on the free stack under the lock, and the host
// descriptor is closed after the lock is released. Any other handle is looked up in the object
// table. False for an unknown or already-closed handle.
bool Kernel::close_handle(HANDLE handle) {
    auto value = reinterpret_cast<uintptr_t>(handle);
    if (value >= kFileHandleBase && value % 4 == 0 && (value - kFileHandleBase) / 4 < kFileSlots) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            auto slot = static_cast<uint32_t>((value - kFileHandleBase) / 4);
            fd = files_[slot].fd;
            if (fd < 0) return false;
            files_[slot] = FileSlot{};
            free_files_[free_file_count_++] = slot;
            --open_files_;
        }
        ::close(fd);
        return true;
    }
    std::shared_ptr<KernelObject> object;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles_.end()) return false;
    object = std::move(it->second);
    handles_.erase(it);
    return true;
}

std::size_t Kernel::open_handle_count() const {
    std::lock_guard lock(mutex_);
    return handles_.size() + open_files_;
}

namespace {

// A path component that may not be used: it would leave its folder.
bool bad_component(std::string_view component) {
    // '/' and NUL are refused because the host would read them as a separator or the end of the
    // path.
    return component == "." || component == ".." || component.find('/') != std::string_view::npos ||
           component.find('\0') != std::string_view::npos;
}

// The length of the "\??\" or "\DosDevices\" prefix of a name, 0 without one.
std::size_t prefix_length(std::string_view name) {
    // The prefix must be followed by at least one character and matches without regard to case:
    // "\DOSDEVICES\C:" gives 12.
    for (std::string_view prefix : {std::string_view("\\??\\"), std::string_view("\\DosDevices\\")}) {
        if (name.size() > prefix.size() && lower_ascii(std::string(name.substr(0, prefix.size()))) ==
                                               lower_ascii(std::string(prefix)))
            return prefix.size();
    }
    return 0;
}

}  // namespace

std::string Kernel::resolve_folder(std::string_view name) const {
    std::size_t n = prefix_length(name);
    if (n == 0) return {};
    std::string_view rest = name.substr(n);
    // A drive letter, a colon and a backslash, then the folders inside that drive's folder.
    if (rest.size() < 3 || !std::isalpha(static_cast<unsigned char>(rest[0])) || rest[1] != ':' || rest[2] != '\\')
        return {};
    std::filesystem::path path = config_.root / std::string(1, static_cast<char>(std::toupper(rest[0])));
    std::size_t start = 3;
    while (start < rest.size()) {
        std::size_t end = rest.find('\\', start);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view component = rest.substr(start, end - start);
        if (!component.empty()) {
            if (bad_component(component)) return {};
            path /= std::string(component);
        }
        start = end + 1;
    }
    return path.string();
}

std::filesystem::path Kernel::resolve_file_name(std::u16string_view nt_name) const {
    std::string name = to_utf8(nt_name);
    std::size_t n = prefix_length(name);
    std::size_t last = name.rfind('\\');
    // The last backslash ends the folder part; it lies behind the drive's "C:\".
    if (n == 0 || last == std::string::npos || last < n + 2) return {};
    std::string folder = resolve_folder(std::string_view(name).substr(0, last + 1));
    if (folder.empty()) return {};
    std::string_view leaf = std::string_view(name).substr(last + 1);
    if (!leaf.empty() && bad_component(leaf)) return {};
    std::filesystem::path path(folder);
    if (!leaf.empty()) path /= std::string(leaf);
    // The drive's folder itself is not a file.
    if (path == config_.root / std::string(1, static_cast<char>(std::toupper(name[n])))) return {};
    return path;
}

// Writes a NUL-terminated host path into out. Folder translations are cached in the folders_ ring
// so repeated names in one folder skip resolve_folder. Answers false when the path, with its NUL,
// does not fit in capacity, or when the leaf is not allowed.
bool Kernel::host_file_path(std::u16string_view nt_name, char* out, std::size_t capacity) const {
    std::size_t last = nt_name.rfind(u'\\');
    if (last == std::u16string_view::npos || last + 1 == nt_name.size()) {
        // No file name behind the folder: the whole way, for the same answer.
        std::string path = resolve_file_name(nt_name).string();
        if (path.empty() || path.size() >= capacity) return false;
        std::memcpy(out, path.c_str(), path.size() + 1);
        return true;
    }
    std::u16string_view folder = nt_name.substr(0, last + 1);
    std::size_t used = 0;
    {
        std::lock_guard lock(folders_mutex_);
        const FolderEntry* found = nullptr;
        // An entry with an empty host path is unused; the loop keeps the last match.
        for (const FolderEntry& entry : folders_)
            if (!entry.host.empty() && entry.nt == folder) found = &entry;
        if (!found) {
            std::string name = to_utf8(folder);
            std::size_t n = prefix_length(name);
            // The same rule as resolve_file_name: the folder's last backslash must lie at or
            // behind the one after the drive's colon.
            std::string host = n != 0 && last >= n + 2 ? resolve_folder(name) : std::string();
            if (host.empty()) return false;
            // next_folder_ walks the ring, so a new folder replaces the entries in turn.
            FolderEntry& entry = folders_[next_folder_++ % folders_.size()];
            entry.nt.assign(folder);
            entry.host = std::move(host);
            found = &entry;
        }
        // Keeps room for the '/' written next. The leaf loop then keeps used below capacity, so
        // the closing NUL always fits.
        if (found->host.size() + 1 >= capacity) return false;
        std::memcpy(out, found->host.data(), found->host.size());
        used = found->host.size();
    }
    out[used++] = '/';
    const std::size_t leaf_start = used;
    // Each UTF-16 unit is encoded on its own, as to_utf8 does.
    for (char16_t c : nt_name.substr(last + 1)) {
        char bytes[3];
        std::size_t count = 0;
        if (c < 0x80) {
            bytes[count++] = static_cast<char>(c);
        } else if (c < 0x800) {
            bytes[count++] = static_cast<char>(0xC0 | (c >> 6));
            bytes[count++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes[count++] = static_cast<char>(0xE0 | (c >> 12));
            bytes[count++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[count++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        if (used + count >= capacity) return false;
        std::memcpy(out + used, bytes, count);
        used += count;
    }
    out[used] = '\0';
    // The leaf is checked after it is encoded, so "." or ".." answers false even though out has
    // been written.
    return !bad_component(std::string_view(out + leaf_start, used - leaf_start));
}

// Complete lines move to debugger_lines_ with a trailing CR dropped, and the rest waits in
// debugger_partial_: "a\r\nb" stores "a" and keeps "b".
void Kernel::debugger_print(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (config_.echo_debugger) std::fputs(text.c_str(), stderr);
    debugger_partial_ += text;
    std::size_t pos;
    while ((pos = debugger_partial_.find('\n')) != std::string::npos) {
        std::string line = debugger_partial_.substr(0, pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        debugger_lines_.push_back(std::move(line));
        debugger_partial_.erase(0, pos + 1);
    }
}

// An unfinished last line is answered too, after the complete ones.
std::vector<std::string> Kernel::debugger_lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines = debugger_lines_;
    if (!debugger_partial_.empty()) lines.push_back(debugger_partial_);
    return lines;
}

// Double-checked creation: the first caller allocates the block under the lock, and the release
// store with the acquire load lets other threads see it filled with zeros. Every call must ask for
// the same size, or the process aborts.
void* Kernel::image_data(std::size_t bytes) {
    unsigned char* data = image_data_.load(std::memory_order_acquire);
    if (!data) {
        std::lock_guard lock(mutex_);
        data = image_data_.load(std::memory_order_relaxed);
        if (!data) {
            // Zero, and aligned for the records with a lock on a cache line of its own.
            data = new (std::align_val_t{kImageDataAlignment}) unsigned char[bytes]();
            image_bytes_.store(bytes, std::memory_order_relaxed);
            image_data_.store(data, std::memory_order_release);
        }
    }
    if (bytes != image_bytes_.load(std::memory_order_relaxed)) {
        std::fprintf(stderr, "image data asked for with two sizes (%zu, %zu)\n", image_bytes_.load(), bytes);
        std::abort();
    }
    return data;
}

// Only while no driver code runs on the machine (before loading the image, or when it goes).
void Kernel::reset_image_data() {
    std::lock_guard lock(mutex_);
    ::operator delete[](image_data_.exchange(nullptr), std::align_val_t{kImageDataAlignment});
    image_bytes_ = 0;
}

// Aborts rather than answer when the thread has no kernel.
Kernel& current_kernel() {
    if (!t_current_kernel) {
        std::fputs("kernel service called from a thread that works for no machine\n", stderr);
        std::abort();
    }
    return *t_current_kernel;
}

Kernel* current_kernel_or_null() { return t_current_kernel; }
void set_current_kernel(Kernel* kernel) { t_current_kernel = kernel; }

// Scopes nest: each restores the pointer it found.
KernelScope::KernelScope(Kernel* kernel) : previous_(t_current_kernel) { t_current_kernel = kernel; }
KernelScope::~KernelScope() { t_current_kernel = previous_; }

// Units below 0x80 take one byte, below 0x800 two, others three: U+00E9 becomes C3 A9.
std::string to_utf8(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string to_utf16(std::string_view text) {
    // The stand-in's names are ASCII; other bytes pass through as Latin-1.
    std::u16string out;
    // Each byte becomes the UTF-16 unit of the same value.
    for (unsigned char c : text) out.push_back(c);
    return out;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace platform

// Forwards to the kernel of the calling thread, so the thread must work for a machine.
void* MmGetImageData(std::size_t bytes) { return platform::current_kernel().image_data(bytes); }

// Buffer points at source itself, not a copy. Length leaves out the NUL and MaximumLength counts
// it: L"abc" gives 6 and 8. A null source gives 0 and 0.
void RtlInitUnicodeString(UNICODE_STRING* destination, const WCHAR* source) {
    std::size_t n = 0;
    if (source)
        while (source[n]) ++n;
    destination->Buffer = const_cast<WCHAR*>(source);
    destination->Length = static_cast<uint16_t>(n * 2);
    destination->MaximumLength = static_cast<uint16_t>(source ? n * 2 + 2 : 0);
}
