// Loading and unloading the driver, attaching boards and their names.
#include <algorithm>

#include "core/open_close.h"
#include "tests/shell/shell_fixture.h"
#include "win2000/driver/shell.h"

namespace shell_test {
namespace {

using platform::IoFault;
using platform::RegistryValue;

using EntryTest = ShellTest;

// With parameters_key false there is no parameters key to read, so tracing uses its defaults and
// the entry and exit lines each appear once in the log.
TEST_F(EntryTest, LoadInstallsTheRoutinesAndTracesToTheDefaultLog) {
    MachineConfig config;
    config.parameters_key = false;
    boot(1, config);
    std::string text = log();
    EXPECT_EQ(count_of(text, " DriverEntry ENTER\r\n"), 1u);
    EXPECT_EQ(count_of(text, " DriverEntry EXIT\r\n"), 1u);

    DRIVER_OBJECT* driver = io().driver_object();
    ASSERT_NE(driver, nullptr);
    // Every major function up to IRP_MJ_MAXIMUM_FUNCTION is checked. The seven listed ones have
    // their own routines; each of the others must point to the pass-through routine.
    for (uint8_t major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        PDRIVER_DISPATCH expected = kx7350_dispatch_pass_through;
        switch (major) {
            case IRP_MJ_CREATE: expected = kx7350_open; break;
            case IRP_MJ_CLOSE: expected = kx7350_close; break;
            case IRP_MJ_DEVICE_CONTROL: expected = kx7350_ioctl; break;
            case IRP_MJ_SHUTDOWN: expected = kx7350_shutdown; break;
            case IRP_MJ_CLEANUP: expected = kx7350_cleanup; break;
            case IRP_MJ_POWER: expected = kx7350_power; break;
            case IRP_MJ_PNP: expected = kx7350_pnp; break;
            default: break;
        }
        EXPECT_EQ(driver->MajorFunction[major], expected) << "major function " << int{major};
    }
    EXPECT_EQ(driver->DriverExtension->AddDevice, kx7350_attach);
    EXPECT_EQ(driver->DriverUnload, kx7350_unload);
}

TEST_F(EntryTest, DebugLevelWithoutEntryTracesKeepsEntryAndUnloadQuiet) {
    MachineConfig config;
    // Most significant byte first; level 2 of module 0 (bit 1) cleared.
    config.parameters["DebugLevel"] = RegistryValue::binary({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD});
    boot(1, config);
    // Unloading here also checks that the unload traces stay silent under the same mask.
    machine->unload_driver();
    std::string text = log();
    EXPECT_EQ(count_of(text, "DriverEntry"), 0u);
    EXPECT_EQ(count_of(text, "kx7350_unload"), 0u);
    EXPECT_EQ(count_of(text, "kx7350_attach status = 0\r\n"), 1u);  // module 0's other levels still trace
}

TEST_F(EntryTest, CrashCallbackIsRegisteredFromLoadToUnloadAndNothingIsLeft) {
    boot(2);
    // The machine reports one crash callback while the driver is loaded and none once it is
    // unloaded.
    EXPECT_EQ(machine->crash(), 1u);
    machine->unload_driver();
    EXPECT_EQ(machine->crash(), 0u);
    EXPECT_EQ(count_of(log(), " kx7350_unload EXIT\r\n"), 1u);
    // After unload no kernel allocation made by the driver may remain.
    EXPECT_EQ(machine->kernel_allocations(), std::vector<std::string>());
    EXPECT_EQ(io().live_devices(), io().bus_devices().size());  // only the bus's own devices remain
}

TEST_F(EntryTest, OtherMajorFunctionsGoToTheBusDriver) {
    boot(1);
    Handle handle = open_board(0);
    ASSERT_TRUE(handle.valid());
    // Read has no routine of its own, so the pass-through hands it to the bus driver; the bus
    // driver's STATUS_INVALID_DEVICE_REQUEST is what the client sees, and the bus driver records a
    // read request.
    EXPECT_EQ(io().send_file_request(*client, handle, IRP_MJ_READ), STATUS_INVALID_DEVICE_REQUEST);
    auto seen = io().bus_driver()->requests_seen(board_functions()[0]);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto s) { return s.major == IRP_MJ_READ; }));
}

using AttachTest = ShellTest;

TEST_F(AttachTest, BoardsAreNamedLinkedAndGivenADisabledInterface) {
    boot(2);
    // Board n is named \Device\kx735 followed by the digit n, and \DosDevices has a link of the
    // same name pointing at it.
    for (unsigned n = 0; n < 2; ++n) {
        std::string digit = std::to_string(n);
        EXPECT_TRUE(io().device_exists("\\Device\\kx735" + digit));
        EXPECT_EQ(io().link_target("\\DosDevices\\kx735" + digit), "\\Device\\kx735" + digit);
    }
    EXPECT_FALSE(io().device_exists("\\Device\\kx7352"));
    // Attach registers one interface per board and leaves it disabled.
    auto interfaces = io().interfaces();
    ASSERT_EQ(interfaces.size(), 2u);
    for (const auto& interface : interfaces) {
        EXPECT_FALSE(interface.enabled);
        EXPECT_NE(interface.symbolic_name.find("{4d36e96c-e325-11ce-bfc1-08002be10318}"), std::string::npos);
    }
    Handle handle = open_board(1);
    ASSERT_TRUE(handle.valid());
    // A board selection through either board reports the number of boards attached.
    EXPECT_EQ(select(handle).board_count, 2);
}

TEST_F(AttachTest, ForeignFunctionIsRefusedWithBothIdentifiers) {
    boot(2);
    // The function at location {0, 1, 0} belongs to the bus, not to a board, and its IDs differ
    // from the board's.
    DEVICE_OBJECT* other = io().bus_driver()->device_at({0, 1, 0});
    ASSERT_NE(other, nullptr);
    std::size_t devices = io().live_devices();
    // The refusal creates no device object and attaches nothing to the foreign function, and the
    // log shows both IDs in hex.
    EXPECT_EQ(io().add_and_start(other), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count_of(log(),
                       " ERROR: kx7350_attach Attempting to attach driver to non-KX7350 device. Vendor ID = 0x1234, "
                       "Device ID = 0x0002. Failing attach.\r\n"),
              1u);
    EXPECT_EQ(io().live_devices(), devices);
    EXPECT_EQ(other->AttachedDevice, nullptr);
}

TEST_F(AttachTest, BoardOfAnotherVendorIsRefused) {
    MachineConfig config;
    // The vendor ID alone differs, and attach refuses the board on it, so no device name is
    // created.
    config.vendor_id = 0x7351;  // the installation matches it; the driver knows better
    boot(1, config);
    EXPECT_EQ(count_of(log(), "Vendor ID = 0x7351, Device ID = 0x1004. Failing attach.\r\n"), 1u);
    EXPECT_FALSE(io().device_exists("\\Device\\kx7350"));
}

TEST_F(AttachTest, NinthBoardIsRefusedAndTheEighthEndsInSeven) {
    boot(8);
    // The eighth board gets number 7; the number replaces the last character of "kx7350" instead
    // of being added to it, so no name "kx73507" exists.
    EXPECT_TRUE(io().device_exists("\\Device\\kx7357"));
    EXPECT_EQ(io().link_target("\\DosDevices\\kx7357"), "\\Device\\kx7357");
    EXPECT_FALSE(io().device_exists("\\Device\\kx73507"));
    // The ninth: a board function presented once more while all eight numbers are taken.
    EXPECT_EQ(io().add_and_start(board_functions()[3]), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count_of(log(), " ERROR: kx7350_attach Too many boards\r\n"), 1u);
    Handle handle = open_board(0);
    EXPECT_EQ(select(handle).board_count, 8);
}

TEST_F(AttachTest, RemovedBoardsNumberGoesToTheNextBoard) {
    boot(3);
    auto functions = board_functions();
    Handle handle = open_board(0);
    // Removing board 1 deletes its name and link and drops the count to two; attaching the same
    // function again gets number 1 back.
    io().remove_device(functions[1]);
    EXPECT_FALSE(io().device_exists("\\Device\\kx7351"));
    EXPECT_EQ(io().link_target("\\DosDevices\\kx7351"), "");
    EXPECT_EQ(select(handle).board_count, 2);
    EXPECT_EQ(io().add_and_start(functions[1]), STATUS_SUCCESS);
    EXPECT_EQ(io().link_target("\\DosDevices\\kx7351"), "\\Device\\kx7351");
    EXPECT_EQ(select(handle).board_count, 3);

    // The lowest free number, whichever function comes.
    client->close(handle);
    // Boards 0 and 2 are then removed, so attaching function 2 gets the lowest free number, 0, not
    // its old number 2.
    io().remove_device(functions[0]);
    io().remove_device(functions[2]);
    EXPECT_EQ(io().add_and_start(functions[2]), STATUS_SUCCESS);
    EXPECT_EQ(record_of(functions[2])->per_device_index, 0u);
    EXPECT_TRUE(io().device_exists("\\Device\\kx7350"));
}

TEST_F(AttachTest, DetachRefusesWhatItCannotUndo) {
    boot(1);
    DEVICE_OBJECT* function = board_functions()[0];
    per_device* board = record_of(function);
    {
        Machine::KernelThread kernel(*machine);
        // A started board cannot be detached and a null record is refused; both calls fail and the
        // board stays in slot 0 of the board table.
        EXPECT_EQ(kx7350_detach(board), KX7350_DR_ERR_FAILED);
        EXPECT_EQ(kx7350_detach(nullptr), KX7350_DR_ERR_FAILED);
        EXPECT_EQ(kx7350_host()->board_table[0], board);
    }
    // Only a query stop followed by a stop lets detach go ahead.
    EXPECT_EQ(io().send_pnp(function, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(io().send_pnp(function, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    {
        Machine::KernelThread kernel(*machine);
        // The first detach clears the table slot, lowers the count and deletes the link; a second
        // detach of the same record fails as not attached.
        EXPECT_EQ(kx7350_detach(board), KX7350_DR_OK);
        EXPECT_EQ(kx7350_detach(board), KX7350_DR_ERR_FAILED);
        EXPECT_EQ(kx7350_host()->board_table[0], nullptr);
        EXPECT_EQ(kx7350_host()->board_count, 0u);
    }
    std::string text = log();
    EXPECT_EQ(count_of(text, " ERROR: kx7350_detach Attempt to detach a device that is started\r\n"), 1u);
    // The line for a null record carries --99 in its prefix, where the other lines carry the
    // board's numbers.
    EXPECT_EQ(count_of(text, "--99 ERROR: kx7350_detach per_device is NULL"), 1u);
    EXPECT_EQ(count_of(text, " ERROR: kx7350_detach Device not attached\r\n"), 1u);
    EXPECT_EQ(io().link_target("\\DosDevices\\kx7350"), "");

    // The rest of the remove path, which a detached board no longer reaches.
    Machine::KernelThread kernel(*machine);
    // The detached board is no longer reached by removal, so the test frees its interface name,
    // takes it off the stack and deletes its device object itself; detaching comes before the
    // delete.
    RtlFreeUnicodeString(&board->interface_name);
    IoDetachDevice(function);
    IoDeleteDevice(board->device_object);
}

TEST_F(AttachTest, EnumerationRequestCreatesNothing) {
    boot(0);
    Machine::KernelThread kernel(*machine);
    std::size_t devices = io().live_devices();
    // A null physical device object is taken as an enumeration request: attach returns
    // STATUS_NO_MORE_ENTRIES and creates no device.
    EXPECT_EQ(kx7350_attach(io().driver_object(), nullptr), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(io().live_devices(), devices);
    EXPECT_EQ(count_of(log(), " ERROR: kx7350_attach Enumeration request, returning NO_MORE_ENTRIES\r\n"), 1u);
}

// A failed attach leaves no device object, name, link, interface or memory behind, and the same
// function attaches afterwards.
struct AttachFailure {
    // Used as the test's name suffix.
    const char* name;
    // The I/O step that is made to fail when name_pool is false.
    IoFault fault;
    bool name_pool;  // fail the name builder's pool instead
    // The error line this failure must write exactly once.
    const char* line;
    // The status attach reports for this failure, matched in decimal in the attach status line.
    NTSTATUS status;
};

// Each instance runs the same test with one AttachFailure from the list below.
class AttachFailureTest : public ShellTest, public ::testing::WithParamInterface<AttachFailure> {};

TEST_P(AttachFailureTest, LeavesNothingBehind) {
    const AttachFailure& failure = GetParam();
    MachineConfig config;
    config.boards.resize(1);
    build(config);
    // The fault is set before the driver loads, so the first attach, made during load, meets it.
    if (failure.name_pool)
        machine->fail_allocations(platform::Allocator::nonpaged_pool);
    else
        io().fail(failure.fault);
    // Loading still succeeds even though the attach of the only board fails.
    ASSERT_EQ(machine->load_driver(), STATUS_SUCCESS);
    DEVICE_OBJECT* function = board_functions()[0];
    EXPECT_EQ(function->AttachedDevice, nullptr);
    // Only the bus driver's own device objects remain after the failed attach.
    EXPECT_EQ(io().live_devices(), io().bus_devices().size());
    EXPECT_FALSE(io().device_exists("\\Device\\kx7350"));
    EXPECT_EQ(io().link_target("\\DosDevices\\kx7350"), "");
    EXPECT_TRUE(io().interfaces().empty());
    std::string text = log();
    EXPECT_EQ(count_of(text, failure.line), 1u);
    EXPECT_EQ(count_of(text, "kx7350_attach status = " + std::to_string(failure.status) + "\r\n"), 1u);

    // The same function then attaches and opens, and after unload no kernel allocation is left.
    EXPECT_EQ(io().add_and_start(function), STATUS_SUCCESS);
    EXPECT_TRUE(open_board(0).valid());
    machine->unload_driver();
    EXPECT_EQ(machine->kernel_allocations(), std::vector<std::string>());
}

// In the NamePool case the fault field is not used, because name_pool makes the pool fail instead.
INSTANTIATE_TEST_SUITE_P(
    Steps, AttachFailureTest,
    ::testing::Values(
        AttachFailure{"DeviceObject", IoFault::create_device, false,
                      " ERROR: kx7350_attach IoCreateDevice() failed, ntstatus = -1073741670\r\n", STATUS_UNSUCCESSFUL},
        AttachFailure{"StackAttachment", IoFault::attach_to_stack, false,
                      " ERROR: kx7350_attach IoAttachDeviceToDeviceStack() failed. Fatal.\r\n",
                      STATUS_INSUFFICIENT_RESOURCES},
        AttachFailure{"Interface", IoFault::register_interface, false,
                      " ERROR: kx7350_attach IoRegisterDeviceInterface() failed\r\n", STATUS_UNSUCCESSFUL},
        AttachFailure{"NamePool", IoFault::create_device, true,
                      " ERROR: kx7350_attach kx7350_build_device_name() failed\r\n", STATUS_INSUFFICIENT_RESOURCES}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace shell_test
