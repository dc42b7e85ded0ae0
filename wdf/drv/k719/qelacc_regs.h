// The register map of the board's FPGA as the driver uses it: the overview block, the CAN core
// blocks, the bus bridge, and the access routines. Registers of the overview and core blocks are
// 32-bit big-endian words: every access swaps the byte order, and the values below are the
// logical values after the swap. The bus bridge and the first word of the I/O-port block are
// little-endian and accessed as they are.
#pragma once

#include <ntddk.h>

#include <bit>

// ---- Build settings of the family --------------------------------------------------------------
// The identification word that the FPGA of this family returns from overview register 0.
constexpr ULONG QELACC_FAMILY_PROBE_WORD = 0x7165C133u;  // prints as "qelacc"

// ---- Blocks in BAR0 --------------------------------------------------------------------------
constexpr ULONG QELACC_CORE_STRIDE = 0x2000u;  // the core of ring r at r * stride
constexpr ULONG QELACC_BRIDGE_BLOCK = 0x10000u;
constexpr ULONG QELACC_IO_BLOCK = 0x14100u;

// ---- Overview block ----------------------------------------------------------------------------
constexpr ULONG QELACC_OV_PROBE = 0x00u;
constexpr ULONG QELACC_OV_VERSION = 0x04u;
constexpr ULONG QELACC_OV_CORES = 0x08u;
constexpr ULONG QELACC_OV_CAN_CLOCK = 0x0Cu;
constexpr ULONG QELACC_OV_TS_FREQ_LOW = 0x10u;
constexpr ULONG QELACC_OV_TS_FREQ_HIGH = 0x14u;
constexpr ULONG QELACC_OV_IRQ_STATUS_ALL = 0x18u;
constexpr ULONG QELACC_OV_TS_LOW = 0x1Cu;
constexpr ULONG QELACC_OV_TS_HIGH = 0x20u;
constexpr ULONG QELACC_OV_MODE = 0x2Cu;
constexpr ULONG QELACC_OV_COMPARE_LOW = 0x30u;
constexpr ULONG QELACC_OV_COMPARE_HIGH = 0x34u;
constexpr ULONG QELACC_OV_TIMER_LOW = 0x38u;
constexpr ULONG QELACC_OV_TIMER_HIGH = 0x3Cu;
constexpr ULONG QELACC_OV_CALIBRATION = 0x40u;
constexpr ULONG QELACC_OV_EXT_FEATURES = 0x50u;
constexpr ULONG QELACC_OV_BM_COUNTER = 0x70u;
constexpr ULONG QELACC_OV_BM_MASK = 0x74u;
constexpr ULONG QELACC_OV_LIN_CONFIG = 0x78u;
constexpr ULONG QELACC_OV_MSI_DATA = 0x80u;
constexpr ULONG QELACC_OV_MSI_OFFSET = 0x84u;

// Fields of Version, Features, of Num. Cores, Strappings and of LIN Info & Config.
constexpr ULONG QELACC_OV_VERSION_CORE = 0x0000FFFFu;      // the core version:
constexpr ULONG QELACC_OV_VERSION_MAJOR = 0x0000FF00u;     //   its major number
constexpr ULONG QELACC_OV_VERSION_BUILD = 0x000000FFu;     //   and its build
constexpr ULONG QELACC_OV_VERSION_FEATURES = 0xFFFF0000u;  // QELACC_FEAT_...
constexpr ULONG QELACC_OV_CORES_HIGHEST_RING = 0x000000FFu;  // rings 1..N are cores
constexpr ULONG QELACC_OV_CORES_CAN = 0x0000FF00u;           // the number of CAN cores
constexpr ULONG QELACC_OV_CORES_STRAPPINGS = 0xFFFF0000u;
constexpr ULONG QELACC_OV_LIN_CORES = 0x0000FF00u;       // the number of LIN cores
constexpr ULONG QELACC_OV_LIN_CORE_BITS = 0x00FF0000u;   // LIN core k: bit 16 + k
constexpr ULONG QELACC_OV_LIN_FIRST_RING = 0xFF000000u;  // the ring of the first LIN core

// Overview Mode bits.
constexpr ULONG QELACC_OV_MODE_IRQ = 0x3u;             // bits 0 and 1: interrupts
constexpr ULONG QELACC_OV_MODE_BUSMASTER = 1u << 4;    // set at board start
constexpr ULONG QELACC_OV_MODE_BIT5 = 1u << 5;         // cleared at board start
constexpr ULONG QELACC_OV_MODE_TIMER = 1u << 6;        // set at board start
constexpr ULONG QELACC_OV_MODE_START_BITS = 0x70u;     // bits 4-6
constexpr ULONG QELACC_OV_MODE_IRIGB = 0x180u;         // bits 7 and 8
constexpr ULONG QELACC_OV_MODE_RUN = 1u << 11;         // clear: the FPGA is held
constexpr ULONG QELACC_OV_MODE_MSI = 1u << 14;
constexpr ULONG QELACC_OV_MODE_NEW_PRESCALER = 1u << 15;
constexpr ULONG QELACC_OV_MODE_STATISTIC = 1u << 16;
constexpr ULONG QELACC_OV_MODE_RESET = 0x80000000u;    // written alone: FPGA reset and the end of a stop

// Feature flags (QELACC_OV_VERSION_FEATURES, numbered from register bit 16).
constexpr USHORT QELACC_FEAT_ERROR_INJECTION = 0x0100u;
constexpr USHORT QELACC_FEAT_CAN_FD = 0x0800u;
constexpr USHORT QELACC_FEAT_NEW_PRESCALER = 0x1000u;
constexpr USHORT QELACC_FEAT_STATISTIC = 0x2000u;
constexpr USHORT QELACC_FEAT_DAR = 0x4000u;
constexpr USHORT QELACC_FEAT_EXTENDED = 0x8000u;
// Extended features (QELACC_OV_EXT_FEATURES).
constexpr ULONG QELACC_EXT_TX_PAUSE = 0x1u;
constexpr ULONG QELACC_EXT_TERMINATORS = 0x2u;
constexpr ULONG QELACC_EXT_GPIO = 0x4u;

// Range of core versions this driver runs.
constexpr ULONG QELACC_VERSION_MIN = 0x35u;
constexpr ULONG QELACC_VERSION_MAX = 0x1000u;

// ---- CAN core block ------------------------------------------------------------------------
constexpr ULONG QELACC_CAN_MODE = 0x00u;
constexpr ULONG QELACC_CAN_PRESCALER = 0x0Cu;
constexpr ULONG QELACC_CAN_BT_ARB = 0x10u;
constexpr ULONG QELACC_CAN_BT_DATA = 0x14u;
constexpr ULONG QELACC_CAN_TS_LOW = 0x28u;
constexpr ULONG QELACC_CAN_TS_HIGH = 0x2Cu;
constexpr ULONG QELACC_CAN_STATUS = 0x30u;
constexpr ULONG QELACC_CAN_TS_ABORT = 0x38u;      // "FIFO TXTS Abort Mask"
constexpr ULONG QELACC_CAN_TS_STATUS = 0x3Cu;     // "FIFO TXTS Status/Config"
constexpr ULONG QELACC_CAN_TX_CONFIG = 0x48u;     // "FIFO TX Config"
constexpr ULONG QELACC_CAN_TX_STATUS = 0x4Cu;     // "FIFO TX Status"
constexpr ULONG QELACC_CAN_TX_ABORT = 0x54u;      // "FIFO TX Abort Mask"
constexpr ULONG QELACC_CAN_TS_TIMEOUT = 0x58u;    // "FIFO TXTS Timeout"
constexpr ULONG QELACC_CAN_TDC = 0x5Cu;
constexpr ULONG QELACC_CAN_BM_COUNTER = 0x70u;
constexpr ULONG QELACC_CAN_BM_MASK = 0x74u;
constexpr ULONG QELACC_CAN_ACC_CODE = 0x78u;
constexpr ULONG QELACC_CAN_ACC_MASK = 0x7Cu;
constexpr ULONG QELACC_CAN_TX_PAUSE = 0xBCu;      // "FIFO TX; TX Pause": controller clock ticks
// The two transmit FIFOs' write registers: identifier (written last, it commits the frame),
// length, the first two payload words, the further payload words; the timestamped FIFO has its
// due time between payload and length.
constexpr ULONG QELACC_CAN_TX_ID = 0xC0u;
constexpr ULONG QELACC_CAN_TX_DLC = 0xC4u;
constexpr ULONG QELACC_CAN_TX_DATA0 = 0xC8u;
constexpr ULONG QELACC_CAN_TX_DATA1 = 0xCCu;
constexpr ULONG QELACC_CAN_TX_DATA_MORE = 0x108u;  // payload words 2..15
constexpr ULONG QELACC_CAN_TS_ID = 0xE0u;
constexpr ULONG QELACC_CAN_TS_DLC = 0xE4u;
constexpr ULONG QELACC_CAN_TS_DATA0 = 0xE8u;
constexpr ULONG QELACC_CAN_TS_DATA1 = 0xECu;
constexpr ULONG QELACC_CAN_TS_DUE_LOW = 0xF0u;
constexpr ULONG QELACC_CAN_TS_DUE_HIGH = 0xF4u;
constexpr ULONG QELACC_CAN_TS_DATA_MORE = 0x148u;  // payload words 2..15
constexpr ULONG QELACC_CAN_FIFO_LEVEL = 0x00FF0000u;  // of both FIFOs' status registers
constexpr ULONG QELACC_CAN_FIFO_DEPTH = 0xFF000000u;  // of "FIFO TX Config"
// "FIFO TX DLC" bits besides the length code and the remote bit.
constexpr ULONG QELACC_CAN_DLC_SINGLE_SHOT = 1u << 24;
constexpr ULONG QELACC_CAN_DLC_BRS = 1u << 29;
constexpr ULONG QELACC_CAN_DLC_FD = 1u << 30;

// Core Mode bits.
constexpr ULONG QELACC_CAN_MODE_RESET = 1u << 0;
constexpr ULONG QELACC_CAN_MODE_LISTEN_ONLY = 1u << 1;
constexpr ULONG QELACC_CAN_MODE_SELF_TEST = 1u << 2;
constexpr ULONG QELACC_CAN_MODE_IRQS = 0xBF00u;  // every interrupt enable the driver uses
constexpr ULONG QELACC_CAN_MODE_IRQ_FIELD = 0xFF00u;
constexpr ULONG QELACC_CAN_MODE_BUS_ERRORS = 1u << 15;
constexpr ULONG QELACC_CAN_MODE_BIT5 = 1u << 5;          // set at every controller attach
constexpr ULONG QELACC_CAN_MODE_LATCH_SOF = 1u << 6;     // timestamps at the start of frame
constexpr ULONG QELACC_CAN_MODE_BITS = 3u << 24;         // the application's mode bits
constexpr ULONG QELACC_CAN_MODE_TERMINATION = 1u << 26;  // switchable bus termination on
constexpr ULONG QELACC_CAN_TDC_MASK = 0xC03F3F00u;
// Fields of Prescaler and Bit Timing Arbitration when the prescaler register holds no segments:
// a bit lasts (divider + 1) * (segment 1 + segment 2 + 3) controller clocks.
constexpr ULONG QELACC_CAN_PRESCALER_DIVIDER = 0x000007FFu;
constexpr ULONG QELACC_CAN_BT_SEGMENT1 = 0x00FF0000u;
constexpr ULONG QELACC_CAN_BT_SEGMENT2 = 0x000000FFu;

// ---- LIN core block (8-bit values in bits 0-7) -----------------------------------------------
constexpr ULONG QELACC_LIN_ENABLE = 0x10u;
constexpr ULONG QELACC_LIN_RATE_LOW = 0x18u;
constexpr ULONG QELACC_LIN_RATE_HIGH = 0x1Cu;

// ---- Bus bridge (little-endian, offsets in the bridge block) -------------------------------
constexpr ULONG QELACC_BRIDGE_IRQ_ENABLE = 0x50u;
constexpr ULONG QELACC_BRIDGE_DMA_LOW = 0x1000u;
constexpr ULONG QELACC_BRIDGE_DMA_HIGH = 0x1004u;
constexpr ULONG QELACC_BRIDGE_MSI_LOW = 0x1008u;
constexpr ULONG QELACC_BRIDGE_MSI_HIGH = 0x100Cu;

// ---- I/O-port block: its first word (little-endian) ------------------------------------------
constexpr ULONG QELACC_IO_INFO_VERSION = 0x0000FFFFu;
constexpr ULONG QELACC_IO_INFO_FEATURES = 0x00FF0000u;
constexpr ULONG QELACC_IO_INFO_PORTS = 0xFF000000u;

// ---- Register fields ---------------------------------------------------------------------------
// Each field is named once, by its mask: these take it out of a register's value and put a value
// into it, so that no shift is written beside a register access.
template <ULONG Mask>
constexpr ULONG qelacc_field_get(ULONG value) {
    static_assert(Mask != 0);
    return (value & Mask) >> std::countr_zero(Mask);
}
// `value` with the field replaced by `field` (cut to the field's width).
template <ULONG Mask>
constexpr ULONG qelacc_field_set(ULONG value, ULONG field) {
    static_assert(Mask != 0);
    return (value & ~Mask) | ((field << std::countr_zero(Mask)) & Mask);
}

// ---- Access ------------------------------------------------------------------------------------
inline volatile ULONG *qelacc_reg(PUCHAR block, ULONG offset) {
    return reinterpret_cast<volatile ULONG *>(block + offset);
}
// Big-endian registers (overview and cores).
inline ULONG qelacc_read(PUCHAR block, ULONG offset) { return RtlUlongByteSwap(READ_REGISTER_ULONG(qelacc_reg(block, offset))); }
inline void qelacc_write(PUCHAR block, ULONG offset, ULONG value) {
    WRITE_REGISTER_ULONG(qelacc_reg(block, offset), RtlUlongByteSwap(value));
}
// Bits 0-7 of a big-endian register: the byte at offset + 3.
inline void qelacc_write8(PUCHAR block, ULONG offset, UCHAR value) {
    WRITE_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR *>(block + offset + 3), value);
}
// Read, clear `clear`, set `set`, write; returns the value written.
inline ULONG qelacc_modify(PUCHAR block, ULONG offset, ULONG clear, ULONG set) {
    const ULONG value = (qelacc_read(block, offset) & ~clear) | set;
    qelacc_write(block, offset, value);
    return value;
}
// Little-endian words (bus bridge, first word of the I/O-port block).
inline ULONG qelacc_read_le(PUCHAR block, ULONG offset) { return READ_REGISTER_ULONG(qelacc_reg(block, offset)); }
inline void qelacc_write_le(PUCHAR block, ULONG offset, ULONG value) {
    WRITE_REGISTER_ULONG(qelacc_reg(block, offset), value);
}

// ---- Register description tables (printed by the register dumps) ------------------------------
constexpr ULONG QELACC_REG_RO = 1u;
constexpr ULONG QELACC_REG_WO = 2u;
constexpr ULONG QELACC_REG_RW = 3u;
constexpr ULONG QELACC_REG_ACCESS = 3u;
constexpr ULONG QELACC_REG_IMPLEMENTED = 0x80000000u;

typedef struct _QELACC_REG_DESC {
    ULONG flags;  // QELACC_REG_... access, QELACC_REG_IMPLEMENTED
    PCSTR name;
} QELACC_REG_DESC, *PQELACC_REG_DESC;
typedef const QELACC_REG_DESC *PCQELACC_REG_DESC;

constexpr ULONG QELACC_OV_REG_COUNT = 36u;
constexpr ULONG QELACC_CORE_REG_COUNT = 64u;
// Row = offset / 4. The register dumps clear QELACC_REG_IMPLEMENTED of rows whose feature a board
// lacks, for the rest of the driver's life.
extern QELACC_REG_DESC qelacc_overview_regs[QELACC_OV_REG_COUNT];
extern QELACC_REG_DESC qelacc_core_regs[QELACC_CORE_REG_COUNT];
