// The board's hardware contract, one copy for the driver, the board model and the tests:
// register offsets of the 4 KB register window (BAR1), register bits and values, the 64-bit
// command-word format, the fixed command sequences of the inter-queue semaphore, the
// register-name table, and the driver's four register-access operations.
//
// Access rule: a 64-bit register is moved as two 32-bit transfers, the low half at the
// register's offset first, then the high half at offset + 4. Counters and control registers
// are accessed through their low 32 bits only.
#pragma once

#include <cstdint>

struct per_device;

inline constexpr uint32_t KX7350_REGISTER_WINDOW_SIZE = 0x1000;
inline constexpr uint32_t KX7350_QUEUE_COUNT = 3;
inline constexpr uint32_t KX7350_QUEUE_REGISTER_STRIDE = 0x38;

// ---- Register offsets (names as the register-name table spells them; "A / B" becomes A_B) ----
// Image of the PCI configuration header (dumps only); MemoryBase and RegBase name the
// window base registers of that image.
inline constexpr uint32_t PciConfig0 = 0x000;
inline constexpr uint32_t PciConfig1 = 0x004;
inline constexpr uint32_t PciConfig2 = 0x008;
inline constexpr uint32_t PciConfig3 = 0x00C;
inline constexpr uint32_t PciConfig4 = 0x010;
inline constexpr uint32_t MemoryBase = 0x010;
inline constexpr uint32_t PciConfig5 = 0x014;
inline constexpr uint32_t PciConfig6 = 0x018;
inline constexpr uint32_t RegBase = 0x018;
inline constexpr uint32_t PciConfig7 = 0x01C;
inline constexpr uint32_t PciConfig8 = 0x020;
inline constexpr uint32_t PciConfig9 = 0x024;
inline constexpr uint32_t PciConfig10 = 0x028;
inline constexpr uint32_t PciConfig11 = 0x02C;
inline constexpr uint32_t PciConfig12 = 0x030;
inline constexpr uint32_t PciConfig13 = 0x034;
inline constexpr uint32_t PciConfig14 = 0x038;
inline constexpr uint32_t PciConfig15 = 0x03C;
inline constexpr uint32_t PciConfig16 = 0x040;

// Command-queue register blocks: queue q's block is the queue-0 block + 0x38 * q.
inline constexpr uint32_t DmaInProducer = 0x100;
inline constexpr uint32_t DmaInConsumer = 0x108;
inline constexpr uint32_t DmaInBase = 0x110;
inline constexpr uint32_t DmaInSubBase = 0x118;
inline constexpr uint32_t DmaInSubConsumer = 0x120;
inline constexpr uint32_t DmaInSize = 0x128;
inline constexpr uint32_t DmaInScratch = 0x130;
inline constexpr uint32_t RenderProducer = 0x138;
inline constexpr uint32_t RenderConsumer = 0x140;
inline constexpr uint32_t RenderBase = 0x148;
inline constexpr uint32_t RenderSubBase = 0x150;
inline constexpr uint32_t RenderSubConsumer = 0x158;
inline constexpr uint32_t RenderSize = 0x160;
inline constexpr uint32_t RenderScratch = 0x168;
inline constexpr uint32_t DmaOutProducer = 0x170;
inline constexpr uint32_t DmaOutConsumer = 0x178;
inline constexpr uint32_t DmaOutBase = 0x180;
inline constexpr uint32_t DmaOutSubBase = 0x188;
inline constexpr uint32_t DmaOutSubConsumer = 0x190;
inline constexpr uint32_t DmaOutSize = 0x198;
inline constexpr uint32_t DmaOutScratch = 0x1A0;

// Control, status and scratch registers.
inline constexpr uint32_t QueueControl = 0x1A8;
inline constexpr uint32_t MemoryManagement0 = 0x1B0;
inline constexpr uint32_t MemoryManagement1 = 0x1B8;
inline constexpr uint32_t MemoryManagement2 = 0x1C0;
inline constexpr uint32_t MemoryManagement3 = 0x1C8;
inline constexpr uint32_t MemoryManagement4 = 0x1D0;
inline constexpr uint32_t MemoryManagement5 = 0x1D8;
inline constexpr uint32_t MemoryManagement6 = 0x1E0;
inline constexpr uint32_t MemoryManagement7 = 0x1E8;
inline constexpr uint32_t ScratchDouble0 = 0x1F0;
inline constexpr uint32_t ScratchDouble1 = 0x1F8;
inline constexpr uint32_t ScratchDouble2 = 0x200;
inline constexpr uint32_t ScratchDouble3 = 0x208;
inline constexpr uint32_t Scratch0 = 0x210;
inline constexpr uint32_t Scratch1 = 0x218;
inline constexpr uint32_t Scratch2 = 0x220;
inline constexpr uint32_t Scratch3 = 0x228;
inline constexpr uint32_t Scratch4 = 0x230;
inline constexpr uint32_t Scratch5 = 0x238;
inline constexpr uint32_t Scratch6 = 0x240;
inline constexpr uint32_t Scratch7 = 0x248;
inline constexpr uint32_t Reset = 0x250;
inline constexpr uint32_t InterruptStatus = 0x258;
inline constexpr uint32_t InterruptMask = 0x260;
inline constexpr uint32_t InterruptAddress = 0x268;
inline constexpr uint32_t HwStatus = 0x270;
inline constexpr uint32_t HwStatusMask = 0x278;
inline constexpr uint32_t QueueStatus = 0x290;

// DMA engines: the Outbound (board to host) and Inbound (host to board) blocks.
inline constexpr uint32_t OutboundHostBase = 0x300;
inline constexpr uint32_t OutboundHostLength = 0x308;
inline constexpr uint32_t OutboundArrayBase = 0x310;
inline constexpr uint32_t OutboundArraySize = 0x318;
inline constexpr uint32_t OutboundArrayOffsetModulus = 0x320;
inline constexpr uint32_t OutboundArrayDimensions = 0x328;
inline constexpr uint32_t OutboundRangeMin = 0x330;
inline constexpr uint32_t OutboundRangeMax = 0x338;
inline constexpr uint32_t OutboundStatus = 0x340;
inline constexpr uint32_t OutboundControl = 0x348;
inline constexpr uint32_t OutboundStart = 0x350;
inline constexpr uint32_t InboundHostBase = 0x360;
inline constexpr uint32_t InboundHostLength = 0x368;
inline constexpr uint32_t InboundArrayBase = 0x370;
inline constexpr uint32_t InboundArraySize = 0x378;
inline constexpr uint32_t InboundArrayOffsetModulus = 0x380;
inline constexpr uint32_t InboundArrayDimensions = 0x388;
inline constexpr uint32_t InboundRangeMin = 0x390;
inline constexpr uint32_t InboundRangeMax = 0x398;
inline constexpr uint32_t InboundStatus = 0x3A0;
inline constexpr uint32_t InboundControl = 0x3A8;
inline constexpr uint32_t InboundStart = 0x3B0;

// Memory interface and mapping-port control.
inline constexpr uint32_t MemAcParam = 0x3E0;
inline constexpr uint32_t MemRefr = 0x3E8;
inline constexpr uint32_t TargetSwizzle = 0x3F0;
inline constexpr uint32_t PortControl = 0x3F8;

// Mapping ports (portals) 0-3: pciBase, pciTop and six array registers each, 0x40 apart.
inline constexpr uint32_t Port0pciBase = 0x400;
inline constexpr uint32_t Port0pciTop = 0x408;
inline constexpr uint32_t Port0ArrayBase = 0x410;
inline constexpr uint32_t Port0ArraySize = 0x418;
inline constexpr uint32_t Port0ArrayOffsetModulus = 0x420;
inline constexpr uint32_t Port0ArrayDimensions = 0x428;
inline constexpr uint32_t Port0RangeMin = 0x430;
inline constexpr uint32_t Port0RangeMax = 0x438;
inline constexpr uint32_t Port1pciBase = 0x440;
inline constexpr uint32_t Port1pciTop = 0x448;
inline constexpr uint32_t Port1ArrayBase = 0x450;
inline constexpr uint32_t Port1ArraySize = 0x458;
inline constexpr uint32_t Port1ArrayOffsetModulus = 0x460;
inline constexpr uint32_t Port1ArrayDimensions = 0x468;
inline constexpr uint32_t Port1RangeMin = 0x470;
inline constexpr uint32_t Port1RangeMax = 0x478;
inline constexpr uint32_t Port2pciBase = 0x480;
inline constexpr uint32_t Port2pciTop = 0x488;
inline constexpr uint32_t Port2ArrayBase = 0x490;
inline constexpr uint32_t Port2ArraySize = 0x498;
inline constexpr uint32_t Port2ArrayOffsetModulus = 0x4A0;
inline constexpr uint32_t Port2ArrayDimensions = 0x4A8;
inline constexpr uint32_t Port2RangeMin = 0x4B0;
inline constexpr uint32_t Port2RangeMax = 0x4B8;
inline constexpr uint32_t Port3pciBase = 0x4C0;
inline constexpr uint32_t Port3pciTop = 0x4C8;
inline constexpr uint32_t Port3ArrayBase = 0x4D0;
inline constexpr uint32_t Port3ArraySize = 0x4D8;
inline constexpr uint32_t Port3ArrayOffsetModulus = 0x4E0;
inline constexpr uint32_t Port3ArrayDimensions = 0x4E8;
inline constexpr uint32_t Port3RangeMin = 0x4F0;
inline constexpr uint32_t Port3RangeMax = 0x4F8;

// On-board copy source and destination blocks.
inline constexpr uint32_t SourceArrayBase = 0x500;
inline constexpr uint32_t SourceArraySize = 0x508;
inline constexpr uint32_t SourceArrayOffsetModulus = 0x510;
inline constexpr uint32_t SourceArrayDimensions = 0x518;
inline constexpr uint32_t SourceRangeMax_Min = 0x520;
inline constexpr uint32_t DestArrayBase = 0x530;
inline constexpr uint32_t DestArraySize = 0x538;
inline constexpr uint32_t DestArrayOffsetModulus = 0x540;
inline constexpr uint32_t DestArrayDimensions = 0x548;
inline constexpr uint32_t DestRangeMax_Min = 0x550;

// Render arrays: Volume, Depth0, Depth1, Image0, Image1 (six array registers each).
inline constexpr uint32_t VolumeArrayBase = 0x560;
inline constexpr uint32_t VolumeArraySize = 0x568;
inline constexpr uint32_t VolumeArrayOffsetModulus = 0x570;
inline constexpr uint32_t VolumeArrayDimensions = 0x578;
inline constexpr uint32_t VolumeRangeMin = 0x580;
inline constexpr uint32_t VolumeRangeMax = 0x588;
inline constexpr uint32_t Depth0ArrayBase = 0x590;
inline constexpr uint32_t Depth0ArraySize = 0x598;
inline constexpr uint32_t Depth0ArrayOffsetModulus = 0x5A0;
inline constexpr uint32_t Depth0ArrayDimensions = 0x5A8;
inline constexpr uint32_t Depth0InitRangeMin = 0x5B0;
inline constexpr uint32_t Depth0InitRangeMax = 0x5B8;
inline constexpr uint32_t Depth1ArrayBase = 0x5C0;
inline constexpr uint32_t Depth1ArraySize = 0x5C8;
inline constexpr uint32_t Depth1ArrayOffsetModulus = 0x5D0;
inline constexpr uint32_t Depth1ArrayDimensions = 0x5D8;
inline constexpr uint32_t Depth1InitRangeMin = 0x5E0;
inline constexpr uint32_t Depth1InitRangeMax = 0x5E8;
inline constexpr uint32_t Image0ArrayBase = 0x5F0;
inline constexpr uint32_t Image0ArraySize = 0x5F8;
inline constexpr uint32_t Image0ArrayOffsetModulus = 0x600;
inline constexpr uint32_t Image0ArrayDimensions = 0x608;
inline constexpr uint32_t Image0InitRangeMin = 0x610;
inline constexpr uint32_t Image0InitRangeMax = 0x618;
inline constexpr uint32_t Image1ArrayBase = 0x620;
inline constexpr uint32_t Image1ArraySize = 0x628;
inline constexpr uint32_t Image1ArrayOffsetModulus = 0x630;
inline constexpr uint32_t Image1ArrayDimensions = 0x638;
inline constexpr uint32_t Image1InitRangeMin = 0x640;
inline constexpr uint32_t Image1InitRangeMax = 0x648;

// Render state.
inline constexpr uint32_t ViewFrustumRangeMin = 0x6B0;
inline constexpr uint32_t ViewFrustumRangeMax = 0x6B8;
inline constexpr uint32_t Transform = 0x6C0;
inline constexpr uint32_t Image1FieldSel_Image0FieldSel = 0x700;
inline constexpr uint32_t CutPlane0_dCut_dYs_dXs = 0x710;
inline constexpr uint32_t CutPlane0_dCut_dZv_dZs = 0x71C;
inline constexpr uint32_t CutPlane0_max_min = 0x720;
inline constexpr uint32_t CutPlane1_dCut_dYs_dXs = 0x728;
inline constexpr uint32_t CutPlane1_dCut_dZv_dZs = 0x734;
inline constexpr uint32_t CutPlane1_max_min = 0x738;
inline constexpr uint32_t CutPlane2_dCut_dYs_dXs = 0x740;
inline constexpr uint32_t CutPlane2_dCut_dZv_dZs = 0x74C;
inline constexpr uint32_t CutPlane2_max_min = 0x750;
inline constexpr uint32_t CutPlane3_dCut_dYs_dXs = 0x758;
inline constexpr uint32_t CutPlane3_dCut_dZv_dZs = 0x764;
inline constexpr uint32_t CutPlane3_max_min = 0x768;
inline constexpr uint32_t CropControl_CutPlaneControl = 0x770;
inline constexpr uint32_t CropRangeXmax_Xmin = 0x778;
inline constexpr uint32_t CropRangeYmax_Ymin = 0x780;
inline constexpr uint32_t CropRangeZmax_Zmin = 0x788;
inline constexpr uint32_t TrimRangeXmax_Xmin = 0x790;
inline constexpr uint32_t TrimRangeYmax_Ymin = 0x798;
inline constexpr uint32_t TrimRangeZmax_Zmin = 0x7A0;
inline constexpr uint32_t OriginXv8 = 0x7B0;
inline constexpr uint32_t OriginYv8 = 0x7B8;
inline constexpr uint32_t OriginZv8 = 0x7C0;
inline constexpr uint32_t dXv8_dXs = 0x7C8;
inline constexpr uint32_t dYv8_dYs = 0x7D0;
inline constexpr uint32_t dZv8_dZs = 0x7D8;
inline constexpr uint32_t dXv8_dZs = 0x7E0;
inline constexpr uint32_t dYv8_dZs = 0x7E8;
inline constexpr uint32_t dYv8_dZv = 0x7F0;
inline constexpr uint32_t dXv8_dZv = 0x7F8;
inline constexpr uint32_t dYv8_dXs = 0x800;
inline constexpr uint32_t dXv8_dYs = 0x808;
inline constexpr uint32_t OriginDepth = 0x810;
inline constexpr uint32_t dD_dXs = 0x818;
inline constexpr uint32_t dD_dYs = 0x820;
inline constexpr uint32_t dD_dZs = 0x828;
inline constexpr uint32_t dD_dZv = 0x830;
inline constexpr uint32_t ddXv8_dXs__dZs = 0x880;
inline constexpr uint32_t ddXv8_dYs__dZs = 0x888;
inline constexpr uint32_t ddYv8_dXs__dZs = 0x890;
inline constexpr uint32_t ddYv8_dYs__dZs = 0x898;
inline constexpr uint32_t ddXv8_dXs__dZv = 0x8A0;
inline constexpr uint32_t ddXv8_dYs__dZv = 0x8A8;
inline constexpr uint32_t ddYv8_dXs__dZv = 0x8B0;
inline constexpr uint32_t ddYv8_dYs__dZv = 0x8B8;
inline constexpr uint32_t VoxelFormat = 0x900;
inline constexpr uint32_t VoxelBorder = 0x908;
inline constexpr uint32_t LookupTableFormat1_Format0 = 0x910;
inline constexpr uint32_t LookupTableFormat3_Format2 = 0x918;
inline constexpr uint32_t Alu1_Alu0 = 0x920;
inline constexpr uint32_t Alu2 = 0x928;
inline constexpr uint32_t GradientCorrection1_0 = 0x930;
inline constexpr uint32_t GradientCorrection2 = 0x938;
inline constexpr uint32_t GradientMagnitudeRange = 0x940;
inline constexpr uint32_t EyeVector = 0x948;
inline constexpr uint32_t SpecularColor = 0x950;
inline constexpr uint32_t LightingCoefficient = 0x958;
inline constexpr uint32_t GradientMagnitudeModulation = 0x95C;
inline constexpr uint32_t AccumAlphaRange_SampleAlphaRange = 0x960;
inline constexpr uint32_t DepthInitValue1_0 = 0x968;
inline constexpr uint32_t ImageAccumValue = 0x970;
inline constexpr uint32_t ImageLastValue = 0x978;
inline constexpr uint32_t EmptyThreshold_ErtThreshold = 0x980;
inline constexpr uint32_t SequencerDebug_Section = 0x988;
inline constexpr uint32_t AddressOperand = 0x990;
inline constexpr uint32_t GradientControl_InterpolateControl = 0x9A0;
inline constexpr uint32_t ImageControl_DepthControl = 0x9A8;
inline constexpr uint32_t RenderOperation = 0x9B0;

// ---- QueueControl, QueueStatus ----
// Shifted left by the physical queue number q.
inline constexpr uint32_t KX7350_QUEUE_CONTROL_PAUSE = 0x01;   // bit q: pause queue q
inline constexpr uint32_t KX7350_QUEUE_CONTROL_RESET = 0x08;   // bit 3 + q: hold queue q in reset
inline constexpr uint32_t KX7350_QUEUE_CONTROL_ALL_RESET = 0x38;
inline constexpr uint32_t KX7350_QUEUE_STATUS_HALTED = 0x100;  // bit 8 + q: stopped after a pause
// Two-bit state of queue q in QueueStatus bits 2q+1..2q.
inline constexpr uint32_t KX7350_QUEUE_STATE_RUNNING = 0;
inline constexpr uint32_t KX7350_QUEUE_STATE_EMPTY = 1;
inline constexpr uint32_t KX7350_QUEUE_STATE_PAUSED = 2;
inline constexpr uint32_t KX7350_QUEUE_STATE_INVALID = 3;
constexpr uint32_t kx7350_queue_state(uint32_t queue_status, uint32_t q) {
    return (queue_status >> (2 * q)) & 3;
}

// ---- Reset: the value written is held, and read back, until the next write ----
inline constexpr uint32_t KX7350_RESET_HARD = 0xFF000000;
inline constexpr uint32_t KX7350_RESET_SOFT = 0xFD000000;  // bit 25 clear
inline constexpr uint32_t KX7350_RESET_MEMORY = 0x03000000;  // memory interface only
inline constexpr uint32_t KX7350_RESET_RELEASE = 0;

// ---- HwStatus ----
inline constexpr uint32_t KX7350_HWSTATUS_DEAD = 0xFFFFFFFF;  // the board does not answer
inline constexpr uint32_t KX7350_HWSTATUS_RENDER_HANG = 0x37;  // in bits 7-0
// Board memory in MB: (8 << a) * (b + 1) * 16 with a = bits 31-29, b = bits 28-26.
constexpr uint32_t kx7350_hwstatus_memory_mb(uint32_t hw_status) {
    return (8u << (hw_status >> 29)) * (((hw_status >> 26) & 7) + 1) * 16;
}
// Memory window (BAR0) in MB: 1 << (c + 5) with c = bits 24-22, or 0 when c is 0.
constexpr uint32_t kx7350_hwstatus_window_mb(uint32_t hw_status) {
    uint32_t c = (hw_status >> 22) & 7;
    return c == 0 ? 0 : 1u << (c + 5);
}

// ---- InterruptStatus and InterruptMask bits ----
inline constexpr uint32_t KX7350_INT_PORT_MAP_ERROR = 0x00000001;
inline constexpr uint32_t KX7350_INT_PCI_ERROR = 0x00000002;
inline constexpr uint32_t KX7350_INT_SYNC_ERROR = 0x00000100;     // << q: SyncReg on a register that cannot be waited on
inline constexpr uint32_t KX7350_INT_COMMAND_ERROR = 0x00001000;  // << q: bad opcode
inline constexpr uint32_t KX7350_INT_QUEUE_EVENT = 0x00010000;    // << q: a word with flag I completed
inline constexpr uint32_t KX7350_INT_DMA_PIO = 0x00300000;        // bits 20 and 21
inline constexpr uint32_t KX7350_INT_BIT31 = 0x80000000;          // enabled by default, no action
inline constexpr uint32_t KX7350_INT_ERRORS = 0x00307703;
inline constexpr uint32_t KX7350_INT_MASK_DEFAULT = 0x80377703;
static_assert(KX7350_INT_ERRORS == (KX7350_INT_PORT_MAP_ERROR | KX7350_INT_PCI_ERROR | 0x700 | 0x7000 |
                                    KX7350_INT_DMA_PIO));
static_assert(KX7350_INT_MASK_DEFAULT == (KX7350_INT_ERRORS | 0x70000 | KX7350_INT_BIT31));

// ---- PCI configuration mechanism #1 and the on-board bridge ----
inline constexpr uint16_t KX7350_PCI_CONFIG_ADDRESS_PORT = 0xCF8;
inline constexpr uint16_t KX7350_PCI_CONFIG_DATA_PORT = 0xCFC;
inline constexpr uint32_t KX7350_PCI_CONFIG_ENABLE = 0x80000000;
// In the bridge's dword 0x3C: bit 6 of the bridge control register, Secondary Bus Reset.
inline constexpr uint32_t KX7350_BRIDGE_SECONDARY_RESET = 0x00400000;
// In a function's dword 0x04: the command register's Memory Space and Bus Master bits.
inline constexpr uint32_t KX7350_PCI_COMMAND_MEMORY_AND_MASTER = 0x00000006;

// ---- Command words ----
// 64 bits, little-endian: opcode in bits 63-60, flags I (59), A (58), H (57), reserved bit 56,
// operands in bits 55-12, register offset in bits 11-0.
inline constexpr uint32_t KX7350_CMD_NOOP = 0;
inline constexpr uint32_t KX7350_CMD_DMA_OUT = 1;     // board to host; transfer pairs follow
inline constexpr uint32_t KX7350_CMD_DMA_IN = 2;      // host to board; transfer pairs follow
inline constexpr uint32_t KX7350_CMD_SYNC_REG = 3;    // wait until reg <cmp> value holds
inline constexpr uint32_t KX7350_CMD_LOAD_REG = 4;    // one data word per mask bit
inline constexpr uint32_t KX7350_CMD_STORE_REG = 5;   // one word: the bus address to write to
inline constexpr uint32_t KX7350_CMD_INCR_REG = 6;    // add amount to reg
inline constexpr uint32_t KX7350_CMD_SUBROUTINE = 7;  // one word: the block's address
inline constexpr uint32_t KX7350_CMD_RETURN = 8;
// Flag and reserved bits, in the high dword of a word.
inline constexpr uint32_t KX7350_CMD_FLAG_I = 0x08000000;  // raise the queue-event interrupt
inline constexpr uint32_t KX7350_CMD_FLAG_A = 0x04000000;
inline constexpr uint32_t KX7350_CMD_FLAG_H = 0x02000000;
inline constexpr uint32_t KX7350_CMD_RESERVED_BIT = 0x01000000;
// Bit 0 of a subroutine target: the block lies in board memory.
inline constexpr uint64_t KX7350_CMD_TARGET_BOARD = 1;

// SyncReg compare codes. The driver builds only EQ and GE.
inline constexpr uint32_t KX7350_SYNC_FL = 0;
inline constexpr uint32_t KX7350_SYNC_LT = 1;
inline constexpr uint32_t KX7350_SYNC_LE = 2;
inline constexpr uint32_t KX7350_SYNC_EQ = 3;
inline constexpr uint32_t KX7350_SYNC_GE = 4;
inline constexpr uint32_t KX7350_SYNC_GT = 5;
inline constexpr uint32_t KX7350_SYNC_NE = 6;
inline constexpr uint32_t KX7350_SYNC_PS = 7;

// Fields.
constexpr uint32_t kx7350_command_opcode(uint64_t word) { return static_cast<uint32_t>(word >> 60); }
constexpr uint32_t kx7350_command_reg(uint64_t word) { return static_cast<uint32_t>(word & 0xFFF); }
constexpr uint32_t kx7350_command_count(uint64_t word) { return static_cast<uint32_t>(word & 0xFFFF); }
constexpr uint32_t kx7350_command_value(uint64_t word) { return static_cast<uint32_t>(word >> 16); }
constexpr uint32_t kx7350_command_cmp(uint64_t word) { return static_cast<uint32_t>((word >> 12) & 0xF); }
constexpr uint64_t kx7350_command_mask(uint64_t word) { return (word >> 12) & 0xFFFFFFFFFFFull; }
constexpr uint32_t kx7350_command_amount(uint64_t word) { return static_cast<uint32_t>((word >> 12) & 0xFFFFF); }
constexpr bool kx7350_command_flag_i(uint64_t word) { return ((word >> 32) & KX7350_CMD_FLAG_I) != 0; }

// Words of the hardware-control subsystem.
inline constexpr uint64_t KX7350_CMD_CALL_WORD = 0x7000000000000000ull;    // ring slot 2k
inline constexpr uint64_t KX7350_CMD_RETURN_WORD = 0x8000000000000000ull;  // ends every block
// IncrReg with flag I, amount 1, on the Scratch register of physical queue q.
constexpr uint64_t kx7350_command_event_increment(uint32_t q) {
    return uint64_t{0x68000000} << 32 | (0x1000 + ((DmaInScratch + KX7350_QUEUE_REGISTER_STRIDE * q) & 0xFFF));
}
// The same without flag I: one step of queue q's counter that raises no interrupt (the fence of
// board memory's copies, hwmem/hwmem_compact.h).
constexpr uint64_t kx7350_command_counter_step(uint32_t q) {
    return uint64_t{0x60000000} << 32 | (0x1000 + ((DmaInScratch + KX7350_QUEUE_REGISTER_STRIDE * q) & 0xFFF));
}
// SyncReg on the Scratch register of physical queue q: wait until Scratch <cmp> value.
constexpr uint64_t kx7350_command_wait(uint32_t q, uint32_t cmp, uint32_t value) {
    return uint64_t{0x30000000 + (value >> 16)} << 32 |
           (((DmaInScratch + KX7350_QUEUE_REGISTER_STRIDE * q) & 0xFFF) + (cmp << 12) + ((value & 0xFFFF) << 16));
}

// ---- QueueSync templates ----
// A block bracketed by a prologue and the epilogue waits until Scratch0 is 0 and raises it,
// then (after two, one or no noop words by class) does the same with Scratch1, and at its end
// loads 0 into both: bracketed blocks of different queues never overlap.
inline constexpr uint64_t load_prologue[6] = {
    0x3000000000003210ull,  // SyncReg Scratch0 EQ 0
    0x6000000000001210ull,  // IncrReg Scratch0 by 1
    0,                      // noop
    0,                      // noop
    0x3000000000003218ull,  // SyncReg Scratch1 EQ 0
    0x6000000000001218ull,  // IncrReg Scratch1 by 1
};
inline constexpr uint64_t render_prologue[5] = {
    0x3000000000003210ull, 0x6000000000001210ull, 0, 0x3000000000003218ull, 0x6000000000001218ull,
};
inline constexpr uint64_t unload_prologue[4] = {
    0x3000000000003210ull, 0x6000000000001210ull, 0x3000000000003218ull, 0x6000000000001218ull,
};
inline constexpr uint64_t queue_sync_epilogue[3] = {
    0x4000000000003210ull,  // LoadReg Scratch0, Scratch1 (mask 3)
    0,
    0,
};
// By event class: load, render, unload.
inline constexpr uint32_t queue_sync_prologue_length[3] = {6, 5, 4};

// ---- Register-name table ----
// Not sorted; searched from row 0, the first matching row wins (0x010 is PciConfig4, never
// MemoryBase). The end row has offset 1.
struct register_table_entry {
    uint16_t offset;
    char name[46];
};
static_assert(sizeof(register_table_entry) == 48);

inline constexpr uint32_t KX7350_REGISTER_TABLE_ROWS = 238;
inline constexpr uint16_t KX7350_REGISTER_TABLE_END = 1;

inline constexpr register_table_entry register_table[KX7350_REGISTER_TABLE_ROWS] = {
    {0x3F0, "TargetSwizzle"},
    {0x3E0, "MemAcParam"},
    {0x3E8, "MemRefr"},
    {0x000, "PciConfig0"},
    {0x004, "PciConfig1"},
    {0x008, "PciConfig2"},
    {0x00C, "PciConfig3"},
    {0x010, "PciConfig4"},
    {0x014, "PciConfig5"},
    {0x018, "PciConfig6"},
    {0x01C, "PciConfig7"},
    {0x020, "PciConfig8"},
    {0x024, "PciConfig9"},
    {0x028, "PciConfig10"},
    {0x02C, "PciConfig11"},
    {0x030, "PciConfig12"},
    {0x034, "PciConfig13"},
    {0x038, "PciConfig14"},
    {0x03C, "PciConfig15"},
    {0x040, "PciConfig16"},
    {0x010, "MemoryBase"},
    {0x018, "RegBase"},
    {0x3F8, "PortControl"},
    {0x400, "Port0pciBase"},
    {0x408, "Port0pciTop"},
    {0x410, "Port0ArrayBase"},
    {0x418, "Port0ArraySize"},
    {0x420, "Port0ArrayOffsetModulus"},
    {0x428, "Port0ArrayDimensions"},
    {0x430, "Port0RangeMin"},
    {0x438, "Port0RangeMax"},
    {0x440, "Port1pciBase"},
    {0x448, "Port1pciTop"},
    {0x450, "Port1ArrayBase"},
    {0x458, "Port1ArraySize"},
    {0x460, "Port1ArrayOffsetModulus"},
    {0x468, "Port1ArrayDimensions"},
    {0x470, "Port1RangeMin"},
    {0x478, "Port1RangeMax"},
    {0x480, "Port2pciBase"},
    {0x488, "Port2pciTop"},
    {0x490, "Port2ArrayBase"},
    {0x498, "Port2ArraySize"},
    {0x4A0, "Port2ArrayOffsetModulus"},
    {0x4A8, "Port2ArrayDimensions"},
    {0x4B0, "Port2RangeMin"},
    {0x4B8, "Port2RangeMax"},
    {0x4C0, "Port3pciBase"},
    {0x4C8, "Port3pciTop"},
    {0x4D0, "Port3ArrayBase"},
    {0x4D8, "Port3ArraySize"},
    {0x4E0, "Port3ArrayOffsetModulus"},
    {0x4E8, "Port3ArrayDimensions"},
    {0x4F0, "Port3RangeMin"},
    {0x4F8, "Port3RangeMax"},
    {0x300, "OutboundHostBase"},
    {0x308, "OutboundHostLength"},
    {0x310, "OutboundArrayBase"},
    {0x318, "OutboundArraySize"},
    {0x320, "OutboundArrayOffsetModulus"},
    {0x328, "OutboundArrayDimensions"},
    {0x330, "OutboundRangeMin"},
    {0x338, "OutboundRangeMax"},
    {0x340, "OutboundStatus"},
    {0x348, "OutboundControl"},
    {0x350, "OutboundStart"},
    {0x360, "InboundHostBase"},
    {0x368, "InboundHostLength"},
    {0x370, "InboundArrayBase"},
    {0x378, "InboundArraySize"},
    {0x380, "InboundArrayOffsetModulus"},
    {0x388, "InboundArrayDimensions"},
    {0x390, "InboundRangeMin"},
    {0x398, "InboundRangeMax"},
    {0x3A0, "InboundStatus"},
    {0x3A8, "InboundControl"},
    {0x3B0, "InboundStart"},
    {0x1A8, "QueueControl"},
    {0x290, "QueueStatus"},
    {0x100, "DmaInProducer"},
    {0x108, "DmaInConsumer"},
    {0x110, "DmaInBase"},
    {0x118, "DmaInSubBase"},
    {0x120, "DmaInSubConsumer"},
    {0x128, "DmaInSize"},
    {0x130, "DmaInScratch"},
    {0x138, "RenderProducer"},
    {0x140, "RenderConsumer"},
    {0x148, "RenderBase"},
    {0x150, "RenderSubBase"},
    {0x158, "RenderSubConsumer"},
    {0x160, "RenderSize"},
    {0x168, "RenderScratch"},
    {0x170, "DmaOutProducer"},
    {0x178, "DmaOutConsumer"},
    {0x180, "DmaOutBase"},
    {0x188, "DmaOutSubBase"},
    {0x190, "DmaOutSubConsumer"},
    {0x198, "DmaOutSize"},
    {0x1A0, "DmaOutScratch"},
    {0x1B0, "MemoryManagement0"},
    {0x1B8, "MemoryManagement1"},
    {0x1C0, "MemoryManagement2"},
    {0x1C8, "MemoryManagement3"},
    {0x1D0, "MemoryManagement4"},
    {0x1D8, "MemoryManagement5"},
    {0x1E0, "MemoryManagement6"},
    {0x1E8, "MemoryManagement7"},
    {0x1F0, "ScratchDouble0"},
    {0x1F8, "ScratchDouble1"},
    {0x200, "ScratchDouble2"},
    {0x208, "ScratchDouble3"},
    {0x210, "Scratch0"},
    {0x218, "Scratch1"},
    {0x220, "Scratch2"},
    {0x228, "Scratch3"},
    {0x230, "Scratch4"},
    {0x238, "Scratch5"},
    {0x240, "Scratch6"},
    {0x248, "Scratch7"},
    {0x250, "Reset"},
    {0x258, "InterruptStatus"},
    {0x260, "InterruptMask"},
    {0x268, "InterruptAddress"},
    {0x270, "HwStatus"},
    {0x278, "HwStatusMask"},
    {0x500, "SourceArrayBase"},
    {0x508, "SourceArraySize"},
    {0x510, "SourceArrayOffsetModulus"},
    {0x518, "SourceArrayDimensions"},
    {0x520, "SourceRangeMax / Min"},
    {0x530, "DestArrayBase"},
    {0x538, "DestArraySize"},
    {0x540, "DestArrayOffsetModulus"},
    {0x548, "DestArrayDimensions"},
    {0x550, "DestRangeMax / Min"},
    {0x560, "VolumeArrayBase"},
    {0x568, "VolumeArraySize"},
    {0x570, "VolumeArrayOffsetModulus"},
    {0x578, "VolumeArrayDimensions"},
    {0x580, "VolumeRangeMin"},
    {0x588, "VolumeRangeMax"},
    {0x900, "VoxelFormat"},
    {0x908, "VoxelBorder"},
    {0x590, "Depth0ArrayBase"},
    {0x598, "Depth0ArraySize"},
    {0x5A0, "Depth0ArrayOffsetModulus"},
    {0x5A8, "Depth0ArrayDimensions"},
    {0x5B0, "Depth0InitRangeMin"},
    {0x5B8, "Depth0InitRangeMax"},
    {0x5C0, "Depth1ArrayBase"},
    {0x5C8, "Depth1ArraySize"},
    {0x5D0, "Depth1ArrayOffsetModulus"},
    {0x5D8, "Depth1ArrayDimensions"},
    {0x5E0, "Depth1InitRangeMin"},
    {0x5E8, "Depth1InitRangeMax"},
    {0x5F0, "Image0ArrayBase"},
    {0x5F8, "Image0ArraySize"},
    {0x600, "Image0ArrayOffsetModulus"},
    {0x608, "Image0ArrayDimensions"},
    {0x610, "Image0InitRangeMin"},
    {0x618, "Image0InitRangeMax"},
    {0x700, "Image1FieldSel / Image0FieldSel"},
    {0x620, "Image1ArrayBase"},
    {0x628, "Image1ArraySize"},
    {0x630, "Image1ArrayOffsetModulus"},
    {0x638, "Image1ArrayDimensions"},
    {0x640, "Image1InitRangeMin"},
    {0x648, "Image1InitRangeMax"},
    {0x6C0, "Transform"},
    {0x710, "CutPlane0_dCut_dYs / dXs"},
    {0x71C, "CutPlane0_dCut_dZv / dZs"},
    {0x720, "CutPlane0_max / min"},
    {0x728, "CutPlane1_dCut_dYs / dXs"},
    {0x734, "CutPlane1_dCut_dZv / dZs"},
    {0x738, "CutPlane1_max / min"},
    {0x740, "CutPlane2_dCut_dYs / dXs"},
    {0x74C, "CutPlane2_dCut_dZv / dZs"},
    {0x750, "CutPlane2_max / min"},
    {0x758, "CutPlane3_dCut_dYs / dXs"},
    {0x764, "CutPlane3_dCut_dZv / dZs"},
    {0x768, "CutPlane3_max / min"},
    {0x770, "CropControl / CutPlaneControl"},
    {0x778, "CropRangeXmax / Xmin"},
    {0x780, "CropRangeYmax / Ymin"},
    {0x788, "CropRangeZmax / Zmin"},
    {0x790, "TrimRangeXmax / Xmin"},
    {0x798, "TrimRangeYmax / Ymin"},
    {0x7A0, "TrimRangeZmax / Zmin"},
    {0x7B0, "OriginXv8"},
    {0x7B8, "OriginYv8"},
    {0x7C0, "OriginZv8"},
    {0x7C8, "dXv8_dXs"},
    {0x7D0, "dYv8_dYs"},
    {0x800, "dYv8_dXs"},
    {0x808, "dXv8_dYs"},
    {0x7D8, "dZv8_dZs"},
    {0x7E0, "dXv8_dZs"},
    {0x7E8, "dYv8_dZs"},
    {0x7F0, "dYv8_dZv"},
    {0x7F8, "dXv8_dZv"},
    {0x810, "OriginDepth"},
    {0x818, "dD_dXs"},
    {0x820, "dD_dYs"},
    {0x828, "dD_dZs"},
    {0x830, "dD_dZv"},
    {0x880, "ddXv8_dXs__dZs"},
    {0x888, "ddXv8_dYs__dZs"},
    {0x890, "ddYv8_dXs__dZs"},
    {0x898, "ddYv8_dYs__dZs"},
    {0x8A0, "ddXv8_dXs__dZv"},
    {0x8A8, "ddXv8_dYs__dZv"},
    {0x8B0, "ddYv8_dXs__dZv"},
    {0x8B8, "ddYv8_dYs__dZv"},
    {0x6B0, "ViewFrustumRangeMin"},
    {0x6B8, "ViewFrustumRangeMax"},
    {0x910, "LookupTableFormat1 / Format0"},
    {0x918, "LookupTableFormat3 / Format2"},
    {0x920, "Alu1 / Alu0"},
    {0x928, "Alu2"},
    {0x9A0, "GradientControl / InterpolateControl"},
    {0x930, "GradientCorrection1 / 0"},
    {0x938, "GradientCorrection2"},
    {0x95C, "GradientMagnitudeModulation"},
    {0x940, "GradientMagnitudeRange"},
    {0x948, "EyeVector"},
    {0x950, "SpecularColor"},
    {0x958, "LightingCoefficient"},
    {0x980, "EmptyThreshold / ErtThreshold"},
    {0x9A8, "ImageControl / DepthControl"},
    {0x960, "AccumAlphaRange / SampleAlphaRange"},
    {0x968, "DepthInitValue1 / 0"},
    {0x970, "ImageAccumValue"},
    {0x978, "ImageLastValue"},
    {0x988, "SequencerDebug / Section"},
    {0x990, "AddressOperand"},
    {0x9B0, "RenderOperation"},
    {0x001, "KX7350_REGISTER_NOT_FOUND"},
};

// Row of the first entry whose offset matches, or the end row (KX7350_REGISTER_TABLE_ROWS - 1).
uint32_t kx7350_register_row(uint32_t offset);
// Name of that row: never null; "KX7350_REGISTER_NOT_FOUND" when nothing matches.
const char* kx7350_register_name(uint32_t offset);

// ---- Register access through the board's mapped register window ----
uint32_t kx7350_register_read32(per_device* pdev, uint32_t offset);
void kx7350_register_write32(per_device* pdev, uint32_t offset, uint32_t value);
// Two 32-bit transfers, low half at offset first, then the high half at offset + 4.
uint64_t kx7350_register_read64(per_device* pdev, uint32_t offset);
void kx7350_register_write64(per_device* pdev, uint32_t offset, uint64_t value);
