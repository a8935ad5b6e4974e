// The configuration request.
#include <gtest/gtest.h>

#include <cstring>

#include "board_up_machine.h"
#include "hwctl/config.h"

namespace {

using namespace kx7350_test;

TEST(Configuration, ReportsTheBoardAndTheDriverVersion) {
    BoardUpMachine m({.pci_revision = 1});
    per_device* pdev = m.device();
    Client client(m, 0, m.open());
    Kx7350_dr_configuration record;
    // Filling the record with 0xEE bytes makes any field the request leaves unwritten fail its
    // comparison below.
    std::memset(&record, 0xEE, sizeof record);
    EXPECT_EQ(client.request(KX7350_DR_IOCTL_CONFIGURATION_GET, &record), 0);
    EXPECT_EQ(record.status, 0u);
    // The board's memory and its accounting, read under the board's mutex, under which
    // allocations and frees change the counts.
    struct Memory {
        uint32_t size_mb, free, used;
    };
    // The expected counts come from the driver's own state, taken while the board is held, so no
    // allocation or free can change them between the reads.
    const Memory memory = with_board_held<KX7350_MODULE_CLEANUP>(m.machine, pdev, [](per_device* p) {
        return Memory{p->memory_size, p->hwmem.free_bytes, p->hwmem.used_bytes};
    });
    EXPECT_EQ(record.pci_revision, 1u);
    EXPECT_EQ(record.memory_size, memory.size_mb);
    EXPECT_EQ(record.memory_size, m.machine.config().boards[0].memory_mb);
    EXPECT_EQ(record.pci_memory_size, m.machine.config().boards[0].window_mb);
    EXPECT_EQ(record.version_major, 0u);
    EXPECT_EQ(record.version_minor, 3u);
    EXPECT_EQ(record.version_build, 29003u);
    EXPECT_EQ(record.os_version, 40u);
    EXPECT_EQ(record.memory_free, memory.free);
    EXPECT_EQ(record.memory_used, memory.used);
    // memory_size is in megabytes, so shifting by 20 gives bytes: a 64 MB board must show free
    // plus used equal to 67108864. Both sides are widened to 64 bits so the sum cannot wrap, as it
    // would at 4096 MB.
    EXPECT_EQ(uint64_t{record.memory_free} + record.memory_used, uint64_t{memory.size_mb} << 20);
    EXPECT_EQ(kx7350_counter_clear(pdev), 0);
}

TEST(Configuration, RecordThatCannotBeReadIsNotWritten) {
    BoardUpMachine m;
    const uint32_t open = m.open();
    platform::Process& process = m.machine.create_process();
    platform::Process::Scope scope(process);
    // A read-only record can be read but not written back.
    const uint32_t read_only = process.alloc(4096, false);
    EXPECT_EQ(kx7350_ioctl_do_the_work(m.device(), open, read_only, KX7350_DR_IOCTL_CONFIGURATION_GET),
              KX7350_DR_ERR_COPY_FAULT);
    // An argument at 0x80000000, which the test's process never allocated, fails while the record
    // is being read in, and the log names that address once in uppercase hex.
    EXPECT_EQ(kx7350_ioctl_do_the_work(m.device(), open, 0x80000000, KX7350_DR_IOCTL_CONFIGURATION_GET),
              KX7350_DR_ERR_COPY_FAULT);
    EXPECT_EQ(count_containing(log_messages(m.log()), "copyin of Kx7350_dr_configuration failed, arg = 0X80000000"),
              1u);
}

}  // namespace
