// Portal mappings as clients see them: map a box of a board buffer, read and write it through the
// view, share it, unmap it, and lose it at close. Port allocation is also tested on its own.
#include <chrono>
#include <cstring>
#include <thread>

#include "hwctl/registers.h"
#include "hwmem/hwmem_ids.h"
#include "hwmem/hwmem_portal.h"
#include "hwmem_fixture.h"
#include "tests/support/waits.h"

namespace {

using namespace hwmem_test;

// The all-ones value has three roles here. The driver writes it into map_id when it refuses a map
// or unmap, empty live-mapping slots hold it, and the tests pass it as a buffer or map id that
// names nothing.
constexpr uint32_t kNone = 0xFFFFFFFF;

// Min and max are inclusive per axis, so kPage's x range 0..4095 covers 4096 bytes. Mode 0 shifts
// each coordinate back by offset_modulus; any other mode wraps it at offset_modulus + 1, as
// stream_offsets traces.
struct Box {
    int32_t min[3];
    int32_t max[3];
    int32_t offset_modulus[3];
    uint32_t mode;
};

// Every output field starts at a distinctive value so map() can tell which ones the driver wrote.
// Status must be overwritten, reserved must come back untouched, and a refusal must reset map_id
// and uva but leave size alone. The HW_DEAD test relies on map_id and uva keeping these values.
Kx7350_dr_buffer_map map_record(uint32_t id, uint32_t access, const Box& box, uint32_t host_element_size) {
    Kx7350_dr_buffer_map record{};
    record.status = 0xDEAD;
    record.buffer_id = id;
    record.map_id = 0x5A5A5A5A;
    record.access_share = access;
    record.range.range_min = {box.min[0], box.min[1], box.min[2]};
    record.range.range_max = {box.max[0], box.max[1], box.max[2]};
    record.range.offset_modulus = {box.offset_modulus[0], box.offset_modulus[1], box.offset_modulus[2]};
    record.range.mode = box.mode;
    record.host_element_size = host_element_size;
    record.uva = 0x1111111122222222ull;
    record.size = 0x33333333;
    record.reserved = 0x44444444;
    return record;
}

// A box of bytes 0..4095 of a 1-D buffer, the smallest portal mapping.
constexpr Box kPage{{0, 0, 0}, {4095, 0, 0}, {0, 0, 0}, 0};

// Tests of the map and unmap requests. They read the driver's per-device state directly through
// inspect and compare it with what each request reported.
class MapTest : public HwmemTest {
protected:
    // Records which portal regions the peer port should hold for this window size, for
    // expect_no_mappings to compare against. A 64 MB window gives 0xC0 (regions 6 and 7), 0 or
    // 4096 gives none, and any other size gives 0x80. PortalTable checks the 64, 128, 0 and 4096
    // cases directly.
    void boot_window(uint32_t window_mb, uint32_t memory_mb = 256) {
        peer_regions = window_mb == 64 ? 0xC0 : window_mb == 0 || window_mb == 4096 ? 0 : 0x80;
        boot_one(platform::BoardConfig{.memory_mb = memory_mb, .window_mb = window_mb});
    }

    // The ioctl itself must always return STATUS_SUCCESS; the driver's verdict is in
    // record.status. Apart from success and HW_DEAD, every verdict must come back as a clean
    // refusal: map_id set to kNone, uva zeroed, size left at its prefilled value.
    Kx7350_dr_buffer_map map(const Open& o, Kx7350_dr_buffer_map record) {
        EXPECT_EQ(request(o.handle, KX7350_DR_IOCTL_BUFFER_MAP, &record, o.process), STATUS_SUCCESS);
        EXPECT_EQ(record.reserved, 0x44444444u);
        if (record.status != 0 && record.status != KX7350_DR_ERR_HW_DEAD) {
            EXPECT_EQ(record.map_id, kNone);
            EXPECT_EQ(record.uva, 0u);
            EXPECT_EQ(record.size, 0x33333333u);
        }
        return record;
    }
    // Builds the request from its parts. It defaults to a one-page box and a host element size of
    // 0, meaning 1-byte view units.
    Kx7350_dr_buffer_map map(const Open& o, uint32_t id, uint32_t access, const Box& box = kPage,
                             uint32_t host_element_size = 0) {
        return map(o, map_record(id, access, box, host_element_size));
    }
    // The reserved words are prefilled so the check can see the driver leave them alone. Only the
    // last one is compared.
    Kx7350_dr_buffer_unmap unmap(const Open& o, uint32_t map_id) {
        Kx7350_dr_buffer_unmap record{0xDEAD, map_id, {1, 2, 3, 4}};
        EXPECT_EQ(request(o.handle, KX7350_DR_IOCTL_BUFFER_UNMAP, &record, o.process), STATUS_SUCCESS);
        EXPECT_EQ(record.reserved[3], 4u);
        return record;
    }
    // Allocation must succeed for the test to go on. Permission 7 is the default; the sharing
    // tests pass 0 or 15 to give the buffer other rights.
    uint32_t alloc_id(const Open& o, const buffer_descriptor& d, uint32_t permission = 7) {
        Kx7350_dr_buffer_attach made = alloc(o, d, permission);
        EXPECT_EQ(made.status, 0);
        return made.buffer_id;
    }

    // Device-wide portal bookkeeping in one snapshot. The live-mapping slots and the port and
    // region occupancy are packed into bitmasks, so expect_no_mappings can compare them in one
    // step.
    struct MapState {
        uint32_t hw_map_count;
        uint32_t hw_map_ids[4];
        uint32_t entries_in_use;
        uint32_t ports_in_use;  // bit p: port p
        uint32_t regions;       // bit r: region r
    };
    // Each in_use flag is added to the entry count, so each entry in use adds one when the flags
    // are 0 or 1, as the tests set them. Port and region flags become bit i of their mask for
    // index i.
    MapState map_state() {
        MapState s{};
        inspect([&](per_device* p) {
            s.hw_map_count = p->hw_map_count;
            std::memcpy(s.hw_map_ids, p->hwmem.hw_map_ids, sizeof s.hw_map_ids);
            for (const mapping_data_structure& e : p->mapping_data_structure) s.entries_in_use += e.in_use;
            for (uint32_t i = 0; i < KX7350_MAX_PORTS; ++i) s.ports_in_use |= (p->port_record[i].in_use ? 1u : 0u) << i;
            for (uint32_t r = 0; r < KX7350_PORTAL_REGIONS; ++r) s.regions |= (p->region_in_use[r] ? 1u : 0u) << r;
        });
        return s;
    }
    // Per-buffer map bookkeeping. After the last unmap the tests expect map_count 0, map_access
    // 0x0F, map_process 99, map_port 0xFF and can_compact 1. While open A holds the first mapping,
    // map_process is 0.
    struct BufferMapState {
        uint32_t map_count;
        uint32_t can_compact;
        uint32_t map_access;
        uint32_t map_process;
        uint32_t map_port;
    };
    // The low 8 bits of a buffer id index buffer_info. If the record is missing, the ASSERT only
    // leaves the lambda, so s stays all zero and the caller's checks see zeros.
    BufferMapState buffer_state(uint32_t id) {
        BufferMapState s{};
        inspect([&](per_device* p) {
            const buffer_record* r = p->hwmem.buffer_info[id & 0xFF].buffer_record;
            ASSERT_NE(r, nullptr);
            s = {kx7350_hwmem_get(r, KX7350_HWMEM_MAP_COUNT), kx7350_hwmem_get(r, KX7350_HWMEM_CAN_COMPACT),
                 r->map_access, r->map_process, r->map_port};
        });
        return s;
    }
    // True once a mapping is in the gap before its view: the board counts it (looked at again at
    // once, so that the test acts while the mapping still waits there).
    bool in_gap() {
        // The predicate holds only when exactly one mapping is counted device-wide. Callers
        // therefore use it with no other mapping live.
        return kx7350_test::eventually(
            [&] {
                bool counted = false;
                inspect([&](per_device* p) { counted = p->hw_map_count == 1; });
                return counted;
            },
            std::chrono::seconds(30), kx7350_test::kAtOnce);
    }
    // Port registers are spaced 0x40 bytes apart from Port0pciTop, so port 2's register is read at
    // Port0pciTop + 0x80. A value of 0 means the port's window is not programmed.
    uint32_t pci_top(uint32_t port) {
        uint32_t value = 0;
        inspect([&](per_device* p) { value = kx7350_register_read32(p, Port0pciTop + 0x40 * port); });
        return value;
    }
    // The board after every mapping is gone: no count, no slot, no entry, only the peer port.
    void expect_no_mappings() {
        // Bit 3 is the peer port, which PortalTable shows holding KX7350_RESERVED_PORT_ID. It is
        // held exactly when the window reserves peer regions.
        const uint32_t reserved_ports = peer_regions ? 0x8 : 0;
        const uint32_t reserved_regions = peer_regions;
        MapState s = map_state();
        EXPECT_EQ(s.hw_map_count, 0u);
        for (uint32_t id : s.hw_map_ids) EXPECT_EQ(id, kNone);
        EXPECT_EQ(s.entries_in_use, 0u);
        EXPECT_EQ(s.ports_in_use, reserved_ports);
        EXPECT_EQ(s.regions, reserved_regions);
        // Only ports 0 to 2 are checked for a zero window top; the peer port's register is not
        // looked at.
        for (uint32_t port = 0; port < 3; ++port) EXPECT_EQ(pci_top(port), 0u) << "port " << port;
    }
    // Set by boot_window before the board boots; 0 until then.
    uint32_t peer_regions = 0;
};

// ---- Data through the view ----

struct DataCase {
    const char* name;
    buffer_descriptor d;
    uint32_t access;
    Box box;
    // The view's unit size minus one. For example, 3 gives 4-byte units, and the tests step
    // through the stream in view_unit = host_element_size + 1 bytes.
    uint32_t host_element_size;
};

// Where each element of the view's stream lies in the buffer: x fastest over the box, offset
// addressing in mode 0, wrap at the modulus otherwise. The buffer's layout: linear, x fastest.
struct Layout {
    // Board address of the buffer's first byte, compared with board memory through peek.
    uint32_t address;
    uint32_t extent[3];  // padded, in the units the board addresses
    uint32_t bytes;      // of one unit
    bool in_bytes;       // a 1-D array of wider elements kept in bytes
};

// Gives the buffer byte offset of each stream element, in stream order. For "3-D bytes, offset", x
// 4..7 with offset 2 lands at buffer x 2..5. For "1-D bytes, wrap", x 0..15 with modulus 7 becomes
// x % 8, so elements 8..15 land again on bytes 0..7.
std::vector<uint32_t> stream_offsets(const Layout& l, const DataCase& c, uint32_t element_bytes) {
    Box b = c.box;
    // For "1-D 4-byte kept in bytes", element x 16..31 becomes bytes 64..127. The max is (31 + 1)
    // * 4 - 1 = 127, so the last element's bytes are all included.
    if (l.in_bytes) {  // the client's x range names elements; the board walks their bytes
        b.min[0] *= element_bytes;
        b.offset_modulus[0] *= element_bytes;
        b.max[0] = (b.max[0] + 1) * element_bytes - 1;
    }
    std::vector<uint32_t> out;
    for (int32_t z = b.min[2]; z <= b.max[2]; ++z)
        for (int32_t y = b.min[1]; y <= b.max[1]; ++y)
            for (int32_t x = b.min[0]; x <= b.max[0]; ++x) {
                const int32_t p[3] = {x, y, z};
                uint32_t c3[3];
                for (int a = 0; a < 3; ++a)
                    c3[a] = c.box.mode == 0 ? p[a] - b.offset_modulus[a] : p[a] % (b.offset_modulus[a] + 1);
                // A row-major index with x fastest, scaled by the unit size. For example, with
                // extents 16 x 16 and 4-byte units, coordinate (2, 1) gives ((0 * 16 + 1) * 16 +
                // 2) * 4 = 72.
                out.push_back(((c3[2] * l.extent[1] + c3[1]) * l.extent[0] + c3[0]) * l.bytes);
            }
    return out;
}

// Each case: open A maps the box and writes a whole page of pattern, and the board memory must
// then show exactly the box's elements changed. After A unmaps, open B maps the same box and must
// read back those elements in stream order, followed by zeros.
TEST_F(MapTest, DataWrittenThroughTheViewLandsInTheBoxAndAnotherOpenReadsItBack) {
    boot_window(128);
    Open a = open_client();
    Open b = open_client();
    const DataCase cases[] = {
        {"1-D bytes, offset", descriptor(0, 0, 4096), 7, {{256, 0, 0}, {511, 0, 0}, {0, 0, 0}, 0}, 0},
        {"1-D bytes, wrap", descriptor(0, 0, 4096), 7, {{0, 0, 0}, {15, 0, 0}, {7, 0, 0}, 1}, 0},
        {"1-D 4-byte kept in bytes", descriptor(0, 3, 1024), 5, {{16, 0, 0}, {31, 0, 0}, {0, 0, 0}, 0}, 0},
        {"2-D 2-byte, offset", descriptor(1, 1, 64, 32), 3, {{8, 4, 0}, {15, 7, 0}, {0, 0, 0}, 0}, 1},
        {"2-D 4-byte, wrap", descriptor(1, 3, 16, 16), 7, {{0, 0, 0}, {7, 3, 0}, {3, 1, 0}, 1}, 3},
        {"3-D bytes, offset", descriptor(2, 0, 16, 8, 4), 3, {{4, 2, 1}, {7, 3, 2}, {2, 0, 0}, 0}, 0},
        {"3-D 4-byte, wrap", descriptor(2, 3, 8, 8, 4), 7, {{0, 0, 0}, {3, 3, 1}, {1, 1, 0}, 1}, 3},
    };
    for (const DataCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t id = alloc_id(a, c.d);
        ASSERT_EQ(attach(b, id).status, 0);
        Layout l{};
        inspect([&](per_device* p) {
            const buffer_record* r = p->hwmem.buffer_info[id & 0xFF].buffer_record;
            l.address = r->address;
            // The size registers hold each extent minus one, so adding one gives the padded
            // extent.
            for (int i = 0; i < 3; ++i) l.extent[i] = r->array_size_reg[i] + 1;
            // A 1-D buffer whose low dimension register nibble differs from its element size is
            // addressed byte by byte. Its unit then becomes 1 byte, and stream_offsets scales the
            // client's element range to bytes.
            l.in_bytes = r->dimension == 0 && (r->array_dim_reg & 0xF) != r->actual_element_size;
            l.bytes = l.in_bytes ? 1 : r->actual_element_size + 1u;
        });
        const uint32_t element_bytes = c.d.element_size + 1;
        const uint32_t view_unit = c.host_element_size + 1;
        const std::vector<uint32_t> offsets = stream_offsets(l, c, element_bytes);
        const uint32_t buffer_bytes = l.extent[0] * l.extent[1] * l.extent[2] * l.bytes;
        std::vector<uint8_t> expected(buffer_bytes);
        // The expected image starts as the buffer's current contents. Bytes outside the box must
        // then stay exactly as they were.
        ASSERT_TRUE(machine->board(0).peek(l.address, expected.data(), buffer_bytes));

        Kx7350_dr_buffer_map m = map(a, id, c.access, c.box, c.host_element_size);
        ASSERT_EQ(m.status, 0u);
        EXPECT_EQ(m.size, 4096u) << "every box here is below the smallest mapping";
        // The process interface takes 32-bit addresses, so the view must lie below 4 GB for the
        // casts below to reach it.
        EXPECT_EQ(m.uva >> 32, 0u);
        // Bits 24 to 27 of a map id carry the open's index, which is 0 for A here and 1 for B
        // below, and bits 28 up are zero. The low 8 bits index mapping_data_structure.
        EXPECT_EQ(m.map_id & 0xFFFFFF00u, 0u << 28 | 0u << 24);
        // The whole view written: the box's elements take the pattern, bytes past the box go
        // nowhere.
        std::vector<uint8_t> pattern(m.size);
        // Multiplying by 7 makes neighbouring bytes differ, so any element landing at the wrong
        // offset shows up in the comparison.
        for (uint32_t i = 0; i < m.size; ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
        ASSERT_TRUE(a.process->write(static_cast<uint32_t>(m.uva), pattern.data(), m.size));
        for (std::size_t k = 0; k < offsets.size(); ++k)
            std::memcpy(&expected[offsets[k]], &pattern[k * view_unit], view_unit);
        std::vector<uint8_t> seen(buffer_bytes);
        ASSERT_TRUE(machine->board(0).peek(l.address, seen.data(), buffer_bytes));
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(unmap(a, m.map_id).status, 0u);

        Kx7350_dr_buffer_map second = map(b, id, c.access, c.box, c.host_element_size);
        ASSERT_EQ(second.status, 0u);
        EXPECT_EQ(second.map_id >> 24 & 0xF, 1u) << "open B's index";
        std::vector<uint8_t> read(second.size);
        ASSERT_TRUE(b.process->read(static_cast<uint32_t>(second.uva), read.data(), second.size));
        for (std::size_t k = 0; k < offsets.size(); ++k)
            EXPECT_EQ(std::memcmp(&read[k * view_unit], &expected[offsets[k]], view_unit), 0) << "element " << k;
        // Everything in the page past the box's elements must read as zero.
        for (std::size_t i = offsets.size() * view_unit; i < read.size(); ++i) ASSERT_EQ(read[i], 0u) << i;
        EXPECT_EQ(unmap(b, second.map_id).status, 0u);
    }
    expect_no_mappings();
}

// ---- Ports and regions ----

struct PortBoard : kx7350_test::CoreMachine {
    // A bare device with only its locks and mapping table set up, with no booted machine. The
    // table set-up alone reserves the peer port's regions, as the first checks of each window size
    // show. The destructor releases the locks in the reverse order of their set-up.
    explicit PortBoard(uint32_t window_mb) : owner(kx7350_test::zeroed_board(0)) {
        pdev = owner.get();
        pdev->bar0_size_mb = window_mb;
        kx7350_per_device_lock_init(pdev);
        kx7350_per_open_lock_init(pdev);
        kx7350_map_data_structure_init(pdev);
    }
    ~PortBoard() {
        kx7350_per_open_lock_cleanup(pdev);
        kx7350_per_device_lock_cleanup(pdev);
    }
    // The port's first region, or -status; taken for open 0.
    int take(uint32_t bytes, port_record** port = nullptr) {
        port_record* taken = nullptr;
        buffer_record record{};
        const int status = [&] {
            const kx7350_test::BoardHeld held(pdev, 0);
            return kx7350_hwmem_portal_alloc(pdev, 0, &record, bytes, &taken);
        }();
        if (port) *port = taken;
        if (status != 0) {
            EXPECT_EQ(taken, nullptr);
            return -status;
        }
        return static_cast<int>(taken->first_region);
    }
    uint32_t regions() const {
        uint32_t bits = 0;
        for (uint32_t r = 0; r < KX7350_PORTAL_REGIONS; ++r) bits |= (pdev->region_in_use[r] ? 1u : 0u) << r;
        return bits;
    }
    std::unique_ptr<per_device> owner;
    per_device* pdev;
};

// A 64 MB window has eight 8 MiB regions, of which the peer port holds 6 and 7. A 128 MB window
// uses 16 MiB regions, as port 1's base of 16 MiB shows, and the peer port holds only region 7.
TEST(PortalTable, RegionsAndThePeerPortFollowTheWindowSize) {
    constexpr uint32_t kRegion64 = 8 * kMiB;
    {
        PortBoard board(64);
        EXPECT_EQ(board.regions(), 0xC0u) << "peer port 3 holds regions 6 and 7";
        EXPECT_EQ(board.take(4 * kRegion64), 0) << "a 4-region portal fits only at 0-3";
        // Regions 0 to 3 are taken and 4 and 5 are too few, so a second 4-region portal has no
        // room.
        EXPECT_EQ(board.take(4 * kRegion64), -KX7350_DR_ERR_NO_PCI_SPACE);
        // One byte past 32 MiB needs five regions, and no five are left.
        EXPECT_EQ(board.take(4 * kRegion64 + 1), -KX7350_DR_ERR_NO_PCI_SPACE);
        // kRegion64 + 1 bytes needs two regions. They go to 4 and 5, the only even-aligned free
        // pair.
        EXPECT_EQ(board.take(kRegion64 + 1), 4) << "two regions at an even first region";
        EXPECT_EQ(board.regions(), 0xFFu);
        EXPECT_EQ(board.take(4096), -KX7350_DR_ERR_NO_PCI_SPACE) << "port 2 is free, no region is";
        EXPECT_EQ(board.pdev->port_record[3].port_id, KX7350_RESERVED_PORT_ID);
    }
    {
        PortBoard board(128);
        EXPECT_EQ(board.regions(), 0x80u);
        port_record* port1 = nullptr;
        EXPECT_EQ(board.take(4096), 0);
        EXPECT_EQ(board.take(16 * kMiB, &port1), 1);
        EXPECT_EQ(port1->index, 1u);
        EXPECT_EQ(port1->pci_base, 16u * kMiB);
        // The size is stored as the last byte's offset: 16 MiB - 1 for a portal of exactly one
        // region.
        EXPECT_EQ(port1->pci_size, 16u * kMiB - 1);
        EXPECT_EQ(board.take(4096), 2);
        {
            const kx7350_test::BoardHeld held(board.pdev, 0);
            kx7350_hwmem_portal_free(board.pdev, 0, port1);
        }
        // After port 1 is freed, regions 0, 2 and the peer's 7 remain: 0x85.
        EXPECT_EQ(board.regions(), 0x85u);
        port_record* again = nullptr;
        EXPECT_EQ(board.take(4096, &again), 1);
        EXPECT_EQ(again, port1);
        // Ports 0 to 2 are taken and port 3 is reserved. The take is refused for want of a port
        // even though regions 3 to 6 are free.
        EXPECT_EQ(board.take(4096), -KX7350_DR_ERR_NO_PORT);
        EXPECT_EQ(board.regions(), 0x87u) << "a refused take changes no region";
    }
    // Neither window size gets regions or a peer port, and every take is refused for space before
    // any port is claimed.
    for (uint32_t window : {0u, 4096u}) {
        PortBoard board(window);
        EXPECT_EQ(board.regions(), 0u);
        EXPECT_EQ(board.pdev->port_record[3].in_use, 0u);
        EXPECT_EQ(board.take(4096), -KX7350_DR_ERR_NO_PCI_SPACE);
        for (const port_record& port : board.pdev->port_record) EXPECT_EQ(port.in_use, 0u);
    }
}

TEST_F(MapTest, ProgrammedPortsNeverIncludeThePeerPortAndUnmapClosesTheWindow) {
    boot_window(64);
    Open a = open_client();
    // 4096 x 8192 one-byte elements make 32 MiB. In the 64 MB window only regions 0 to 3 can hold
    // that.
    const uint32_t big = alloc_id(a, descriptor(1, 0, 4096, 8192));  // 32 MB of bytes
    // 4 regions of 8 MB hold 32 MB: only regions 0-3 can.
    const Box whole{{0, 0, 0}, {4095, 8191, 0}, {0, 0, 0}, 0};
    Kx7350_dr_buffer_map first = map(a, big, 3, whole);
    ASSERT_EQ(first.status, 0u);
    EXPECT_EQ(first.size, 32u * kMiB);
    // The same buffer mapped again with access 3 is refused on permission, before any space is
    // looked for.
    EXPECT_EQ(map(a, big, 3, whole).status, static_cast<uint32_t>(KX7350_DR_ERR_PERMISSION))
        << "no SHARE in the first mapping";
    const uint32_t other = alloc_id(a, descriptor(1, 0, 4096, 8192));
    // A second 32 MiB buffer finds no four free regions. It is refused before port 1's window is
    // programmed.
    EXPECT_EQ(map(a, other, 3, whole).status, static_cast<uint32_t>(KX7350_DR_ERR_NO_PCI_SPACE));
    MapState s = map_state();
    // Port 0 plus peer port 3 is 0x9. Regions 0 to 3 plus 6 and 7 is 0xCF.
    EXPECT_EQ(s.ports_in_use, 0x9u);
    EXPECT_EQ(s.regions, 0xCFu);
    EXPECT_EQ(s.hw_map_count, 1u);
    EXPECT_EQ(pci_top(1), 0u) << "the refused map programmed nothing";
    EXPECT_NE(pci_top(0), 0u);
    EXPECT_EQ(unmap(a, first.map_id).status, 0u);
    expect_no_mappings();

    // A range whose byte count does not fit in 32 bits is refused as too large for a portal.
    const Box huge{{0, 0, 0}, {32767, 32767, 32767}, {0, 0, 0}, 1};
    EXPECT_EQ(map(a, big, 3, huge).status, static_cast<uint32_t>(KX7350_DR_ERR_NO_PCI_SPACE));
    expect_no_mappings();
}

TEST_F(MapTest, ABoardWithoutAMemoryWindowRefusesEveryMap) {
    boot_window(0);
    Open a = open_client();
    EXPECT_NE(log().find("Unsupported BAR0 size."), std::string::npos);
    const uint32_t id = alloc_id(a, descriptor(0, 0, 4096));
    // A valid id and kNone get the same answer, so the missing window is judged before the buffer
    // id is looked at.
    for (uint32_t buffer : {id, kNone})
        EXPECT_EQ(map(a, buffer, 7).status, static_cast<uint32_t>(KX7350_DR_ERR_NO_PCI_SPACE));
    expect_no_mappings();
}

// ---- Sharing, access and limits ----

TEST_F(MapTest, SharingFollowsTheFirstMappingsAccess) {
    boot_window(128);
    Open a = open_client();
    Open b = open_client();
    struct Row {
        uint32_t first;     // A's first mapping
        uint32_t b_access;  // B then asks with
        uint32_t b_status;
        uint32_t a_again;   // A asks again with
        uint32_t a_status;
    };
    const Row rows[] = {
        {7, 7, 0, 7, 0},
        {7, 5, KX7350_DR_ERR_PERMISSION, 5, KX7350_DR_ERR_PERMISSION},
        {5, 7, KX7350_DR_ERR_PERMISSION, 5, 0},  // B: refused by the map access
        {5, 5, KX7350_DR_ERR_PERMISSION, 7, KX7350_DR_ERR_PERMISSION},
        {1, 7, KX7350_DR_ERR_PERMISSION, 1, KX7350_DR_ERR_PERMISSION},
        {3, 7, KX7350_DR_ERR_PERMISSION, 3, KX7350_DR_ERR_PERMISSION},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("first mapping " + std::to_string(row.first) + ", B " + std::to_string(row.b_access));
        const uint32_t id = alloc_id(a, descriptor(0, 0, 4096));
        ASSERT_EQ(attach(b, id).status, 0);
        Kx7350_dr_buffer_map first = map(a, id, row.first);
        ASSERT_EQ(first.status, 0u);
        std::vector<uint32_t> live{first.map_id};
        Kx7350_dr_buffer_map by_b = map(b, id, row.b_access);
        EXPECT_EQ(by_b.status, row.b_status);
        if (by_b.status == 0) live.push_back(by_b.map_id);
        Kx7350_dr_buffer_map again = map(a, id, row.a_again);
        EXPECT_EQ(again.status, row.a_status);
        BufferMapState s = buffer_state(id);
        // One for A's first mapping, plus one for each of the two later maps that succeeded.
        EXPECT_EQ(s.map_count, 1u + (by_b.status == 0) + (again.status == 0));
        EXPECT_EQ(s.map_access, row.first);
        EXPECT_EQ(s.map_process, 0u);
        EXPECT_EQ(s.can_compact, 0u);
        if (again.status == 0) {
            EXPECT_EQ(unmap(a, again.map_id).status, 0u);
        }
        if (by_b.status == 0) {
            EXPECT_EQ(unmap(b, by_b.map_id).status, 0u);
        }
        EXPECT_EQ(unmap(a, first.map_id).status, 0u);
        // After the last unmap the buffer is back at its unmapped values and may be compacted
        // again.
        s = buffer_state(id);
        EXPECT_EQ(s.map_count, 0u);
        EXPECT_EQ(s.map_access, 0x0Fu);
        EXPECT_EQ(s.map_process, 99u);
        EXPECT_EQ(s.map_port, 0xFFu);
        EXPECT_EQ(s.can_compact, 1u);
    }
    // The map-access refusal names the first mapping's access and its process.
    const uint32_t id = alloc_id(a, descriptor(0, 0, 4096));
    ASSERT_EQ(attach(b, id).status, 0);
    Kx7350_dr_buffer_map first = map(a, id, 5);
    ASSERT_EQ(first.status, 0u);
    EXPECT_EQ(map(b, id, 5).status, static_cast<uint32_t>(KX7350_DR_ERR_PERMISSION));
    // The refusal is logged with the first mapping's access in hex and the index of the open that
    // made it: A, index 0.
    EXPECT_NE(log().find("due to map access 5h by process 0."), std::string::npos);
    EXPECT_EQ(unmap(a, first.map_id).status, 0u);
    expect_no_mappings();
}

// Each row must be refused with its own status and leave the device exactly as if no map had been
// asked. Rows that combine two faults show which check runs first.
TEST_F(MapTest, BadRequestsGetTheirStatusAndChangeNothing) {
    boot_window(128);
    Open a = open_client();
    Open b = open_client();
    // A 2-D buffer of 2-byte elements: element_size 1 plus one.
    const uint32_t id = alloc_id(a, descriptor(1, 1, 64, 64));
    const uint32_t private_id = alloc_id(a, descriptor(0, 0, 4096), 0);
    ASSERT_EQ(attach(b, private_id).status, 0);
    const uint32_t unattached = alloc_id(a, descriptor(0, 0, 4096));
    const uint32_t flat = alloc_id(a, descriptor(0, 0, 4096));
    const Box bad_order{{4, 0, 0}, {3, 0, 0}, {0, 0, 0}, 0};
    const Box good{{0, 0, 0}, {63, 63, 0}, {0, 0, 0}, 0};
    struct Row {
        const char* name;
        const Open* who;
        uint32_t id;
        uint32_t access;
        Box box;
        uint32_t host_element_size;
        uint32_t status;
    };
    const Row rows[] = {
        {"invalid id", &a, kNone, 7, good, 1, KX7350_DR_ERR_BAD_ID},
        {"not attached", &b, unattached, 7, kPage, 0, KX7350_DR_ERR_NOT_PRESENT},
        {"no permission", &b, private_id, 7, kPage, 0, KX7350_DR_ERR_PERMISSION},
        {"erratum before range", &a, id, 1, bad_order, 1, KX7350_DR_ERR_HW_ERRATUM},
        {"range order", &a, id, 3, bad_order, 1, KX7350_DR_ERR_RANGE},
        {"bad range before bad access", &a, flat, 2, bad_order, 0, KX7350_DR_ERR_RANGE},
        {"bad access after the checks", &a, flat, 2, kPage, 0, KX7350_DR_ERR_BAD_ARG},
        {"odd offset", &a, id, 3, {{2, 0, 0}, {3, 0, 0}, {1, 0, 0}, 0}, 1, KX7350_DR_ERR_RANGE},
        {"modulus not a power of 2", &a, id, 3, {{0, 0, 0}, {3, 0, 0}, {2, 0, 0}, 1}, 1,
         KX7350_DR_ERR_NOT_POWER_OF_2},
        {"extent not a power of 2", &a, id, 3, {{0, 0, 0}, {47, 0, 0}, {0, 0, 0}, 0}, 1, KX7350_DR_ERR_RANGE},
        {"view wider than the element", &a, id, 3, good, 2, KX7350_DR_ERR_RANGE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(map(*row.who, row.id, row.access, row.box, row.host_element_size).status, row.status);
        expect_no_mappings();
    }
    EXPECT_NE(log().find("Zephor bug.  Don't map 8 or 16 bit arrays"), std::string::npos);
    EXPECT_NE(log().find("access_share param not valid (2h)."), std::string::npos);
    // No refused map changed the buffer's movability.
    EXPECT_EQ(buffer_state(id).can_compact, 1u);
}

// Four buffers attached to both opens. Three mappings fill the live-mapping slots, and a fourth is
// refused until one slot is freed.
TEST_F(MapTest, TheBoardHoldsThreeLiveMappingsAndTwoHundredFiftySixEntries) {
    boot_window(128);
    Open a = open_client();
    Open b = open_client();
    std::vector<uint32_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(alloc_id(a, descriptor(0, 0, 4096)));
    for (uint32_t id : ids) ASSERT_EQ(attach(b, id).status, 0);
    Kx7350_dr_buffer_map m0 = map(a, ids[0], 7);
    Kx7350_dr_buffer_map m1 = map(b, ids[1], 7);
    Kx7350_dr_buffer_map m2 = map(a, ids[2], 7);
    ASSERT_EQ(m0.status | m1.status | m2.status, 0u);
    EXPECT_EQ(map(b, ids[3], 7).status, static_cast<uint32_t>(KX7350_DR_ERR_TOO_MANY_MAPPINGS));
    EXPECT_EQ(unmap(b, m1.map_id).status, 0u);
    Kx7350_dr_buffer_map m3 = map(b, ids[3], 7);
    ASSERT_EQ(m3.status, 0u);
    // Unmapping m1 emptied slot 1, and m3 takes that slot rather than slot 3.
    EXPECT_EQ(map_state().hw_map_ids[1], m3.map_id) << "the freed slot is taken again";
    EXPECT_EQ(unmap(a, m0.map_id).status, 0u);
    EXPECT_EQ(unmap(a, m2.map_id).status, 0u);
    EXPECT_EQ(unmap(b, m3.map_id).status, 0u);

    // Every entry taken (as host-buffer mappings would): 21, and nothing else held.
    inspect([](per_device* p) {
        // Marking every mapping entry in use leaves no entry for a new map.
        for (mapping_data_structure& e : p->mapping_data_structure) e.in_use = 1;
    });
    EXPECT_EQ(map(a, ids[0], 7).status, static_cast<uint32_t>(KX7350_DR_ERR_TABLE_FULL));
    MapState s = map_state();
    // The TABLE_FULL refusal takes no slot, no port and no buffer map count.
    EXPECT_EQ(s.hw_map_count, 0u);
    EXPECT_EQ(s.ports_in_use, 0x8u);
    EXPECT_EQ(buffer_state(ids[0]).map_count, 0u);
    inspect([](per_device* p) {
        for (mapping_data_structure& e : p->mapping_data_structure) e.in_use = 0;
    });
    expect_no_mappings();
}

// ---- The view failing, and the gap while it is made ----

TEST_F(MapTest, AFailedViewLeavesNothingTakenAndTheBufferMovable) {
    boot_window(128);
    Open a = open_client();
    const uint32_t id = alloc_id(a, descriptor(0, 0, 4096));
    // The open's section is opened by its first view: its failure first, then the view's own.
    for (platform::Allocator failing : {platform::Allocator::section_open, platform::Allocator::user_mapping}) {
        machine->fail_allocations(failing);
        Kx7350_dr_buffer_map m = map(a, id, 7);
        EXPECT_EQ(m.status, static_cast<uint32_t>(KX7350_DR_ERR_OS_MAPPING));
        expect_no_mappings();
        BufferMapState s = buffer_state(id);
        EXPECT_EQ(s.map_count, 0u);
        EXPECT_EQ(s.can_compact, 1u);
        EXPECT_EQ(s.map_access, 0x0Fu);
        EXPECT_EQ(s.map_process, 99u);
    }
    Kx7350_dr_buffer_map m = map(a, id, 7);
    ASSERT_EQ(m.status, 0u) << "the next map succeeds";
    EXPECT_EQ(unmap(a, m.map_id).status, 0u);
}

TEST_F(MapTest, DuringTheViewGapAnotherOpensMappingIsJudgedAsASecondOne) {
    boot_window(128);
    Open a = open_client();
    Open b = open_client();
    const uint32_t id = alloc_id(a, descriptor(0, 0, 4096));
    ASSERT_EQ(attach(b, id).status, 0);
    // Open A is index 0 of the device's opens, the same index its map ids carry.
    per_open* po_a = &pdev->per_open[0];
    Kx7350_dr_buffer_map by_a{};
    {
        // Open A's view waits for A's per_open_mutex, which this thread holds.
        platform::Machine::KernelThread kernel(*machine);
        MUTEX_ENTER(nullptr, po_a->per_open_mutex);
        // The mapper blocks in A's view step after the driver has counted the mapping and marked
        // the buffer as mapped by open 0 with access 1. The checks below run while it waits there.
        std::thread mapper([&] { by_a = map(a, id, 1); });
        EXPECT_TRUE(in_gap());
        BufferMapState s = buffer_state(id);
        EXPECT_EQ(s.map_count, 1u);
        EXPECT_EQ(s.can_compact, 0u);
        EXPECT_EQ(s.map_process, 0u);
        // B asks for access 7 while the pending first mapping recorded access 1. B is refused as a
        // second mapper and takes no live-mapping slot.
        EXPECT_EQ(map(b, id, 7).status, static_cast<uint32_t>(KX7350_DR_ERR_PERMISSION));
        EXPECT_EQ(map_state().hw_map_ids[1], kNone);
        // The mutex is released before the join; joining first would block this thread forever.
        MUTEX_EXIT(nullptr, po_a->per_open_mutex);
        mapper.join();
    }
    ASSERT_EQ(by_a.status, 0u);
    EXPECT_EQ(map_state().hw_map_ids[0], by_a.map_id);
    EXPECT_EQ(unmap(a, by_a.map_id).status, 0u);
    expect_no_mappings();
}

// Open A's first mapping fails after its gap, in which open B shared the buffer. B's mapping never
// found the buffer unmapped and A's never came to be: neither open may act as the first mapper
// (A, the owner, is refused a resize while B's mapping lives), and B's mapping keeps its access.
TEST_F(MapTest, AFirstMappingThatFailsAfterASharedOneInItsGapLeavesNoFirstMapper) {
    // Permission 15 is passed to alloc_id for the resize requests below. A is held in its view
    // gap, B shares the buffer with the same access, and then A's section open is made to fail.
    boot_window(128);
    Open a = open_client();
    Open b = open_client();
    const uint32_t id = alloc_id(a, descriptor(0, 0, 4096), 15);
    ASSERT_EQ(attach(b, id).status, 0);
    per_open* po_a = &pdev->per_open[0];
    Kx7350_dr_buffer_map by_a{};
    Kx7350_dr_buffer_map by_b{};
    {
        platform::Machine::KernelThread kernel(*machine);
        MUTEX_ENTER(nullptr, po_a->per_open_mutex);
        std::thread mapper([&] { by_a = map(a, id, 7); });
        EXPECT_TRUE(in_gap());
        by_b = map(b, id, 7);
        EXPECT_EQ(by_b.status, 0u) << "a share of the first mapping's access";
        // A's view opens A's section first: that fails.
        machine->fail_allocations(platform::Allocator::section_open);
        MUTEX_EXIT(nullptr, po_a->per_open_mutex);
        mapper.join();
    }
    EXPECT_EQ(by_a.status, static_cast<uint32_t>(KX7350_DR_ERR_OS_MAPPING));
    ASSERT_EQ(by_b.status, 0u);
    BufferMapState s = buffer_state(id);
    // Only B's mapping remains, so the buffer stays mapped and not compactable.
    EXPECT_EQ(s.map_count, 1u);
    EXPECT_EQ(s.can_compact, 0u);
    EXPECT_EQ(s.map_access, 7u) << "B's mapping keeps the access it shares";
    EXPECT_EQ(s.map_process, 99u) << "no open made a first mapping that lives";
    EXPECT_EQ(s.map_port, 0xFFu);

    // Both opens ask to resize the buffer to its present size. The driver must refuse both on
    // permission while the buffer is mapped with no live first mapper.
    Kx7350_dr_buffer_attach rights = kx7350_test::buffer_resize_record(id, descriptor(0, 0, 4096), 15);
    ASSERT_EQ(request(a.handle, KX7350_DR_IOCTL_BUFFER_RESIZE, &rights, a.process), STATUS_SUCCESS);
    EXPECT_EQ(rights.status, KX7350_DR_ERR_PERMISSION) << "A is not the first mapper";
    // The status is reset so B's answer cannot be mistaken for A's.
    rights.status = -1;
    ASSERT_EQ(request(b.handle, KX7350_DR_IOCTL_BUFFER_RESIZE, &rights, b.process), STATUS_SUCCESS);
    EXPECT_EQ(rights.status, KX7350_DR_ERR_PERMISSION) << "nor is B";
    // Once B's mapping goes the buffer is unmapped, and A's next mapping is a first one.
    EXPECT_EQ(unmap(b, by_b.map_id).status, 0u);
    expect_no_mappings();
    const Kx7350_dr_buffer_map again = map(a, id, 3);
    ASSERT_EQ(again.status, 0u);
    // With the buffer unmapped, A's new mapping is a first one again and records A's index.
    EXPECT_EQ(buffer_state(id).map_process, 0u);
    EXPECT_EQ(unmap(a, again.map_id).status, 0u);
}

// A reset of the board's bus (the ASIC reset a client can ask for) returns every register to its
// power-on value, the portals' included. A live view must still show its own buffer afterwards:
// an unprogrammed window offset reaches board memory directly, whatever lies there.
TEST_F(MapTest, AViewStillShowsItsOwnBufferAfterTheBusReset) {
    // The value poked at the view's window offset in board memory must stay there. The value
    // written through the view must come back through it, both before and after the ASIC reset.
    boot_window(128);
    Open a = open_client();
    const uint32_t own = alloc_id(a, descriptor(0, 0, 4096));
    const Kx7350_dr_buffer_map m = map(a, own, 3);
    ASSERT_EQ(m.status, 0u);
    uint64_t window_offset = 0, own_address = 0;
    inspect([&](per_device* p) {
        // The low 8 bits of the map id pick the entry, whose port gives the window's base.
        window_offset = p->port_record[p->mapping_data_structure[m.map_id & 0xFF].port].pci_base;
        own_address = p->hwmem.buffer_info[own & 0xFF].buffer_record->address;
    });
    // Board memory at the view's window offset is not the view's buffer.
    ASSERT_TRUE(window_offset + 4096 <= own_address || own_address + 4096 <= window_offset);
    const uint32_t mine = 0x0000A11E, secret = 0x5EC2E7;
    ASSERT_TRUE(a.process->write(static_cast<uint32_t>(m.uva), &mine, 4));
    ASSERT_TRUE(machine->board(0).poke(window_offset, &secret, 4));

    Kx7350_diag_pci_config_access reset{};
    reset.status = 0xDEAD;
    reset.kind = KX7350_PCI_CONFIG_ASIC_RESET;
    reset.dev_no = KX7350_PCI_DEV_ASIC;
    // The reset goes through the diagnostic PCI-config request as open A; it must report success
    // before the view is checked again.
    ASSERT_EQ(request(a.handle, KX7350_DR_IOCTL_DIAG_PCI_CONFIG_ACCESS, &reset, a.process), STATUS_SUCCESS);
    ASSERT_EQ(reset.status, 0u);

    uint32_t seen = 0;
    EXPECT_TRUE(a.process->read(static_cast<uint32_t>(m.uva), &seen, 4));
    EXPECT_NE(seen, secret) << "the view reaches memory the open does not own";
    EXPECT_EQ(seen, mine);
    const uint32_t later = 0x0000B0B0;
    EXPECT_TRUE(a.process->write(static_cast<uint32_t>(m.uva), &later, 4));
    uint32_t kept = 0;
    ASSERT_TRUE(machine->board(0).peek(window_offset, &kept, 4));
    EXPECT_EQ(kept, secret) << "a write through the view reached memory the open does not own";
    EXPECT_EQ(unmap(a, m.map_id).status, 0u);
    expect_no_mappings();
}

// ---- Unmap ----

TEST_F(MapTest, UnmapRefusesWhatIsNotTheCallersLiveMapping) {
    boot_window(128);
    Open a = open_client();
    Open b = open_client();
    const uint32_t id = alloc_id(a, descriptor(0, 0, 4096));
    Kx7350_dr_buffer_map m = map(a, id, 7);
    ASSERT_EQ(m.status, 0u);
    // A host-buffer mapping of open A in entry 9, a window mapping (no port) in entry 10.
    inspect([](per_device* p) {
        p->mapping_data_structure[9] = {1, 9, KX7350_MAPPING_KIND_KERNEL, 0xFF, 0x1234, 0x00000009, 0};
        p->mapping_data_structure[10] = {1, 10, KX7350_MAPPING_KIND_HW, 0xFF, 0, 0x0000000A, 0};
    });
    struct Row {
        const Open* who;
        uint32_t map_id;
        uint32_t status;
        const char* line;
    };
    const Row rows[] = {
        {&a, kNone, KX7350_DR_ERR_BAD_ID, "Mapping ID 0xFFFFFFFF invalid"},
        {&b, m.map_id, KX7350_DR_ERR_PERMISSION, "is not owned by this process."},
        {&a, m.map_id | 1u << 28, KX7350_DR_ERR_BAD_ID, "invalid"},
        {&a, 0x00000009, KX7350_DR_ERR_WRONG_SPACE, "Map ID 0x00000009 is for host KERNEL address space"},
        {&a, m.map_id + 1, KX7350_DR_ERR_BAD_ID, "invalid"},
        {&a, 0x0000000A, KX7350_DR_ERR_BAD_ID, "Map Port ID 0x000000FF invalid"},
    };
    for (const Row& row : rows) {
        Kx7350_dr_buffer_unmap u = unmap(*row.who, row.map_id);
        EXPECT_EQ(u.status, row.status) << std::hex << row.map_id;
        EXPECT_EQ(u.map_id, kNone);
        EXPECT_NE(log().find(row.line), std::string::npos) << row.line;
        EXPECT_EQ(map_state().hw_map_count, 1u);
    }
    inspect([](per_device* p) {
        EXPECT_EQ(p->mapping_data_structure[10].in_use, 1u) << "refused before anything changed";
        p->mapping_data_structure[9].in_use = 0;
        p->mapping_data_structure[10].in_use = 0;
    });
    EXPECT_EQ(unmap(a, m.map_id).status, 0u);
    // Unmapping the same id a second time is refused, because its entry is no longer in use.
    EXPECT_EQ(unmap(a, m.map_id).status, static_cast<uint32_t>(KX7350_DR_ERR_BAD_ID));
    EXPECT_NE(log().find("is not in use."), std::string::npos);
    expect_no_mappings();
    // A successful unmap also removes the view from the process's address space.
    EXPECT_FALSE(a.process->query(static_cast<uint32_t>(m.uva)).mapped);
}

// Both opens map the buffer, so its map count is 2. A unmaps, then A closes while B still has the
// buffer attached and mapped. The buffer survives A's close, and B's unmap, dropping its last
// mapping, must complete the free.
TEST_F(MapTest, SharedMappingsCountDownAndTheLastUnmapCompletesADeferredFree) {
    boot_window(128);
    Open a = open_client();
    Open b = open_client();
    const uint32_t id = alloc_id(a, descriptor(0, 0, 4096));
    ASSERT_EQ(attach(b, id).status, 0);
    Kx7350_dr_buffer_map ma = map(a, id, 7);
    Kx7350_dr_buffer_map mb = map(b, id, 7);
    ASSERT_EQ(ma.status | mb.status, 0u);
    EXPECT_EQ(buffer_state(id).map_count, 2u);
    EXPECT_EQ(unmap(a, ma.map_id).status, 0u);
    BufferMapState s = buffer_state(id);
    EXPECT_EQ(s.map_count, 1u);
    EXPECT_EQ(s.can_compact, 0u);
    // The surviving mapping keeps the access recorded by A's first mapping, and the buffer stays
    // unmovable.
    EXPECT_EQ(s.map_access, 7u);

    // The owner closes while B has it mapped and attached: the free waits for B.
    a.process->close(a.handle);
    EXPECT_TRUE(id_valid(id));
    EXPECT_EQ(unmap(b, mb.map_id).status, 0u);
    EXPECT_FALSE(id_valid(id)) << "B's unmap dropped B's lock and freed the buffer";
    expect_no_mappings();
}

// ---- Close ----

TEST_F(MapTest, CloseRemovesTheOpensMappingsFirstAndLeavesOthersAlone) {
    // Open A maps its own buffer and B's, and B maps its own. A's close must tear down both of A's
    // views and free A's buffer. It must leave B's buffer, B's mapping and A's kernel-kind entry
    // alone, while freeing A's HW-kind entry.
    boot_window(128);
    Open a = open_client();
    Open b = open_client();
    const uint32_t own = alloc_id(a, descriptor(0, 0, 4096));
    const uint32_t theirs = alloc_id(b, descriptor(0, 0, 4096));
    ASSERT_EQ(attach(a, theirs).status, 0);
    Kx7350_dr_buffer_map m_own = map(a, own, 7);
    Kx7350_dr_buffer_map m_theirs = map(a, theirs, 7);
    Kx7350_dr_buffer_map m_b = map(b, theirs, 7);
    ASSERT_EQ(m_own.status | m_theirs.status | m_b.status, 0u);
    // A host-buffer mapping entry of open A (the host-buffer cleanup's, left alone here) and a
    // window mapping entry of A (no port, no live-mapping slot), given back after the locks.
    inspect([](per_device* p) {
        p->mapping_data_structure[20] = {1, 20, KX7350_MAPPING_KIND_KERNEL, 0xFF, 0x1234, 0x00000014, 0};
        p->mapping_data_structure[21] = {1, 21, KX7350_MAPPING_KIND_HW, 0xFF, 0, 0x00000015, 0};
    });

    a.process->close(a.handle);
    EXPECT_FALSE(a.process->query(static_cast<uint32_t>(m_own.uva)).mapped);
    EXPECT_FALSE(a.process->query(static_cast<uint32_t>(m_theirs.uva)).mapped);
    // A's own buffer is no longer mapped once its views are gone, so the close frees it at once.
    EXPECT_FALSE(id_valid(own)) << "unmapped first, then freed at once";
    EXPECT_TRUE(id_valid(theirs));
    MapState s = map_state();
    EXPECT_EQ(s.hw_map_count, 1u);
    // B's mapping stays in slot 2, and A's slots 0 and 1 are emptied.
    EXPECT_EQ(s.hw_map_ids[2], m_b.map_id);
    EXPECT_EQ(s.hw_map_ids[0], kNone);
    EXPECT_EQ(s.hw_map_ids[1], kNone);
    EXPECT_EQ(s.entries_in_use, 2u) << "B's mapping and the host-buffer entry";
    inspect([](per_device* p) { EXPECT_EQ(p->mapping_data_structure[21].in_use, 0u); });
    BufferMapState t = buffer_state(theirs);
    EXPECT_EQ(t.map_count, 1u);
    // B's mapping lives but was not the first, so no open is recorded as the first mapper.
    EXPECT_EQ(t.map_process, 99u) << "A made the first mapping and is gone";
    uint32_t word = 0x600DF00D;
    ASSERT_TRUE(b.process->write(static_cast<uint32_t>(m_b.uva), &word, 4)) << "B's view still works";
    // The kernel-kind entry is released by hand so expect_no_mappings sees an empty table.
    inspect([](per_device* p) { p->mapping_data_structure[20].in_use = 0; });
    EXPECT_EQ(unmap(b, m_b.map_id).status, 0u);
    expect_no_mappings();
}

// Once the board has failed, map must answer HW_DEAD without writing map_id or uva, which keep
// map_record's values. Unmap must answer HW_DEAD too and echo the given map id instead of writing
// kNone.
TEST_F(MapTest, AFailedBoardAnswersSixAndKeepsTheMapId) {
    boot_window(128);
    Open a = open_client();
    const uint32_t id = alloc_id(a, descriptor(0, 0, 4096));
    fail_board(0);
    Kx7350_dr_buffer_map m = map(a, id, 7);
    EXPECT_EQ(m.status, static_cast<uint32_t>(KX7350_DR_ERR_HW_DEAD));
    EXPECT_EQ(m.map_id, 0x5A5A5A5Au);
    EXPECT_EQ(m.uva, 0x1111111122222222ull);
    Kx7350_dr_buffer_unmap u = unmap(a, 0x00000003);
    EXPECT_EQ(u.status, static_cast<uint32_t>(KX7350_DR_ERR_HW_DEAD));
    EXPECT_EQ(u.map_id, 0x00000003u);
}

}  // namespace
