// Reading the board's serial flash through the SPI controller block of the FPGA. Its registers
// are little-endian words accessed without byte swap.
#include "board.h"

namespace {

constexpr ULONG kRxData = 0x00;
constexpr ULONG kTxData = 0x04;
constexpr ULONG kStatus = 0x08;
constexpr ULONG kControl = 0x0C;
constexpr ULONG kStatusTxReady = 0x40;
constexpr ULONG kStatusRxReady = 0x80;
constexpr ULONG kStatusFinished = 0x60;
constexpr ULONG kChipSelect = 0x400;
constexpr UCHAR kOpRead = 0x03;
// Polls of the status register before a controller that does not answer is given up.
constexpr ULONG kPolls = 1000000;

ULONG rd(PUCHAR spi, ULONG offset) { return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG *>(spi + offset)); }
void wr(PUCHAR spi, ULONG offset, ULONG value) {
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG *>(spi + offset), value);
}

bool wait_status(PUCHAR spi, ULONG bits) {
    for (ULONG i = 0; i < kPolls; ++i)
        if ((rd(spi, kStatus) & bits) == bits) return true;
    return false;
}

bool send(PUCHAR spi, UCHAR byte) {
    if (!wait_status(spi, kStatusTxReady)) return false;
    wr(spi, kTxData, byte);
    return true;
}

}  // namespace

void spi_flash_read(PUCHAR spi, PUCHAR destination, ULONG length, ULONG address, BOOLEAN reverse) {
    RtlFillMemory(destination, length, 0xFF);
    if (!wait_status(spi, kStatusFinished)) return;
    wr(spi, kControl, kChipSelect);
    bool ok = send(spi, kOpRead) && send(spi, static_cast<UCHAR>(address >> 16)) &&
              send(spi, static_cast<UCHAR>(address >> 8)) && send(spi, static_cast<UCHAR>(address));
    if (ok) wr(spi, kStatus, 0);
    for (ULONG i = 0; ok && i < length; ++i) {
        ok = send(spi, 0x00) && wait_status(spi, kStatusRxReady);
        if (!ok) break;
        const UCHAR byte = static_cast<UCHAR>(rd(spi, kRxData) & 0xFF);
        destination[i] = reverse ? board_reverse_bits(byte) : byte;
    }
    if (ok) wait_status(spi, kStatusFinished);
    wr(spi, kControl, 0);
}
