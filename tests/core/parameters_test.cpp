// Registry parameters: every setting, defaults, wrong types and sizes, the log file name rules.
#include <gtest/gtest.h>

#include "core/parameters.h"
#include "core/records.h"
#include "core_machine.h"

using kx7350_test::CoreMachine;
using platform::RegistryValue;

KX7350_TRACE_MODULE(KX7350_MODULE_ENTRY);

namespace {

// Values a host holds after reading parameters with an empty key. A case overwrites only the
// fields its parameters change, so every other field is checked against these defaults.
struct Settings {
    uint64_t debug_level = ~uint64_t{0};
    std::string log_file_name = "\\??\\C:\\kx7350log.txt";
    // Indexed as DMAInTimeout, RenderTimeout, DMAOutTimeout, following the mapping the
    // every-setting case expects.
    uint32_t timeout[3] = {3000, 3000, 3000};
    uint32_t debug_render_dump = 0;
    uint32_t queue_sync = 0;
    uint32_t dma_workaround_level = 2;
    uint32_t pci_br_lt = 0xFFFFFFFF;
    uint32_t pci_br_cls = 0xFFFFFFFF;
    uint32_t pci_bar0_max_size_mb = 0xFFFFFFFF;
    uint32_t force_pci_rev = 1;
    uint32_t cpu_mhz = 0;
};

std::string log_file_name_of(const per_host* host) {
    std::string name;  // the names used here are ASCII
    for (uint32_t i = 0; i < host->log_file_name_length / 2; ++i) name += static_cast<char>(host->log_file_name[i]);
    return name;
}

// Compares every field of the global host record with want. The label tags each failure, so a
// table row that goes wrong can be identified.
void expect_settings(const Settings& want, const char* label) {
    const per_host* host = kx7350_host();
    SCOPED_TRACE(label);
    EXPECT_EQ(host->debug_level, want.debug_level);
    EXPECT_EQ(log_file_name_of(host), want.log_file_name);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host->timeout[i], want.timeout[i]) << "timeout " << i;
    EXPECT_EQ(host->debug_render_dump, want.debug_render_dump);
    EXPECT_EQ(host->queue_sync, want.queue_sync);
    EXPECT_EQ(host->dma_workaround_level, want.dma_workaround_level);
    EXPECT_EQ(host->pci_br_lt, want.pci_br_lt);
    EXPECT_EQ(host->pci_br_cls, want.pci_br_cls);
    EXPECT_EQ(host->pci_bar0_max_size_mb, want.pci_bar0_max_size_mb);
    EXPECT_EQ(host->force_pci_rev, want.force_pci_rev);
    EXPECT_EQ(host->cpu_mhz, want.cpu_mhz);
}

// Pairs any registry type with arbitrary bytes. This lets a case give a value whose size disagrees
// with its type, which the typed RegistryValue helpers would not produce.
RegistryValue raw(uint32_t type, std::vector<uint8_t> data) {
    RegistryValue value;
    value.type = type;
    value.data = std::move(data);
    return value;
}

// Builds the counted UNICODE_STRING the driver expects. Buffer points into path, which lives until
// this function returns.
void read_parameters_of(platform::Machine& machine) {
    std::u16string path = machine.service_registry_path();
    UNICODE_STRING registry_path;
    registry_path.Buffer = path.data();
    // Length is in bytes, two per char16_t. MaximumLength equals it, so there is no room for a
    // terminator.
    registry_path.Length = static_cast<uint16_t>(path.size() * 2);
    registry_path.MaximumLength = registry_path.Length;
    kx7350_read_parameters(&registry_path);
}

// When key is false, the machine has no Parameters key at all. processor_mhz is the speed the
// machine reports.
struct Case {
    const char* label;
    std::map<std::string, RegistryValue> parameters;
    bool key = true;
    uint32_t processor_mhz = 0;
    Settings want;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    {
        // Even with a processor speed of 1400, cpu_mhz stays 0 when the key is missing, because
        // nothing else in the table is read.
        Case c{"no Parameters key: defaults, no processor speed", {}, false, 1400, {}};
        all.push_back(c);
    }
    {
        Case c{"empty key", {}, true, 0, {}};
        all.push_back(c);
    }
    {
        // cpu_mhz comes from the machine's processor speed, not from any parameter.
        Case c{"every setting", {}, true, 1400, {}};
        c.parameters = {
            {"LogFileName", RegistryValue::string("D:\\logs\\x.txt")},
            {"DebugLevel", RegistryValue::binary({0, 0, 0, 0, 0, 0, 0, 0x0F})},
            {"DMAInTimeout", RegistryValue::dword(10)},
            {"RenderTimeout", RegistryValue::dword(0)},
            {"DMAOutTimeout", RegistryValue::dword(30)},
            {"DebugRenderDump", RegistryValue::dword(0x8000003F)},
            {"QueueSync", RegistryValue::dword(1)},
            {"DMAWorkaroundLevel", RegistryValue::dword(0)},
            {"PCI_BR_LT", RegistryValue::dword(0x40)},
            {"PCI_BR_CLS", RegistryValue::dword(0x10)},
            {"PCI_BAR0_MAX_SIZE_MB", RegistryValue::dword(64)},
            {"ForcePCIRev", RegistryValue::dword(0)},
        };
        c.want.log_file_name = "\\??\\D:\\logs\\x.txt";
        // The eight binary bytes are read most significant first, so a last byte of 0x0F gives
        // 0x0F.
        c.want.debug_level = 0x0F;
        c.want.timeout[0] = 10;
        c.want.timeout[1] = 0;
        c.want.timeout[2] = 30;
        c.want.debug_render_dump = 0x8000003F;
        c.want.queue_sync = 1;
        c.want.dma_workaround_level = 0;
        c.want.pci_br_lt = 0x40;
        c.want.pci_br_cls = 0x10;
        c.want.pci_bar0_max_size_mb = 64;
        c.want.force_pci_rev = 0;
        c.want.cpu_mhz = 1400;
        all.push_back(c);
    }
    {
        Case c{"DebugLevel most significant byte first", {}, true, 0, {}};
        c.parameters = {{"DebugLevel", RegistryValue::binary({0x80, 1, 2, 3, 4, 5, 6, 7})}};
        c.want.debug_level = 0x8001020304050607ull;
        all.push_back(c);
    }
    {
        // Each value here has the right name but the wrong type or size, so every setting keeps
        // its default.
        Case c{"wrong types and sizes are ignored", {}, true, 0, {}};
        c.parameters = {
            {"LogFileName", RegistryValue::expand_string("D:\\expand.txt")},
            {"DebugLevel", RegistryValue::dword(0)},
            {"DMAInTimeout", RegistryValue::string("10")},
            {"RenderTimeout", raw(REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0})},
            {"DMAOutTimeout", raw(REG_DWORD, {1, 0})},
            {"QueueSync", RegistryValue::binary({1, 0, 0, 0})},
            {"ForcePCIRev", raw(REG_DWORD, std::vector<uint8_t>(600, 1))},  // beyond the value buffer
        };
        all.push_back(c);
    }
    {
        // Only the 8-byte form is taken, as in the two cases above.
        Case c{"DebugLevel of 4 bytes is ignored", {}, true, 0, {}};
        c.parameters = {{"DebugLevel", RegistryValue::binary({0, 0, 0, 0})}};
        all.push_back(c);
    }
    {
        Case c{"LogFileName starting with a backslash is used unchanged", {}, true, 0, {}};
        c.parameters = {{"LogFileName", RegistryValue::string("\\??\\C:\\trace.txt")}};
        c.want.log_file_name = "\\??\\C:\\trace.txt";
        all.push_back(c);
    }
    {
        // 123 characters and the NUL: 248 bytes, the most that is taken.
        Case c{"LogFileName of 248 bytes is taken", {}, true, 0, {}};
        // "C:\" plus 120 letters is 123 characters. With the NUL that makes 124 UTF-16 units, or
        // 248 bytes, and the prefixed name is expected.
        std::string name = "C:\\" + std::string(120, 'a');
        c.parameters = {{"LogFileName", RegistryValue::string(name)}};
        c.want.log_file_name = "\\??\\" + name;
        all.push_back(c);
    }
    {
        Case c{"LogFileName of 250 bytes is ignored", {}, true, 0, {}};
        // One more letter gives 124 characters plus the NUL: 125 units, or 250 bytes, which is
        // over the limit, so the default stays.
        c.parameters = {{"LogFileName", RegistryValue::string("C:\\" + std::string(121, 'a'))}};
        all.push_back(c);
    }
    {
        Case c{"LogFileName shorter than one character is ignored", {}, true, 0, {}};
        // A REG_SZ with zero bytes holds not even the terminator.
        c.parameters = {{"LogFileName", raw(REG_SZ, {})}};
        all.push_back(c);
    }
    return all;
}

}  // namespace

// Each case gets a fresh CoreMachine, so a setting from one row cannot carry over into the next.
TEST(RegistryParameters, EverySettingByTable) {
    for (const Case& c : cases()) {
        platform::MachineConfig config;
        config.parameters = c.parameters;
        config.parameters_key = c.key;
        config.processor_mhz = c.processor_mhz;
        CoreMachine m(config);
        read_parameters_of(m.machine);
        expect_settings(c.want, c.label);
    }
}

TEST(RegistryParameters, TraceLinesGoToTheConfiguredFile) {
    platform::MachineConfig config;
    config.parameters = {{"LogFileName", RegistryValue::string("C:\\other.txt")}};
    CoreMachine m(config);
    read_parameters_of(m.machine);
    KX7350_LOG(LOG_INFO, "hello\n");
    // Once a log file is configured, trace lines go there and the machine's own log stays empty.
    EXPECT_EQ(m.log(), "");
    // The file is looked up under the prefixed name the driver built from "C:\other.txt".
    std::string text = m.machine.read_file("\\??\\C:\\other.txt");
    EXPECT_NE(text.find(" --99 TestBody hello\r\n"), std::string::npos) << text;
}
