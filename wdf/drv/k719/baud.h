// Bit-timing calculation: turns the bit-rate settings of applications (baud codes and the
// extended record CanBitrateX) into controller register words, and register words back into the
// readable bit-rate details NUC_BITRATE_INFO. Every function is a pure computation on its
// arguments and keeps no state.
//
// Each function that works for a net comes in two forms: a core form that takes the controller
// type and clock (and, for decoding, the controller's code conversion) as values, and the
// CAN_NODE form that the nucleus calls, which takes them from the net.
#pragma once

#include <ntddk.h>

#include "k719_ioctl.h"
#include "telvo_types.h"

typedef struct _CAN_NODE CAN_NODE, *PCAN_NODE;

typedef NUC_BITRATE_INFO *PNUC_BITRATE_INFO;
typedef CanBitrateX *PCanBitrateX;
typedef const CanBitrateX *PCCanBitrateX;

// ---- Controller types -------------------------------------------------------------------------
#define BAUD_CTRL_CAN_CORE 6u   // the board's CAN core
#define BAUD_CTRL_LIN_CORE 16u  // the board's LIN core

// ---- Rate table ---------------------------------------------------------------------------------
#define BAUD_TABLE_SIZE 17u
// Bit rates in bit/s of the index codes 0..16.
extern const ULONG baud_rate_table[BAUD_TABLE_SIZE];

// True for the auto-baud code, with or without its listen-only (or self-test) bit.
constexpr bool baud_is_autobaud(ULONG code) {
    return (code & (CAN_BAUD_RAW | CAN_BAUD_NUMERIC)) == 0 && (code & CAN_BAUD_RAW_MASK) == CAN_BAUD_AUTO;
}

// ---- CAN FD register set ----------------------------------------------------------------------
// What the board's CAN core is given for a CAN FD setting. Nominal and data words share one
// layout: bits 0..7 TSEG1 - 1, bits 8..15 BRP - 1, bits 16..23 TSEG2 - 1, bits 24..30 SJW - 1.
// The nominal word has bit 31 set (bit 30 listen-only and bit 28 self test may be added); a data
// word of 0x7FFFFFFF means none.
typedef struct _NUC_FD_REGSET {
    ULONG nominal;
    ULONG data;
    ULONG flags;  // CanBitrateX flags
    ULONG tdc;    // transmitter-delay compensation: bits 30..31 mode, 16..22 value, 8..14 filter
} NUC_FD_REGSET, *PNUC_FD_REGSET;
static_assert(sizeof(NUC_FD_REGSET) == 16);
static_assert(offsetof(NUC_FD_REGSET, nominal) == 0 && offsetof(NUC_FD_REGSET, data) == 4 &&
              offsetof(NUC_FD_REGSET, flags) == 8 && offsetof(NUC_FD_REGSET, tdc) == 12);

#define BAUD_FD_DATA_NONE 0x7FFFFFFFu

// Nominal classes (rate-table indexes) and data rows of the CAN FD timing table.
#define BAUD_FD_CLASS_1M 0u
#define BAUD_FD_CLASS_500K 2u
#define BAUD_FD_CLASS_250K 4u
#define BAUD_FD_ROW_1M 0u
#define BAUD_FD_ROW_500K 2u
#define BAUD_FD_ROW_2M 17u
#define BAUD_FD_ROW_4M 18u
#define BAUD_FD_ROW_5M 19u
#define BAUD_FD_ROW_8M 20u
#define BAUD_FD_ROW_10M 21u

// ---- Bit-timing search ------------------------------------------------------------------------
// Finds prescaler and segment lengths for `rate` bit/s on a controller of type `ctrl_type` with
// a clock of `clock` Hz and fills `info` (clock, type, produced rate, quanta, deviation, register
// word, status 0). The baud-code field is left to the caller; for the LIN core the status and
// data-phase fields are too.
// STATUS_INVALID_PARAMETER: rate 0 or 0x10000000 and more, a LIN rate outside its window or more
// than 2 % off with the nearest prescaler, or no timing within about 10 % (the record is then all
// zero). STATUS_NOT_IMPLEMENTED: clock 0 or a
// type without a search.
// `limits` are what the controller takes beyond its type's ranges (BAUD_LIMIT_...).
NTSTATUS baud_calc_bittiming_ctrl(UCHAR ctrl_type, ULONG clock, ULONG rate, PNUC_BITRATE_INFO info,
                                  ULONG limits = 0);
NTSTATUS baud_calc_bittiming(PCAN_NODE node, ULONG rate, PNUC_BITRATE_INFO info);

// A prescaler field (BRP - 1) of 0x100 or more must be odd: the board's CAN FD core counts such a
// prescaler in steps of two.
#define BAUD_LIMIT_ODD_WIDE_PRESCALER 0x1u
// The limits of the net's controller.
ULONG baud_limits(PCAN_NODE node);

// ---- Decoding -----------------------------------------------------------------------------------
// The controller's conversion of an index or numeric code into its register word (controller
// command 7, 4 bytes in and out). STATUS_NOT_SUPPORTED: the driver converts the code itself.
typedef NTSTATUS (*BAUD_CONVERT_ROUTINE)(PVOID context, ULONG code, PULONG word);

// Fills `info` from a baud code: index and numeric codes go through `convert` (none counts as
// STATUS_NOT_SUPPORTED) and, when the controller does not convert a plain table index, through
// the search; register words (bit 31) are decoded per controller type. The baud-code field is
// left to the caller.
// 0x7FFFFFFF gives status NUC_BITRATE_STATUS_NONE and result 0. A controller type without a
// decode (or clock 0) gives status and result STATUS_NOT_IMPLEMENTED: the code itself serves as
// the register word. Other failures of the conversion or search are returned as they are.
NTSTATUS baud_decode_ctrl(UCHAR ctrl_type, ULONG clock, ULONG code, BAUD_CONVERT_ROUTINE convert, PVOID context,
                          PNUC_BITRATE_INFO info, ULONG limits = 0);
// Controller clocks per bit of a register word of the controller type (its prescaler times its
// quanta per bit); 0 for a type whose words are not decoded.
ULONG baud_word_clocks_per_bit(UCHAR ctrl_type, ULONG word);
// The net's form converts through its controller dispatcher: command 7 with the code as 4 bytes
// in and the word as 4 bytes out, no handle and no completion record.
NTSTATUS baud_decode(PCAN_NODE node, ULONG code, PNUC_BITRATE_INFO info);

// ---- Conversions between baud codes and CanBitrateX ------------------------------------------
// STATUS_UNSUCCESSFUL: the record asks for a data phase (the code describes its nominal phase;
// the caller takes the CAN FD path). STATUS_INVALID_PARAMETER: a mode outside 0..5, or timing
// fields or a rate that do not fit the code's fields; the code is then 0xFFFFFD.
NTSTATUS baud_code_from_desc(PCCanBitrateX desc, PULONG code);
// The record and the register set ({code, none, 0, 0}) that a classic baud code stands for.
void baud_desc_from_code(ULONG code, PCanBitrateX desc, PNUC_FD_REGSET regs);

// ---- CAN FD -------------------------------------------------------------------------------------
// ORs the class's nominal word into regs->nominal and stores the row's data word; a class or row
// without a word leaves the set unchanged.
void baud_fd_table_lookup(ULONG nominal_class, ULONG data_row, PNUC_FD_REGSET regs);
// Builds the register set of a CanBitrateX for the board's CAN core with a clock of `clock` Hz
// and, when `info` is given, the bit-rate details (its status is the result). 0 exactly when a
// data word was set. STATUS_INVALID_PARAMETER: no words for the record; STATUS_NOT_IMPLEMENTED:
// auto-baud with a data phase.
NTSTATUS baud_fd_encode_clock(ULONG clock, PCCanBitrateX desc, PNUC_FD_REGSET regs, PNUC_BITRATE_INFO info);
NTSTATUS baud_fd_encode(PCAN_NODE node, PCCanBitrateX desc, PNUC_FD_REGSET regs, PNUC_BITRATE_INFO info);
