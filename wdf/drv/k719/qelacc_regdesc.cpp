// Names and access of every register word of the overview block and of a core block, one row per
// word in offset order; the register dumps print them.
#include "qelacc_regs.h"

namespace {
constexpr ULONG RO = QELACC_REG_RO | QELACC_REG_IMPLEMENTED;
constexpr ULONG WO = QELACC_REG_WO | QELACC_REG_IMPLEMENTED;
constexpr ULONG RW = QELACC_REG_RW | QELACC_REG_IMPLEMENTED;
constexpr ULONG RO_NA = QELACC_REG_RO;
constexpr ULONG WO_NA = QELACC_REG_WO;
constexpr ULONG RW_NA = QELACC_REG_RW;
}  // namespace

QELACC_REG_DESC qelacc_overview_regs[QELACC_OV_REG_COUNT] = {
    {RO, "Probe"},                          // 0x00
    {RO, "Version, Features"},              // 0x04
    {RO, "Num. Cores, Strappings"},         // 0x08
    {RO, "CAN Core Frequency"},             // 0x0C
    {RO, "TS Frequency Low"},               // 0x10
    {RO, "TS Frequency High"},              // 0x14
    {RO, "Status IRQ All Cores"},           // 0x18
    {RW, "Timestamp Current Low"},          // 0x1C
    {RW, "Timestamp Current High"},         // 0x20
    {RW, "IRIG-B Scratch"},                 // 0x24
    {RO, "Status IRQ Overview"},            // 0x28
    {RW, "Mode"},                           // 0x2C
    {RW, "Timer Compare Low"},              // 0x30
    {RW, "Timer Compare High"},             // 0x34
    {RO, "Timer Current Low"},              // 0x38
    {RO, "Timer Current High"},             // 0x3C
    {RW, "Timer Calibration"},              // 0x40
    {RW, "LED XOR"},                        // 0x44
    {RO_NA, "reserved"},                    // 0x48
    {RO_NA, "reserved"},                    // 0x4C
    {RO, "Features continued"},             // 0x50
    {RO_NA, "Mode 2, reserved"},            // 0x54
    {RO_NA, "reserved"},                    // 0x58
    {RO_NA, "reserved"},                    // 0x5C
    {RO_NA, "reserved"},                    // 0x60
    {RO_NA, "reserved"},                    // 0x64
    {RO_NA, "reserved"},                    // 0x68
    {RO_NA, "reserved"},                    // 0x6C
    {RW, "BM IRQ Counter"},                 // 0x70
    {WO, "BM IRQ Mask"},                    // 0x74
    {RW, "LIN Info & Config"},              // 0x78
    {RO_NA, "reserved"},                    // 0x7C
    {WO, "MSI Data"},                       // 0x80
    {WO, "MSI Address Offset"},             // 0x84
    {RO_NA, "reserved"},                    // 0x88
    {RO_NA, "reserved"},                    // 0x8C
};

QELACC_REG_DESC qelacc_core_regs[QELACC_CORE_REG_COUNT] = {
    {RW, "Mode"},                           // 0x00
    {RW, "Probe (R), Command (W)"},         // 0x04
    {RO, "Status IRQ"},                     // 0x08
    {RW, "Prescaler"},                      // 0x0C
    {RW, "Bit Timing Arbitration"},         // 0x10
    {RW, "Bit Timing DATA"},                // 0x14
    {RW, "Timeslice Start Low"},            // 0x18
    {RW, "Timeslice Start High"},           // 0x1C
    {RW, "Timeslice Interval Low"},         // 0x20
    {RW, "Timeslice Interval High"},        // 0x24
    {RO, "Current TS Low"},                 // 0x28
    {RO, "Current TS High"},                // 0x2C
    {RW, "Status"},                         // 0x30
    {RO, "FIFO TXTS Status IRQ"},           // 0x34
    {WO, "FIFO TXTS Abort Mask"},           // 0x38
    {RO, "FIFO TXTS Status/Config"},        // 0x3C
    {RO, "FIFO RX Config"},                 // 0x40
    {RO, "FIFO RX Status"},                 // 0x44
    {RO, "FIFO TX Config"},                 // 0x48
    {RO, "FIFO TX Status"},                 // 0x4C
    {RO, "FIFO TX Status IRQ"},             // 0x50
    {WO, "FIFO TX Abort Mask"},             // 0x54
    {RW, "FIFO TXTS Timeout"},              // 0x58
    {RW, "CAN FD TDC"},                     // 0x5C
    {RW, "LED 1 Control Low"},              // 0x60
    {RW, "LED 1 Control High"},             // 0x64
    {RW, "LED 2 Control Low"},              // 0x68
    {RW, "LED 2 Control High"},             // 0x6C
    {RW, "BM IRQ Counter"},                 // 0x70
    {WO, "BM IRQ Mask"},                    // 0x74
    {RW_NA, "Acceptance Code?"},            // 0x78
    {RW_NA, "Acceptance Mask?"},            // 0x7C
    {RO, "FIFO RX CAN ID"},                 // 0x80
    {RO, "FIFO RX DLC"},                    // 0x84
    {RO, "FIFO RX DATA 0"},                 // 0x88
    {RO, "FIFO RX DATA 1"},                 // 0x8C
    {RO, "FIFO RX TSL"},                    // 0x90
    {RO, "FIFO RX TSH"},                    // 0x94
    {RW_NA, "FIFO RX reserved"},            // 0x98
    {RW_NA, "FIFO RX reserved"},            // 0x9C
    {RO_NA, "reserved (Bit Count)"},        // 0xA0
    {RO_NA, "reserved (Bit Count TSL)"},    // 0xA4
    {RO_NA, "reserved (Bit Count TSH)"},    // 0xA8
    {RO, "AutoBaud, Bit Length Min"},       // 0xAC
    {RO_NA, "reserved (RX Err Cnt Abs)"},   // 0xB0
    {RO_NA, "reserved (TX Err Cnt Abs)"},   // 0xB4
    {RO_NA, "reserved (Err Frm Cnt)"},      // 0xB8
    {RW, "FIFO TX; TX Pause"},              // 0xBC
    {WO, "FIFO TX CAN ID"},                 // 0xC0
    {WO, "FIFO TX DLC"},                    // 0xC4
    {WO, "FIFO TX DATA 0"},                 // 0xC8
    {WO, "FIFO TX DATA 1"},                 // 0xCC
    {WO_NA, "FIFO TX TSL"},                 // 0xD0
    {WO_NA, "FIFO TX TSH"},                 // 0xD4
    {WO_NA, "FIFO TX reserved"},            // 0xD8
    {WO_NA, "FIFO TX reserved"},            // 0xDC
    {WO, "FIFO TXTS CAN ID"},               // 0xE0
    {WO, "FIFO TXTS DLC"},                  // 0xE4
    {WO, "FIFO TXTS DATA 0"},               // 0xE8
    {WO, "FIFO TXTS DATA 1"},               // 0xEC
    {WO, "FIFO TXTS TSL"},                  // 0xF0
    {WO, "FIFO TXTS TSH"},                  // 0xF4
    {WO_NA, "FIFO TXTS reserved"},          // 0xF8
    {WO_NA, "FIFO TXTS reserved"},          // 0xFC
};
