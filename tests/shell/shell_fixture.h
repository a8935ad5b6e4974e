// A machine with boards and the loaded driver, a client process, and the ways the tests look at
// what happened: the trace log, the debugger output, the I/O manager's names and the bus
// driver's record of requests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "include/kx7350_ioctl.h"
#include "platform/io/io_manager.h"
#include "platform/io/pci_bus_driver.h"
#include "platform/board/board_model.h"
#include "platform/machine.h"
#include "tests/support/client.h"
#include "tests/support/machine.h"
#include "tests/support/trace_log.h"

namespace shell_test {

using platform::Handle;
using platform::IoManager;
using platform::Machine;
using platform::MachineConfig;
using platform::Process;
using kx7350_test::count_of;
using kx7350_test::kLogFile;

class ShellTest : public ::testing::Test {
protected:
    // A machine with `boards` single boards, the driver loaded, and one client process.
    void boot(unsigned boards, MachineConfig config = {}) {
        config.boards.resize(boards);
        build(std::move(config));
        ASSERT_EQ(machine->load_driver(), STATUS_SUCCESS);
    }
    void build(MachineConfig config) {
        machine = std::make_unique<Machine>(std::move(config));
        client = &machine->create_process();
    }

    IoManager& io() { return platform::io_manager(*machine); }
    std::string log() const { return machine->read_file(kLogFile); }
    std::string debugger() const {
        std::string all;
        for (const std::string& line : machine->debugger_lines()) all += line + "\n";
        return all;
    }

    // The bus devices of the boards' ASICs, in bus order: board function k is the k-th.
    std::vector<DEVICE_OBJECT*> board_functions() {
        std::vector<DEVICE_OBJECT*> list;
        for (DEVICE_OBJECT* device : io().bus_devices()) {
            uint16_t vendor = 0;
            uint16_t id = 0;
            io().bus_driver()->read_ids(device, &vendor, &id);
            if (vendor == machine->config().vendor_id && id == KX7350_PCI_DEVICE_ID) list.push_back(device);
        }
        return list;
    }
    // The driver's record of the board on a bus device (attached boards only).
    static per_device* record_of(DEVICE_OBJECT* physical_device) {
        return physical_device->AttachedDevice ? static_cast<per_device*>(physical_device->AttachedDevice->DeviceExtension)
                                               : nullptr;
    }
    per_device* board_record(unsigned function) { return record_of(board_functions().at(function)); }

    Handle open_board(unsigned number) { return kx7350_test::open_board(*client, number); }

    // Sends a request with `record` in fresh client memory (of the client, or of `process`) and
    // reads the record back.
    template <typename Record>
    NTSTATUS request(Handle handle, uint32_t code, Record* record, Process* process = nullptr) {
        return kx7350_test::request(process ? *process : *client, handle, code, record);
    }

    // Fails a board the way it happens in service: the board stops answering, and the full
    // reset that a client asks for finds it dead and marks it failed.
    void fail_board(unsigned number) {
        Handle handle = open_board(number);
        ASSERT_TRUE(handle.valid());
        machine->board(number).kill();
        full_reset(handle);
        client->close(handle);
    }
    // The board answers again; its return to full power resets it, which finds it alive and
    // clears the mark (requests on a failed board do not reset it).
    void revive_board(unsigned number) {
        machine->board(number).revive();
        ASSERT_EQ(machine->power_board(number, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3), STATUS_SUCCESS);
        ASSERT_EQ(machine->power_board(number, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0), STATUS_SUCCESS);
    }
    void full_reset(Handle handle) {
        Kx7350_dr_hw_reset reset{};
        reset.full = 1;
        ASSERT_EQ(request(handle, KX7350_DR_IOCTL_HW_RESET, &reset), STATUS_SUCCESS);
    }

    Kx7350_dr_board_select select(Handle handle) {
        Kx7350_dr_board_select record{0xFFFFFFFF, -2, -2};
        EXPECT_EQ(request(handle, KX7350_DR_IOCTL_BOARD_COUNT, &record), STATUS_SUCCESS);
        EXPECT_EQ(record.status, 0u);
        return record;
    }

    std::unique_ptr<Machine> machine;
    Process* client = nullptr;
};

}  // namespace shell_test
