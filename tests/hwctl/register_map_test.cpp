// The register map held against the board's documented register tables, value by value: every
// register offset (by its row of the register-name table), every bit and value constant and
// every field of the registers and command words. The board model takes its offsets and bits
// from the same header, so a wrong value there would change driver and model alike; only
// these literals catch it.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hwctl/registers.h"

namespace {

// Each row is checked twice. The constant is held against the literal offset, and the literal
// offset and name are held against the driver's register_table at the same index, so a row's
// position in kRows matters as much as its values.
struct Row {
    const char* name;   // as the register-name table spells it
    uint32_t constant;  // the header's constant of that register
    uint32_t offset;    // the documented offset
};

// The register-name table in its documented order.
constexpr Row kRows[] = {
    {"TargetSwizzle", TargetSwizzle, 0x3F0},
    {"MemAcParam", MemAcParam, 0x3E0},
    {"MemRefr", MemRefr, 0x3E8},
    {"PciConfig0", PciConfig0, 0x000},
    {"PciConfig1", PciConfig1, 0x004},
    {"PciConfig2", PciConfig2, 0x008},
    {"PciConfig3", PciConfig3, 0x00C},
    {"PciConfig4", PciConfig4, 0x010},
    {"PciConfig5", PciConfig5, 0x014},
    {"PciConfig6", PciConfig6, 0x018},
    {"PciConfig7", PciConfig7, 0x01C},
    {"PciConfig8", PciConfig8, 0x020},
    {"PciConfig9", PciConfig9, 0x024},
    {"PciConfig10", PciConfig10, 0x028},
    {"PciConfig11", PciConfig11, 0x02C},
    {"PciConfig12", PciConfig12, 0x030},
    {"PciConfig13", PciConfig13, 0x034},
    {"PciConfig14", PciConfig14, 0x038},
    {"PciConfig15", PciConfig15, 0x03C},
    {"PciConfig16", PciConfig16, 0x040},
    {"MemoryBase", MemoryBase, 0x010},
    {"RegBase", RegBase, 0x018},
    {"PortControl", PortControl, 0x3F8},
    {"Port0pciBase", Port0pciBase, 0x400},
    {"Port0pciTop", Port0pciTop, 0x408},
    {"Port0ArrayBase", Port0ArrayBase, 0x410},
    {"Port0ArraySize", Port0ArraySize, 0x418},
    {"Port0ArrayOffsetModulus", Port0ArrayOffsetModulus, 0x420},
    {"Port0ArrayDimensions", Port0ArrayDimensions, 0x428},
    {"Port0RangeMin", Port0RangeMin, 0x430},
    {"Port0RangeMax", Port0RangeMax, 0x438},
    {"Port1pciBase", Port1pciBase, 0x440},
    {"Port1pciTop", Port1pciTop, 0x448},
    {"Port1ArrayBase", Port1ArrayBase, 0x450},
    {"Port1ArraySize", Port1ArraySize, 0x458},
    {"Port1ArrayOffsetModulus", Port1ArrayOffsetModulus, 0x460},
    {"Port1ArrayDimensions", Port1ArrayDimensions, 0x468},
    {"Port1RangeMin", Port1RangeMin, 0x470},
    {"Port1RangeMax", Port1RangeMax, 0x478},
    {"Port2pciBase", Port2pciBase, 0x480},
    {"Port2pciTop", Port2pciTop, 0x488},
    {"Port2ArrayBase", Port2ArrayBase, 0x490},
    {"Port2ArraySize", Port2ArraySize, 0x498},
    {"Port2ArrayOffsetModulus", Port2ArrayOffsetModulus, 0x4A0},
    {"Port2ArrayDimensions", Port2ArrayDimensions, 0x4A8},
    {"Port2RangeMin", Port2RangeMin, 0x4B0},
    {"Port2RangeMax", Port2RangeMax, 0x4B8},
    {"Port3pciBase", Port3pciBase, 0x4C0},
    {"Port3pciTop", Port3pciTop, 0x4C8},
    {"Port3ArrayBase", Port3ArrayBase, 0x4D0},
    {"Port3ArraySize", Port3ArraySize, 0x4D8},
    {"Port3ArrayOffsetModulus", Port3ArrayOffsetModulus, 0x4E0},
    {"Port3ArrayDimensions", Port3ArrayDimensions, 0x4E8},
    {"Port3RangeMin", Port3RangeMin, 0x4F0},
    {"Port3RangeMax", Port3RangeMax, 0x4F8},
    {"OutboundHostBase", OutboundHostBase, 0x300},
    {"OutboundHostLength", OutboundHostLength, 0x308},
    {"OutboundArrayBase", OutboundArrayBase, 0x310},
    {"OutboundArraySize", OutboundArraySize, 0x318},
    {"OutboundArrayOffsetModulus", OutboundArrayOffsetModulus, 0x320},
    {"OutboundArrayDimensions", OutboundArrayDimensions, 0x328},
    {"OutboundRangeMin", OutboundRangeMin, 0x330},
    {"OutboundRangeMax", OutboundRangeMax, 0x338},
    {"OutboundStatus", OutboundStatus, 0x340},
    {"OutboundControl", OutboundControl, 0x348},
    {"OutboundStart", OutboundStart, 0x350},
    {"InboundHostBase", InboundHostBase, 0x360},
    {"InboundHostLength", InboundHostLength, 0x368},
    {"InboundArrayBase", InboundArrayBase, 0x370},
    {"InboundArraySize", InboundArraySize, 0x378},
    {"InboundArrayOffsetModulus", InboundArrayOffsetModulus, 0x380},
    {"InboundArrayDimensions", InboundArrayDimensions, 0x388},
    {"InboundRangeMin", InboundRangeMin, 0x390},
    {"InboundRangeMax", InboundRangeMax, 0x398},
    {"InboundStatus", InboundStatus, 0x3A0},
    {"InboundControl", InboundControl, 0x3A8},
    {"InboundStart", InboundStart, 0x3B0},
    {"QueueControl", QueueControl, 0x1A8},
    {"QueueStatus", QueueStatus, 0x290},
    {"DmaInProducer", DmaInProducer, 0x100},
    {"DmaInConsumer", DmaInConsumer, 0x108},
    {"DmaInBase", DmaInBase, 0x110},
    {"DmaInSubBase", DmaInSubBase, 0x118},
    {"DmaInSubConsumer", DmaInSubConsumer, 0x120},
    {"DmaInSize", DmaInSize, 0x128},
    {"DmaInScratch", DmaInScratch, 0x130},
    {"RenderProducer", RenderProducer, 0x138},
    {"RenderConsumer", RenderConsumer, 0x140},
    {"RenderBase", RenderBase, 0x148},
    {"RenderSubBase", RenderSubBase, 0x150},
    {"RenderSubConsumer", RenderSubConsumer, 0x158},
    {"RenderSize", RenderSize, 0x160},
    {"RenderScratch", RenderScratch, 0x168},
    {"DmaOutProducer", DmaOutProducer, 0x170},
    {"DmaOutConsumer", DmaOutConsumer, 0x178},
    {"DmaOutBase", DmaOutBase, 0x180},
    {"DmaOutSubBase", DmaOutSubBase, 0x188},
    {"DmaOutSubConsumer", DmaOutSubConsumer, 0x190},
    {"DmaOutSize", DmaOutSize, 0x198},
    {"DmaOutScratch", DmaOutScratch, 0x1A0},
    {"MemoryManagement0", MemoryManagement0, 0x1B0},
    {"MemoryManagement1", MemoryManagement1, 0x1B8},
    {"MemoryManagement2", MemoryManagement2, 0x1C0},
    {"MemoryManagement3", MemoryManagement3, 0x1C8},
    {"MemoryManagement4", MemoryManagement4, 0x1D0},
    {"MemoryManagement5", MemoryManagement5, 0x1D8},
    {"MemoryManagement6", MemoryManagement6, 0x1E0},
    {"MemoryManagement7", MemoryManagement7, 0x1E8},
    {"ScratchDouble0", ScratchDouble0, 0x1F0},
    {"ScratchDouble1", ScratchDouble1, 0x1F8},
    {"ScratchDouble2", ScratchDouble2, 0x200},
    {"ScratchDouble3", ScratchDouble3, 0x208},
    {"Scratch0", Scratch0, 0x210},
    {"Scratch1", Scratch1, 0x218},
    {"Scratch2", Scratch2, 0x220},
    {"Scratch3", Scratch3, 0x228},
    {"Scratch4", Scratch4, 0x230},
    {"Scratch5", Scratch5, 0x238},
    {"Scratch6", Scratch6, 0x240},
    {"Scratch7", Scratch7, 0x248},
    {"Reset", Reset, 0x250},
    {"InterruptStatus", InterruptStatus, 0x258},
    {"InterruptMask", InterruptMask, 0x260},
    {"InterruptAddress", InterruptAddress, 0x268},
    {"HwStatus", HwStatus, 0x270},
    {"HwStatusMask", HwStatusMask, 0x278},
    {"SourceArrayBase", SourceArrayBase, 0x500},
    {"SourceArraySize", SourceArraySize, 0x508},
    {"SourceArrayOffsetModulus", SourceArrayOffsetModulus, 0x510},
    {"SourceArrayDimensions", SourceArrayDimensions, 0x518},
    {"SourceRangeMax / Min", SourceRangeMax_Min, 0x520},
    {"DestArrayBase", DestArrayBase, 0x530},
    {"DestArraySize", DestArraySize, 0x538},
    {"DestArrayOffsetModulus", DestArrayOffsetModulus, 0x540},
    {"DestArrayDimensions", DestArrayDimensions, 0x548},
    {"DestRangeMax / Min", DestRangeMax_Min, 0x550},
    {"VolumeArrayBase", VolumeArrayBase, 0x560},
    {"VolumeArraySize", VolumeArraySize, 0x568},
    {"VolumeArrayOffsetModulus", VolumeArrayOffsetModulus, 0x570},
    {"VolumeArrayDimensions", VolumeArrayDimensions, 0x578},
    {"VolumeRangeMin", VolumeRangeMin, 0x580},
    {"VolumeRangeMax", VolumeRangeMax, 0x588},
    {"VoxelFormat", VoxelFormat, 0x900},
    {"VoxelBorder", VoxelBorder, 0x908},
    {"Depth0ArrayBase", Depth0ArrayBase, 0x590},
    {"Depth0ArraySize", Depth0ArraySize, 0x598},
    {"Depth0ArrayOffsetModulus", Depth0ArrayOffsetModulus, 0x5A0},
    {"Depth0ArrayDimensions", Depth0ArrayDimensions, 0x5A8},
    {"Depth0InitRangeMin", Depth0InitRangeMin, 0x5B0},
    {"Depth0InitRangeMax", Depth0InitRangeMax, 0x5B8},
    {"Depth1ArrayBase", Depth1ArrayBase, 0x5C0},
    {"Depth1ArraySize", Depth1ArraySize, 0x5C8},
    {"Depth1ArrayOffsetModulus", Depth1ArrayOffsetModulus, 0x5D0},
    {"Depth1ArrayDimensions", Depth1ArrayDimensions, 0x5D8},
    {"Depth1InitRangeMin", Depth1InitRangeMin, 0x5E0},
    {"Depth1InitRangeMax", Depth1InitRangeMax, 0x5E8},
    {"Image0ArrayBase", Image0ArrayBase, 0x5F0},
    {"Image0ArraySize", Image0ArraySize, 0x5F8},
    {"Image0ArrayOffsetModulus", Image0ArrayOffsetModulus, 0x600},
    {"Image0ArrayDimensions", Image0ArrayDimensions, 0x608},
    {"Image0InitRangeMin", Image0InitRangeMin, 0x610},
    {"Image0InitRangeMax", Image0InitRangeMax, 0x618},
    {"Image1FieldSel / Image0FieldSel", Image1FieldSel_Image0FieldSel, 0x700},
    {"Image1ArrayBase", Image1ArrayBase, 0x620},
    {"Image1ArraySize", Image1ArraySize, 0x628},
    {"Image1ArrayOffsetModulus", Image1ArrayOffsetModulus, 0x630},
    {"Image1ArrayDimensions", Image1ArrayDimensions, 0x638},
    {"Image1InitRangeMin", Image1InitRangeMin, 0x640},
    {"Image1InitRangeMax", Image1InitRangeMax, 0x648},
    {"Transform", Transform, 0x6C0},
    {"CutPlane0_dCut_dYs / dXs", CutPlane0_dCut_dYs_dXs, 0x710},
    {"CutPlane0_dCut_dZv / dZs", CutPlane0_dCut_dZv_dZs, 0x71C},
    {"CutPlane0_max / min", CutPlane0_max_min, 0x720},
    {"CutPlane1_dCut_dYs / dXs", CutPlane1_dCut_dYs_dXs, 0x728},
    {"CutPlane1_dCut_dZv / dZs", CutPlane1_dCut_dZv_dZs, 0x734},
    {"CutPlane1_max / min", CutPlane1_max_min, 0x738},
    {"CutPlane2_dCut_dYs / dXs", CutPlane2_dCut_dYs_dXs, 0x740},
    {"CutPlane2_dCut_dZv / dZs", CutPlane2_dCut_dZv_dZs, 0x74C},
    {"CutPlane2_max / min", CutPlane2_max_min, 0x750},
    {"CutPlane3_dCut_dYs / dXs", CutPlane3_dCut_dYs_dXs, 0x758},
    {"CutPlane3_dCut_dZv / dZs", CutPlane3_dCut_dZv_dZs, 0x764},
    {"CutPlane3_max / min", CutPlane3_max_min, 0x768},
    {"CropControl / CutPlaneControl", CropControl_CutPlaneControl, 0x770},
    {"CropRangeXmax / Xmin", CropRangeXmax_Xmin, 0x778},
    {"CropRangeYmax / Ymin", CropRangeYmax_Ymin, 0x780},
    {"CropRangeZmax / Zmin", CropRangeZmax_Zmin, 0x788},
    {"TrimRangeXmax / Xmin", TrimRangeXmax_Xmin, 0x790},
    {"TrimRangeYmax / Ymin", TrimRangeYmax_Ymin, 0x798},
    {"TrimRangeZmax / Zmin", TrimRangeZmax_Zmin, 0x7A0},
    {"OriginXv8", OriginXv8, 0x7B0},
    {"OriginYv8", OriginYv8, 0x7B8},
    {"OriginZv8", OriginZv8, 0x7C0},
    {"dXv8_dXs", dXv8_dXs, 0x7C8},
    {"dYv8_dYs", dYv8_dYs, 0x7D0},
    {"dYv8_dXs", dYv8_dXs, 0x800},
    {"dXv8_dYs", dXv8_dYs, 0x808},
    {"dZv8_dZs", dZv8_dZs, 0x7D8},
    {"dXv8_dZs", dXv8_dZs, 0x7E0},
    {"dYv8_dZs", dYv8_dZs, 0x7E8},
    {"dYv8_dZv", dYv8_dZv, 0x7F0},
    {"dXv8_dZv", dXv8_dZv, 0x7F8},
    {"OriginDepth", OriginDepth, 0x810},
    {"dD_dXs", dD_dXs, 0x818},
    {"dD_dYs", dD_dYs, 0x820},
    {"dD_dZs", dD_dZs, 0x828},
    {"dD_dZv", dD_dZv, 0x830},
    {"ddXv8_dXs__dZs", ddXv8_dXs__dZs, 0x880},
    {"ddXv8_dYs__dZs", ddXv8_dYs__dZs, 0x888},
    {"ddYv8_dXs__dZs", ddYv8_dXs__dZs, 0x890},
    {"ddYv8_dYs__dZs", ddYv8_dYs__dZs, 0x898},
    {"ddXv8_dXs__dZv", ddXv8_dXs__dZv, 0x8A0},
    {"ddXv8_dYs__dZv", ddXv8_dYs__dZv, 0x8A8},
    {"ddYv8_dXs__dZv", ddYv8_dXs__dZv, 0x8B0},
    {"ddYv8_dYs__dZv", ddYv8_dYs__dZv, 0x8B8},
    {"ViewFrustumRangeMin", ViewFrustumRangeMin, 0x6B0},
    {"ViewFrustumRangeMax", ViewFrustumRangeMax, 0x6B8},
    {"LookupTableFormat1 / Format0", LookupTableFormat1_Format0, 0x910},
    {"LookupTableFormat3 / Format2", LookupTableFormat3_Format2, 0x918},
    {"Alu1 / Alu0", Alu1_Alu0, 0x920},
    {"Alu2", Alu2, 0x928},
    {"GradientControl / InterpolateControl", GradientControl_InterpolateControl, 0x9A0},
    {"GradientCorrection1 / 0", GradientCorrection1_0, 0x930},
    {"GradientCorrection2", GradientCorrection2, 0x938},
    {"GradientMagnitudeModulation", GradientMagnitudeModulation, 0x95C},
    {"GradientMagnitudeRange", GradientMagnitudeRange, 0x940},
    {"EyeVector", EyeVector, 0x948},
    {"SpecularColor", SpecularColor, 0x950},
    {"LightingCoefficient", LightingCoefficient, 0x958},
    {"EmptyThreshold / ErtThreshold", EmptyThreshold_ErtThreshold, 0x980},
    {"ImageControl / DepthControl", ImageControl_DepthControl, 0x9A8},
    {"AccumAlphaRange / SampleAlphaRange", AccumAlphaRange_SampleAlphaRange, 0x960},
    {"DepthInitValue1 / 0", DepthInitValue1_0, 0x968},
    {"ImageAccumValue", ImageAccumValue, 0x970},
    {"ImageLastValue", ImageLastValue, 0x978},
    {"SequencerDebug / Section", SequencerDebug_Section, 0x988},
    {"AddressOperand", AddressOperand, 0x990},
    {"RenderOperation", RenderOperation, 0x9B0},
    {"KX7350_REGISTER_NOT_FOUND", KX7350_REGISTER_TABLE_END, 0x001},
};

// Each constant is compared on its own with its literal. Two rows may share an offset, such as
// PciConfig4 and MemoryBase at 0x010 or PciConfig6 and RegBase at 0x018, and both still pass. The
// streamed name labels a failure, so a mismatch reads as, say, "QueueStatus" with both values.
TEST(RegisterMap, EveryRegisterHasItsDocumentedOffset) {
    for (const Row& row : kRows) EXPECT_EQ(row.constant, row.offset) << row.name;
}

// This compares the driver's name table with the literals, not with the header constants, so it
// fails on its own even when a constant and its table row drifted together. Swapping two rows
// fails both of their indices.
TEST(RegisterMap, TheNameTableHoldsEveryRowInItsDocumentedOrder) {
    // This is an ASSERT so that a count mismatch stops the test before the loop indexes
    // register_table past its end with kRows' larger size.
    ASSERT_EQ(std::size(kRows), std::size(register_table));
    for (std::size_t k = 0; k < std::size(kRows); ++k) {
        // Names are compared as C strings with EXPECT_STREQ, not as pointers. A table name
        // differing only in spacing, such as "SourceRangeMax/Min" against "SourceRangeMax / Min",
        // fails.
        EXPECT_EQ(register_table[k].offset, kRows[k].offset) << "row " << k;
        EXPECT_STREQ(register_table[k].name, kRows[k].name) << "row " << k;
    }
}

// The three queue blocks in kRows start at DmaInProducer 0x100, RenderProducer 0x138 and
// DmaOutProducer 0x170, each 0x38 apart, which is seven 8-byte registers. The window size 0x1000
// covers the highest offset in kRows, RenderOperation at 0x9B0.
TEST(RegisterMap, QueueBlocksAreSevenRegistersEveryThirtyEightHex) {
    EXPECT_EQ(KX7350_QUEUE_REGISTER_STRIDE, 0x38u);
    EXPECT_EQ(KX7350_QUEUE_COUNT, 3u);
    EXPECT_EQ(KX7350_REGISTER_WINDOW_SIZE, 0x1000u);
}

// The fields are 64 bits wide so that command words such as KX7350_CMD_CALL_WORD, which use bits
// 63-60, fit beside the 32-bit register values.
struct Value {
    const char* name;
    uint64_t constant;
    uint64_t documented;
};

// The # stringizes the constant's own token, so the name printed on failure is exactly the one
// written. DOCUMENTED(KX7350_SYNC_GE, 4) becomes Value{"KX7350_SYNC_GE", KX7350_SYNC_GE, 4}.
#define DOCUMENTED(constant, value) Value{#constant, constant, value}

// Some literals are tied to others by their bits. KX7350_QUEUE_CONTROL_ALL_RESET 0x38 is bits 3, 4
// and 5, the reset bit of each of the three queues. The call word 0x7000000000000000 is opcode 7
// in bits 63-60, and the return word is opcode 8 there. The soft reset 0xFD000000 differs from the
// hard one only in bit 25. The default interrupt mask 0x80377703 holds every bit of
// KX7350_INT_ERRORS 0x307703, plus bit 31 and bits 16 to 18.
constexpr Value kValues[] = {
    // QueueControl: bit q pauses queue q, bit 3 + q holds it in reset.
    DOCUMENTED(KX7350_QUEUE_CONTROL_PAUSE, 0x01),
    DOCUMENTED(KX7350_QUEUE_CONTROL_RESET, 0x08),
    DOCUMENTED(KX7350_QUEUE_CONTROL_ALL_RESET, 0x38),
    // QueueStatus: bit 8 + q, queue q halted after a pause; two-bit states.
    DOCUMENTED(KX7350_QUEUE_STATUS_HALTED, 0x100),
    DOCUMENTED(KX7350_QUEUE_STATE_RUNNING, 0),
    DOCUMENTED(KX7350_QUEUE_STATE_EMPTY, 1),
    DOCUMENTED(KX7350_QUEUE_STATE_PAUSED, 2),
    DOCUMENTED(KX7350_QUEUE_STATE_INVALID, 3),
    // Reset.
    DOCUMENTED(KX7350_RESET_HARD, 0xFF000000),
    DOCUMENTED(KX7350_RESET_SOFT, 0xFD000000),
    DOCUMENTED(KX7350_RESET_MEMORY, 0x03000000),
    DOCUMENTED(KX7350_RESET_RELEASE, 0),
    // HwStatus.
    DOCUMENTED(KX7350_HWSTATUS_DEAD, 0xFFFFFFFF),
    DOCUMENTED(KX7350_HWSTATUS_RENDER_HANG, 0x37),
    // InterruptStatus and InterruptMask.
    DOCUMENTED(KX7350_INT_PORT_MAP_ERROR, 1u << 0),
    DOCUMENTED(KX7350_INT_PCI_ERROR, 1u << 1),
    DOCUMENTED(KX7350_INT_SYNC_ERROR, 1u << 8),
    DOCUMENTED(KX7350_INT_COMMAND_ERROR, 1u << 12),
    DOCUMENTED(KX7350_INT_QUEUE_EVENT, 1u << 16),
    DOCUMENTED(KX7350_INT_DMA_PIO, 1u << 20 | 1u << 21),
    DOCUMENTED(KX7350_INT_BIT31, 1u << 31),
    DOCUMENTED(KX7350_INT_ERRORS, 0x307703),
    DOCUMENTED(KX7350_INT_MASK_DEFAULT, 0x80377703),
    // Command words: opcodes, and the flag and reserved bits in the high dword.
    DOCUMENTED(KX7350_CMD_NOOP, 0),
    DOCUMENTED(KX7350_CMD_DMA_OUT, 1),
    DOCUMENTED(KX7350_CMD_DMA_IN, 2),
    DOCUMENTED(KX7350_CMD_SYNC_REG, 3),
    DOCUMENTED(KX7350_CMD_LOAD_REG, 4),
    DOCUMENTED(KX7350_CMD_STORE_REG, 5),
    DOCUMENTED(KX7350_CMD_INCR_REG, 6),
    DOCUMENTED(KX7350_CMD_SUBROUTINE, 7),
    DOCUMENTED(KX7350_CMD_RETURN, 8),
    DOCUMENTED(KX7350_CMD_FLAG_I, 0x08000000),
    DOCUMENTED(KX7350_CMD_FLAG_A, 0x04000000),
    DOCUMENTED(KX7350_CMD_FLAG_H, 0x02000000),
    DOCUMENTED(KX7350_CMD_RESERVED_BIT, 0x01000000),
    DOCUMENTED(KX7350_CMD_TARGET_BOARD, 1),
    DOCUMENTED(KX7350_CMD_CALL_WORD, 0x7000000000000000),
    DOCUMENTED(KX7350_CMD_RETURN_WORD, 0x8000000000000000),
    // SyncReg compare codes, in the order of their mnemonics "FlLTLEEQGEGTNEPs".
    DOCUMENTED(KX7350_SYNC_FL, 0),
    DOCUMENTED(KX7350_SYNC_LT, 1),
    DOCUMENTED(KX7350_SYNC_LE, 2),
    DOCUMENTED(KX7350_SYNC_EQ, 3),
    DOCUMENTED(KX7350_SYNC_GE, 4),
    DOCUMENTED(KX7350_SYNC_GT, 5),
    DOCUMENTED(KX7350_SYNC_NE, 6),
    DOCUMENTED(KX7350_SYNC_PS, 7),
};

#undef DOCUMENTED

// The comparison is done in 64 bits after widening, so KX7350_HWSTATUS_DEAD must come out as
// 0xFFFFFFFF, not as sixty-four one bits.
TEST(RegisterMap, EveryBitAndValueIsTheDocumentedOne) {
    for (const Value& value : kValues) EXPECT_EQ(value.constant, value.documented) << value.name;
}

// A field from bit `low` to bit `high`: an extractor answers all ones for a word of all ones,
// 1 for the field's lowest bit alone and 0 for the bits just outside it.
struct Field {
    const char* name;
    // FIELD builds this from a lambda that captures nothing, which converts to a plain function
    // pointer. That is why a FIELD expression may use only its argument w.
    uint64_t (*extract)(uint64_t word);
    // high and low are inclusive bit numbers with high at least low, since the field's width is
    // computed as high - low + 1.
    unsigned high;
    unsigned low;
};

// The expression is pasted into the lambda body as written, so it must name the parameter w.
// FIELD("command cmp", kx7350_command_cmp(w), 15, 12) becomes a lambda returning
// kx7350_command_cmp(w).
#define FIELD(name, expression, high, low) Field{name, [](uint64_t w) -> uint64_t { return expression; }, high, low}

// Fields of different command kinds overlap on purpose: count 15-0 covers both reg 11-0 and cmp
// 15-12, and mask 55-12 covers value 47-16 and amount 31-12. Each extractor is checked alone. The
// queue-state extractors take the word cut to 32 bits and read two bits per queue at 2q.
const Field kFields[] = {
    FIELD("command opcode", kx7350_command_opcode(w), 63, 60),
    FIELD("command flag I", kx7350_command_flag_i(w), 59, 59),
    FIELD("command reg", kx7350_command_reg(w), 11, 0),
    FIELD("command count", kx7350_command_count(w), 15, 0),
    FIELD("command cmp", kx7350_command_cmp(w), 15, 12),
    FIELD("command value", kx7350_command_value(w), 47, 16),
    FIELD("command mask", kx7350_command_mask(w), 55, 12),
    FIELD("command amount", kx7350_command_amount(w), 31, 12),
    FIELD("queue 0 state", kx7350_queue_state(static_cast<uint32_t>(w), 0), 1, 0),
    FIELD("queue 1 state", kx7350_queue_state(static_cast<uint32_t>(w), 1), 3, 2),
    FIELD("queue 2 state", kx7350_queue_state(static_cast<uint32_t>(w), 2), 5, 4),
};

#undef FIELD

// For "command cmp" (15 to 12), the width is 4, so the all-ones word must give 0xF, bit 12 alone
// must give 1, and bits 11 and 16 alone must give 0. This catches an extractor that masks too wide
// or too narrow, or that does not shift the field down to bit 0.
TEST(RegisterMap, EveryFieldLiesInItsDocumentedBits) {
    for (const Field& field : kFields) {
        const unsigned width = field.high - field.low + 1;
        // The width-64 case is kept apart because 1ull << 64 is undefined. The widest field
        // listed, the 44-bit mask, takes the shift.
        const uint64_t ones = width == 64 ? ~0ull : (1ull << width) - 1;
        // Fields lying wholly below bit 32 get a 32-bit all-ones word. The queue-state extractors
        // cut their input to 32 bits anyway, and the expected ones for a low field do not depend
        // on bits above 31.
        const uint64_t all = field.high >= 32 ? ~0ull : 0xFFFFFFFFull;
        EXPECT_EQ(field.extract(all), ones) << field.name;
        // A lone lowest bit must read as 1, which shows the extractor shifts right by exactly low.
        // An extractor shifting one place short would answer 2.
        EXPECT_EQ(field.extract(1ull << field.low), 1u) << field.name;
        // This is guarded because low - 1 wraps to a huge unsigned count when low is 0, and
        // shifting by it is undefined.
        if (field.low > 0) {
            EXPECT_EQ(field.extract(1ull << (field.low - 1)), 0u) << field.name;
        }
        // This is guarded for the same reason at the top: a field ending at bit 63, such as the
        // opcode, has no bit above it, and 1ull << 64 is undefined.
        if (field.high < 63) {
            EXPECT_EQ(field.extract(1ull << (field.high + 1)), 0u) << field.name;
        }
    }
}

// HwStatus: a = bits 31-29, b = bits 28-26 give the memory, (8 << a) * (b + 1) * 16 MB; c = bits
// 24-22 the memory window, 1 << (c + 5) MB or none when c is 0.
TEST(RegisterMap, HwStatusSizesComeOutOfTheirDocumentedBits) {
    // Both sizes are expected from one status word, so each case also checks that the memory bits
    // do not leak into the window size and the reverse.
    struct Case {
        uint32_t hw_status;
        uint32_t memory_mb;
        uint32_t window_mb;
    };
    // Traced by the formula above: 0 gives a = b = 0, so 8 × 1 × 16 = 128 MB with no window.
    // 0xFC000000 sets bits 31-26, giving (8 << 7) × 8 × 16 = 131072 MB. 0x01C00000 sets bits
    // 24-22, so c = 7 and 1 << 12 = 4096 MB. The bit 25 and bit 21 cases sit just outside the
    // fields and must leave both sizes at the zero-word values.
    const Case cases[] = {
        {0x00000000, 128, 0},
        {0x20000000, 256, 0},           // a = 1
        {0x04000000, 256, 0},           // b = 1
        {0xFC000000, 128 * 128 * 8, 0}, // a = 7, b = 7
        {0x00400000, 128, 64},          // c = 1
        {0x01C00000, 128, 4096},        // c = 7
        {0x02000000, 128, 0},           // bit 25 belongs to no field
        {0x00200000, 128, 0},           // bit 21 neither
    };
    for (const Case& c : cases) {
        // std::hex applies only to this failure message's stream and prints the status word in the
        // form the case table uses.
        EXPECT_EQ(kx7350_hwstatus_memory_mb(c.hw_status), c.memory_mb) << std::hex << c.hw_status;
        EXPECT_EQ(kx7350_hwstatus_window_mb(c.hw_status), c.window_mb) << std::hex << c.hw_status;
    }
}

}  // namespace
