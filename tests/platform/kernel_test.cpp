// The stand-in kernel's executive, registry and file services.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_state.h"
#include "platform/machine.h"

namespace {

using platform::Machine;
using platform::MachineConfig;
using platform::RegistryValue;

// A synchronization event resets on its own. A zero timeout only polls the state. One set lets one
// wait through and clears the state again, so KeReadStateEvent reads 0 afterwards.
TEST(KernelExecutive, SynchronizationEventWakesOneWaitAndResets) {
    Machine machine(MachineConfig{});
    // Every thread in these tests that calls kernel routines first takes a Machine::KernelThread
    // for the machine. The spawned threads below do the same.
    Machine::KernelThread kt(machine);
    KEVENT event{};
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    // A zero LARGE_INTEGER is a zero relative timeout, so the wait returns STATUS_TIMEOUT at once
    // instead of blocking.
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    KeSetEvent(&event, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 0);

    // The setter may signal before or after the main thread starts waiting. The null timeout waits
    // without limit, so either order ends in STATUS_SUCCESS.
    std::thread setter([&] {
        Machine::KernelThread inner(machine);
        KeSetEvent(&event, 0, FALSE);
    });
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    setter.join();
}

TEST(KernelExecutive, SemaphoreCountsAndTimesOut) {
    Machine machine(MachineConfig{});
    Machine::KernelThread kt(machine);
    KSEMAPHORE semaphore{};
    // The initial count is 0 and the limit is 2. The release of 2 returns the previous count, 0,
    // and fills the semaphore to its limit.
    KeInitializeSemaphore(&semaphore, 0, 2);
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);
    LARGE_INTEGER ten_ms{};
    // Negative timeouts are relative and counted in 100 ns units: -100000 × 100 ns = 10 ms.
    ten_ms.QuadPart = -100000;
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &ten_ms), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &ten_ms), STATUS_SUCCESS);
    // The two successful waits took both counts, so this third wait runs the full 10 ms and times
    // out.
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &ten_ms), STATUS_TIMEOUT);
    // A positive timeout is an absolute system time: one in the past times out at once.
    LARGE_INTEGER long_ago{};
    long_ago.QuadPart = 5;
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &long_ago), STATUS_TIMEOUT);
    // After one release, the same past deadline is expected to succeed, because a count is already
    // available when the wait begins.
    KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &long_ago), STATUS_SUCCESS);
}

TEST(KernelExecutiveDeathTest, SemaphoreOverItsLimitStopsTheMachine) {
    // The semaphore starts with count 1 and limit 1. Releasing one more is expected to end the
    // process with a message matching "semaphore limit exceeded", so the code runs inside
    // EXPECT_DEATH.
    EXPECT_DEATH(
        {
            Machine machine(MachineConfig{});
            Machine::KernelThread kt(machine);
            KSEMAPHORE semaphore{};
            KeInitializeSemaphore(&semaphore, 1, 1);
            KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
        },
        "semaphore limit exceeded");
}

TEST(KernelExecutive, FastMutexRaisesToApcLevelAndExcludes) {
    Machine machine(MachineConfig{});
    Machine::KernelThread kt(machine);
    FAST_MUTEX mutex{};
    ExInitializeFastMutex(&mutex);
    int counter = 0;
    // Two threads each take the mutex 2000 times. If exclusion failed, the unguarded ++counter
    // would lose updates and the total would fall short of 4000.
    auto work = [&] {
        Machine::KernelThread inner(machine);
        for (int i = 0; i < 2000; ++i) {
            ExAcquireFastMutex(&mutex);
            // Holding the mutex raises the IRQL to APC_LEVEL. The check after the loop shows that
            // release brings it back to PASSIVE_LEVEL.
            EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
            ++counter;
            ExReleaseFastMutex(&mutex);
        }
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 4000);
}

// Only the thread that holds the mutex owns it: not another thread meanwhile, nobody after the
// release, and a successful try counts as holding it.
TEST(KernelExecutive, FastMutexOwnerIsTheThreadThatHoldsIt) {
    Machine machine(MachineConfig{});
    Machine::KernelThread kt(machine);
    FAST_MUTEX mutex{};
    ExInitializeFastMutex(&mutex);
    // Asks a fresh kernel thread whether it owns the mutex. owned starts TRUE, so a false result
    // can only come from the call. The join makes the write visible before owned is returned.
    auto owned_elsewhere = [&] {
        BOOLEAN owned = TRUE;
        std::thread other([&] {
            Machine::KernelThread inner(machine);
            owned = ExIsFastMutexOwnedByCurrentThread(&mutex);
        });
        other.join();
        return owned;
    };
    EXPECT_FALSE(ExIsFastMutexOwnedByCurrentThread(&mutex));
    ExAcquireFastMutex(&mutex);
    EXPECT_TRUE(ExIsFastMutexOwnedByCurrentThread(&mutex));
    EXPECT_FALSE(owned_elsewhere());
    ExReleaseFastMutex(&mutex);
    EXPECT_FALSE(ExIsFastMutexOwnedByCurrentThread(&mutex));
    // ASSERT because the mutex is free here; without a successful try there would be nothing to
    // release below.
    ASSERT_TRUE(ExTryToAcquireFastMutex(&mutex));
    EXPECT_TRUE(ExIsFastMutexOwnedByCurrentThread(&mutex));
    EXPECT_FALSE(owned_elsewhere());
    ExReleaseFastMutex(&mutex);
}

TEST(KernelExecutive, TimeStampCounterTicksAtTheProcessorSpeed) {
    MachineConfig config;
    config.processor_mhz = 500;
    Machine machine(config);
    Machine::KernelThread kt(machine);
    uint64_t first = ReadTimeStampCounter();
    LARGE_INTEGER twenty_ms{};
    // -200000 × 100 ns is a relative delay of 20 ms.
    twenty_ms.QuadPart = -200000;
    KeDelayExecutionThread(KernelMode, FALSE, &twenty_ms);
    uint64_t elapsed = ReadTimeStampCounter() - first;
    // At 500 MHz the counter gains 500 ticks per microsecond, and 20 ms is 20000 µs, so at least
    // 10,000,000 ticks must pass.
    EXPECT_GE(elapsed, 500u * 20000u);  // at least 20 ms at 500 MHz
    // The first reading is expected above zero even right after the machine is created.
    EXPECT_GT(static_cast<int64_t>(first), 0);
}

TEST(KernelRegistry, ValuesByTypeAndMissingKey) {
    MachineConfig config;
    // The configured value is expected to appear as a REG_DWORD under the service key's Parameters
    // subkey.
    config.parameters["Level"] = RegistryValue::dword(7);
    config.processor_mhz = 1234;
    Machine machine(config);
    Machine::KernelThread kt(machine);

    // The key is written as "PARAMETERS" and the value is queried as "level", while it was
    // configured as "Level". Both lookups succeed, so names match without regard to case.
    std::u16string key_name = machine.service_registry_path() + u"\\PARAMETERS";  // any case
    UNICODE_STRING name{};
    RtlInitUnicodeString(&name, key_name.c_str());
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);

    // alignas(8) lets the buffer be read as KEY_VALUE_PARTIAL_INFORMATION. The 64 bytes are enough
    // for the header plus a four-byte DWORD, since the query succeeds.
    alignas(8) uint8_t buffer[64];
    uint32_t length = 0;
    UNICODE_STRING value_name{};
    RtlInitUnicodeString(&value_name, u"level");
    ASSERT_EQ(ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    EXPECT_EQ(info->Type, REG_DWORD);
    EXPECT_EQ(info->DataLength, 4u);
    RtlInitUnicodeString(&value_name, u"Missing");
    EXPECT_EQ(ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // A second close of the same handle fails, so the first close removed it from the handle
    // table.
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);

    // With parameters_key off, the machine has no Parameters subkey. kt2 sends the same open to
    // the bare machine, where it is not found.
    config.parameters_key = false;
    Machine bare(config);
    Machine::KernelThread kt2(bare);
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(KernelFiles, AppendUnderTheRootAndRefuseEscapes) {
    Machine machine(MachineConfig{});
    Machine::KernelThread kt(machine);
    // Opens the file with FILE_OPEN_IF and FILE_APPEND_DATA, writes the text and closes the
    // handle. It returns the failing open status, or else the write's status.
    auto append = [](const char16_t* path, const char* text) {
        UNICODE_STRING name{};
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes{};
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK io{};
        HANDLE file = nullptr;
        NTSTATUS status = ZwCreateFile(&file, FILE_APPEND_DATA | SYNCHRONIZE, &attributes, &io, nullptr,
                                       FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN_IF,
                                       FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (!NT_SUCCESS(status)) return status;
        status = ZwWriteFile(file, nullptr, nullptr, nullptr, &io, text, static_cast<uint32_t>(strlen(text)),
                             nullptr, nullptr);
        ZwClose(file);
        return status;
    };
    EXPECT_EQ(append(u"\\??\\C:\\log.txt", "one\r\n"), STATUS_SUCCESS);
    EXPECT_EQ(append(u"\\DosDevices\\c:\\log.txt", "two\r\n"), STATUS_SUCCESS);
    EXPECT_EQ(machine.read_file("\\??\\C:\\log.txt"), "one\r\ntwo\r\n");
    EXPECT_EQ(append(u"\\??\\C:\\..\\escape.txt", "x"), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(append(u"C:\\plain.txt", "x"), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(append(u"\\??\\C:\\no-such-folder\\x.txt", "x"), STATUS_OBJECT_PATH_NOT_FOUND);
}

// The file layer keeps the host folder of a name it has met: whether it remembers it or not, a
// name resolves to what the machine shows for it, and a name that would leave the root is
// refused both times.
TEST(KernelFiles, KeptFoldersResolveAsTheMachineShowsThem) {
    Machine machine(MachineConfig{});
    // These calls go to the kernel object directly, so no KernelThread is taken.
    const platform::Kernel& kernel = machine.kernel();
    // The names cover plain paths, doubled and trailing separators, dot segments, forward slashes,
    // another drive, a non-ASCII name and a drive-relative form, so resolvable and refused names
    // are both compared.
    const char16_t* names[] = {u"\\??\\C:\\log.txt",  u"\\DosDevices\\c:\\log.txt", u"\\??\\C:\\dir\\\\x.txt",
                               u"\\??\\C:\\..\\escape.txt", u"\\??\\C:\\",              u"\\??\\C:\\dir\\",
                               u"\\??\\C:\\a\\.\\b",         u"C:\\plain.txt",            u"\\??\\C:\\sub/evil",
                               u"\\??\\C:\\dir\\..",           u"\\??\\D:\\x\\y.txt",       u"\\??\\C:\\\u00fc.txt",
                               u"\\??\\C:x.txt"};
    // The second pass repeats every name after the first pass has met it once, so remembered and
    // fresh lookups must agree.
    for (int pass = 0; pass < 2; ++pass) {
        for (const char16_t* name : names) {
            SCOPED_TRACE(platform::to_utf8(name));
            // An empty resolved path marks a refused name, and host_file_path must then return
            // false.
            const std::string expected = kernel.resolve_file_name(name).string();
            char path[4096];
            const bool resolved = kernel.host_file_path(name, path, sizeof path);
            EXPECT_EQ(resolved, !expected.empty());
            if (resolved) {
                EXPECT_EQ(std::string(path), expected);
            }
        }
    }
}

// More files open at once than the kernel's table of open files holds: each is its own file,
// and closing them leaves no handle behind.
TEST(KernelFiles, ManyOpenFilesEachWriteTheirOwn) {
    Machine machine(MachineConfig{});
    Machine::KernelThread kt(machine);
    // Counts the handles the machine already holds, so the checks compare against that base rather
    // than zero.
    const std::size_t handles = machine.kernel().open_handle_count();
    std::vector<HANDLE> files;
    // All 100 files are opened before any is written or closed.
    for (int i = 0; i < 100; ++i) {
        std::u16string path = platform::to_utf16("\\??\\C:\\file" + std::to_string(i) + ".txt");
        UNICODE_STRING name{};
        RtlInitUnicodeString(&name, path.c_str());
        OBJECT_ATTRIBUTES attributes{};
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK io{};
        HANDLE file = nullptr;
        ASSERT_EQ(ZwCreateFile(&file, FILE_APPEND_DATA | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                               FILE_SHARE_READ, FILE_OPEN_IF, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
                  STATUS_SUCCESS);
        files.push_back(file);
    }
    // Each successful create adds exactly one handle.
    EXPECT_EQ(machine.kernel().open_handle_count(), handles + files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Each file gets its own index text, so a handle that reached the wrong file would show up
        // when the files are read back.
        const std::string text = std::to_string(i) + "\r\n";
        IO_STATUS_BLOCK io{};
        EXPECT_EQ(ZwWriteFile(files[i], nullptr, nullptr, nullptr, &io, text.data(), static_cast<uint32_t>(text.size()),
                              nullptr, nullptr),
                  STATUS_SUCCESS);
    }
    for (HANDLE file : files) EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
    // Closing an already closed handle fails and leaves the count unchanged.
    EXPECT_EQ(ZwClose(files[0]), STATUS_INVALID_HANDLE);
    EXPECT_EQ(machine.kernel().open_handle_count(), handles);
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(machine.read_file("\\??\\C:\\file" + std::to_string(i) + ".txt"), std::to_string(i) + "\r\n");
}

TEST(KernelDebugger, PrintKeepsWholeLines) {
    Machine machine(MachineConfig{});
    Machine::KernelThread kt(machine);
    // DbgPrint output is joined across calls until a line end. Both "\r\n" and "\n" end a line,
    // and neither is kept in the line.
    DbgPrint("first %d", 1);
    DbgPrint(" line\r\nsecond\n");
    auto lines = machine.debugger_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "first 1 line");
    EXPECT_EQ(lines[1], "second");
}

}  // namespace
