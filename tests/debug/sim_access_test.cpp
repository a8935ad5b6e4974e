// Simulated register and memory access through a client's handle: the checks in their order,
// what reaches the bus (the board model records register accesses), and board memory read
// through the window and through a portal mapping.
#include <gtest/gtest.h>

#include <cstdio>

#include "diag_fixture.h"

namespace {

using namespace debug_test;
using platform::RegistryValue;

// R and W are the two accepted sim kinds; the tests also pass other kinds (3 and 9) to check that
// the driver refuses them.
constexpr uint32_t R = KX7350_SIM_READ;
constexpr uint32_t W = KX7350_SIM_WRITE;
// 64 << 20 is 67108864, or 0x4000000, which is where a 64 MB mapping ends; the range message
// checked later prints this as 4000000h.
constexpr uint32_t kMapped = 64u << 20;  // PCI_BAR0_MAX_SIZE_MB 64 on a 64 MB window

// Eight uppercase, zero-padded hex digits, the form in which the driver's ownership message prints
// a map ID; the ninth byte holds the terminator.
std::string hex8(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

class SimAccess : public DiagTest {
protected:
    // Setting PCI_BAR0_MAX_SIZE_MB makes the driver map the window; without it, every memory
    // request answers not present.
    void boot_mapped(unsigned boards = 1) {
        boot_with(boards, {{"PCI_BAR0_MAX_SIZE_MB", RegistryValue::dword(64)}});
    }
    platform::BoardModel& model() { return machine->board(0); }
};

// The rows trace the order of the checks: size first, then alignment, then range, then kind. For
// example, 0xFFC with 8 bytes ends at 0x1004, past the 0x1000 register space, so it is refused
// before any access. 0xFF8 with 8 bytes fits, and it reaches the bus as two 4-byte reads, at 0xFF8
// and then 0xFFC.
TEST_F(SimAccess, RegisterChecksRunInOrderAndOnlyAcceptedAccessesReachTheBus) {
    boot_with(1);
    struct Row {
        uint32_t offset, kind, size, status;
        std::vector<uint32_t> touched;  // register offsets reached, in order
        const char* line;
    };
    const Row rows[] = {
        {0xFFC, R, 4, 0, {0xFFC}, nullptr},
        {0xFFC, R, 8, KX7350_DR_ERR_RANGE, {}, "Bad register offset 4092"},
        {0xFF8, R, 8, 0, {0xFF8, 0xFFC}, nullptr},
        {0x004, R, 8, 0, {0x004, 0x008}, nullptr},
        {3, R, 2, KX7350_DR_ERR_BAD_ARG, {}, "Bad register size 2"},
        {0x006, R, 4, KX7350_DR_ERR_BAD_ARG, {}, "Unaligned register address 6"},
        {0xFFFFFFFC, R, 4, KX7350_DR_ERR_RANGE, {}, "Bad register offset -4"},
        {0x1000, R, 4, KX7350_DR_ERR_RANGE, {}, "Bad register offset 4096"},
        // The kind is judged only once size, alignment and range have passed.
        {0x1000, 3, 4, KX7350_DR_ERR_RANGE, {}, "Bad register offset 4096"},
        {0x002, 3, 4, KX7350_DR_ERR_BAD_ARG, {}, "Unaligned register address 2"},
        {Scratch0, 3, 8, KX7350_DR_ERR_BAD_ARG, {}, "Bad sim kind 3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "offset 0x" << std::hex << row.offset << " kind " << row.kind << " size "
                                        << row.size);
        // The current log length is saved so that only the lines this row produces are counted,
        // through substr below.
        const std::size_t logged = log().size();
        // Clearing the record before switching recording on limits the touched list to this row's
        // own accesses.
        model().clear_accesses();
        model().record_accesses(true);
        // The value passed in is a marker; any refused row must return it unchanged.
        const Kx7350_sim_register_access got = reg(first(), row.offset, row.kind, row.size, 0x0123456789ABCDEFull);
        model().record_accesses(false);
        EXPECT_EQ(got.status, row.status);
        std::vector<uint32_t> touched;
        for (const auto& access : model().accesses()) {
            // Every row is a read or an invalid kind, so no write may ever reach the bus here.
            EXPECT_FALSE(access.write);
            touched.push_back(access.offset);
        }
        EXPECT_EQ(touched, row.touched);
        if (row.status != 0) {
            EXPECT_EQ(got.value, 0x0123456789ABCDEFull) << "a refusal leaves the value alone";
        }
        if (row.line) {
            EXPECT_EQ(count_of(log().substr(logged), std::string("ERROR: kx7350_ioctl_sim_register_access ") + row.line),
                      1u);
        }
    }
}

TEST_F(SimAccess, EightByteAccessMovesTheLowHalfFirstAndFourByteReadsClearTheHighHalf) {
    boot_with(1);
    model().clear_accesses();
    model().record_accesses(true);
    // The 8-byte write reaches the bus as two 32-bit writes: first 0x33334444 at Scratch0, then
    // 0x11112222 at Scratch0 + 4.
    EXPECT_EQ(reg(first(), Scratch0, W, 8, 0x1111222233334444ull).status, 0u);
    model().record_accesses(false);
    const auto writes = model().accesses();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_TRUE(writes[0].write && writes[0].offset == Scratch0 && writes[0].value == 0x33334444u);
    EXPECT_TRUE(writes[1].write && writes[1].offset == Scratch0 + 4 && writes[1].value == 0x11112222u);
    EXPECT_EQ(model().register_value64(Scratch0), 0x1111222233334444ull);

    EXPECT_EQ(reg(first(), Scratch0, R, 8).value, 0x1111222233334444ull);
    // The high half is preset to all ones, so a 4-byte read that returns exactly 0x33334444 shows
    // the high half was cleared.
    const Kx7350_sim_register_access low = reg(first(), Scratch0, R, 4, 0xFFFFFFFF00000000ull);
    EXPECT_EQ(low.status, 0u);
    EXPECT_EQ(low.value, 0x33334444ull);
    // A 4-byte write stores only the low 32 bits, 0x55556666, at Scratch0 + 4. Scratch0's 64-bit
    // value then becomes 0x5555666633334444.
    EXPECT_EQ(reg(first(), Scratch0 + 4, W, 4, 0xDDDDDDDD55556666ull).status, 0u);
    EXPECT_EQ(model().register_value64(Scratch0), 0x5555666633334444ull);
    // The board's status as the bus shows it.
    EXPECT_EQ(reg(first(), HwStatus, R, 4).value, model().register_value(HwStatus));
    EXPECT_EQ(count_of(log(), "read of offset 270h got 0 "), 1u);
}

TEST_F(SimAccess, WithoutAKernelMappingEveryMemoryRequestAnswersNotPresent) {
    boot_with(1);  // PCI_BAR0_MAX_SIZE_MB at its default: nothing mapped
    const Kx7350_sim_memory_access rows[] = {
        {0, kNone, 0, R, 4, 0, 0}, {0, kNone, 0xFFFFFFFF, W, 8, 0, 0}, {0, 0x12345678, 0, 9, 3, 0, 0}};
    for (const auto& row : rows) {
        const Kx7350_sim_memory_access got = mem(first(), row.map_id, row.offset, row.kind, row.size, 77);
        EXPECT_EQ(got.status, static_cast<uint32_t>(KX7350_DR_ERR_NOT_PRESENT));
        EXPECT_EQ(got.value, 77u);
        EXPECT_EQ(got.padding, 0x5A5A5A5Au);
    }
    // Three rows are sent, so the driver logs one line for each refused request.
    EXPECT_EQ(count_of(log(), "The driver has not mapped the PCI memory window."), 3u);
}

TEST_F(SimAccess, WindowOffsetsAreCheckedAgainstTheKernelMapping) {
    boot_mapped();
    struct Row {
        uint32_t offset, kind, size, status;
    };
    // The rows test the window's bounds. The mapping's size itself is out of range, and so is its
    // last word read as 8 bytes. The last word read as 4 bytes ends exactly at the limit and is
    // accepted. Size 2 and kind 3 give bad argument. Unaligned writes at 0x1003 and 0x2001
    // succeed, unlike register accesses.
    const Row rows[] = {
        {kMapped, R, 4, KX7350_DR_ERR_RANGE},     {kMapped - 4, R, 8, KX7350_DR_ERR_RANGE},
        {kMapped - 4, R, 4, 0},                   {0xFFFFFFFF, R, 4, KX7350_DR_ERR_RANGE},
        {kMapped - 1, R, 2, KX7350_DR_ERR_BAD_ARG}, {0x1000, 3, 4, KX7350_DR_ERR_BAD_ARG},
        {0x1003, W, 4, 0},                        {0x2001, W, 8, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "offset 0x" << std::hex << row.offset);
        const Kx7350_sim_memory_access got = mem(first(), kNone, row.offset, row.kind, row.size, 0x8877665544332211ull);
        EXPECT_EQ(got.status, row.status);
        if (row.status != 0) {
            EXPECT_EQ(got.value, 0x8877665544332211ull);
        }
    }
    // Only the row at offset kMapped prints this exact offset; the 0xFFFFFFFF row logs a different
    // number.
    EXPECT_EQ(count_of(log(), "requested offset, 4000000h, exceeds PCI mapped 64 MB"), 1u);
    // Unaligned writes land where they were sent, low half first.
    uint8_t bytes[8] = {};
    // The 4-byte write kept the low word 0x44332211, stored little-endian: byte 0 is 0x11 and byte
    // 3 is 0x44.
    ASSERT_TRUE(machine->board(0).peek(0x1003, bytes, 4));
    EXPECT_EQ(bytes[0], 0x11);
    EXPECT_EQ(bytes[3], 0x44);
    ASSERT_TRUE(machine->board(0).peek(0x2001, bytes, 8));
    EXPECT_EQ(bytes[0], 0x11);
    EXPECT_EQ(bytes[7], 0x88);
    EXPECT_EQ(mem(first(), kNone, 0x2001, R, 8).value, 0x8877665544332211ull);
    // kNone * 0x100000001 puts kNone in both halves of the initial value. The 4-byte read still
    // returns only the low word, with the high half cleared.
    EXPECT_EQ(mem(first(), kNone, 0x2001, R, 4, kNone * 0x100000001ull).value, 0x44332211ull);
}

TEST_F(SimAccess, PortalMappingsAreCheckedAndReadTheMappedElements) {
    boot_mapped();
    const Open other = open_client();
    // Only 4096 of the 16384 bytes are mapped, so the mapping's size is 1000h, as the range
    // message later shows.
    const uint32_t buffer = board_buffer(first(), 16384);
    const Kx7350_dr_buffer_map mine = portal(first(), buffer, 4096);
    ASSERT_EQ(mine.status, 0u);
    const Kx7350_dr_buffer_map theirs = portal(other, board_buffer(other, 8192), 4096);
    ASSERT_EQ(theirs.status, 0u);
    // A host buffer of the first client mapped by the other: a mapping of kind 2.
    const Kx7350_dr_host_buffer_alloc host = host_buffer(first(), 4096, true);
    ASSERT_EQ(host.status, 0u);
    const Kx7350_dr_kernel_buffer_map host_map = kx7350_test::host_buffer_map(other, host.host_buffer_id);
    ASSERT_EQ(host_map.status, 0u);

    // The buffer's hardware address lets the test poke board memory directly and compare it with
    // reads made through the portal.
    const Kx7350_diag_buffer_hw_address where =
        ask(first(), KX7350_DR_IOCTL_DIAG_BUFFER_HW_ADDRESS, Kx7350_diag_buffer_hw_address{0xDEAD, buffer, 0, 0});
    ASSERT_EQ(where.status, 0u);
    const uint32_t pattern[4] = {0xA1A2A3A4, 0xB1B2B3B4, 0xC1C2C3C4, 0xD1D2D3D4};
    // Four words are written starting at buffer offset 0x100, so offset 0x10C = 0x100 + 3 * 4
    // holds pattern[3].
    ASSERT_TRUE(machine->board(0).poke(where.address + 0x100, pattern, sizeof pattern));

    struct Row {
        const char* what;
        const Open* by;
        uint32_t map_id, offset, status;
    };
    const Open me = first();
    const Row rows[] = {
        {"another ID in the entry", &me, mine.map_id | 0x100, 0, KX7350_DR_ERR_BAD_ID},
        {"another open's mapping", &me, theirs.map_id, 0, KX7350_DR_ERR_PERMISSION},
        {"a host-buffer mapping", &other, host_map.map_id, 0, KX7350_DR_ERR_WRONG_SPACE},
        {"offset at the mapping's size", &me, mine.map_id, 4096, KX7350_DR_ERR_RANGE},
        {"the last word", &me, mine.map_id, 4092, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(mem(*row.by, row.map_id, row.offset, R, 4, 1).status, row.status);
    }
    EXPECT_EQ(count_of(log(), "Map ID 0x" + hex8(theirs.map_id) + " is not owned by this process."), 1u);
    EXPECT_EQ(count_of(log(), "is for host KERNEL address space"), 1u);
    EXPECT_EQ(count_of(log(), "exceeds mapping size 1000h"), 1u);

    // Through the portal, the mapped elements: what peek shows at the buffer's address.
    const Kx7350_sim_memory_access low = mem(me, mine.map_id, 0x100, R, 8);
    EXPECT_EQ(low.status, 0u);
    // An 8-byte read puts the word at the lower address, pattern[0], in the low half and
    // pattern[1] in the high half.
    EXPECT_EQ(low.value, uint64_t{pattern[1]} << 32 | pattern[0]);
    EXPECT_EQ(mem(me, mine.map_id, 0x10C, R, 4).value, pattern[3]);
    // A write through the portal must land at the same offset in board memory, which is checked
    // with peek below.
    EXPECT_EQ(mem(me, mine.map_id, 0x200, W, 4, 0xFEEDFACE).status, 0u);
    uint32_t seen = 0;
    ASSERT_TRUE(machine->board(0).peek(where.address + 0x200, &seen, 4));
    EXPECT_EQ(seen, 0xFEEDFACEu);

    // Unmapped, the entry no longer answers to the ID.
    Kx7350_dr_buffer_unmap unmap{0xDEAD, mine.map_id, {}};
    ASSERT_EQ(ask(me, KX7350_DR_IOCTL_BUFFER_UNMAP, unmap).status, 0u);
    // After the unmap, the same ID is refused as a bad ID, not as a range or permission error.
    EXPECT_EQ(mem(me, mine.map_id, 0, R, 4).status, static_cast<uint32_t>(KX7350_DR_ERR_BAD_ID));
}

// Even on a failed board, register and window accesses report success, and they return all ones as
// read from the bus.
TEST_F(SimAccess, AFailedBoardIsStillReachedAndReadsWhatTheBusReturns) {
    boot_with(1, {{"PCI_BAR0_MAX_SIZE_MB", RegistryValue::dword(64)}});
    fail_board(0);
    const Kx7350_sim_register_access status = reg(first(), HwStatus, R, 4);
    EXPECT_EQ(status.status, 0u);
    EXPECT_EQ(status.value, 0xFFFFFFFFu);
    EXPECT_EQ(reg(first(), Scratch0, W, 4, 1).status, 0u);
    const Kx7350_sim_memory_access word = mem(first(), kNone, 0, R, 4);
    EXPECT_EQ(word.status, 0u);
    EXPECT_EQ(word.value, 0xFFFFFFFFu);
}

}  // namespace
