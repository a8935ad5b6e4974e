// The stand-in I/O manager with a small driver of the test's own over the machine's PCI bus
// driver: device stacks, names, requests and their completion, clients' handles, the bus
// driver's answers and bug-check callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/io_manager.h"
#include "platform/io/pci_bus_driver.h"
#include "platform/machine.h"
#include "platform/pci/pci_firmware.h"

namespace {

using platform::Handle;
using platform::IoManager;
using platform::Machine;
using platform::MachineConfig;
using platform::PciBusDriver;
using platform::Process;

// What the test driver saw and how it is to answer. One per test.
struct Script {
    // Guards the vectors and plain fields below, because the dispatch routine runs on client
    // threads and the completion routine may run from the bus driver while the test thread reads
    // them through majors().
    std::mutex mutex;
    // In arrival order; SetUp clears it after loading the driver, so each test sees only the
    // requests that it caused.
    std::vector<uint8_t> majors;           // every request that reached the test driver
    uint32_t code = 0;                     // last device-control code
    uint32_t record = 0;                   // and its record address
    // What IRP_MJ_CREATE answers; a failing status makes Process::open return an invalid handle,
    // and no cleanup or close follows.
    NTSTATUS create_status = STATUS_SUCCESS;
    bool complete_twice = false;           // device control completes its request twice
    bool forget_to_complete = false;       // device control returns without completing
    // Atomic because the test thread sets and clears it while test_dispatch polls it;
    // in_device_control tells the test that a request is inside the driver.
    std::atomic<bool> hold_device_control{false};  // device control waits until released
    std::atomic<bool> in_device_control{false};
    // Completion routine's view of a forwarded capability query.
    DEVICE_OBJECT* routine_device = nullptr;
    // The level the completion routine ran at, which is DISPATCH_LEVEL when the bus driver
    // completes later, as one test expects.
    KIRQL routine_irql = PASSIVE_LEVEL;
    BOOLEAN routine_pending = FALSE;
    int routine_calls = 0;
};
// The driver callbacks get no test context, so they reach the fixture's script through this
// global. SetUp sets it before loading the driver, because the start request already reaches
// test_dispatch, and TearDown clears it only after the machine is gone.
Script* g_script = nullptr;

// Stored in the DeviceExtension that IoCreateDevice sizes with sizeof(Extension); lower is the
// device that every forwarded request is sent to.
struct Extension {
    DEVICE_OBJECT* lower;
};

// Completes with no information and returns the same status, so a dispatch branch can return
// exactly what the request completed with.
NTSTATUS finish(IRP* irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Records what it saw, then wakes test_dispatch. It returns STATUS_MORE_PROCESSING_REQUIRED so
// that completion stops here and test_dispatch still owns the request; its own finish would
// otherwise complete a request that was already completed.
NTSTATUS capability_done(DEVICE_OBJECT* device, IRP* irp, void* context) {
    {
        std::lock_guard lock(g_script->mutex);
        g_script->routine_device = device;
        g_script->routine_irql = KeGetCurrentIrql();
        g_script->routine_pending = irp->PendingReturned;
        g_script->routine_calls++;
    }
    // Set after the lock is released; the event only matters on the pending path, where
    // test_dispatch waits on it.
    KeSetEvent(static_cast<KEVENT*>(context), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The single routine for every major function (see test_entry): it logs the major first, then
// either answers the request itself or passes it down.
NTSTATUS test_dispatch(DEVICE_OBJECT* device, IRP* irp) {
    auto* extension = static_cast<Extension*>(device->DeviceExtension);
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    {
        std::lock_guard lock(g_script->mutex);
        g_script->majors.push_back(stack->MajorFunction);
    }
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
            return finish(irp, g_script->create_status);
        case IRP_MJ_CLEANUP:
        case IRP_MJ_CLOSE:
            return finish(irp, STATUS_SUCCESS);
        case IRP_MJ_DEVICE_CONTROL: {
            {
                std::lock_guard lock(g_script->mutex);
                g_script->code = stack->Parameters.DeviceIoControl.IoControlCode;
                g_script->record = stack->Parameters.DeviceIoControl.Type3InputBuffer;
            }
            // The test thread spins on this flag before closing the handle, so the close is known
            // to overlap a request that is still held inside the driver.
            g_script->in_device_control = true;
            while (g_script->hold_device_control) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            g_script->in_device_control = false;
            // Returns without completing or pending the request, which the I/O manager stops the
            // machine for ("without completing or pending").
            if (g_script->forget_to_complete) return STATUS_SUCCESS;
            finish(irp, STATUS_SUCCESS);
            // A second completion of a request that finish already completed, for the "request
            // completed twice" death case.
            if (g_script->complete_twice) IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        }
        case IRP_MJ_PNP: {
            uint8_t minor = stack->MinorFunction;
            // A capability query is forwarded with a completion routine, waited for if it pends,
            // and then completed here with the lower status.
            if (minor == IRP_MN_QUERY_CAPABILITIES) {
                KEVENT event;
                KeInitializeEvent(&event, NotificationEvent, FALSE);
                // The copy gives the bus driver the same minor function and parameters; the
                // completion routine is set afterwards in the location that this copy filled.
                IoCopyCurrentIrpStackLocationToNext(irp);
                // All three flags are TRUE, so the routine also runs on failure; a
                // STATUS_DEVICE_NOT_READY answer still signals the event.
                IoSetCompletionRoutine(irp, capability_done, &event, TRUE, TRUE, TRUE);
                NTSTATUS status = IoCallDriver(extension->lower, irp);
                if (status == STATUS_PENDING) {
                    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
                    // When the request pends, IoCallDriver said only STATUS_PENDING, so the final
                    // status comes from the request. Example: complete_later with
                    // STATUS_DEVICE_NOT_READY yields STATUS_PENDING, the routine runs, then this
                    // reads STATUS_DEVICE_NOT_READY and finish returns it.
                    status = irp->IoStatus.Status;
                }
                return finish(irp, status);
            }
            if (minor == IRP_MN_REMOVE_DEVICE) {
                // Read before IoDeleteDevice, which frees the extension along with the device; the
                // remove goes down first, then the link, the attachment and the device are
                // removed.
                DEVICE_OBJECT* lower = extension->lower;
                IoSkipCurrentIrpStackLocation(irp);
                NTSTATUS status = IoCallDriver(lower, irp);
                UNICODE_STRING link;
                RtlInitUnicodeString(&link, u"\\DosDevices\\testdev");
                // Without this, the \DosDevices name would still resolve after the device is gone.
                IoDeleteSymbolicLink(&link);
                IoDetachDevice(lower);
                IoDeleteDevice(device);
                return status;
            }
            // Other PnP requests, the start request among them, go down unchanged in the same
            // stack location.
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(extension->lower, irp);
        }
        default:
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(extension->lower, irp);
    }
}

// Creates the named device, attaches it above the bus device, links the DOS name and clears the
// initializing flag; if creation fails it returns that status and nothing is attached.
NTSTATUS test_add_device(DRIVER_OBJECT* driver, DEVICE_OBJECT* physical_device) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\testdev");
    DEVICE_OBJECT* device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    // IoAttachDeviceToDeviceStack returns the device that was on top before, here the bus device,
    // which gives the stack a StackSize of 2.
    static_cast<Extension*>(device->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(device, physical_device);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\testdev");
    IoCreateSymbolicLink(&link, &name);
    // Cleared last, after the extension and the link are in place, so requests reach the device
    // only once it is fully set up.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Nothing to free here: the device is deleted by the remove request.
void test_unload(DRIVER_OBJECT*) {}

NTSTATUS test_entry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
    // Every major function points at test_dispatch, whose default branch forwards whatever the
    // switch does not name.
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction) routine = test_dispatch;
    driver->DriverExtension->AddDevice = test_add_device;
    driver->DriverUnload = test_unload;
    return STATUS_SUCCESS;
}

// A machine without boards whose test driver drives the bus's "other device".
class IoManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_script = &script;
        machine = std::make_unique<Machine>(MachineConfig{});
        io = &platform::io_manager(*machine);
        // Binds the driver to the bus's device with these vendor and device IDs; AddDevice and the
        // start request run inside this call.
        ASSERT_EQ(io->load_driver(test_entry, u"\\REGISTRY\\MACHINE\\SYSTEM\\test", platform::kOtherDeviceVendorId,
                                  platform::kOtherDeviceDeviceId),
                  STATUS_SUCCESS);
        // Bus 0, device 1, function 0; the address property test later expects 1 << 16 for this
        // device.
        physical = io->bus_driver()->device_at({0, 1, 0});
        ASSERT_NE(physical, nullptr);
        process = &machine->create_process();
        std::lock_guard lock(script.mutex);
        script.majors.clear();  // the start request
    }
    // The machine goes first, so any request sent while it is destroyed still finds g_script.
    void TearDown() override {
        machine.reset();
        g_script = nullptr;
    }
    std::vector<uint8_t> majors() {
        std::lock_guard lock(script.mutex);
        return script.majors;
    }

    // Declared before machine, so it is destroyed after the machine even without TearDown.
    Script script;
    std::unique_ptr<Machine> machine;
    IoManager* io = nullptr;
    DEVICE_OBJECT* physical = nullptr;
    Process* process = nullptr;
};

TEST_F(IoManagerTest, DeviceStackNamesAndLinks) {
    EXPECT_TRUE(io->device_exists("\\Device\\testdev"));
    EXPECT_TRUE(io->device_exists("\\DEVICE\\TestDev"));  // names compare without regard to case
    EXPECT_EQ(io->link_target("\\DosDevices\\testdev"), "\\Device\\testdev");
    EXPECT_EQ(io->link_target("\\??\\testdev"), "\\Device\\testdev");
    ASSERT_NE(physical->AttachedDevice, nullptr);
    // One location for the test device plus one for the bus device below it.
    EXPECT_EQ(physical->AttachedDevice->StackSize, 2);

    // The direct Io and Ke calls in this test are made inside a Machine::KernelThread scope, as in
    // the other tests that call them directly.
    Machine::KernelThread kernel(*machine);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\testdev");
    DEVICE_OBJECT* twin = nullptr;
    EXPECT_EQ(IoCreateDevice(io->driver_object(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &twin),
              STATUS_OBJECT_NAME_COLLISION);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\??\\testdev");
    EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_OBJECT_NAME_COLLISION);
    UNICODE_STRING missing;
    RtlInitUnicodeString(&missing, u"\\DosDevices\\nothing");
    EXPECT_EQ(IoDeleteSymbolicLink(&missing), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoManagerTest, ClientRequestsReachTheTopOfTheStackUntouched) {
    Handle handle = process->open("\\\\.\\testdev");
    ASSERT_TRUE(handle.valid());
    EXPECT_EQ(process->device_control(handle, 0x9000000B, 0x12345678), STATUS_SUCCESS);
    EXPECT_EQ(script.code, 0x9000000Bu);
    EXPECT_EQ(script.record, 0x12345678u);  // method neither: the address as the client gave it
    process->close(handle);
    // Cleanup and close both reach the driver on close, in this order, after the create and the
    // request.
    EXPECT_EQ(majors(), (std::vector<uint8_t>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    // A closed handle names nothing any more.
    EXPECT_EQ(process->device_control(handle, 0x9000000B, 0), STATUS_INVALID_HANDLE);
}

TEST_F(IoManagerTest, OpensOfNamesThatDoNotLeadToAnOpenableDevice) {
    EXPECT_FALSE(process->open("\\\\.\\nothing").valid());
    EXPECT_FALSE(process->open("testdev").valid());
    EXPECT_FALSE(process->open("\\\\.\\").valid());
    script.create_status = STATUS_UNSUCCESSFUL;
    EXPECT_FALSE(process->open("\\\\.\\testdev").valid());
    // A refused create leaves nothing to clean up or close.
    EXPECT_EQ(majors(), std::vector<uint8_t>{IRP_MJ_CREATE});
}

TEST_F(IoManagerTest, CloseWaitsForTheLastRequestOfTheHandle) {
    Handle handle = process->open("\\\\.\\testdev");
    ASSERT_TRUE(handle.valid());
    script.hold_device_control = true;
    std::thread client([&] { process->device_control(handle, 1, 0); });
    while (!script.in_device_control) std::this_thread::yield();
    // Called while the request is held inside the driver by hold_device_control.
    process->close(handle);
    // Cleanup goes at once; the close only after the request in flight has finished.
    EXPECT_EQ(majors().back(), IRP_MJ_CLEANUP);
    script.hold_device_control = false;
    client.join();
    EXPECT_EQ(majors().back(), IRP_MJ_CLOSE);
}

TEST_F(IoManagerTest, HandlesOfAProcessThatEndsAreClosed) {
    ASSERT_TRUE(process->open("\\\\.\\testdev").valid());
    ASSERT_TRUE(process->open("\\\\.\\testdev").valid());
    // Two opens of the same name give two handles, each later closed when the process ends.
    EXPECT_EQ(io->open_handles(*process), 2u);
    io->process_ended(*process);
    EXPECT_EQ(io->open_handles(*process), 0u);
    std::vector<uint8_t> seen = majors();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), IRP_MJ_CLOSE), 2);
}

TEST_F(IoManagerTest, UnloadClosesHandlesAndRemovesTheStack) {
    ASSERT_TRUE(process->open("\\\\.\\testdev").valid());
    // Unloading closes the open handle and removes the device, its name and its attachment.
    io->unload_driver();
    EXPECT_FALSE(io->driver_loaded());
    EXPECT_EQ(io->open_handles(*process), 0u);
    EXPECT_FALSE(io->device_exists("\\Device\\testdev"));
    EXPECT_EQ(physical->AttachedDevice, nullptr);
}

TEST_F(IoManagerTest, CompletionRoutineSeesTheRequestOnceAndTakesItBack) {
    EXPECT_EQ(io->send_pnp(physical, IRP_MN_QUERY_CAPABILITIES), STATUS_SUCCESS);
    // Completed synchronously by the bus driver: the routine ran once, with the test device (the
    // one that set it), and PendingReturned is FALSE.
    EXPECT_EQ(script.routine_calls, 1);
    EXPECT_EQ(script.routine_device, physical->AttachedDevice);
    EXPECT_EQ(script.routine_pending, FALSE);
}

TEST_F(IoManagerTest, BusDriverThatCompletesLaterDoesSoAtDispatchLevel) {
    PciBusDriver::Behaviour later;
    later.complete_later = true;
    later.capabilities_status = STATUS_DEVICE_NOT_READY;
    // The bus driver now pends the query and completes it later with the given status.
    io->bus_driver()->set_behaviour(physical, later);
    EXPECT_EQ(io->send_pnp(physical, IRP_MN_QUERY_CAPABILITIES), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(script.routine_calls, 1);
    EXPECT_EQ(script.routine_irql, DISPATCH_LEVEL);
    EXPECT_EQ(script.routine_pending, TRUE);
}

TEST_F(IoManagerTest, BusDriverAnswersConfigurationSpaceAndProperties) {
    Machine::KernelThread kernel(*machine);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    // Built for the bus device's single location; the request is sent straight to the bus device,
    // not to the top of the stack.
    IRP* irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, physical, nullptr, 0, nullptr, &event, &status);
    ASSERT_NE(irp, nullptr);
    uint8_t header[64] = {};
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_READ_CONFIG;
    next->Parameters.ReadWriteConfig.Buffer = header;
    next->Parameters.ReadWriteConfig.Length = sizeof header;
    // A PnP request starts as STATUS_NOT_SUPPORTED; the bus driver overwrites it with
    // STATUS_SUCCESS once it answers.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    EXPECT_EQ(IoCallDriver(physical, irp), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(status.Status, STATUS_SUCCESS);
    // Configuration space is little-endian: the vendor ID is in bytes 0 and 1, the device ID in
    // bytes 2 and 3.
    EXPECT_EQ(header[0] | header[1] << 8, platform::kOtherDeviceVendorId);
    EXPECT_EQ(header[2] | header[3] << 8, platform::kOtherDeviceDeviceId);

    uint32_t value = 0;
    uint32_t length = 0;
    EXPECT_EQ(IoGetDeviceProperty(physical, DevicePropertyAddress, sizeof value, &value, &length), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u << 16);  // device 1, function 0
    // A 2-byte buffer is too small; length reports the 4 bytes that are needed.
    EXPECT_EQ(IoGetDeviceProperty(physical, DevicePropertyBusNumber, 2, &value, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 4u);
    // Only a device the bus created has these properties.
    EXPECT_EQ(IoGetDeviceProperty(physical->AttachedDevice, DevicePropertyBusNumber, 4, &value, &length),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(IoManagerTest, DeviceInterfacesAreRegisteredDisabledForBusDevicesOnly) {
    Machine::KernelThread kernel(*machine);
    constexpr GUID kClass = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    UNICODE_STRING name{};
    ASSERT_EQ(IoRegisterDeviceInterface(physical, &kClass, nullptr, &name), STATUS_SUCCESS);
    std::u16string text(name.Buffer, name.Length / 2);
    // The returned name contains the class GUID in lower case with braces.
    EXPECT_NE(text.find(u"{4d36e96c-e325-11ce-bfc1-08002be10318}"), std::u16string::npos);
    RtlFreeUnicodeString(&name);
    ASSERT_EQ(io->interfaces().size(), 1u);
    EXPECT_FALSE(io->interfaces()[0].enabled);
    EXPECT_EQ(IoRegisterDeviceInterface(physical->AttachedDevice, &kClass, nullptr, &name),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(IoManagerTest, BugCheckCallbacksRunAtHighLevelWhileRegistered) {
    // Static because the callbacks are capture-less lambdas converted to function pointers, so
    // they can only reach statics.
    static KIRQL seen_irql;
    static void* seen_buffer;
    static uint32_t seen_length;
    Machine::KernelThread kernel(*machine);
    KBUGCHECK_CALLBACK_RECORD record{};
    uint32_t data[2] = {};
    // Registering fails before KeInitializeCallbackRecord, and again once the record is already
    // registered.
    EXPECT_FALSE(KeRegisterBugCheckCallback(&record, [](void*, uint32_t) {}, data, 8, "t"));  // not initialised
    KeInitializeCallbackRecord(&record);
    ASSERT_TRUE(KeRegisterBugCheckCallback(
        &record,
        [](void* buffer, uint32_t length) {
            seen_irql = KeGetCurrentIrql();
            seen_buffer = buffer;
            seen_length = length;
        },
        data, sizeof data, "t"));
    EXPECT_FALSE(KeRegisterBugCheckCallback(&record, [](void*, uint32_t) {}, data, 8, "t"));  // twice
    // crash returns how many callbacks ran: one while registered and none after deregistering.
    EXPECT_EQ(machine->crash(), 1u);
    EXPECT_EQ(seen_irql, HIGH_LEVEL);
    EXPECT_EQ(seen_buffer, data);
    EXPECT_EQ(seen_length, sizeof data);
    // After the crash the caller's level is back to PASSIVE_LEVEL.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeDeregisterBugCheckCallback(&record));
    EXPECT_FALSE(KeDeregisterBugCheckCallback(&record));
    EXPECT_EQ(machine->crash(), 0u);
}

TEST_F(IoManagerTest, RaisedLevelLeftByACompletionIsLoweredBeforeTheClientReturns) {
    Handle handle = process->open("\\\\.\\testdev");
    // The next completion leaves the level raised; device_control must lower it again before
    // returning.
    io->raise_irql_at_next_completion();
    EXPECT_EQ(process->device_control(handle, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Driver faults the I/O manager stops the machine for, each with the message it dies with.
class IoManagerDeathTest : public IoManagerTest, public ::testing::WithParamInterface<struct DeathCase> {
public:
    // The handle is never closed, because the fault stops the machine during device_control.
    void send_one_request() {
        Handle handle = process->open("\\\\.\\testdev");
        process->device_control(handle, 1, 0);
    }
    void complete_twice() {
        script.complete_twice = true;
        send_one_request();
    }
    void forget_to_complete() {
        script.forget_to_complete = true;
        send_one_request();
    }
    // Built for the bus device's one location, sent to the top of the two-deep stack, whose
    // driver forwards it with a location of its own.
    void send_past_last_location() {
        // The request gets only the bus device's single location; test_dispatch's capability
        // branch copies the location to the next one, and none is left.
        Machine::KernelThread kernel(*machine);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK status{};
        IRP* irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, physical, nullptr, 0, nullptr, &event, &status);
        IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoCallDriver(physical->AttachedDevice, irp);
    }
};

// Named earlier as an incomplete type in WithParamInterface; it is complete here, before
// GetParam's members are used; fault is a member-function pointer called on the fixture.
struct DeathCase {
    const char* name;
    void (IoManagerDeathTest::*fault)();
    const char* message;
};

TEST_P(IoManagerDeathTest, StopsTheMachine) {
    // The threadsafe style re-runs the test binary for each death check, which a machine with
    // running threads needs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((this->*GetParam().fault)(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IoManagerDeathTest,
    ::testing::Values(DeathCase{"RequestCompletedTwice", &IoManagerDeathTest::complete_twice, "request completed twice"},
                      DeathCase{"RequestNeitherCompletedNorPending", &IoManagerDeathTest::forget_to_complete,
                                "without completing or pending"},
                      DeathCase{"RequestSentPastItsLastStackLocation", &IoManagerDeathTest::send_past_last_location,
                                "past its last stack location"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Clients of several processes at once ----

TEST_F(IoManagerTest, AHandleNamesAFileOnlyInTheProcessThatOpenedIt) {
    Handle mine = process->open("\\\\.\\testdev");
    ASSERT_TRUE(mine.valid());
    Process& other = machine->create_process();
    EXPECT_EQ(other.device_control(mine, 1, 0), STATUS_INVALID_HANDLE);
    // Closing a handle of another process leaves it open, as the per-process counts below show.
    other.close(mine);  // not its handle: nothing happens
    Handle theirs = other.open("\\\\.\\testdev");
    ASSERT_TRUE(theirs.valid());
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(process->device_control(theirs, 1, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(process->device_control(mine, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(io->open_handles(*process), 1u);
    EXPECT_EQ(io->open_handles(other), 1u);
}

// Each process's handle is closed by one thread while another still sends requests on it: every
// request answers success until the close and an invalid handle after it, and each file gets its
// cleanup and close exactly once, the close after its last request.
TEST_F(IoManagerTest, RequestsAndClosesOfManyProcessesAtOnce) {
    constexpr int kProcesses = 6;
    constexpr int kRequests = 400;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int p = 0; p < kProcesses; ++p) {
        Process& client = machine->create_process();
        Handle handle = client.open("\\\\.\\testdev");
        ASSERT_TRUE(handle.valid());
        // Shared by the sender and closer threads of one process and copied into both, so each
        // survives this loop iteration.
        auto sent = std::make_shared<std::atomic<int>>(0);
        threads.emplace_back([&client, handle, sent, &wrong] {
            bool closed = false;
            // The count rises after each request; the closer closes the handle once half of the
            // 400 requests are sent.
            for (int i = 0; i < kRequests; ++i, ++*sent) {
                NTSTATUS status = client.device_control(handle, 1, 0);
                // closed latches once: if a request answers success after an invalid handle, or
                // invalid before any close, it counts as wrong.
                if (status == STATUS_INVALID_HANDLE) closed = true;
                if (status != (closed ? STATUS_INVALID_HANDLE : STATUS_SUCCESS)) ++wrong;
            }
        });
        threads.emplace_back([&client, handle, sent] {
            while (*sent < kRequests / 2) std::this_thread::yield();
            client.close(handle);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    std::vector<uint8_t> seen = majors();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), IRP_MJ_CREATE), kProcesses);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), IRP_MJ_CLEANUP), kProcesses);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), IRP_MJ_CLOSE), kProcesses);
    // No request may be reported as still in flight once every handle is closed.
    for (const std::string& line : io->leaks()) EXPECT_EQ(line.find("in flight"), std::string::npos) << line;
}

// Request records go back for reuse from threads that end and from a thread that sends to two
// machines in turn: their number stays that of the threads at work, not of the requests sent.
TEST_F(IoManagerTest, RequestRecordsAreReusedByThreadsThatComeAndGoAndAcrossMachines) {
    Handle handle = process->open("\\\\.\\testdev");
    ASSERT_TRUE(handle.valid());
    // Fifty threads, each sending one request and ending, so records must come back from threads
    // that end.
    for (int i = 0; i < 50; ++i) std::thread([&] { EXPECT_EQ(process->device_control(handle, 1, 0), STATUS_SUCCESS); }).join();

    Machine second{MachineConfig{}};
    IoManager& second_io = platform::io_manager(second);
    ASSERT_EQ(second_io.load_driver(test_entry, u"\\REGISTRY\\MACHINE\\SYSTEM\\test", platform::kOtherDeviceVendorId,
                                    platform::kOtherDeviceDeviceId),
              STATUS_SUCCESS);
    Process& second_client = second.create_process();
    Handle second_handle = second_client.open("\\\\.\\testdev");
    ASSERT_TRUE(second_handle.valid());
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(process->device_control(handle, 1, 0), STATUS_SUCCESS);
        EXPECT_EQ(second_client.device_control(second_handle, 1, 0), STATUS_SUCCESS);
    }
    // Bounded by the threads at work, not by the roughly 250 requests each machine handled.
    EXPECT_LE(io->request_records(), 8u);
    EXPECT_LE(second_io.request_records(), 8u);
    second_client.close(second_handle);
    second.unload_driver();
    // After the close and the unload, the second machine reports no leaked objects.
    EXPECT_TRUE(second.leak_report().empty()) << ::testing::PrintToString(second.leak_report());
}

}  // namespace
