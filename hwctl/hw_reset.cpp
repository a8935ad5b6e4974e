// Hardware reset: the Reset register, the default register tables and the bus reset.
#include "hwctl/hw_reset.h"

#include "core/records.h"
#include "hwctl/bus_pulse.h"
#include "hwctl/config_cycles.h"
#include "hwctl/registers.h"

KX7350_TRACE_MODULE(KX7350_MODULE_PCI);

// Render-state defaults, the scratch registers and the DMA controls, as 32-bit writes; the
// halves of 64-bit registers are separate rows.
const hw_reset_row32 hw_reset_table_a[KX7350_HW_RESET_TABLE_A_ROWS] = {
    {0x728, 0x00000000},  // CutPlane1_dCut_dYs / dXs
    {0x72C, 0x00000000},  // high half of CutPlane1_dCut_dYs / dXs
    {0x730, 0x00000000},  // (no name in the register table)
    {0x734, 0x00000000},  // CutPlane1_dCut_dZv / dZs
    {0x738, 0x00000000},  // CutPlane1_max / min
    {0x73C, 0x00000000},  // high half of CutPlane1_max / min
    {0x740, 0x00000000},  // CutPlane2_dCut_dYs / dXs
    {0x744, 0x00000000},  // high half of CutPlane2_dCut_dYs / dXs
    {0x748, 0x00000000},  // (no name in the register table)
    {0x74C, 0x00000000},  // CutPlane2_dCut_dZv / dZs
    {0x750, 0x00000000},  // CutPlane2_max / min
    {0x754, 0x00000000},  // high half of CutPlane2_max / min
    {0x758, 0x00000000},  // CutPlane3_dCut_dYs / dXs
    {0x75C, 0x00000000},  // high half of CutPlane3_dCut_dYs / dXs
    {0x760, 0x00000000},  // (no name in the register table)
    {0x764, 0x00000000},  // CutPlane3_dCut_dZv / dZs
    {0x768, 0x00000000},  // CutPlane3_max / min
    {0x76C, 0x00000000},  // high half of CutPlane3_max / min
    {0x770, 0x00000000},  // CropControl / CutPlaneControl
    {0x774, 0x00000000},  // high half of CropControl / CutPlaneControl
    {0x778, 0x00000000},  // CropRangeXmax / Xmin
    {0x77C, 0x00000000},  // high half of CropRangeXmax / Xmin
    {0x780, 0x00000000},  // CropRangeYmax / Ymin
    {0x784, 0x00000000},  // high half of CropRangeYmax / Ymin
    {0x788, 0x00000000},  // CropRangeZmax / Zmin
    {0x78C, 0x00000000},  // high half of CropRangeZmax / Zmin
    {0x790, 0xFFC00000},  // TrimRangeXmax / Xmin
    {0x794, 0x003FFFFF},  // high half of TrimRangeXmax / Xmin
    {0x798, 0xFFC00000},  // TrimRangeYmax / Ymin
    {0x79C, 0x003FFFFF},  // high half of TrimRangeYmax / Ymin
    {0x7A0, 0xFFC00000},  // TrimRangeZmax / Zmin
    {0x7A4, 0x003FFFFF},  // high half of TrimRangeZmax / Zmin
    {0x908, 0x00000000},  // VoxelBorder
    {0x910, 0x26141210},  // LookupTableFormat1 / Format0
    {0x914, 0x26141210},  // high half of LookupTableFormat1 / Format0
    {0x918, 0x26141210},  // LookupTableFormat3 / Format2
    {0x91C, 0x26141210},  // high half of LookupTableFormat3 / Format2
    {0x920, 0x03030303},  // Alu1 / Alu0
    {0x924, 0x03030303},  // high half of Alu1 / Alu0
    {0x928, 0x03030303},  // Alu2
    {0x930, 0x00000000},  // GradientCorrection1 / 0
    {0x934, 0x00000000},  // high half of GradientCorrection1 / 0
    {0x938, 0x00000000},  // GradientCorrection2
    {0x958, 0x00000000},  // LightingCoefficient
    {0x95C, 0x00000000},  // GradientMagnitudeModulation
    {0x960, 0x00000000},  // AccumAlphaRange / SampleAlphaRange
    {0x964, 0x00000000},  // high half of AccumAlphaRange / SampleAlphaRange
    {0x968, 0x00000000},  // DepthInitValue1 / 0
    {0x96C, 0x00000000},  // high half of DepthInitValue1 / 0
    {0x980, 0x00000000},  // EmptyThreshold / ErtThreshold
    {0x984, 0x00000000},  // high half of EmptyThreshold / ErtThreshold
    {0x988, 0x00000505},  // SequencerDebug / Section
    {0x9A0, 0x11111111},  // GradientControl / InterpolateControl
    {0x9A4, 0x00000200},  // high half of GradientControl / InterpolateControl
    {0x9A8, 0x00030300},  // ImageControl / DepthControl
    {0x9AC, 0x10100000},  // high half of ImageControl / DepthControl
    {0x210, 0x00000000},  // Scratch0
    {0x218, 0x00000000},  // Scratch1
    {0x220, 0x00000000},  // Scratch2
    {0x228, 0x00000000},  // Scratch3
    {0x230, 0x00000000},  // Scratch4
    {0x238, 0x00000000},  // Scratch5
    {0x240, 0x00000000},  // Scratch6
    {0x248, 0x00000000},  // Scratch7
    {0x348, 0x00000001},  // OutboundControl
    {0x3A8, 0x00000001},  // InboundControl
    {KX7350_HW_RESET_TABLE_END, 0},
};

// Render arrays and the view and sampling registers, as 64-bit writes.
const hw_reset_row64 hw_reset_table_b[KX7350_HW_RESET_TABLE_B_ROWS] = {
    {0x560, 0x0000000000000000ull},  // VolumeArrayBase
    {0x568, 0x0000001F001F001Full},  // VolumeArraySize
    {0x570, 0x0000000000000000ull},  // VolumeArrayOffsetModulus
    {0x580, 0x0000000000000000ull},  // VolumeRangeMin
    {0x588, 0x0000001F001F001Full},  // VolumeRangeMax
    {0x590, 0x0000000000000000ull},  // Depth0ArrayBase
    {0x598, 0x0000000000000000ull},  // Depth0ArraySize
    {0x5A0, 0x0000000000000000ull},  // Depth0ArrayOffsetModulus
    {0x5B0, 0x0000000000000000ull},  // Depth0InitRangeMin
    {0x5B8, 0x0000FFFFFFFFFFFFull},  // Depth0InitRangeMax
    {0x5C0, 0x0000000000000000ull},  // Depth1ArrayBase
    {0x5C8, 0x0000000000000000ull},  // Depth1ArraySize
    {0x5D0, 0x0000000000000000ull},  // Depth1ArrayOffsetModulus
    {0x5E0, 0x0000000000000000ull},  // Depth1InitRangeMin
    {0x5E8, 0x0000FFFFFFFFFFFFull},  // Depth1InitRangeMax
    {0x5F0, 0x0000000000000000ull},  // Image0ArrayBase
    {0x5F8, 0x000000000023002Full},  // Image0ArraySize
    {0x600, 0x0000000000000000ull},  // Image0ArrayOffsetModulus
    {0x610, 0x0000000000000000ull},  // Image0InitRangeMin
    {0x618, 0x0000FFFFFFFFFFFFull},  // Image0InitRangeMax
    {0x620, 0x0000000000000000ull},  // Image1ArrayBase
    {0x628, 0x0000000000000000ull},  // Image1ArraySize
    {0x630, 0x0000000000000000ull},  // Image1ArrayOffsetModulus
    {0x640, 0x0000000000000000ull},  // Image1InitRangeMin
    {0x648, 0x0000FFFFFFFFFFFFull},  // Image1InitRangeMax
    {0x6B0, 0x0000000000000000ull},  // ViewFrustumRangeMin
    {0x6B8, 0x0000002300230023ull},  // ViewFrustumRangeMax
    {0x7B0, 0x0000000000000000ull},  // OriginXv8
    {0x7B8, 0x0000000000000000ull},  // OriginYv8
    {0x7C0, 0x0000000000000000ull},  // OriginZv8
    {0x7C8, 0x0000000000000000ull},  // dXv8_dXs
    {0x7D0, 0x0000000000000000ull},  // dYv8_dYs
    {0x7D8, 0x0000000000000000ull},  // dZv8_dZs
    {0x7E0, 0x0000000000000000ull},  // dXv8_dZs
    {0x7E8, 0x0000000000000000ull},  // dYv8_dZs
    {0x7F0, 0x0000000000000000ull},  // dYv8_dZv
    {0x7F8, 0x0000000000000000ull},  // dXv8_dZv
    {0x800, 0x0000000000000000ull},  // dYv8_dXs
    {0x808, 0x0000000000000000ull},  // dXv8_dYs
    {0x810, 0x0000000000000000ull},  // OriginDepth
    {0x818, 0x0000000000000000ull},  // dD_dXs
    {0x820, 0x0000000000000000ull},  // dD_dYs
    {0x828, 0x0000000000000000ull},  // dD_dZs
    {0x830, 0x0000000000000000ull},  // dD_dZv
    {0x880, 0x0000000000000000ull},  // ddXv8_dXs__dZs
    {0x888, 0x0000000000000000ull},  // ddXv8_dYs__dZs
    {0x890, 0x0000000000000000ull},  // ddYv8_dXs__dZs
    {0x898, 0x0000000000000000ull},  // ddYv8_dYs__dZs
    {0x8A0, 0x0000000000000000ull},  // ddXv8_dXs__dZv
    {0x8A8, 0x0000000000000000ull},  // ddXv8_dYs__dZv
    {0x8B0, 0x0000000000000000ull},  // ddYv8_dXs__dZv
    {0x8B8, 0x0000000000000000ull},  // ddYv8_dYs__dZv
    {0x900, 0x0000000010101010ull},  // VoxelFormat
    {0x940, 0x0000000000000000ull},  // GradientMagnitudeRange
    {0x948, 0xFFC0000000000000ull},  // EyeVector
    {0x950, 0x00000FF00FF00FF0ull},  // SpecularColor
    {0x970, 0x0000000000000000ull},  // ImageAccumValue
    {0x978, 0x0000000000000000ull},  // ImageLastValue
    {KX7350_HW_RESET_TABLE_END, 0},
};

int kx7350_hw_reset(per_device* pdev, uint32_t per_open_index, uint32_t hw_run_state, uint32_t hw_interrupt_state,
                    uint32_t hw_memory_state) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    KX7350_LOG(LOG_INFO, "hw_run_state       = %s\n", hw_run_state == HALT ? "HALT" : "RUN");
    KX7350_LOG(LOG_INFO, "hw_interrupt_state = %s\n", hw_interrupt_state == ENABLE ? "ENABLE" : "DISABLE");
    KX7350_LOG(LOG_INFO, "hw_memory_state    = %s\n", hw_memory_state == HARD ? "HARD" : "SOFT");

    // Never while a pulse of a bridge's secondary bus is under way: the board's window may be gone
    // until the pulse has restored it, and its reads of all ones would mark it failed.
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_ENTER(po, kx7350_host()->bus_reset_mutex);
    uint32_t reset_value = hw_memory_state == HARD ? KX7350_RESET_HARD : KX7350_RESET_SOFT;
    kx7350_register_write32(pdev, Reset, reset_value);
    // Counted for those that need to know whether the render engine was stopped since they queued
    // a copy: a reset of a queue alone leaves the copy the engine runs going.
    __atomic_add_fetch(&pdev->board_resets, 1u, __ATOMIC_RELEASE);
    KeStallExecutionProcessor(250);

    int result = KX7350_DR_OK;
    if (hw_run_state == RUN) {
        uint32_t read_back = kx7350_register_read32(pdev, Reset);
        if (read_back != reset_value) {
            KX7350_LOG(LOG_ERROR, "Reset register mismatch. Wrote 0x%0X, read 0x%0X. Trying again\n", reset_value,
                       read_back);
            kx7350_register_write32(pdev, Reset, reset_value);
            read_back = kx7350_register_read32(pdev, Reset);
            if (read_back != reset_value)
                KX7350_LOG(LOG_ERROR, "Reset didn't take. Wrote 0x%0X, read 0x%0X.\n", reset_value, read_back);
        }
        kx7350_register_write32(pdev, Reset, KX7350_RESET_RELEASE);
        KeStallExecutionProcessor(100);

        // Written once, with its final value: board selection and the configuration request read
        // the mark without the board mutex and must never see a dead board as working.
        const bool dead = kx7350_register_read32(pdev, HwStatus) == KX7350_HWSTATUS_DEAD;
        __atomic_store_n(&pdev->hardware_dead, dead ? 1u : 0u, __ATOMIC_RELAXED);
        if (dead) {
            KX7350_LOG(LOG_ERROR, "total hardware failure.\n");
            KX7350_LOG(LOG_ALWAYS, "You must restart your machine.\n");
            result = KX7350_DR_ERR_HW_DEAD;
        } else {
            kx7350_register_write64(pdev, InterruptAddress, 0);
            // The interrupt routine reads the mask without a lock.
            __atomic_store_n(&pdev->interrupt_mask, 0u, __ATOMIC_RELAXED);
            if (hw_interrupt_state == ENABLE) {
                __atomic_store_n(&pdev->interrupt_mask, KX7350_INT_MASK_DEFAULT, __ATOMIC_RELAXED);
                kx7350_register_write32(pdev, InterruptMask, KX7350_INT_MASK_DEFAULT);
            }
            kx7350_register_write32(pdev, TargetSwizzle, 0);
            kx7350_register_write32(pdev, QueueControl, KX7350_QUEUE_CONTROL_ALL_RESET);
            kx7350_register_write32(pdev, PortControl, 0);
            for (const hw_reset_row32* row = hw_reset_table_a; row->offset != KX7350_HW_RESET_TABLE_END; ++row)
                kx7350_register_write32(pdev, row->offset, row->value);
            for (const hw_reset_row64* row = hw_reset_table_b; row->offset != KX7350_HW_RESET_TABLE_END; ++row)
                kx7350_register_write64(pdev, row->offset, row->value);
        }
    } else if (hw_run_state != HALT) {
        KX7350_LOG(LOG_ERROR, "Bad hw_run_state = %d\n", static_cast<int>(hw_run_state));
        result = KX7350_DR_ERR_BAD_ARG;
    }
    MUTEX_EXIT(po, kx7350_host()->bus_reset_mutex);

    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

namespace {

// The board's own dwords all go back, and it decodes its windows and masters the bus again.
void restore_saved_configuration(per_device* pdev, const uint32_t saved[KX7350_CONFIG_DWORDS]) {
    kx7350_config_restore(pdev->pci_bus, pdev->pci_slot, saved,
                          saved[1] | KX7350_PCI_COMMAND_MEMORY_AND_MASTER);
}

// Busy stalls: the reset is held 10 ms and the bus settles for 500 ms.
constexpr bus_pulse_plan kBusReset = {10000, 500000, false, restore_saved_configuration};

}  // namespace

int kx7350_hw_bus_reset(per_device* pdev, uint32_t per_open_index) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    if (pdev->bridge_slot != 0xFFFF && pdev->bridge_bus != 0xFFFF) {
        KX7350_LOG(LOG_ERROR, "Forcing bus reset\n");
        kx7350_bus_pulse(pdev, per_open_index, &kBusReset);
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}
