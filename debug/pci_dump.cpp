// The PCI walk and the PCI dump.
#include "debug/pci_dump.h"

#include "core/records.h"
#include "platform/kernel/hal.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DEBUG);

namespace {

// Inclusive: the walk below probes buses 0 through 32, so 33 buses of 32 slots each.
constexpr int16_t kBusLast = 32;
constexpr int16_t kSlots = 32;
constexpr int16_t kFunctions = 8;
// Read as a dword, the header-type byte is bits 23-16, so its bit 7 lands on bit 23.
constexpr uint32_t kMultiFunction = 0x00800000;  // bit 7 of the header-type byte in dword 0x0C
// Room for the status names: all nine primary names together take 63 characters plus the
// terminator.
constexpr uint32_t kStatusTextSize = 80;

// One dword of configuration space; all ones when nothing answers.
uint32_t pci_read(int32_t bus, int32_t slot, int32_t function, uint32_t offset) {
    // Preset to all ones so that, if the call stores nothing, the caller sees the same value as an
    // empty position.
    uint32_t dword = 0xFFFFFFFF;
    // Device goes in bits 4-0 and function in bits 7-5, so device 3, function 2 gives 0x43.
    const uint32_t slot_number = (static_cast<uint32_t>(slot) & 31) | (static_cast<uint32_t>(function) & 7) << 5;
    HalGetBusDataByOffset(PCIConfiguration, static_cast<uint32_t>(bus), slot_number, &dword, offset, 4);
    return dword;
}

bool pci_present(int32_t bus, int32_t slot, int32_t function) {
    const uint32_t ids = pci_read(bus, slot, function, 0);
    // A vendor/device dword of all ones and one of zero both count as no function at this
    // position.
    return ids != 0xFFFFFFFF && ids != 0;
}

// Names one bit of a status dword. In dword 0x04, bits 31-16 are status and bits 2-0 are command
// enables. In a bridge's dword 0x1C only the upper half is status, so the command bits have no
// secondary name.
struct status_word {
    uint32_t bit;
    const char* primary;    // the board's line and the bridge's primary line
    const char* secondary;  // the bridge's secondary line; nullptr: not shown there
};
// Highest bit first; this order is the order of the names in the text.
constexpr status_word kStatusWords[] = {
    {31, "Det_PERR ", "Det_PERR "}, {30, "Sig_SERR ", "Rec_SERR "}, {29, "Rec_MA ", "Rec_MA "},
    {28, "Rec_TA ", "Rec_TA "},     {27, "Sig_TA ", "Sig_TA "},     {24, "Rec_PERR ", "Sig_PERR "},
    {2, "BMASTER ", nullptr},       {1, "MEM ", nullptr},           {0, "IO ", nullptr},
};

// Appends the name of each listed bit that is set, in table order, and leaves an empty string when
// none is. For example, 0x20000006 on a primary line gives "Rec_MA BMASTER MEM ".
void status_text(uint32_t dword, bool secondary, char* text) {
    text[0] = '\0';
    uint32_t length = 0;
    for (const status_word& word : kStatusWords) {
        const char* name = secondary ? word.secondary : word.primary;
        // A set bit with no name on the chosen line adds nothing.
        if (!name || !((dword >> word.bit) & 1)) continue;
        length += static_cast<uint32_t>(kx7350_format_to_buffer(text + length, kStatusTextSize - length, "%s", name));
    }
}

void dump_pci_status(per_device* pdev, uint32_t per_open_index) {
    char text[kStatusTextSize];
    const int32_t bridge_bus = static_cast<int16_t>(pdev->bridge_bus);
    const int32_t bridge_slot = static_cast<int16_t>(pdev->bridge_slot);

    // Only function 0 of the board's position is read.
    uint32_t dword = pci_read(static_cast<int16_t>(pdev->pci_bus), static_cast<int16_t>(pdev->pci_slot), 0, 0x04);
    status_text(dword, false, text);
    KX7350_LOG(LOG_ALWAYS, "KC7350 PCI status          : 0x%08X  %s\n", dword, text);

    dword = pci_read(bridge_bus, bridge_slot, 0, 0x04);
    status_text(dword, false, text);
    KX7350_LOG(LOG_ALWAYS, "Bridge primary PCI status  : 0x%08X  %s\n", dword, text);

    // Dword 0x1C of the bridge's header carries the secondary status in its upper half.
    dword = pci_read(bridge_bus, bridge_slot, 0, 0x1C);
    status_text(dword, true, text);
    KX7350_LOG(LOG_ALWAYS, "Bridge secondary PCI status: 0x%08X  %s\n", dword, text);
}

void dump_pci_config(per_device* pdev, uint32_t per_open_index) {
    // Bus and slot -1 ask the walk for its first function.
    int16_t bus = -1;
    int16_t slot = -1;
    int16_t function = 0;
    for (;;) {
        kx7350_find_next_PCI_device(pdev, &bus, &slot, &function);
        // The walk marks its end with bus and slot -1 and leaves function unchanged then.
        if (bus == -1 && slot == -1) break;
        KX7350_LOG(LOG_ALWAYS, "PCI Bus number %d, slot number %d, function %d\n", bus, slot, function);
        // Sixteen lines of four dwords cover the 256 bytes at offsets 0x00-0xFF.
        for (uint32_t base = 0; base < 0x100; base += 0x10)
            KX7350_LOG(LOG_ALWAYS, "    0x%04X: 0x%08X 0x%08X 0x%08X 0x%08X\n", base,
                       pci_read(bus, slot, function, base), pci_read(bus, slot, function, base + 4),
                       pci_read(bus, slot, function, base + 8), pci_read(bus, slot, function, base + 12));
    }
}

}  // namespace

// Resumes from the caller's position: first the untried functions of the same slot, then function
// 0 of each later slot and bus. Functions above 0 are found only by the first step. Example: from
// (0,3,0) with the multi-function bit set and only function 2 present, it answers (0,3,2). The
// next call tries functions 3-7, finds none, and scans on from (0,4).
int kx7350_find_next_PCI_device(per_device* pdev, int16_t* bus, int16_t* slot, int16_t* function) {
    KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);
    int32_t b = *bus;
    int32_t s = *slot;
    if (b != -1 && s != -1) {
        // Stays 8 when the slot is single-function or function is -1, so the loop below is skipped
        // and the scan moves to the next slot.
        int32_t first = kFunctions;  // no function of this slot left to probe
        if (*function == 0) {
            // The multi-function bit is read from function 0 only.
            if (pci_read(b, s, 0, 0x0C) & kMultiFunction) first = 1;
        } else if (*function != -1) {
            first = *function + 1;
        }
        for (int32_t f = first; f < kFunctions; ++f) {
            if (pci_present(b, s, f)) {
                *function = static_cast<int16_t>(f);
                KX7350_LOG(LOG_DETAIL, "Found next device at bus %d, slot %d, function %d\n", b, s, f);
                return KX7350_DR_OK;
            }
        }
        // Slot 32 here ends the inner loop at once, moving the scan to the next bus at slot 0.
        ++s;
    } else {
        b = 0;
        s = 0;
    }
    // The first bus resumes at the caller's slot; every later bus starts at slot 0.
    for (; b <= kBusLast; ++b, s = 0) {
        for (; s < kSlots; ++s) {
            if (pci_present(b, s, 0)) {
                *bus = static_cast<int16_t>(b);
                *slot = static_cast<int16_t>(s);
                *function = 0;
                KX7350_LOG(LOG_DETAIL, "Found next device at bus %d, slot %d, function %d\n", b, s, 0);
                return KX7350_DR_OK;
            }
        }
    }
    KX7350_LOG(LOG_DETAIL, "No more devices in system\n");
    *bus = -1;
    *slot = -1;
    // The end of the walk also answers 0; only bus and slot -1 tell it apart from a find.
    return KX7350_DR_OK;
}

int kx7350_debug_dump_PCI(per_device* pdev, uint32_t per_open_index, uint32_t mode) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    // Any mode other than the status mode, unknown values included, gives the configuration dump.
    if (mode == KX7350_DUMP_PCI_STATUS) dump_pci_status(pdev, per_open_index);
    else dump_pci_config(pdev, per_open_index);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}
