// Client copies, the timed wait and page locking of the kernel-service layer.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/copy.h"
#include "core/dki_lock.h"
#include "core/dki_wait.h"
#include "core/records.h"
#include "core_machine.h"
#include "tests/support/waits.h"

using kx7350_test::CoreMachine;

namespace {

constexpr uint32_t kPage = 4096;

// A client process with a writable page, a read-only page and an unmapped page behind each.
struct ClientMachine : CoreMachine {
    // Members are built in declaration order, so process exists before the two pages are taken
    // from it, and scope is built last, once both pages exist. It is then held for the fixture's
    // whole life.
    ClientMachine()
        : process(machine.create_process()),
          writable(process.alloc(kPage)),
          read_only(process.alloc(kPage, false)),
          scope(process) {}

    platform::Process& process;
    uint32_t writable;
    uint32_t read_only;
    platform::Process::Scope scope;
};

// ---- Copies ----

TEST(Copy, ClientRangesAreCheckedAndGuarded) {
    ClientMachine m;
    // copyin and copyout hold the expected result of each direction: 0 when the copy goes through,
    // 13 when it is refused.
    struct Case {
        const char* what;
        uintptr_t address;
        uint32_t count;
        int copyin;
        int copyout;
    };
    // Worked case: writable + kPage - 32 with 33 bytes ends one byte into the unmapped page, so
    // both directions fail. 0x7FFFFFF0 + 32 reaches 0x80000010, past the end of user space. A
    // read-only page can be copied in but not out, and a zero count passes even at address 0.
    const Case cases[] = {
        {"record ending at the page end", m.writable + kPage - 32, 32, 0, 0},
        {"one byte more, into the unmapped page", m.writable + kPage - 32, 33, 13, 13},
        {"partly mapped from below", m.writable - 4, 8, 13, 13},
        {"null record", 0, 16, 13, 13},
        {"count 0 copies nothing", 0, 0, 0, 0},
        {"read-only record", m.read_only, 16, 0, 13},
        {"kernel space", 0x80000000u, 16, 13, 13},
        {"running out of user space", 0x7FFFFFF0u, 32, 13, 13},
        {"a kernel pointer passed as a client address", reinterpret_cast<uintptr_t>(&m), 16, 13, 13},
    };
    for (const Case& c : cases) {
        // A fresh zeroed buffer for each case, large enough for the biggest count, 33.
        uint8_t buffer[64] = {};
        EXPECT_EQ(kx7350_copyin(c.address, buffer, c.count), c.copyin) << c.what;
        EXPECT_EQ(kx7350_copyout(buffer, c.address, c.count), c.copyout) << c.what;
    }
}

TEST(Copy, GoodRecordRoundTripsAndAFaultingCopyOutWritesWhatPrecedesTheFault) {
    ClientMachine m;
    const char record[] = "0123456789abcdef";
    ASSERT_EQ(kx7350_copyout(record, m.writable + 100, sizeof record), 0);
    char back[sizeof record] = {};
    ASSERT_EQ(kx7350_copyin(m.writable + 100, back, sizeof back), 0);
    EXPECT_STREQ(back, record);

    // 8 bytes starting 4 before the page end: the first 4 land in the writable page and the last 4
    // fall in the unmapped one.
    uint8_t ones[8];
    std::memset(ones, 0xEE, sizeof ones);
    EXPECT_EQ(kx7350_copyout(ones, m.writable + kPage - 4, 8), 13);
    uint8_t tail[4] = {};
    // Read straight from the process, not through copyin, so a refused copy cannot hide what
    // reached memory. The 0xEE in the last in-page byte shows the part before the fault was
    // written even though 13 came back.
    m.process.read(m.writable + kPage - 4, tail, 4);
    EXPECT_EQ(tail[3], 0xEE);
}

TEST(Copy, KernelRecordPathReachesDriverMemoryOnly) {
    ClientMachine m;
    uint32_t record[4] = {0, 1, 2, 3};
    uint32_t copy[4] = {};
    // kx7350_kernel_record turns a driver pointer into an address that copyin and copyout accept,
    // in both directions.
    ASSERT_EQ(kx7350_copyin(kx7350_kernel_record(record), copy, sizeof copy), 0);
    EXPECT_EQ(copy[3], 3u);
    copy[0] = 7;
    ASSERT_EQ(kx7350_copyout(copy, kx7350_kernel_record(record), 4), 0);
    EXPECT_EQ(record[0], 7u);
    // A 32-bit client value can never carry the kernel-record mark.
    EXPECT_EQ(kx7350_copyin(uint32_t{0xFFFFFFFF}, copy, 4), 13);
}

// ---- Waits ----

struct WaitMachine : CoreMachine {
    // A zero cpu_mhz makes the sleep line count in Kticks instead of time units, as the unit test
    // below checks. The event is a synchronization event that starts unsignalled.
    explicit WaitMachine(uint32_t mhz = 0) {
        kx7350_host()->cpu_mhz = mhz;
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    }
    // Searches the whole trace log so far, so a line logged by an earlier call in the same test
    // also matches.
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    KEVENT event{};
};

TEST(SyncVarBlock, TimeoutZeroPolls) {
    WaitMachine m;
    // A timeout of 0 only polls: an unsignalled event gives TIMEOUT at once.
    EXPECT_EQ(KX7350_DKI_SYNC_VAR_BLOCK(nullptr, 3, &m.event, 0), KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT);
    EXPECT_TRUE(m.logged("TIMEOUT\r\n"));
    EXPECT_TRUE(m.logged("Kticks, Timedout\r\n"));
    KeSetEvent(&m.event, 0, FALSE);
    EXPECT_EQ(KX7350_DKI_SYNC_VAR_BLOCK(nullptr, 3, &m.event, 0), KX7350_DR_SYNC_WAIT_STATUS_OCCURRED);
    EXPECT_EQ(KeReadStateEvent(&m.event), 0);  // the wait reset it
    EXPECT_TRUE(m.logged("SUCCESS\r\n"));
    EXPECT_TRUE(m.logged("Kticks, Event Occured\r\n"));
    // The second argument, 3, shows in the line ahead of the routine's name.
    EXPECT_TRUE(m.logged(" 3 kx7350_dki_sync_var_block Slept for "));
}

TEST(SyncVarBlock, NoLimitWaitsForTheSignal) {
    WaitMachine m;
    std::thread signaller([&] {
        // The signaller makes its own kernel calls, so it registers as a kernel thread, as
        // CoreMachine does for the test thread.
        platform::Machine::KernelThread kt(m.machine);
        // Signalled only once the waiter sleeps on the event.
        EXPECT_TRUE(kx7350_test::blocked_on(&m.event));
        KeSetEvent(&m.event, 0, FALSE);
    });
    // A timeout of -1 sets no limit, so only the signal can end this wait.
    EXPECT_EQ(KX7350_DKI_SYNC_VAR_BLOCK(nullptr, 0, &m.event, -1), KX7350_DR_SYNC_WAIT_STATUS_OCCURRED);
    signaller.join();
}

TEST(SyncVarBlock, SleepLineUnitBoundaries) {
    struct Case {
        uint32_t mhz;
        uint64_t cycles;
        const char* line;
    };
    // Each unit holds up to 9999 before the next larger one takes over, with the count padded to
    // four places. At 1000 MHz cycles equal nanoseconds: 9999 stays ns and 10000 becomes 10 us. At
    // 0 MHz the count is cycles / 1000 in Kticks, so 12345 gives 12.
    const Case cases[] = {
        {1000, 9999, "Slept for 9999ns, X"},
        {1000, 10000, "Slept for   10us, X"},
        {1000, 9999999, "Slept for 9999us, X"},
        {1000, 10000000, "Slept for   10ms, X"},
        {1000, 9999999999ull, "Slept for 9999ms, X"},
        {1000, 10000000000ull, "Slept for   10s, X"},
        {500, 4999, "Slept for 9998ns, X"},  // cycles * 1000 / MHz
        {500, 5000, "Slept for   10us, X"},
        {0, 12345, "Slept for 12 Kticks, X"},
    };
    for (const Case& c : cases) {
        WaitMachine m(c.mhz);
        // The shift places the line in the sync module's field of the trace mask.
        kx7350_dki_trace_sleep(kx7350_log_site{nullptr, 0, 4 * KX7350_MODULE_SYNC, "wait"}, c.cycles, "X");
        EXPECT_TRUE(m.logged(std::string(c.line) + "\r\n")) << c.line << "\n" << m.log();
    }
}

TEST(SyncVarBlock, InfoBitOfItsModuleGatesOnlyTheSleepLine) {
    WaitMachine m(1000);
    constexpr uint32_t kSyncShift = 4 * KX7350_MODULE_SYNC;
    // Only the LOG_INFO bit of the sync module's field is cleared; every other bit stays set.
    kx7350_log_mask_set(~(uint64_t{LOG_INFO} << kSyncShift));
    EXPECT_EQ(KX7350_DKI_SYNC_VAR_BLOCK(nullptr, 0, &m.event, 0), KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT);
    // The TIMEOUT line still appears, so the cleared bit removes only the sleep line.
    EXPECT_TRUE(m.logged("TIMEOUT\r\n"));
    EXPECT_FALSE(m.logged("Slept for"));
}

// ---- Page locking ----

constexpr const char* kProbeFailed = "MmProbeAndLockPages() failed\n\r";

TEST(LockUserPages, ClientRangeIsLockedAtItsFrames) {
    ClientMachine m;
    MDL* mdl = kx7350_dki_lock_user_pages(m.writable + 16, 100, UserMode);
    ASSERT_NE(mdl, nullptr);
    EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
    // The first frame number times the page size, plus the 16-byte offset, gives the physical
    // address the process reports. This shows the MDL locked the very page that holds the range.
    EXPECT_EQ(uint64_t{MmGetMdlPfnArray(mdl)[0]} * kPage + 16, m.process.query(m.writable + 16).physical);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    EXPECT_EQ(m.log().find(kProbeFailed), std::string::npos);
}

TEST(LockUserPages, ReadOnlyUnmappedOrKernelRangesGiveNoneAfterTheRawLine) {
    ClientMachine m;
    void* pool = ExAllocatePoolWithTag(PagedPool, kPage, 0x20202020);
    struct Case {
        const char* what;
        uintptr_t address;
        uint32_t length;
        KPROCESSOR_MODE mode;
    };
    const Case cases[] = {
        {"read-only client range", m.read_only, 16, UserMode},
        {"client range running into an unmapped page", m.writable + kPage - 8, 16, UserMode},
        {"kernel-space range named by a client", reinterpret_cast<uintptr_t>(pool), 16, UserMode},
    };
    for (const Case& c : cases) {
        std::string before = m.log();
        EXPECT_EQ(kx7350_dki_lock_user_pages(c.address, c.length, c.mode), nullptr) << c.what;
        // Equality, not a search: the refusal appends exactly the raw probe line and nothing else.
        EXPECT_EQ(m.log(), before + kProbeFailed) << c.what;
    }
    // The driver's own pool memory locks in kernel mode.
    MDL* mdl = kx7350_dki_lock_user_pages(reinterpret_cast<uintptr_t>(pool), kPage, KernelMode);
    ASSERT_NE(mdl, nullptr);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    ExFreePool(pool);
    // Empty once the pool is freed, so none of the refused calls left an MDL or other allocation
    // behind.
    EXPECT_TRUE(m.machine.kernel_allocations().empty());
}

TEST(LockUserPages, NoMdlGivesNoneWithoutALine) {
    ClientMachine m;
    // The MDL allocation fails before any probe, so no probe line is written, unlike the refusals
    // above.
    m.machine.fail_allocations(platform::Allocator::mdl);
    std::string before = m.log();
    EXPECT_EQ(kx7350_dki_lock_user_pages(m.writable, 16, UserMode), nullptr);
    EXPECT_EQ(m.log(), before);
}

}  // namespace
