// The board-memory record dumps, their trace levels, and the buffer dump request through clients'
// handles. The layouts are made by clients through the allocate, attach and detach requests.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "hwmem/hwmem_dump.h"
#include "tests/support/waits.h"
#include "tests/hwmem/hwmem_fixture.h"

namespace shell_test {
namespace {

using hwmem_test::descriptor;
using hwmem_test::kMiB;

constexpr uint32_t kHwmemShift = 4 * KX7350_MODULE_HWMEM;

std::string hex(const void* pointer, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

// One line of the memory map.
std::string map_line(uint32_t from, uint32_t to, bool in_use, bool locked, bool mapped = false,
                     bool pending = false) {
    char text[96];
    std::snprintf(text, sizeof text, "Address 0x%08X-0x%08X %s %s %s %s", from, to,
                  in_use ? "IN_USE  " : "        ", locked ? "LOCKED  " : "        ",
                  mapped ? "MAPPED  " : "        ", pending ? "L,R or U" : "        ");
    return text;
}

// A readable, shareable volume of 2-byte elements, 128 x 128 x 128: 4 MB, so it is placed
// upward, at the lowest free address that holds it.
const buffer_descriptor kVolume = descriptor(2, 1, 128, 128, 128);
// A two-dimensional array of bytes 1024 wide and `mb` MB high.
buffer_descriptor megabytes(int32_t mb) { return descriptor(1, 0, 1024, 1024 * mb); }

class DumpTest : public hwmem_test::HwmemTest {
  protected:
    KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

    // The board started, the test's own handle opened (its open index is 0), and the mask at 0.
    // The board's service thread traces its start under the mask of the moment it runs: the
    // tests compare trace lines only once it has begun and sleeps, waiting for work.
    void boot_board(uint32_t memory_mb) {
        HwmemTest::boot_board(memory_mb);
        ASSERT_TRUE(kx7350_test::blocked_on(&pdev->isr_sw_wakeup.semaphore));
        handle = open_board(0);
        ASSERT_TRUE(handle.valid());
        own = Open{client, handle};
        set_mask(0);
    }
    void set_mask(uint64_t mask) {
        Kx7350_debug_data record = kx7350_test::trace_mask_record(mask);
        ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_LEVEL_SET, &record), STATUS_SUCCESS);
    }

    // A buffer allocated through `o`'s handle; its identifier.
    uint32_t allocate(const Open& o, const buffer_descriptor& d, uint32_t permission = 0) {
        const Kx7350_dr_buffer_attach made = alloc(o, d, permission);
        EXPECT_EQ(made.status, 0);
        return made.buffer_id;
    }
    buffer_record* record_of(uint32_t id) { return pdev->hwmem.buffer_info[id & 0xFF].buffer_record; }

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
    // The same with the board's mutex held around them, as every dump of the board's live
    // records holds it.
    template <typename Calls>
    std::vector<std::string> lines_holding_board(Calls calls) {
        Machine::KernelThread thread(*machine);
        const kx7350_test::BoardHeld held(pdev, KX7350_PRIVATE_OPEN);
        return lines_of(calls);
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
    Open own{};
};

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
    // Slot 0: the test's locked volume at 0. Slot 1 goes to a throwaway buffer of another open
    // that its close frees again, so that slot 2 is the next in use: a 1-D buffer of forty 4-byte
    // elements (addressed in bytes) at the top of the board, left stale by its owner's detach and
    // owned by nobody once that owner has closed.
    const uint32_t volume = allocate(own, kVolume, 5);
    Open throwaway = open_client();
    Open owner = open_client();
    allocate(throwaway, megabytes(4));
    const uint32_t one_d = allocate(owner, descriptor(0, 3, 40));
    ASSERT_EQ(detach(owner, one_d), 0);
    owner.process->close(owner.handle);
    throwaway.process->close(throwaway.handle);
    EXPECT_EQ(volume, 0x00000100u);
    EXPECT_EQ(one_d, 0x00000302u);
    const buffer_record* volume_record = record_of(volume);
    const buffer_record* one_d_record = record_of(one_d);
    inspect([&](per_device* p) {
        hwmem_test::expect_consistent(p);
        EXPECT_EQ(p->hwmem.buffer_list, volume_record);
        EXPECT_EQ(p->hwmem.next_buffer, volume_record) << "what followed the last buffer placed";
        EXPECT_EQ(one_d_record->address, 128 * kMiB - 1024);
    });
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
        "buffer_record->array_size_reg",   "\t    width        =    128",
        "\t    height       =    128",     "\t    depth        =    128",
    };
    append(record_lines("buffer_info->buffer_record", volume_record, " 1  1  1  0  0  0  0  0",
                        "1," + zeros, "4194304", "     0", volume_tail));
    append({
        "dumping buffer_info -> 0x" + hex(&slots[2], "%08X") + " :",
        "buffer_info",
        "\tid               = 0X00000302",
        "\tin_use           =      1",
        "\tindex            =      2",
        "\tper_open_index   =    255",
    });
    const std::vector<std::string> one_d_tail = {
        "buffer_record->permission_share", "\t\tNONE",
        "buffer_record->array_dim_reg",    "\tswizzle          = 00",
        "\tdimension        =  0",         "\telement_size     =  0",
        "buffer_record->array_size_reg",   "\t    width        =    160",
        "\t    height       =      1",     "\t    depth        =      1",
        "\tactual element size=  3",
    };
    append(record_lines("buffer_info->buffer_record", one_d_record, " 1  0  1  0  0  0  0  0",
                        "0," + zeros, "  1024", "     2", one_d_tail));
    append({"per_device->hwmem:"});
    append(record_lines("per_device->hwmem.buffer_list", volume_record, " 1  1  1  0  0  0  0  0",
                        "1," + zeros, "4194304", "     0", volume_tail));
    append(record_lines("per_device->hwmem.next_buffer", volume_record, " 1  1  1  0  0  0  0  0",
                        "1," + zeros, "4194304", "     0", volume_tail));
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
    // bytes each); a region marks the cells of both its ends.
    const std::vector<std::string> map = {
        map_line(0, 4 * kMiB, true, true),
        map_line(4 * kMiB, 128 * kMiB - 1024, false, false),
        map_line(128 * kMiB - 1024, 128 * kMiB, true, false),
        "",
        "333" + std::string(76, '0') + "1",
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

// Attach and resize name the kernel copy of their record at detail level; the address is a
// trace value and prints as its low 32 bits, eight digits, whatever the width of a kernel pointer.
TEST_F(DumpTest, AttachAndResizeNameTheirRecordByItsLow32Bits) {
    boot_board(128);
    const uint32_t id = allocate(own, kVolume, 8);
    set_mask(uint64_t{LOG_DETAIL} << kHwmemShift);
    const std::size_t mark = log().size();
    EXPECT_EQ(attach(own, id).status, 0);
    Kx7350_dr_buffer_attach resize = kx7350_test::buffer_resize_record(id, kVolume, 8);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_BUFFER_RESIZE, &resize), STATUS_SUCCESS);
    EXPECT_EQ(resize.status, 0);
    unsigned seen = 0;
    for (const std::string& line : messages(mark)) {
        const std::size_t at = line.find("dumping buffer_lock -> 0x");
        if (at == std::string::npos) continue;
        ++seen;
        const std::string value = line.substr(at + 25);
        EXPECT_EQ(value.size(), 10u) << line;
        EXPECT_EQ(value.find_first_not_of("0123456789ABCDEF"), 8u) << line;
        EXPECT_TRUE(value.ends_with(" :")) << line;
    }
    EXPECT_EQ(seen, 2u);
}

TEST_F(DumpTest, FailedBoardAnswersSixWithNoDump) {
    boot_board(128);
    // The board stops answering; a full reset asked for by the client finds it dead.
    machine->board(0).kill();
    full_reset(handle);
    ASSERT_NE(__atomic_load_n(&pdev->hardware_dead, __ATOMIC_RELAXED), 0u);  // as the dispatcher reads it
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
    auto memory_map = [&] {
        return lines_holding_board([&] {
            kx7350_dump_memory_map(pdev, KX7350_PRIVATE_OPEN, LOG_ALWAYS, kHwmemShift);
        });
    };
    // An empty board: one free region, 80 zeros.
    EXPECT_EQ(memory_map(), (std::vector<std::string>{map_line(0, 512 * kMiB, false, false), "",
                                                      std::string(80, '0')}));

    // A locked 1 MB buffer goes to the top: its one column of 6,710,886 bytes is the last, the
    // cell past it (column 80) is not there.
    allocate(own, megabytes(1));
    EXPECT_EQ(memory_map(), (std::vector<std::string>{map_line(0, 511 * kMiB, false, false),
                                                      map_line(511 * kMiB, 512 * kMiB, true, true),
                                                      "", std::string(79, '0') + "3"}));

    // Fragmented, from the bottom up: locked, free (another open's buffer, freed by its close),
    // stale, locked and mapped, locked with a load pending, free, and the locked buffer at the top.
    // Buffers of 4 MB and more are placed at the lowest free address that holds them.
    Open filler = open_client();
    Open owner = open_client();
    allocate(own, megabytes(4));
    allocate(filler, megabytes(16));
    const uint32_t stale = allocate(owner, megabytes(8));
    ASSERT_EQ(detach(owner, stale), 0);
    const uint32_t mapped = allocate(own, megabytes(4));
    const uint32_t loading = allocate(own, megabytes(16));
    filler.process->close(filler.handle);
    // Mappings and loads are not made by clients yet: the counters are raised directly, through
    // the routine their users will call, and lowered again before the board's handles close.
    inspect([&](per_device*) {
        EXPECT_EQ(kx7350_hwmem_counter_raise(record_of(mapped), KX7350_HWMEM_MAP_COUNT), 0);
        EXPECT_EQ(kx7350_hwmem_counter_raise(record_of(loading), KX7350_HWMEM_LOAD_COUNT), 0);
    });
    EXPECT_EQ(memory_map(), (std::vector<std::string>{
                                map_line(0, 4 * kMiB, true, true),
                                map_line(4 * kMiB, 20 * kMiB, false, false),
                                map_line(20 * kMiB, 28 * kMiB, true, false),
                                map_line(28 * kMiB, 32 * kMiB, true, true, true),
                                map_line(32 * kMiB, 48 * kMiB, true, true, false, true),
                                map_line(48 * kMiB, 511 * kMiB, false, false),
                                map_line(511 * kMiB, 512 * kMiB, true, true),
                                "",
                                "33017FBB" + std::string(71, '0') + "3",
                            }));

    // A list broken after its second region: the regions seen, the map, then the complaint.
    buffer_record* cut = nullptr;
    buffer_record* after_cut = nullptr;
    {
        Machine::KernelThread thread(*machine);
        cut = pdev->hwmem.buffer_list->link.next;
        after_cut = cut->link.next;
        cut->link.next = nullptr;
    }
    EXPECT_EQ(memory_map(), (std::vector<std::string>{map_line(0, 4 * kMiB, true, true),
                                                      map_line(4 * kMiB, 20 * kMiB, false, false),
                                                      "", "33" + std::string(78, '0'),
                                                      "NULL buffer in list !"}));
    buffer_record* head = nullptr;
    {
        Machine::KernelThread thread(*machine);
        head = pdev->hwmem.buffer_list;
        pdev->hwmem.buffer_list = nullptr;
    }
    EXPECT_EQ(memory_map(), (std::vector<std::string>{"NULL buffer in list !"}));

    // Whole again, and idle, for the closes and the board's stop.
    {
        Machine::KernelThread thread(*machine);
        pdev->hwmem.buffer_list = head;
        cut->link.next = after_cut;
    }
    inspect([&](per_device* p) {
        kx7350_hwmem_counter_lower(record_of(mapped), KX7350_HWMEM_MAP_COUNT);
        kx7350_hwmem_counter_lower(record_of(loading), KX7350_HWMEM_LOAD_COUNT);
        hwmem_test::expect_consistent(p);
    });
}

TEST_F(DumpTest, DetailDumpsFollowTheMaskAndCarryTheBlankName) {
    boot_board(128);
    allocate(own, kVolume, 5);
    auto detail_dump = [&] {
        return lines_holding_board([&] {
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
    EXPECT_EQ(lines[30], "  \t    depth        =    128");
    EXPECT_EQ(lines[31], "  " + map_line(0, 4 * kMiB, true, true));
    EXPECT_EQ(lines[32], "  " + map_line(4 * kMiB, 128 * kMiB, false, false));
    EXPECT_EQ(lines[33], "  ");
    EXPECT_EQ(lines[34], "333" + std::string(77, '0'));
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
