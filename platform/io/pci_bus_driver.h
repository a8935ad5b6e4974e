// The PCI bus driver of the stand-in: one physical device object per PCI function that is not a
// bridge, answering the Plug and Play requests a function driver sends down its stack:
// configuration reads and writes (IRP_MN_READ_CONFIG / IRP_MN_WRITE_CONFIG on configuration
// space 0), start, stop and remove, capabilities, and the device properties bus number and
// address. Everything else it completes with the status the request carries.
//
// Resources of a function (the start request's lists) come from its configuration space: each
// memory base address register, sized the way enumeration sizes it, and the interrupt line.
// Bus address equals physical address, so a memory range translates to itself; an interrupt on
// line L translates to the interrupt controller's vector for L at level 26 - (L mod 16), for
// every processor.
//
// Tests can make a function's bus driver complete later (on a thread of its own, at
// DISPATCH_LEVEL), fail configuration requests, capability queries and power requests, leave
// ranges out of its resource lists, and can see every request that reached a function. Power
// requests are completed here after the next one has been started (PoStartNextPowerIrp).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/io/io_manager.h"
#include "platform/pci/pci_bus.h"

namespace platform {

class PciBusDriver {
public:
    PciBusDriver(IoManager& io, PciBus& bus);
    ~PciBusDriver();
    PciBusDriver(const PciBusDriver&) = delete;
    PciBusDriver& operator=(const PciBusDriver&) = delete;

    // Creates the physical device objects of the functions that have none yet.
    void enumerate();
    // Physical device objects in bus, device, function order.
    std::vector<DEVICE_OBJECT*> devices() const;
    // The one at a location; nullptr when there is none.
    DEVICE_OBJECT* device_at(PciLocation location) const;
    bool location_of(DEVICE_OBJECT* physical_device, PciLocation* location) const;
    // The vendor and device identifiers read at enumeration.
    bool read_ids(DEVICE_OBJECT* physical_device, uint16_t* vendor_id, uint16_t* device_id) const;

    // The start request's resource lists of a function.
    struct Resources {
        std::vector<uint8_t> raw;         // a CM_RESOURCE_LIST
        std::vector<uint8_t> translated;  // the same, translated
    };
    Resources resources(DEVICE_OBJECT* physical_device) const;

    struct Behaviour {
        bool complete_later = false;              // answer STATUS_PENDING, complete on a thread
        NTSTATUS config_status = STATUS_SUCCESS;  // a failure here fails configuration requests
        NTSTATUS capabilities_status = STATUS_SUCCESS;
        NTSTATUS power_status = STATUS_SUCCESS;   // the answer to power requests
        // Left out of the start request's resource lists, as a misconfigured machine would:
        // memory ranges of this many bytes (0: none), the interrupt.
        uint64_t omit_memory_size = 0;
        bool omit_interrupt = false;
    };
    void set_behaviour(DEVICE_OBJECT* physical_device, Behaviour behaviour);

    struct Seen {
        uint8_t major;
        uint8_t minor;
    };
    std::vector<Seen> requests_seen(DEVICE_OBJECT* physical_device) const;

private:
    struct Function;
    static NTSTATUS dispatch(DEVICE_OBJECT* device, IRP* irp);
    NTSTATUS serve(Function& function, IRP* irp);
    void complete(Function& function, IRP* irp, NTSTATUS status, uintptr_t information);
    Function* function_of(DEVICE_OBJECT* device) const;

    IoManager& io_;
    PciBus& bus_;
    DRIVER_OBJECT driver_{};
    DRIVER_EXTENSION extension_{};
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Function>> functions_;
    std::vector<std::thread> completers_;
};

}  // namespace platform
