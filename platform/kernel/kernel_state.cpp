#include "kernel_state.h"

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>

namespace platform {

namespace {
thread_local Kernel* t_current_kernel = nullptr;
}

RegistryValue RegistryValue::dword(uint32_t value) {
    RegistryValue v;
    v.type = 4;
    v.data.resize(4);
    std::memcpy(v.data.data(), &value, 4);
    return v;
}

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

Kernel::Kernel(Config config)
    : config_(std::move(config)),
      boot_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count()) {
    if (config_.processor_count == 0) config_.processor_count = 1;
    if (config_.processor_mhz != 0) tsc_mhz_ = config_.processor_mhz;
}

Kernel::~Kernel() { reset_image_data(); }

void Kernel::create_registry_key(const std::string& key) {
    std::lock_guard lock(mutex_);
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

bool Kernel::registry_value(const std::string& key, const std::string& name, RegistryValue* out) const {
    std::lock_guard lock(mutex_);
    auto k = registry_.find(lower_ascii(key));
    if (k == registry_.end()) return false;
    auto v = k->second.find(lower_ascii(name));
    if (v == k->second.end()) return false;
    *out = v->second;
    return true;
}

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

bool Kernel::close_handle(HANDLE handle) {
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
    return handles_.size();
}

std::filesystem::path Kernel::resolve_file_name(std::u16string_view nt_name) const {
    std::string name = to_utf8(nt_name);
    std::string rest;
    for (const char* prefix : {"\\??\\", "\\DosDevices\\"}) {
        std::size_t n = std::strlen(prefix);
        if (name.size() > n && lower_ascii(name.substr(0, n)) == lower_ascii(prefix)) {
            rest = name.substr(n);
            break;
        }
    }
    // A drive letter, a colon and a backslash, then the path inside that drive's folder.
    if (rest.size() < 4 || !std::isalpha(static_cast<unsigned char>(rest[0])) || rest[1] != ':' ||
        rest[2] != '\\')
        return {};
    std::filesystem::path path = config_.root / std::string(1, static_cast<char>(std::toupper(rest[0])));
    std::string component;
    auto flush = [&]() -> bool {
        if (component.empty()) return true;
        if (component == "." || component == ".." || component.find('/') != std::string::npos ||
            component.find('\0') != std::string::npos)
            return false;
        path /= component;
        component.clear();
        return true;
    };
    for (std::size_t i = 3; i < rest.size(); ++i) {
        if (rest[i] == '\\') {
            if (!flush()) return {};
        } else {
            component.push_back(rest[i]);
        }
    }
    if (!flush()) return {};
    if (path == config_.root / std::string(1, static_cast<char>(std::toupper(rest[0])))) return {};
    return path;
}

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

std::vector<std::string> Kernel::debugger_lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines = debugger_lines_;
    if (!debugger_partial_.empty()) lines.push_back(debugger_partial_);
    return lines;
}

void* Kernel::image_data(std::size_t bytes) {
    unsigned char* data = image_data_.load(std::memory_order_acquire);
    if (!data) {
        std::lock_guard lock(mutex_);
        data = image_data_.load(std::memory_order_relaxed);
        if (!data) {
            data = new unsigned char[bytes]();  // value-initialised: zero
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
    delete[] image_data_.exchange(nullptr);
    image_bytes_ = 0;
}

Kernel& current_kernel() {
    if (!t_current_kernel) {
        std::fputs("kernel service called from a thread that works for no machine\n", stderr);
        std::abort();
    }
    return *t_current_kernel;
}

Kernel* current_kernel_or_null() { return t_current_kernel; }
void set_current_kernel(Kernel* kernel) { t_current_kernel = kernel; }

KernelScope::KernelScope(Kernel* kernel) : previous_(t_current_kernel) { t_current_kernel = kernel; }
KernelScope::~KernelScope() { t_current_kernel = previous_; }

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
    for (unsigned char c : text) out.push_back(c);
    return out;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace platform

void* MmGetImageData(std::size_t bytes) { return platform::current_kernel().image_data(bytes); }

void RtlInitUnicodeString(UNICODE_STRING* destination, const WCHAR* source) {
    std::size_t n = 0;
    if (source)
        while (source[n]) ++n;
    destination->Buffer = const_cast<WCHAR*>(source);
    destination->Length = static_cast<uint16_t>(n * 2);
    destination->MaximumLength = static_cast<uint16_t>(source ? n * 2 + 2 : 0);
}
