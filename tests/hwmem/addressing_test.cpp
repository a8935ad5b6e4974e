// Array addressing and the bit routines it packs with, called directly as their callers do.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hwmem/hwmem_addressing.h"
#include "hwmem/hwmem_bits.h"
#include "tests/core/core_machine.h"

namespace kx7350_test {
namespace {

// The cases read n as the number of low bits counted: 0x00010000 has its only set bit at 16, so n
// = 16 gives 0 and n = 32 gives 1, and n = 40 counts no more than the 32 bits there are.
TEST(HwmemBits, CountLengthPowerOfTwoAndPacking) {
    struct Count {
        uint32_t value, n;
        int32_t bits;
    } counts[] = {{0x00010000, 16, 0},
                  {0x00010000, 32, 1},
                  {0xFFFFFFFF, 0, 0},
                  {0xFFFFFFFF, 40, 32},
                  {0x1010, 8, 1}};
    for (const Count& c : counts)
        EXPECT_EQ(kx7350_bits_set_count(c.value, c.n), c.bits) << c.value << "/" << c.n;

    struct Length {
        uint32_t value, length;
    } lengths[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {0x80000000, 32}, {0xFFFFFFFF, 32}};
    for (const Length& c : lengths) EXPECT_EQ(kx7350_bit_length(c.value), c.length) << c.value;

    // Rounding 0 gives 1. 0x80000001 and above give 0, since no 32-bit power of two is that large.
    struct Round {
        uint32_t value, power;
    } rounds[] = {{0, 1},
                  {1, 1},
                  {2, 2},
                  {3, 4},
                  {5, 8},
                  {1024, 1024},
                  {0x80000000, 0x80000000},
                  {0x80000001, 0},
                  {0xFFFFFFFF, 0}};
    for (const Round& c : rounds)
        EXPECT_EQ(kx7350_round_up_power_of_2(c.value), c.power) << c.value;

    const int32_t plain[3] = {63, 31, 15};
    EXPECT_EQ(kx7350_xyz_pack(plain), 0x0000000F001F003Full);
    const int32_t cut[3] = {-1, 0, 0x12345};
    // Each coordinate keeps only its low 16 bits: -1 packs as 0xFFFF and 0x12345 as 0x2345.
    EXPECT_EQ(kx7350_xyz_pack(cut), 0x000023450000FFFFull);
}

// Every output register is preset to this value, so a register the routine skipped still holds it
// afterwards.
constexpr uint64_t kUnwritten = 0xA5A5A5A5A5A5A5A5ull;
// Puts LOG_ERROR in the 4-bit field of KX7350_MODULE_PCI, so the routine's error lines reach the
// log that run reads.
constexpr uint64_t kArrayAddressingErrors = uint64_t{LOG_ERROR} << (4 * KX7350_MODULE_PCI);

// A buffer as sizing leaves it: padded extents - 1, the board element code, the asked-for one.
buffer_record buffer(uint32_t address, uint32_t w, uint32_t h, uint32_t d, uint32_t dimension,
                     uint32_t board_code, uint8_t actual_code) {
    buffer_record record{};
    record.address = address;
    // Extents are stored minus one: the volume's 64 becomes 63, the low field of kVolumeSize.
    record.array_size_reg[0] = w - 1;
    record.array_size_reg[1] = h - 1;
    record.array_size_reg[2] = d - 1;
    // Dimension goes above bit 4 and the board code below it: the volume's 2 and 1 give 0x21, the
    // mode word the cases expect.
    record.array_dim_reg = dimension << 4 | board_code;
    // This code can differ from the board code: bytes_1d has board code 0 and actual code 3.
    record.actual_element_size = actual_code;
    record.dimension = static_cast<uint8_t>(dimension);
    return record;
}
// The 3-D buffer of element code 1 with padded extents (64, 32, 16) at 0x100000.
buffer_record volume(uint32_t code = 1) {
    return buffer(0x100000, 64, 32, 16, 2, code, static_cast<uint8_t>(code));
}
// A 1-D buffer of 4-byte elements, width 10, addressed in bytes.
buffer_record bytes_1d() {
    // 40 bytes is 10 elements of 4 bytes; dimension 0 stands for one axis, as 2 stands for three
    // in volume.
    return buffer(0x8000, 40, 1, 1, 0, 0, 3);
}

// In the cases, mode 0 goes with an offset in om, and 1 or 2 with a modulus.
Kx7350_dr_range range(Kx7350_dr_xyz min, Kx7350_dr_xyz max, Kx7350_dr_xyz om, uint32_t mode) {
    return Kx7350_dr_range{min, max, om, mode};
}
// Builds the expected packed values the same way kx7350_xyz_pack does, so pack(-100, 5, 70) has
// 0xFF9C in its x field.
constexpr uint64_t pack(uint32_t x, uint32_t y, uint32_t z) {
    return uint64_t{x & 0xFFFF} | uint64_t{y & 0xFFFF} << 16 | uint64_t{z & 0xFFFF} << 32;
}

struct Case {
    const char* name;
    buffer_record record = {};
    // When absent, the routine is handed a null region.
    std::optional<Kx7350_dr_range> region = std::nullopt;
    uint32_t host_address = 0;
    uint32_t check = 0;
    int32_t host_element_size = 0;
    int32_t host_alignment = 0;
    // Expected return value; 0 when the routine succeeds.
    int status = 0;
    // Expected registers; kUnwritten where the routine must leave the output alone.
    uint64_t regs[6] = {};
    // Expected message parts, in the order the routine logs them.
    std::vector<std::string> errors = {};
};

// The message part of each error line the routine wrote (no board, open 99).
std::vector<std::string> error_messages(const std::string& log_text) {
    const std::string prefix = "--99 ERROR: kx7350_build_addressing_mode ";
    std::vector<std::string> out;
    for (const std::string& line : log_lines(log_text)) {
        std::size_t at = line.find(prefix);
        // Only lines carrying the prefix count, and only the text after it is kept.
        if (at != std::string::npos) out.push_back(line.substr(at + prefix.size()));
    }
    return out;
}

// Calls the routine with no device and KX7350_PRIVATE_OPEN, then checks the status, all six
// registers, the logged errors and that neither input was changed.
void run(const Case& c) {
    SCOPED_TRACE(c.name);
    // Constructed before the call, so m.log() holds exactly what this case logged.
    CoreMachine m;
    kx7350_log_mask_set(kArrayAddressingErrors);
    array_registers out;
    for (uint64_t& v : out.value) v = kUnwritten;
    const buffer_record before = c.record;
    const Kx7350_dr_range* region = c.region ? &*c.region : nullptr;
    // A default range stands in when the case has none; it is compared only when a region was
    // passed.
    const Kx7350_dr_range region_before = c.region.value_or(Kx7350_dr_range{});
    EXPECT_EQ(kx7350_build_addressing_mode(nullptr, KX7350_PRIVATE_OPEN, &out, &c.record, region,
                                           c.host_address, c.check, c.host_element_size,
                                           c.host_alignment),
              c.status);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out.value[i], c.regs[i]) << "register " << i;
    EXPECT_EQ(error_messages(m.log()), c.errors);
    // Neither the buffer nor the caller's region is changed.
    EXPECT_EQ(std::memcmp(&before, &c.record, sizeof before), 0);
    if (region) {
        EXPECT_EQ(std::memcmp(&region_before, region, sizeof region_before), 0);
    }
}

// pack(63, 31, 15): the volume's extents minus one.
constexpr uint64_t kVolumeSize = 0x0000000F001F003Full;
constexpr uint64_t U = kUnwritten;

TEST(ArrayAddressing, WorkedExamplesGiveTheirRegisterValues) {
    // Going by these cases, register 0 is the address, 1 the stored extents, 2 the offset or
    // modulus, 3 the mode word, 4 and 5 the range ends. Host codes 1 and 1 turn 0x23 into 0x2423.
    // Host codes 2 and 1 give 0x4423. A modulus sets 0x40 (0x21 to 0x61). In the 1-D byte buffer,
    // element coordinates become bytes: min 2 becomes 8, offset 1 becomes 4, max 9 becomes 9*4+3 =
    // 39. With the check set, 4..67 less offset 4 fits 0..63. In modulus mode the range is not
    // held to the extent (5000 passes).
    const Case cases[] = {
        {.name = "whole buffer",
         .record = volume(),
         .regs = {0x100000, kVolumeSize, 0, 0x21, 0, kVolumeSize}},
        {.name = "host codes that sum to the element code",
         .record = volume(3),
         .host_element_size = 1,
         .host_alignment = 1,
         .regs = {0x100000, kVolumeSize, 0, 0x2423, 0, kVolumeSize}},
        {.name = "host element 2, alignment 1 on code 3",
         .record = volume(3),
         .host_element_size = 2,
         .host_alignment = 1,
         .regs = {0x100000, kVolumeSize, 0, 0x4423, 0, kVolumeSize}},
        {.name = "offset, check clear, far outside",
         .record = volume(),
         .region = range({-100, 5, 70}, {1000, 2, 90}, {7, 8, 9}, 0),
         .regs = {0x100000, kVolumeSize, pack(7, 8, 9), 0x21, pack(-100, 5, 70),
                  pack(1000, 2, 90)}},
        {.name = "offset, check set, x 4..67 offset 4",
         .record = volume(),
         .region = range({4, 0, 0}, {67, 31, 15}, {4, 0, 0}, 0),
         .check = 1,
         .regs = {0x100000, kVolumeSize, pack(4, 0, 0), 0x21, pack(4, 0, 0), pack(67, 31, 15)}},
        {.name = "modulus equal to extent - 1",
         .record = volume(),
         .region = range({0, 0, 0}, {63, 31, 15}, {63, 31, 15}, 1),
         .regs = {0x100000, kVolumeSize, pack(63, 31, 15), 0x61, 0, pack(63, 31, 15)}},
        {.name = "modulus with the check flag, range far beyond",
         .record = volume(),
         .region = range({0, 0, 0}, {5000, 31, 15}, {7, 31, 15}, 2),
         .host_address = 8,
         .check = 1,
         .regs = {0x100000, kVolumeSize, pack(7, 31, 15), 0x61, 0, pack(5000, 31, 15)}},
        {.name = "1-D of 4-byte elements in bytes, offset",
         .record = bytes_1d(),
         .region = range({2, 0, 0}, {9, 0, 0}, {1, 0, 0}, 0),
         .check = 1,
         .regs = {0x8000, pack(39, 0, 0), pack(4, 0, 0), 0x00, pack(8, 0, 0), pack(39, 0, 0)}},
    };
    // run builds a fresh CoreMachine for each case, so one case's log lines never reach another.
    for (const Case& c : cases) run(c);
}

// Each passing case drops one condition of the failing one. Range 4..11 under modulus 7 crosses 8,
// and 8..15 does not. Host address 8 passes where 2 fails. Element code 7 passes where 1 fails. On
// failure the status is 38 and only registers 0 and 1 are written.
TEST(ArrayAddressing, ModulusErratumNeedsNarrowElementsACrossingAndAnUnalignedHost) {
    const std::string bug =
        "WRAP hw bug check fail, Range (  4,  0,  0) to ( 11,  0,  0), Modulus (  7,  0,  0)";
    const Case cases[] = {
        {.name = "crossing from host address 2",
         .record = volume(),
         .region = range({4, 0, 0}, {11, 0, 0}, {7, 0, 0}, 1),
         .host_address = 2,
         .status = 38,
         .regs = {0x100000, kVolumeSize, U, U, U, U},
         .errors = {bug}},
        {.name = "crossing from host address 8",
         .record = volume(),
         .region = range({4, 0, 0}, {11, 0, 0}, {7, 0, 0}, 1),
         .host_address = 8,
         .regs = {0x100000, kVolumeSize, pack(7, 0, 0), 0x61, pack(4, 0, 0), pack(11, 0, 0)}},
        {.name = "x 8..15 does not cross",
         .record = volume(),
         .region = range({8, 0, 0}, {15, 0, 0}, {7, 0, 0}, 1),
         .host_address = 2,
         .regs = {0x100000, kVolumeSize, pack(7, 0, 0), 0x61, pack(8, 0, 0), pack(15, 0, 0)}},
        {.name = "8-byte elements",
         .record = volume(7),
         .region = range({4, 0, 0}, {11, 0, 0}, {7, 0, 0}, 1),
         .host_address = 2,
         .regs = {0x100000, kVolumeSize, pack(7, 0, 0), 0x67, pack(4, 0, 0), pack(11, 0, 0)}},
        {.name = "1-D of 4-byte elements: its byte elements are narrow",
         .record = bytes_1d(),
         .region = range({2, 0, 0}, {9, 0, 0}, {3, 0, 0}, 1),
         .host_address = 1,
         .status = 38,
         .regs = {0x8000, pack(39, 0, 0), U, U, U, U},
         .errors = {"WRAP hw bug check fail, Range (  8,  0,  0) to ( 39,  0,  0), Modulus ( 12,  "
                    "0,  0)"}},
    };
    for (const Case& c : cases) run(c);
}

// Registers 0 and 1 are written before any check. Range and modulus failures return 30 and write
// nothing more. Host-code failures return 28 and leave only register 3 unwritten.
TEST(ArrayAddressing, BadInputGetsItsStatusAndLineAndWritesOnlyWhatCameBefore) {
    // Array Size shows the stored extents, each one less than the padded extent.
    const std::string size = "Array Size ( 63, 31, 15)";
    // The wrap case: 0x7FFFFFFF less -2 overflows a signed 32-bit difference, and the region is
    // still rejected. With the check flag clear, the same out-of-place region is written
    // unchanged.
    const Case cases[] = {
        {.name = "modulus above extent - 1",
         .record = volume(),
         .region = range({0, 0, 0}, {63, 31, 15}, {64, 31, 15}, 1),
         .host_address = 8,
         .status = 30,
         .regs = {0x100000, kVolumeSize, U, U, U, U},
         .errors = {"WRAP check fail, " + size + " Modulus ( 64, 31, 15)"}},
        {.name = "offset region starting before the buffer",
         .record = volume(),
         .region = range({3, 0, 0}, {6, 0, 0}, {4, 0, 0}, 0),
         .check = 1,
         .status = 30,
         .regs = {0x100000, kVolumeSize, U, U, U, U},
         .errors = {"Param check fail, " + size + " Offset (  4,  0,  0)",
                    "handed RangeMin (  3,  0,  0) RangeMax (  6,  0,  0)"}},
        {.name = "inverted offset region",
         .record = volume(),
         .region = range({5, 0, 0}, {4, 0, 0}, {0, 0, 0}, 0),
         .check = 1,
         .status = 30,
         .regs = {0x100000, kVolumeSize, U, U, U, U},
         .errors = {"Param check fail, " + size + " Offset (  0,  0,  0)",
                    "handed RangeMin (  5,  0,  0) RangeMax (  4,  0,  0)"}},
        {.name = "offset region past the end by one on z",
         .record = volume(),
         .region = range({0, 0, 0}, {63, 31, 16}, {0, 0, 0}, 0),
         .check = 1,
         .status = 30,
         .regs = {0x100000, kVolumeSize, U, U, U, U},
         .errors = {"Param check fail, " + size + " Offset (  0,  0,  0)",
                    "handed RangeMin (  0,  0,  0) RangeMax ( 63, 31, 16)"}},
        {.name = "offset far enough to wrap a 32-bit difference",
         .record = volume(),
         .region = range({0, 0, 0}, {0x7FFFFFFF, 0, 0}, {-2, 0, 0}, 0),
         .check = 1,
         .status = 30,
         .regs = {0x100000, kVolumeSize, U, U, U, U},
         .errors = {"Param check fail, " + size + " Offset ( -2,  0,  0)",
                    "handed RangeMin (  0,  0,  0) RangeMax (2147483647,  0,  0)"}},
        {.name = "the same regions with the check flag clear",
         .record = volume(),
         .region = range({3, 0, 0}, {6, 0, 0}, {4, 0, 0}, 0),
         .regs = {0x100000, kVolumeSize, pack(4, 0, 0), 0x21, pack(3, 0, 0), pack(6, 0, 0)}},
        {.name = "host element size plus alignment above the element code",
         .record = volume(),
         .region = range({0, 0, 0}, {63, 31, 15}, {0, 0, 0}, 0),
         .check = 1,
         .host_element_size = 1,
         .host_alignment = 1,
         .status = 28,
         .regs = {0x100000, kVolumeSize, 0, U, 0, pack(63, 31, 15)},
         .errors = {"host element size 1 (plus alignment 1) must be less than hw element size 1."}},
        {.name = "any host code on a 1-D buffer of byte elements",
         .record = bytes_1d(),
         .host_element_size = 0,
         .host_alignment = 1,
         .status = 28,
         .regs = {0x8000, pack(39, 0, 0), 0, U, 0, pack(39, 0, 0)},
         .errors = {"host element size 0 (plus alignment 1) must be less than hw element size 0."}},
        {.name = "a negative host code",
         .record = volume(3),
         .host_element_size = -4,
         .host_alignment = 2,
         .status = 28,
         .regs = {0x100000, kVolumeSize, 0, U, 0, kVolumeSize},
         .errors =
             {"host element size -4 (plus alignment 2) must be less than hw element size 3."}},
    };
    for (const Case& c : cases) run(c);
}

}  // namespace
}  // namespace kx7350_test
