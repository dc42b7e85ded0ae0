// The board as a whole: the static board table matched against the PCI identity, the
// information block at the end of the configuration flash with its CRC-32, the strapping report,
// and can_board_attach, which brings the FPGA into a known state each time the board is prepared
// or returns to the working power state.
#pragma once

#include <ntddk.h>

#include "qelcan_card.h"

// The board maker's PCI vendor id (both vendor columns of the board table): a build setting.
#define BOARD_MAKER_VENDOR_ID 0x1D7Au
#define BOARD_DEVICE_K719 0x0719u
#define BOARD_DEVICE_K721 0x0721u  // flash bytes without bit reversal, MSI capability at 0xA0

#define BOARD_RANGE_END 0xFFFFFFFFu  // ends a row's list of range lengths
// The routine of the BOARD_OPS entry that ends the list.
#define BOARD_OPS_END reinterpret_cast<BOARD_ISR>(~static_cast<ULONG_PTR>(0))

// The table, ended by a row without board operations.
extern const BOARD_DESC board_table[];

// Blocks in BAR0 that the board layer reaches without byte swap.
#define BOARD_SPI_BLOCK 0x14040u
#define BOARD_SYSTEM_ID 0x14060u
#define BOARD_BUILD_TIME 0x14064u

// ---- Information block -------------------------------------------------------------------------
#define BOARD_INFO_ADDRESS 0x1FFF00u
#define BOARD_INFO_SIZE 256u
#define BOARD_INFO_BOARD_STRING 0x00u  // 16 bytes
#define BOARD_INFO_ORDER_NUMBER 0x10u  // 16 bytes, the first 11 kept
#define BOARD_INFO_SERIAL 0x20u        // 16 bytes, the first 15 kept
#define BOARD_INFO_BOARD_INFO 0x48u
#define BOARD_INFO_FPGA_TYPE 0x49u
#define BOARD_INFO_MIN_UPDATER 0xF8u
#define BOARD_INFO_CRC 0xFCu           // CRC-32 of bytes 0x00..0xFB, most significant byte first

// Mode-word bit that lets a board whose information block fails its CRC attach unidentified.
#define BOARD_MODE_TOLERATE_INFO_CRC 0x4000000u

// Why an attach refused a board that reports what the driver cannot build on (the card's
// refusal field; the unique value of the board-identification entry of the event log).
#define BOARD_REFUSED_RINGS 1u      // more rings than the DMA window holds with their counter words
#define BOARD_REFUSED_LIN_RINGS 2u  // LIN rings outside the rings that follow the CAN rings
#define BOARD_REFUSED_TS_FREQ 3u    // a timestamp frequency the time conversions cannot hold

// Brings the FPGA into a known state and fills the card record: a boot attach while the card's
// power state is 0, else a resume attach. 0, the failure of the information block, the probe or
// the ring allocation, or TELVO_INVALID_HARDWARE for a board that reads all ones or that reports
// rings or a timestamp frequency the driver cannot use (the card's refusal field says which).
NTSTATUS can_board_attach(PCAN_CARD card, ULONG unused);
// Reads and checks the information block and identifies the board from it. 0, or
// STATUS_UNSUCCESSFUL on a CRC mismatch that the mode word does not tolerate.
NTSTATUS board_read_info_section(PCAN_CARD card);
// Trace report of the strapping word (bits 16-31 of overview register 0x08).
void board_print_strappings(USHORT strappings);

// The serial-number word of a serial text: two letters 'A'..'P' in bits 31-28 and 27-24 and the
// decimal number after them in bits 23-0; 0 when the text does not start with two such letters.
ULONG board_serial_word(const CHAR *text, SIZE_T length);
// The IEEE 802.3 CRC-32 (reflected polynomial 0xEDB88320, initial and final complement).
ULONG board_crc32(const UCHAR *data, SIZE_T length);
UCHAR board_reverse_bits(UCHAR value);

// ---- Serial flash behind the SPI controller block ------------------------------------------------
#define BOARD_FLASH_SIZE 0x200000u        // 2 MB, the information block in its last 256 bytes
#define BOARD_FLASH_PAGE 256u             // a page program stays inside one page
#define BOARD_FLASH_SECTOR_MASK 0xFFFF0000u  // 64 KB erase sectors

// Every sequence waits at most 100 ms for a byte transfer of the controller and at most
// spi_flash_busy_limit_ms for the flash to finish a write or erase; when a wait expires it
// releases chip select and returns STATUS_IO_TIMEOUT.
extern ULONG spi_flash_busy_limit_ms;
// Polls the flash's status register until no write is in progress.
NTSTATUS spi_flash_wait_ready(PUCHAR spi);
// Erases the 64 KB sector holding `address`, then waits until the flash is ready.
NTSTATUS spi_flash_sector_erase(PUCHAR spi, ULONG address);
// Programs `length` bytes (at most to the end of the page of `address`), each bit-reversed with
// `reverse`, then waits until the flash is ready.
NTSTATUS spi_flash_page_program(PUCHAR spi, const UCHAR *page, ULONG length, ULONG address, BOOLEAN reverse);
// Reads `length` bytes of the serial flash at `address`; with `reverse` every byte has its bit
// order reversed. A controller that stops answering ends the read early, leaving 0xFF in the
// bytes not read.
NTSTATUS spi_flash_read(PUCHAR spi, PUCHAR destination, ULONG length, ULONG address, BOOLEAN reverse);
