// Offsets of the board's register window (BAR0, 128 KB) and of the registers in its blocks.
#pragma once

#include <cstdint>

namespace sim::board::reg {

inline constexpr uint32_t kWindowSize = 0x20000;
inline constexpr uint32_t kCoreStride = 0x2000;  // core of ring r at r * kCoreStride
inline constexpr uint32_t kBridge = 0x10000;
inline constexpr uint32_t kSpi = 0x14040;
inline constexpr uint32_t kSystemId = 0x14060;
inline constexpr uint32_t kBuildTime = 0x14064;
inline constexpr uint32_t kDebugWords = 0x14080;  // three words
inline constexpr uint32_t kIo = 0x14100;

// Overview block (big-endian).
namespace ov {
inline constexpr uint32_t kProbe = 0x00;
inline constexpr uint32_t kVersion = 0x04;
inline constexpr uint32_t kCores = 0x08;
inline constexpr uint32_t kCanClock = 0x0C;
inline constexpr uint32_t kTsFreqLow = 0x10;
inline constexpr uint32_t kTsFreqHigh = 0x14;
inline constexpr uint32_t kIrqStatusAll = 0x18;
inline constexpr uint32_t kTsLow = 0x1C;
inline constexpr uint32_t kTsHigh = 0x20;
inline constexpr uint32_t kIrigScratch = 0x24;
inline constexpr uint32_t kIrqStatus = 0x28;
inline constexpr uint32_t kMode = 0x2C;
inline constexpr uint32_t kCompareLow = 0x30;
inline constexpr uint32_t kCompareHigh = 0x34;
inline constexpr uint32_t kTimerLow = 0x38;
inline constexpr uint32_t kTimerHigh = 0x3C;
inline constexpr uint32_t kCalibration = 0x40;
inline constexpr uint32_t kLedXor = 0x44;
inline constexpr uint32_t kExtFeatures = 0x50;
inline constexpr uint32_t kBmCounter = 0x70;
inline constexpr uint32_t kBmMask = 0x74;
inline constexpr uint32_t kLinConfig = 0x78;
inline constexpr uint32_t kMsiData = 0x80;
inline constexpr uint32_t kMsiOffset = 0x84;

inline constexpr uint32_t kModeIrq = 0x3;            // bits 0 and 1: interrupts on
inline constexpr uint32_t kModeBusmaster = 1u << 4;  // rings are written
inline constexpr uint32_t kModeTimer = 1u << 6;      // hardware timer fires
inline constexpr uint32_t kModeRun = 1u << 11;       // clear: the FPGA is held
inline constexpr uint32_t kModeMsi = 1u << 14;
inline constexpr uint32_t kModeNewPrescaler = 1u << 15;
inline constexpr uint32_t kModeStatistic = 1u << 16;
inline constexpr uint32_t kModeReset = 0x80000000;   // written alone: resets the FPGA
}  // namespace ov

// CAN core block (big-endian, except the transmit payload words).
namespace can {
inline constexpr uint32_t kMode = 0x00;
inline constexpr uint32_t kProbe = 0x04;
inline constexpr uint32_t kIrqStatus = 0x08;
inline constexpr uint32_t kPrescaler = 0x0C;
inline constexpr uint32_t kBitTiming = 0x10;
inline constexpr uint32_t kBitTimingData = 0x14;
inline constexpr uint32_t kSliceStartLow = 0x18;
inline constexpr uint32_t kSliceStartHigh = 0x1C;
inline constexpr uint32_t kSliceIntervalLow = 0x20;
inline constexpr uint32_t kSliceIntervalHigh = 0x24;
inline constexpr uint32_t kTsLow = 0x28;
inline constexpr uint32_t kTsHigh = 0x2C;
inline constexpr uint32_t kStatus = 0x30;
inline constexpr uint32_t kTsFifoAbort = 0x38;
inline constexpr uint32_t kTsFifoStatus = 0x3C;
inline constexpr uint32_t kRxFifoConfig = 0x40;
inline constexpr uint32_t kTxFifoConfig = 0x48;
inline constexpr uint32_t kTxFifoStatus = 0x4C;
inline constexpr uint32_t kTxFifoAbort = 0x54;
inline constexpr uint32_t kTsFifoTimeout = 0x58;
inline constexpr uint32_t kTdc = 0x5C;
inline constexpr uint32_t kBmCounter = 0x70;
inline constexpr uint32_t kBmMask = 0x74;
inline constexpr uint32_t kTxId = 0xC0;
inline constexpr uint32_t kTxDlc = 0xC4;
inline constexpr uint32_t kTxData0 = 0xC8;
inline constexpr uint32_t kTxData1 = 0xCC;
inline constexpr uint32_t kTxDataMore = 0x108;  // payload words 2..15
inline constexpr uint32_t kTsId = 0xE0;
inline constexpr uint32_t kTsDlc = 0xE4;
inline constexpr uint32_t kTsData0 = 0xE8;
inline constexpr uint32_t kTsData1 = 0xEC;
inline constexpr uint32_t kTsDueLow = 0xF0;
inline constexpr uint32_t kTsDueHigh = 0xF4;
inline constexpr uint32_t kTsDataMore = 0x148;  // payload words 2..15
inline constexpr uint32_t kBlockEnd = 0x188;

inline constexpr uint32_t kModeReset = 1u << 0;
inline constexpr uint32_t kModeListenOnly = 1u << 1;
inline constexpr uint32_t kModeSelfTest = 1u << 2;
inline constexpr uint32_t kModeLatchSof = 1u << 6;  // timestamps at the start of frame
inline constexpr uint32_t kModeTimeslice = 1u << 7;
inline constexpr uint32_t kModeBusErrors = 1u << 15;  // bus-error messages

// "FIFO TX DLC": bits 0-3 DLC, bit 4 remote, bit 24 single shot, bit 29 bit-rate switch, bit 30 CAN FD.
inline constexpr uint32_t kDlcRemote = 1u << 4;
inline constexpr uint32_t kDlcSingleShot = 1u << 24;
inline constexpr uint32_t kDlcBrs = 1u << 29;
inline constexpr uint32_t kDlcFd = 1u << 30;
inline constexpr uint32_t kIdExtended = 1u << 29;
}  // namespace can

// LIN core block (big-endian, 8-bit values in the low byte of each word).
namespace lin {
inline constexpr uint32_t kData = 0x00;
inline constexpr uint32_t kPointer = 0x04;   // 0x80 restarts the data pointer
inline constexpr uint32_t kHeaderId = 0x08;
inline constexpr uint32_t kEnable = 0x10;    // non-zero while a bit rate is set
inline constexpr uint32_t kControl = 0x14;
inline constexpr uint32_t kRateLow = 0x18;
inline constexpr uint32_t kRateHigh = 0x1C;
inline constexpr uint32_t kBmCounter = 0x70;
inline constexpr uint32_t kBmMask = 0x74;

inline constexpr uint8_t kCtrlHeader = 0x81;
inline constexpr uint8_t kCtrlIdle = 0x01;
inline constexpr uint8_t kCtrlReceive = 0x3B;
inline constexpr uint8_t kCtrlCancel = 0x00;
}  // namespace lin

// Error-injection block (big-endian).
namespace ei {
inline constexpr uint32_t kUnits = 0x00;
inline constexpr uint32_t kCommand = 0x04;
inline constexpr uint32_t kState = 0x08;
inline constexpr uint32_t kConfig = 0x10;
inline constexpr uint32_t kInfo0 = 0x80;
inline constexpr uint32_t kInfo1 = 0x84;
inline constexpr uint32_t kInfo2 = 0x88;
inline constexpr uint32_t kBlockEnd = 0xA4;
}  // namespace ei

// Bus-bridge block (little-endian), offsets from kBridge.
namespace bridge {
inline constexpr uint32_t kIrqEnable = 0x50;
inline constexpr uint32_t kDmaLow = 0x1000;
inline constexpr uint32_t kDmaHigh = 0x1004;
inline constexpr uint32_t kMsiLow = 0x1008;
inline constexpr uint32_t kMsiHigh = 0x100C;
inline constexpr uint32_t kBlockSize = 0x4000;
}  // namespace bridge

// SPI flash controller (little-endian), offsets from kSpi.
namespace spi {
inline constexpr uint32_t kRxData = 0x00;
inline constexpr uint32_t kTxData = 0x04;
inline constexpr uint32_t kStatus = 0x08;
inline constexpr uint32_t kControl = 0x0C;
inline constexpr uint32_t kStatusDone = 0x20;
inline constexpr uint32_t kStatusTxReady = 0x40;
inline constexpr uint32_t kStatusRxReady = 0x80;
inline constexpr uint32_t kControlSelect = 0x400;
}  // namespace spi

// I/O-port block (little-endian), offsets from kIo.
namespace io {
inline constexpr uint32_t kUnit = 0x00;
inline constexpr uint32_t kGpioInput = 0x14;
inline constexpr uint32_t kShared = 0x1C;
inline constexpr uint32_t kBlockEnd = 0x28;
}  // namespace io

// Ring memory: ring r at window + r * kRingSize, counter words at window + (N + 1) * kRingSize.
inline constexpr uint32_t kRingSize = 0x2000;
inline constexpr uint32_t kRingSlots = 256;

}  // namespace sim::board::reg
