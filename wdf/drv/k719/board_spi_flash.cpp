// The board's serial flash through the SPI controller block of the FPGA, driven byte by byte.
// The controller's registers are little-endian words accessed without byte swap. Every wait has
// a time limit, so that a controller or flash that stops answering cannot hold the caller (and
// the net mutex it holds) for ever.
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

constexpr UCHAR kOpReadStatus = 0x05;
constexpr UCHAR kOpWriteEnable = 0x06;
constexpr UCHAR kOpPageProgram = 0x02;
constexpr UCHAR kOpRead = 0x03;
constexpr UCHAR kOpSectorErase = 0xD8;
constexpr UCHAR kWriteInProgress = 0x01;

// A byte transfer of the controller takes microseconds; this much time means it stopped.
constexpr ULONGLONG kTransferLimit100ns = 100ull * 10000;  // 100 ms

ULONG rd(PUCHAR spi, ULONG offset) { return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG *>(spi + offset)); }
void wr(PUCHAR spi, ULONG offset, ULONG value) {
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG *>(spi + offset), value);
}

// A point in interrupt time `limit` (100 ns units) from now.
class Deadline {
public:
    explicit Deadline(ULONGLONG limit) : end_(KeQueryInterruptTime() + limit) {}
    bool passed() const { return KeQueryInterruptTime() > end_; }

private:
    ULONGLONG end_;
};

bool wait_status(PUCHAR spi, ULONG bits) {
    const Deadline deadline(kTransferLimit100ns);
    for (;;) {
        if ((rd(spi, kStatus) & bits) == bits) return true;
        if (deadline.passed()) return (rd(spi, kStatus) & bits) == bits;
    }
}

bool send(PUCHAR spi, UCHAR byte) {
    if (!wait_status(spi, kStatusTxReady)) return false;
    wr(spi, kTxData, byte);
    return true;
}

bool send_address(PUCHAR spi, UCHAR opcode, ULONG address) {
    return send(spi, opcode) && send(spi, static_cast<UCHAR>(address >> 16)) &&
           send(spi, static_cast<UCHAR>(address >> 8)) && send(spi, static_cast<UCHAR>(address));
}

// Clocks one byte in: sends 0x00 and takes what came back.
bool receive(PUCHAR spi, PUCHAR byte) {
    if (!send(spi, 0x00) || !wait_status(spi, kStatusRxReady)) return false;
    *byte = static_cast<UCHAR>(rd(spi, kRxData) & 0xFF);
    return true;
}

// Ends a command: the transfers finished, chip select released (also after a failure).
NTSTATUS finish(PUCHAR spi, bool ok) {
    if (ok) ok = wait_status(spi, kStatusFinished);
    wr(spi, kControl, 0);
    return ok ? STATUS_SUCCESS : STATUS_IO_TIMEOUT;
}

NTSTATUS write_enable(PUCHAR spi) {
    // One byte without chip select held: the flash takes it as a command of its own.
    if (!send(spi, kOpWriteEnable) || !wait_status(spi, kStatusFinished)) return STATUS_IO_TIMEOUT;
    return STATUS_SUCCESS;
}

}  // namespace

ULONG spi_flash_busy_limit_ms = 5000;

NTSTATUS spi_flash_wait_ready(PUCHAR spi) {
    if (!wait_status(spi, kStatusFinished)) return STATUS_IO_TIMEOUT;
    wr(spi, kControl, kChipSelect);
    bool ok = send(spi, kOpReadStatus);
    const Deadline deadline(ULONGLONG{spi_flash_busy_limit_ms} * 10000);
    for (;;) {
        UCHAR status = 0;
        ok = ok && receive(spi, &status);
        if (!ok || !(status & kWriteInProgress)) break;
        if (deadline.passed()) ok = false;
    }
    return finish(spi, ok);
}

NTSTATUS spi_flash_sector_erase(PUCHAR spi, ULONG address) {
    NTSTATUS status = write_enable(spi);
    if (status != STATUS_SUCCESS) return status;
    wr(spi, kControl, kChipSelect);
    status = finish(spi, send_address(spi, kOpSectorErase, address & BOARD_FLASH_SECTOR_MASK));
    return status == STATUS_SUCCESS ? spi_flash_wait_ready(spi) : status;
}

NTSTATUS spi_flash_page_program(PUCHAR spi, const UCHAR *page, ULONG length, ULONG address, BOOLEAN reverse) {
    NTSTATUS status = write_enable(spi);
    if (status != STATUS_SUCCESS) return status;
    wr(spi, kControl, kChipSelect);
    bool ok = send_address(spi, kOpPageProgram, address);
    for (ULONG i = 0; ok && i < length; ++i) ok = send(spi, reverse ? board_reverse_bits(page[i]) : page[i]);
    status = finish(spi, ok);
    return status == STATUS_SUCCESS ? spi_flash_wait_ready(spi) : status;
}

NTSTATUS spi_flash_read(PUCHAR spi, PUCHAR destination, ULONG length, ULONG address, BOOLEAN reverse) {
    RtlFillMemory(destination, length, 0xFF);
    if (!wait_status(spi, kStatusFinished)) return STATUS_IO_TIMEOUT;
    wr(spi, kControl, kChipSelect);
    bool ok = send_address(spi, kOpRead, address);
    if (ok) wr(spi, kStatus, 0);
    for (ULONG i = 0; ok && i < length; ++i) {
        UCHAR byte = 0xFF;
        ok = receive(spi, &byte);
        if (ok) destination[i] = reverse ? board_reverse_bits(byte) : byte;
    }
    return finish(spi, ok);
}
