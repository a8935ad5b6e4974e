// The board-memory record dumps, their trace levels, and the buffer dump request through clients'
// handles.
//
// Until buffers can be allocated through the request, the boards' regions and identifier slots
// are written by lay_out below, on a kernel thread under the board's mutex, the way allocation
// leaves them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/locks.h"
#include "hwmem/hwmem_dump.h"
#include "hwmem/hwmem_init.h"
#include "tests/shell/shell_fixture.h"

namespace shell_test {
namespace {

constexpr uint32_t MB = 1u << 20;
constexpr uint32_t kHwmemShift = 4 * KX7350_MODULE_HWMEM;
constexpr uint32_t kInUse = 1u << KX7350_HWMEM_IN_USE_SHIFT;
constexpr uint32_t kLocked = 1u << KX7350_HWMEM_LOCK_COUNT_SHIFT;
constexpr uint32_t kMapped = 1u << KX7350_HWMEM_MAP_COUNT_SHIFT;
constexpr uint32_t kLoading = 1u << KX7350_HWMEM_LOAD_COUNT_SHIFT;
constexpr uint32_t kNew = KX7350_HWMEM_STATE_NEW_REGION;

// One region of a laid-out board: free when slot is -1, else a buffer in that identifier slot.
struct Region {
    uint32_t size;
    uint32_t state = kNew;
    int slot = -1;
    uint8_t owner = 0;       // the slot's per_open_index, also the open holding one lock
    uint8_t permission = 0;  // permission_share
    uint32_t extents_less_1[3] = {0, 0, 0};
    uint32_t array_dim_reg = 0;
    uint8_t actual_element_size = 0;
};

std::string hex(const void* pointer, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

class DumpTest : public ShellTest {
  protected:
    KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

    void boot_board(uint32_t memory_mb) {
        MachineConfig config;
        config.boards = {platform::BoardConfig{.memory_mb = memory_mb}};
        boot(1, config);
        handle = open_board(0);
        ASSERT_TRUE(handle.valid());
        pdev = board_record(0);
        set_mask(0);
    }
    void set_mask(uint64_t mask) {
        Kx7350_debug_data record{};
        record.data[0] = static_cast<uint32_t>(mask);
        record.data[1] = static_cast<uint32_t>(mask >> 32);
        ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_LEVEL_SET, &record), STATUS_SUCCESS);
    }

    // Replaces the board's regions by `regions` from address 0 up (they must cover the board),
    // fills the slots of the buffers, and puts the rover on the second region.
    std::vector<buffer_record*> lay_out(const std::vector<Region>& regions) {
        Machine::KernelThread thread(*machine);
        MUTEX_ENTER(nullptr, pdev->per_device_mutex);
        hwmem_record* hwmem = &pdev->hwmem;
        std::vector<buffer_record*> old;
        for (buffer_record* r = hwmem->buffer_list; r && (old.empty() || r != old.front());
             r = r->link.next)
            old.push_back(r);
        for (buffer_record* r : old) KX7350_HWMEM_BUFFER_RECORD_PUT(pdev, r);

        std::vector<buffer_record*> made;
        uint32_t address = 0;
        for (const Region& spec : regions) {
            if (!hwmem->free_list) kx7350_hwmem_buffer_record_allocation(pdev);
            buffer_record* r = KX7350_HWMEM_BUFFER_RECORD_GET(pdev);
            std::memset(r->lock_per_open, 0, sizeof r->lock_per_open);
            r->state = spec.state;
            r->address = address;
            r->size = spec.size;
            r->map_process = KX7350_PRIVATE_OPEN;
            r->map_port = KX7350_HWMEM_NOT_MAPPED_PORT;
            r->map_access = KX7350_HWMEM_NOT_MAPPED_ACCESS;
            r->permission_share = spec.permission;
            for (int i = 0; i < 3; ++i) r->array_size_reg[i] = spec.extents_less_1[i];
            r->array_dim_reg = spec.array_dim_reg;
            r->actual_element_size = spec.actual_element_size;
            r->dimension = static_cast<uint8_t>((spec.array_dim_reg >> 4) & 3);
            r->alignment = 1024;
            if (spec.slot >= 0) {
                buffer_info* slot = &hwmem->buffer_info[spec.slot];
                slot->in_use = 1;
                slot->per_open_index = spec.owner;
                slot->id =
                    pdev->per_device_index << 28 | 1u << 8 | static_cast<uint32_t>(spec.slot);
                slot->buffer_record = r;
                r->buffer_info_index = spec.slot;
                if (spec.state & 0xFF) r->lock_per_open[spec.owner] = 1;
            }
            address += spec.size;
            made.push_back(r);
        }
        EXPECT_EQ(uint64_t{address}, uint64_t{pdev->memory_size} * MB)
            << "the regions must cover the board";
        for (std::size_t i = 0; i < made.size(); ++i) {
            made[i]->link.next = made[(i + 1) % made.size()];
            made[(i + 1) % made.size()]->link.prev = made[i];
        }
        hwmem->buffer_list = made.front();
        hwmem->next_buffer = made.size() > 1 ? made[1] : made[0];
        MUTEX_EXIT(nullptr, pdev->per_device_mutex);
        return made;
    }

    // Runs driver routines on a kernel thread of the machine and answers the lines they wrote.
    template <typename Calls>
    std::vector<std::string> lines_of(Calls calls) {
        const std::size_t mark = log().size();
        {
            Machine::KernelThread thread(*machine);
            calls();
        }
        return messages(mark);
    }

    // The dump request on the test's handle; answers the lines it wrote.
    std::vector<std::string> dump_request(Kx7350_debug_data* record) {
        const std::size_t mark = log().size();
        EXPECT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_BUFFER_DUMP, record), STATUS_SUCCESS);
        return messages(mark);
    }

    // The log's lines since `mark`, each without its header (single processor: 26 characters)
    // and line end. A line without a header (the memory map's digits) stays whole.
    std::vector<std::string> messages(std::size_t mark) const {
        const std::string text = log().substr(mark);
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const bool header =
                line.size() >= 26 && line[2] == '/' && line[5] == '/' && line[8] == '-';
            out.push_back(header ? line.substr(26) : line);
            start = end + 1;
        }
        return out;
    }

    Handle handle;
    per_device* pdev = nullptr;
};

// A locked, three-dimensional buffer of element code 1 owned by open 0, readable and shareable.
Region locked_volume(uint32_t size, int slot) {
    return Region{.size = size,
                  .state = kNew | kInUse | kLocked,
                  .slot = slot,
                  .owner = 0,
                  .permission = 5,
                  .extents_less_1 = {63, 31, 15},
                  .array_dim_reg = 0x21,
                  .actual_element_size = 1};
}

// The lines of a record dump at LOG_ALWAYS, as the dump request writes them.
std::vector<std::string> record_lines(const std::string& label, const buffer_record* r,
                                      const std::string& state, const std::string& locks,
                                      const std::string& size, const std::string& index,
                                      const std::vector<std::string>& tail) {
    std::vector<std::string> lines = {
        label + " = " + hex(r, "%X") + "h",
        "\tlink.prev              = " + hex(r->link.prev, "%08X") + "h",
        "\tlink.next              = " + hex(r->link.next, "%08X") + "h",
    };
    char address[40];
    std::snprintf(address, sizeof address, "\taddress          = 0X%08X", r->address);
    lines.push_back(address);
    lines.push_back("\tstate:");
    for (const char* name : {"in_use", "lock_count", "can_compact", "need_to_free", "map_count",
                             "load_count", "unload_count", "render_count"}) {
        std::string field = "\t    " + std::string(name);
        field.resize(22, ' ');
        const std::size_t k = lines.size() - 5;
        lines.push_back(field + "= " + state.substr(3 * k, 2));
    }
    lines.push_back("\tlock_per_open { " + locks + " }");
    lines.push_back("\tsize             = " + size);
    lines.push_back("\tbuffer_info_index= " + index);
    lines.insert(lines.end(), tail.begin(), tail.end());
    return lines;
}

TEST_F(DumpTest, RequestWritesEverySlotInUseTheThreeHeadsAndTheMapWhateverTheMask) {
    boot_board(128);
    // Slot 0: a locked volume; slot 2: a stale 1-D buffer of 4-byte elements (addressed in
    // bytes), whose owner is the driver; then free memory.
    Region one_d{.size = MB,
                 .state = kNew | kInUse,
                 .slot = 2,
                 .owner = KX7350_PRIVATE_OPEN,
                 .permission = 0,
                 .extents_less_1 = {39, 0, 0},
                 .array_dim_reg = 0x00,
                 .actual_element_size = 3};
    auto regions = lay_out({locked_volume(MB, 0), one_d, Region{.size = 126 * MB}});
    set_mask(0);

    Kx7350_debug_data record{};
    record.status = 0xEEEE;
    record.size = 0x1234;
    record.data[0] = 0x5678;
    record.data[1] = 0x9ABC;
    std::vector<std::string> lines = dump_request(&record);
    EXPECT_EQ(record.status, 0u);
    EXPECT_EQ(record.size, 0x1234u);     // as it came
    EXPECT_EQ(record.data[0], 0x5678u);  // as it came
    EXPECT_EQ(record.data[1], 0x9ABCu);  // beyond the 12 bytes: not touched

    const buffer_info* slots = pdev->hwmem.buffer_info;
    const std::string zeros = " 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0";
    std::vector<std::string> expected = {
        "Dump of HW buffers",
        "Buffer Info:",
        "dumping buffer_info -> 0x" + hex(&slots[0], "%08X") + " :",
        "buffer_info",
        "\tid               = 0X00000100",
        "\tin_use           =      1",
        "\tindex            =      0",
        "\tper_open_index   =      0",
    };
    auto append = [&](const std::vector<std::string>& more) {
        expected.insert(expected.end(), more.begin(), more.end());
    };
    const std::vector<std::string> volume_tail = {
        "buffer_record->permission_share", "\t\tREAD          SHARE        ",
        "buffer_record->array_dim_reg",    "\tswizzle          = 00",
        "\tdimension        =  2",         "\telement_size     =  1",
        "buffer_record->array_size_reg",   "\t    width        =     64",
        "\t    height       =     32",     "\t    depth        =     16",
    };
    append(record_lines("buffer_info->buffer_record", regions[0], " 1  1  1  0  0  0  0  0",
                        "1," + zeros, "1048576", "     0", volume_tail));
    append({
        "dumping buffer_info -> 0x" + hex(&slots[2], "%08X") + " :",
        "buffer_info",
        "\tid               = 0X00000102",
        "\tin_use           =      1",
        "\tindex            =      2",
        "\tper_open_index   =     99",
    });
    const std::vector<std::string> one_d_tail = {
        "buffer_record->permission_share", "\t\tNONE",
        "buffer_record->array_dim_reg",    "\tswizzle          = 00",
        "\tdimension        =  0",         "\telement_size     =  0",
        "buffer_record->array_size_reg",   "\t    width        =     40",
        "\t    height       =      1",     "\t    depth        =      1",
        "\tactual element size=  3",
    };
    append(record_lines("buffer_info->buffer_record", regions[1], " 1  0  1  0  0  0  0  0",
                        "0," + zeros, "1048576", "     2", one_d_tail));
    append({"per_device->hwmem:"});
    append(record_lines("per_device->hwmem.buffer_list", regions[0], " 1  1  1  0  0  0  0  0",
                        "1," + zeros, "1048576", "     0", volume_tail));
    append(record_lines("per_device->hwmem.next_buffer", regions[1], " 1  0  1  0  0  0  0  0",
                        "0," + zeros, "1048576", "     2", one_d_tail));
    const buffer_record* spare = pdev->hwmem.free_list;
    ASSERT_NE(spare, nullptr);
    append({"per_device->hwmem.free_list = " + hex(spare, "%X") + "h",
            "\tlink.prev              = 00000002h",
            "\tlink.next              = " + hex(spare->link.next, "%08X") + "h"});
    // The rest of the spare's record is whatever it last held; only the lines are counted here.
    ASSERT_GE(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(lines[i], expected[i]) << "line " << i;

    // The map closes the dump: one line per region, then the 80 columns (128 MB: 1,677,721
    // bytes each).
    const std::vector<std::string> map = {
        "Address 0x00000000-0x00100000 IN_USE   LOCKED                    ",
        "Address 0x00100000-0x00200000 IN_USE                             ",
        "Address 0x00200000-0x08000000                                    ",
        "",
        "33" + std::string(78, '0'),
    };
    ASSERT_GE(lines.size(), map.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(map.size()), lines.end()),
              map);
    // Nothing of the request's own frame at mask 0.
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("kx7350_ioctl_debug_buffer_dump"), std::string::npos);
}

TEST_F(DumpTest, RequestFrameLinesFollowTheMaskAndNameTheHandler) {
    boot_board(128);
    set_mask(uint64_t{LOG_TRACE} << kHwmemShift);
    Kx7350_debug_data record{};
    std::vector<std::string> lines = dump_request(&record);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "kx7350_ioctl_debug_buffer_dump ENTER");
    EXPECT_EQ(lines[1].rfind("kx7350_ioctl_debug_buffer_dump above MUTEX_ENTER(0x", 0), 0u);
    // A board with no buffers: its one free region and an empty map.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Dump of HW buffers"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(80, '0')), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "buffer_info"), 0);
    EXPECT_EQ(lines.back(), "kx7350_ioctl_debug_buffer_dump EXIT");
}

TEST_F(DumpTest, FailedBoardAnswersSixWithNoDump) {
    boot_board(128);
    // The board stops answering; a full reset asked for by the client finds it dead.
    machine->board(0).kill();
    full_reset(handle);
    ASSERT_NE(pdev->hardware_dead, 0u);
    Kx7350_debug_data record{};
    record.size = 77;
    std::vector<std::string> lines = dump_request(&record);
    EXPECT_EQ(record.status, 6u);
    EXPECT_EQ(record.size, 77u);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("Dump of HW buffers"), std::string::npos);
        EXPECT_EQ(line.find("Address 0x"), std::string::npos);
    }
}

TEST_F(DumpTest, RecordThatFaultsAnswersThirteenAndLeavesTheRecord) {
    boot_board(128);
    set_mask(uint64_t{LOG_ERROR} << kHwmemShift);
    // A record whose last word lies on a page that is not there: nothing is read or written.
    const uint32_t page = client->alloc(4096);
    ASSERT_FALSE(client->query(page + 4096).mapped);
    const uint32_t address = page + 4096 - 8;
    const uint32_t words[2] = {0xEEEE, 0x1234};
    ASSERT_TRUE(client->write(address, words, sizeof words));
    std::size_t mark = log().size();
    EXPECT_EQ(client->device_control(handle, KX7350_DR_IOCTL_DEBUG_BUFFER_DUMP, address),
              STATUS_UNSUCCESSFUL);
    uint32_t after[2] = {};
    ASSERT_TRUE(client->read(address, after, sizeof after));
    EXPECT_EQ(after[0], 0xEEEEu);
    EXPECT_EQ(after[1], 0x1234u);
    char expected[96];
    std::snprintf(
        expected, sizeof expected,
        "ERROR: kx7350_ioctl_debug_buffer_dump copyin of Kx7350_debug_data failed, arg = %Xh",
        address);
    std::vector<std::string> lines = messages(mark);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(expected)), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Dump of HW buffers"), 0);

    // A record that can be read but not written back: the dump has been written, then 13.
    const uint32_t read_only = client->alloc(4096, false);
    mark = log().size();
    EXPECT_EQ(client->device_control(handle, KX7350_DR_IOCTL_DEBUG_BUFFER_DUMP, read_only),
              STATUS_UNSUCCESSFUL);
    lines = messages(mark);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Dump of HW buffers"), 1);
    // The handle still works.
    Kx7350_debug_data record{};
    record.status = 0xEEEE;
    dump_request(&record);
    EXPECT_EQ(record.status, 0u);
}

TEST_F(DumpTest, MemoryMapMarksStaleLockedMappedAndPendingBuffersOnA512MbBoard) {
    boot_board(512);
    // An empty board: one free region, 80 zeros.
    EXPECT_EQ(lines_of([&] {
                  kx7350_dump_memory_map(pdev, KX7350_PRIVATE_OPEN, LOG_ALWAYS, kHwmemShift);
              }),
              (std::vector<std::string>{
                  "Address 0x00000000-0x20000000                                    ", "",
                  std::string(80, '0')}));

    // A locked 1 MB buffer at 0 counts one column of 6,710,886 bytes and marks two cells.
    lay_out({locked_volume(MB, 0), Region{.size = 511 * MB}});
    EXPECT_EQ(lines_of([&] {
                  kx7350_dump_memory_map(pdev, KX7350_PRIVATE_OPEN, LOG_ALWAYS, kHwmemShift);
              }),
              (std::vector<std::string>{
                  "Address 0x00000000-0x00100000 IN_USE   LOCKED                    ",
                  "Address 0x00100000-0x20000000                                    ", "",
                  "33" + std::string(78, '0')}));

    // Fragmented: locked, free, stale, locked and mapped, locked with a load pending, free, and
    // a locked buffer at the top whose last cell would be column 80.
    Region stale = locked_volume(8 * MB, 1);
    stale.state = kNew | kInUse;
    Region mapped = locked_volume(4 * MB, 2);
    mapped.state |= kMapped;
    Region loading = locked_volume(16 * MB, 3);
    loading.state |= kLoading;
    lay_out({locked_volume(MB, 0), Region{.size = 19 * MB}, stale, mapped, loading,
             Region{.size = 460 * MB}, locked_volume(4 * MB, 4)});
    EXPECT_EQ(lines_of([&] {
                  kx7350_dump_memory_map(pdev, KX7350_PRIVATE_OPEN, LOG_ALWAYS, kHwmemShift);
              }),
              (std::vector<std::string>{
                  "Address 0x00000000-0x00100000 IN_USE   LOCKED                    ",
                  "Address 0x00100000-0x01400000                                    ",
                  "Address 0x01400000-0x01C00000 IN_USE                             ",
                  "Address 0x01C00000-0x02000000 IN_USE   LOCKED   MAPPED           ",
                  "Address 0x02000000-0x03000000 IN_USE   LOCKED            L,R or U",
                  "Address 0x03000000-0x1FC00000                                    ",
                  "Address 0x1FC00000-0x20000000 IN_USE   LOCKED                    ",
                  "",
                  "33017FBB" + std::string(71, '0') + "3",
              }));

    // A list broken after its second region: the regions seen, the map, then the complaint.
    {
        Machine::KernelThread thread(*machine);
        pdev->hwmem.buffer_list->link.next->link.next = nullptr;
    }
    EXPECT_EQ(lines_of([&] {
                  kx7350_dump_memory_map(pdev, KX7350_PRIVATE_OPEN, LOG_ALWAYS, kHwmemShift);
              }),
              (std::vector<std::string>{
                  "Address 0x00000000-0x00100000 IN_USE   LOCKED                    ",
                  "Address 0x00100000-0x01400000                                    ", "",
                  "33" + std::string(78, '0'), "NULL buffer in list !"}));
    buffer_record* head = nullptr;
    {
        Machine::KernelThread thread(*machine);
        head = pdev->hwmem.buffer_list;
        pdev->hwmem.buffer_list = nullptr;
    }
    EXPECT_EQ(lines_of([&] {
                  kx7350_dump_memory_map(pdev, KX7350_PRIVATE_OPEN, LOG_ALWAYS, kHwmemShift);
              }),
              (std::vector<std::string>{"NULL buffer in list !"}));
    // Whole again for the board's stop.
    Machine::KernelThread thread(*machine);
    pdev->hwmem.buffer_list = head;
}

TEST_F(DumpTest, DetailDumpsFollowTheMaskAndCarryTheBlankName) {
    boot_board(128);
    lay_out({locked_volume(MB, 0), Region{.size = 127 * MB}});
    auto detail_dump = [&] {
        return lines_of([&] {
            kx7350_dump_buffer_info(pdev, KX7350_PRIVATE_OPEN, &pdev->hwmem.buffer_info[0],
                                    LOG_DETAIL, kHwmemShift);
            kx7350_dump_memory_map(pdev, KX7350_PRIVATE_OPEN, LOG_DETAIL, kHwmemShift);
        });
    };
    // Mask 0, and every bit but board memory's detail bit: nothing.
    set_mask(0);
    EXPECT_TRUE(detail_dump().empty());
    set_mask(~(uint64_t{LOG_DETAIL} << kHwmemShift));
    EXPECT_TRUE(detail_dump().empty());
    // Only bit 15: every line, each with two blanks before the message.
    set_mask(uint64_t{1} << 15);
    std::vector<std::string> lines = detail_dump();
    ASSERT_EQ(lines.size(), 31u + 4u);
    EXPECT_EQ(lines[0], "  buffer_info");
    EXPECT_EQ(lines[1], "  \tid               = 0X00000100");
    EXPECT_EQ(lines[5], "  buffer_info->buffer_record = " +
                            hex(pdev->hwmem.buffer_info[0].buffer_record, "%X") + "h");
    EXPECT_EQ(lines[30], "  \t    depth        =     16");
    EXPECT_EQ(lines[31], "  Address 0x00000000-0x00100000 IN_USE   LOCKED                    ");
    EXPECT_EQ(lines[33], "  ");
    EXPECT_EQ(lines[34], "33" + std::string(78, '0'));
}

TEST_F(DumpTest, PermissionsArgumentRecordsAndNullRecords) {
    boot_board(128);
    set_mask(uint64_t{LOG_ERROR} << kHwmemShift);
    Kx7350_dr_buffer_attach lock{};
    lock.status = -1;
    lock.buffer_id = 0x30000105;
    lock.permission_share = 0xF0;  // no rights bit: four blank words, not NONE
    lock.buffer_descriptor = {2, 0, {104, 104, 104}};
    buffer_info empty_slot{};
    empty_slot.id = 0xFFFFFFFF;
    empty_slot.per_open_index = 0xFF;
    empty_slot.index = 7;
    buffer_record odd{};
    odd.buffer_info_index = -1;
    odd.array_size_reg[0] = 255;
    odd.array_size_reg[1] = 255;
    odd.array_size_reg[2] = 63;
    odd.array_dim_reg = 0x3A1;  // swizzle 7, dimension 2, element 1
    odd.actual_element_size = 1;
    std::vector<std::string> lines = lines_of([&] {
        // The labels the transfer and host-buffer subsystems pass, at their own shifts.
        kx7350_dump_permission(pdev, 3, 0, "buffer_load->permission", LOG_ALWAYS, 16);
        kx7350_dump_permission(pdev, 3, 5, "host_buffer->permission", LOG_ALWAYS, 24);
        kx7350_dump_permission(pdev, 3, 0xA, "buffer_unload->permission", LOG_ERROR, kHwmemShift);
        kx7350_dump_buffer_lock(pdev, KX7350_PRIVATE_OPEN, &lock, LOG_ALWAYS, kHwmemShift);
        kx7350_dump_buffer_lock(pdev, KX7350_PRIVATE_OPEN, nullptr, LOG_ALWAYS, kHwmemShift);
        kx7350_dump_buffer_info(pdev, KX7350_PRIVATE_OPEN, nullptr, LOG_ALWAYS, kHwmemShift);
        kx7350_dump_buffer_info(pdev, KX7350_PRIVATE_OPEN, &empty_slot, LOG_ALWAYS, kHwmemShift);
        kx7350_dump_buffer_record(pdev, KX7350_PRIVATE_OPEN, &odd, "odd", LOG_ALWAYS, kHwmemShift);
    });
    const std::vector<std::string> expected_head = {
        "buffer_load->permission",
        "\t\tNONE",
        "host_buffer->permission",
        "\t\tREAD          SHARE        ",
        "ERROR:   buffer_unload->permission",
        "ERROR:   \t\t       WRITE         RESIZE",
        "buffer_lock",
        "\tstatus           =     -1",
        "\tbuffer_id        = 0X30000105",
        "buffer_lock->permission_share",
        "\t\t                           ",
        "buffer_lock->buffer_descriptor",
        "\tdimension        =      2",
        "\telement_size     =      0",
        "buffer_descriptor->buffer_size",
        "\t    width        =    104",
        "\t    height       =    104",
        "\t    depth        =    104",
        "buffer_lock",
        "NULL",
        "buffer_info",
        "NULL",
        "buffer_info",
        "\tid               = 0XFFFFFFFF",
        "\tin_use           =      0",
        "\tindex            =      7",
        "\tper_open_index   =    255",
        "buffer_info->buffer_record = 0h",
        "NULL",
    };
    ASSERT_GT(lines.size(), expected_head.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(),
                                       lines.begin() + static_cast<long>(expected_head.size())),
              expected_head);
    const std::vector<std::string> odd_tail = {
        "\tsize             =      0",     "\tbuffer_info_index=     -1",
        "buffer_record->permission_share", "\t\tNONE",
        "buffer_record->array_dim_reg",    "\tswizzle          = 07",
        "\tdimension        =  2",         "\telement_size     =  1",
        "buffer_record->array_size_reg",   "\t    width        =    256",
        "\t    height       =    256",     "\t    depth        =     64",
    };
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - static_cast<long>(odd_tail.size()), lines.end()),
        odd_tail);
}

}  // namespace
}  // namespace shell_test
