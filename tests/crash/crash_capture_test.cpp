// Crash-screen capture across a crash and reboot of the machine: which board keeps the screen,
// the bitmap its next start writes beside the trace log, what a stopped destination or a failed
// VGA mapping leaves armed, and the machine the driver finds after the reboot. Also the stand-in's
// VGA plane itself.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/kernel/kernel.h"
#include "platform/memory/host_memory.h"
#include "platform/memory/memory_settings.h"
#include "platform/memory/physical_space.h"
#include "tests/shell/shell_fixture.h"

namespace shell_test {
namespace {

using platform::Allocator;
using platform::RegistryValue;

constexpr std::string_view kBitmapFile = "\\??\\C:\\kx7350log.txt_bsod.bmp";
constexpr std::string_view kWroteLine = "Wrote previous BugCheck (BSOD) image to \\??\\C:\\kx7350log.txt_bsod.bmp\r\n";
constexpr std::string_view kMark = "KX7350BSODDUMP";
constexpr uint32_t kBlockBytes = 38414;
constexpr uint32_t kPlaneBytes = 38400;
constexpr uint32_t kLineBytes = 80;
constexpr uint32_t kLines = 480;
constexpr uint32_t kBitmapBytes = 38462;
constexpr uint32_t kPixelOffset = 62;

uint32_t little_endian(const std::string& bytes, std::size_t offset, unsigned width) {
    uint32_t value = 0;
    for (unsigned i = width; i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes.at(offset + i));
    return value;
}

class CrashCaptureTest : public ShellTest {
protected:
    // Two single boards (128 MB of memory, a 64 MB window each) and the driver; `bar0_setting`
    // is PCI_BAR0_MAX_SIZE_MB (absent when empty); the trace mask is 0 unless told otherwise.
    void boot_two(std::optional<uint32_t> bar0_setting, bool quiet = true) {
        build(two_board_config(bar0_setting, quiet));
        ASSERT_EQ(machine->load_driver(), STATUS_SUCCESS);
    }
    static MachineConfig two_board_config(std::optional<uint32_t> bar0_setting, bool quiet = true) {
        MachineConfig config;
        config.boards.resize(2);
        if (bar0_setting) config.parameters["PCI_BAR0_MAX_SIZE_MB"] = RegistryValue::dword(*bar0_setting);
        if (quiet) config.parameters["DebugLevel"] = RegistryValue::binary({0, 0, 0, 0, 0, 0, 0, 0});
        return config;
    }

    // Puts a screen whose lines all differ into the VGA plane and answers it, top line first.
    std::vector<uint8_t> paint_screen() {
        std::vector<uint8_t> screen(kPlaneBytes);
        for (uint32_t line = 0; line < kLines; ++line)
            for (uint32_t column = 0; column < kLineBytes; ++column)
                screen[line * kLineBytes + column] = static_cast<uint8_t>(line * 31 + column * 7 + (line >> 2));
        EXPECT_TRUE(machine->physical_space().write(platform::kVgaPlaneAddress, screen.data(), screen.size()));
        return screen;
    }

    // The saved-screen block at the start of a board's memory.
    std::vector<uint8_t> block_of(unsigned board) {
        std::vector<uint8_t> block(kBlockBytes);
        EXPECT_TRUE(machine->board(board).peek(0, block.data(), block.size()));
        return block;
    }
    static bool untouched(const std::vector<uint8_t>& block) {
        return std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; });
    }
    static std::vector<uint8_t> saved(const std::vector<uint8_t>& screen, char first = 'K') {
        std::vector<uint8_t> block(kMark.begin(), kMark.end());
        block[0] = static_cast<uint8_t>(first);
        block.insert(block.end(), screen.begin(), screen.end());
        return block;
    }

    // A crash and reboot; the client process went with the old machine.
    void crash_and_reboot() {
        ASSERT_EQ(machine->crash_and_reboot(), STATUS_SUCCESS);
        client = &machine->create_process();
    }

    bool bitmap_exists() { return std::filesystem::exists(machine->host_path(kBitmapFile)); }
    // The header that names a written bitmap: board digit, open 99, the routine's name.
    static std::string wrote_line_of(unsigned board) {
        return " " + std::to_string(board) + "99 kx7350_panic_dump_and_setup " + std::string(kWroteLine);
    }
};

TEST_F(CrashCaptureTest, FirstBoardToStartKeepsTheScreenAndWritesItOutOnceAfterTheReboot) {
    boot_two(64);
    // An older bitmap of that name, longer than the new one: replaced, not appended to.
    {
        std::ofstream old(machine->host_path(kBitmapFile), std::ios::binary);
        old << std::string(50000, 'x');
    }
    std::vector<uint8_t> screen = paint_screen();
    ASSERT_TRUE(untouched(block_of(0)));

    crash_and_reboot();

    std::string bitmap = machine->read_file(kBitmapFile);
    ASSERT_EQ(bitmap.size(), kBitmapBytes);
    struct Field {
        std::size_t offset;
        unsigned width;
        uint32_t value;
        const char* name;
    };
    const Field header[] = {
        {0, 2, 0x4D42, "signature BM"},  {2, 4, kBitmapBytes, "file size"},   {6, 2, 0, "reserved"},
        {8, 2, 0, "reserved"},           {10, 4, kPixelOffset, "pixel offset"}, {14, 4, 40, "information size"},
        {18, 4, 640, "width"},           {22, 4, 480, "height"},              {26, 2, 1, "planes"},
        {28, 2, 1, "bits per pixel"},    {30, 4, 0, "compression"},           {34, 4, kPlaneBytes, "pixel bytes"},
        {38, 4, 2835, "horizontal dpm"}, {42, 4, 2835, "vertical dpm"},       {46, 4, 2, "colours used"},
        {50, 4, 2, "important colours"}, {54, 4, 0x00000000, "black"},        {58, 4, 0xFFFFFFFF, "white"},
    };
    for (const Field& field : header)
        EXPECT_EQ(little_endian(bitmap, field.offset, field.width), field.value) << field.name;
    // Bottom line first: the screen shows upright.
    for (uint32_t row = 0; row < kLines; ++row) {
        uint32_t line = kLines - 1 - row;
        ASSERT_EQ(std::memcmp(bitmap.data() + kPixelOffset + row * kLineBytes, screen.data() + line * kLineBytes,
                              kLineBytes),
                  0)
            << "file row " << row << " is not screen line " << line;
    }

    std::string text = log();
    EXPECT_EQ(count_of(text, kWroteLine), 1u);
    EXPECT_EQ(count_of(text, wrote_line_of(0)), 1u) << text;
    EXPECT_EQ(count_of(text, "ENTER"), 0u) << "the trace mask is 0";
    EXPECT_EQ(block_of(0), saved(screen, '*'));
    EXPECT_TRUE(untouched(block_of(1))) << "the other board is neither destination nor writer";

    // A reboot without a crash finds the image written out already.
    std::filesystem::remove(machine->host_path(kBitmapFile));
    machine->unload_driver();
    ASSERT_EQ(machine->load_driver(), STATUS_SUCCESS);
    EXPECT_FALSE(bitmap_exists());
    EXPECT_EQ(count_of(log(), kWroteLine), 1u);
}

TEST_F(CrashCaptureTest, RebootedMachineRunsTheDriverAndUnloadsWithoutLeaks) {
    boot_two(64, false);
    Handle before = open_board(0);  // a handle of the crashed machine: gone with it
    ASSERT_TRUE(before.valid());
    paint_screen();

    crash_and_reboot();

    for (unsigned n = 0; n < 2; ++n) {
        Handle handle = open_board(n);
        ASSERT_TRUE(handle.valid()) << "board " << n;
        Kx7350_dr_configuration record{};
        ASSERT_EQ(request(handle, KX7350_DR_IOCTL_CONFIGURATION_GET, &record), STATUS_SUCCESS);
        EXPECT_EQ(record.status, 0u);
        EXPECT_EQ(record.memory_size, 128u);
        EXPECT_EQ(record.pci_memory_size, 64u);
        client->close(handle);
    }
    EXPECT_EQ(machine->stop_board(0), STATUS_SUCCESS);
    EXPECT_EQ(machine->stop_board(1), STATUS_SUCCESS);
    machine->unload_driver();
    EXPECT_EQ(machine->leak_report(), std::vector<std::string>());
    // The log goes on in the same file: the first load's lines and the reboot's.
    EXPECT_EQ(count_of(log(), "KX7350 now attached"), 4u);
}

TEST_F(CrashCaptureTest, StoppedDestinationIsDisarmedUntilAnotherBoardStarts) {
    boot_two(64);
    std::vector<uint8_t> screen = paint_screen();

    ASSERT_EQ(machine->stop_board(0), STATUS_SUCCESS);
    machine->crash();
    EXPECT_TRUE(untouched(block_of(0)));
    EXPECT_TRUE(untouched(block_of(1))) << "board 1 started while board 0 held the destination";

    ASSERT_EQ(machine->stop_board(1), STATUS_SUCCESS);
    ASSERT_EQ(machine->start_board(1), STATUS_SUCCESS);
    machine->crash();
    EXPECT_TRUE(untouched(block_of(0)));
    EXPECT_EQ(block_of(1), saved(screen));

    // After the reboot board 0 starts first and becomes the destination again; board 1 still
    // writes out the image it holds.
    crash_and_reboot();
    EXPECT_EQ(count_of(log(), wrote_line_of(1)), 1u);
    EXPECT_EQ(machine->read_file(kBitmapFile).size(), kBitmapBytes);
    EXPECT_EQ(block_of(1)[0], '*');
    EXPECT_TRUE(untouched(block_of(0)));
}

TEST_F(CrashCaptureTest, WithoutBoardMemoryMappedNothingIsArmedOrWritten) {
    for (std::optional<uint32_t> setting : {std::optional<uint32_t>(), std::optional<uint32_t>(0)}) {
        SCOPED_TRACE(setting ? "PCI_BAR0_MAX_SIZE_MB 0" : "PCI_BAR0_MAX_SIZE_MB absent");
        boot_two(setting);
        paint_screen();
        crash_and_reboot();
        EXPECT_TRUE(untouched(block_of(0)));
        EXPECT_TRUE(untouched(block_of(1)));
        EXPECT_FALSE(bitmap_exists());
        EXPECT_EQ(count_of(log(), kWroteLine), 0u);
        machine.reset();
    }
}

TEST_F(CrashCaptureTest, FailedVgaMappingArmsWithoutEffectUntilItsBoardStops) {
    build(two_board_config(64));
    machine->fail_allocations(Allocator::vga_plane);
    ASSERT_EQ(machine->load_driver(), STATUS_SUCCESS);
    std::vector<uint8_t> screen = paint_screen();
    for (const std::string& line : machine->leak_report())
        EXPECT_EQ(line.find("physical 0xA0000"), std::string::npos) << line;

    machine->crash();
    EXPECT_TRUE(untouched(block_of(0)));
    EXPECT_TRUE(untouched(block_of(1)));

    // Board 0 holds the destination, without effect: board 1 does not take it by a new start.
    ASSERT_EQ(machine->stop_board(1), STATUS_SUCCESS);
    ASSERT_EQ(machine->start_board(1), STATUS_SUCCESS);
    machine->crash();
    EXPECT_TRUE(untouched(block_of(1)));

    ASSERT_EQ(machine->stop_board(0), STATUS_SUCCESS);
    ASSERT_EQ(machine->stop_board(1), STATUS_SUCCESS);
    ASSERT_EQ(machine->start_board(1), STATUS_SUCCESS);
    machine->crash();
    EXPECT_TRUE(untouched(block_of(0)));
    EXPECT_EQ(block_of(1), saved(screen));
}

// ---- The stand-in's VGA plane ----

TEST(VgaPlaneTest, FramesAreNeverHandedOutByTheRamAllocator) {
    platform::HostMemory ram(2u << 20);
    const uint32_t first = platform::kVgaPlaneAddress >> platform::kPageShift;
    const uint32_t end = (platform::kVgaPlaneAddress + platform::kVgaPlaneBytes) >> platform::kPageShift;
    EXPECT_EQ(ram.free_frames(), ram.frame_count() - 1 - (end - first));
    std::vector<uint32_t> frames(ram.free_frames());
    ASSERT_TRUE(ram.allocate_frames(static_cast<uint32_t>(frames.size()), frames.data()));
    for (uint32_t frame : frames) EXPECT_TRUE(frame < first || frame >= end) << frame;
    // Referencing a plane frame (a view of physical memory) does not make it the pool's.
    ram.reference(first);
    ram.release(first);
    EXPECT_EQ(ram.free_frames(), 0u);
}

TEST(VgaPlaneTest, MappingShowsThePlaneIsListedUntilUnmappedAndItsFailureIsItsOwn) {
    MachineConfig config;
    Machine machine(config);
    const uint32_t pattern[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
    ASSERT_TRUE(machine.physical_space().write(platform::kVgaPlaneAddress + 0x100, pattern, sizeof pattern));
    Machine::KernelThread kernel(machine);
    PHYSICAL_ADDRESS vga;
    vga.QuadPart = static_cast<int64_t>(platform::kVgaPlaneAddress);

    auto* plane = static_cast<uint32_t*>(MmMapIoSpace(vga, kPlaneBytes, MmNonCached));
    ASSERT_NE(plane, nullptr);
    EXPECT_EQ(std::memcmp(plane + 0x40, pattern, sizeof pattern), 0);
    plane[0] = 0xCAFEF00D;  // a store through the mapping reaches the plane
    uint32_t seen = 0;
    machine.physical_space().read(platform::kVgaPlaneAddress, &seen, 4);
    EXPECT_EQ(seen, 0xCAFEF00Du);
    EXPECT_EQ(machine.leak_report(),
              std::vector<std::string>{"device mapping (MmMapIoSpace) of 38400 bytes at physical 0xA0000"});
    MmUnmapIoSpace(plane, kPlaneBytes);
    EXPECT_EQ(machine.leak_report(), std::vector<std::string>());

    // The injected failure hits the plane's mapping only; other mappings are not counted by it.
    machine.fail_allocations(Allocator::vga_plane);
    PHYSICAL_ADDRESS ram;
    ram.QuadPart = 0x200000;
    EXPECT_NE(MmMapIoSpace(ram, 4096, MmNonCached), nullptr);
    EXPECT_EQ(MmMapIoSpace(vga, kPlaneBytes, MmNonCached), nullptr);
    void* again = MmMapIoSpace(vga, kPlaneBytes, MmNonCached);
    EXPECT_NE(again, nullptr);
    MmUnmapIoSpace(again, kPlaneBytes);
}

}  // namespace
}  // namespace shell_test
