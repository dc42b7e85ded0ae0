// The busmaster ring as the FPGA writes it into host memory: 32-byte messages, little-endian,
// read without byte swap. Ring r lies at window + r * 0x2000 (256 messages); the counter section
// after the last ring holds one write-counter word per ring.
#pragma once

#include <ntddk.h>

constexpr ULONG BM_RING_BYTES = 0x2000u;
constexpr ULONG BM_RING_SLOTS = 256u;
constexpr ULONG BM_COUNTER_INDEX = 0xFFu;     // bits of a counter word that name the next slot
constexpr ULONG BM_COUNTER_STOP = 0x80000000u;  // a counter word with this bit ends a CAN ring's run

// Message ids (byte 0).
constexpr UCHAR BM_MSG_ID_EMPTY = 0;
constexpr UCHAR BM_MSG_ID_RXTX_DONE = 1;
constexpr UCHAR BM_MSG_ID_TX_ABORT = 2;
constexpr UCHAR BM_MSG_ID_OVERRUN = 3;
constexpr UCHAR BM_MSG_ID_BUS_ERROR = 4;
constexpr UCHAR BM_MSG_ID_ERROR_PASSIVE = 5;
constexpr UCHAR BM_MSG_ID_ERROR_WARNING = 6;
constexpr UCHAR BM_MSG_ID_TIMESLICE = 7;
constexpr UCHAR BM_MSG_ID_HW_TIMER = 8;
constexpr UCHAR BM_MSG_ID_HOTPLUG = 9;
constexpr UCHAR BM_MSG_ID_CAN_FD_DATA_0 = 10;
constexpr UCHAR BM_MSG_ID_CAN_FD_DATA_1 = 11;
constexpr UCHAR BM_MSG_ID_STATISTIC = 12;
constexpr UCHAR BM_MSG_ID_LIN_DONE = 128;

// Flag byte: the core flagged the message (a message was lost before it).
constexpr UCHAR BM_FLAG_FLAGGED = 0x01;

// Length byte of id 1.
constexpr UCHAR BM_LEN_DLC = 0x0F;
constexpr UCHAR BM_LEN_REMOTE = 0x10;
constexpr UCHAR BM_LEN_TX_DONE = 0x20;     // completes a transmission
constexpr UCHAR BM_LEN_TX_DONE_RX = 0x40;  // completes one and carries the frame as received
constexpr UCHAR BM_LEN_TS_FIFO = 0x80;     // the transmission was in the timestamped FIFO
// CAN FD byte of id 1.
constexpr UCHAR BM_FD_FRAME = 0x40;
constexpr UCHAR BM_FD_BRS = 0x20;
constexpr UCHAR BM_FD_ESI = 0x10;

// Status word (ids 4, 5, 6, 12 and the core's Status register).
constexpr ULONG BM_STATUS_REC = 0x000000FFu;
constexpr ULONG BM_STATUS_TEC = 0x0000FF00u;
constexpr ULONG BM_STATUS_WARNING = 1u << 17;
constexpr ULONG BM_STATUS_PASSIVE = 1u << 18;
constexpr ULONG BM_STATUS_BUS_OFF = 1u << 19;
constexpr ULONG BM_STATUS_FLAGS = 0x00FF0000u;  // the warning, passive and bus-off bits among them
constexpr ULONG BM_STATUS_TX_EMPTY = 1u << 27;  // the transmit FIFO (TXFE)
constexpr ULONG BM_STATUS_TX_FULL = 1u << 28;   // (TXFF)
constexpr ULONG BM_STATUS_TS_EMPTY = 1u << 29;  // the timestamped FIFO (TSFE)
constexpr ULONG BM_STATUS_TS_FULL = 1u << 30;   // (TSFF)

// Id 1: a received frame, a completed transmission, or both.
typedef struct _BM_MSG_RXTX {
    UCHAR id;
    UCHAR tx_level;  // TXFL
    UCHAR reserved2;
    UCHAR flags;
    UCHAR ts_level;  // TSFL
    UCHAR reserved5[3];
    ULONG can_id;    // identifier word
    UCHAR len;       // BM_LEN_...
    UCHAR slot;      // transmit FIFO slot, 0..15
    UCHAR reserved14;
    UCHAR fd;        // BM_FD_...
    ULONG data0;     // data bytes 0-3
    ULONG data1;     // data bytes 4-7
    ULONG64 timestamp;
} BM_MSG_RXTX;

// Id 2: transmissions aborted, a bit per slot of each FIFO.
typedef struct _BM_MSG_ABORT {
    UCHAR id;
    UCHAR tx_level;
    USHORT tx_mask;  // TXAM
    UCHAR ts_level;
    UCHAR reserved5;
    USHORT ts_mask;  // TSAM
    ULONG64 timestamp;
    UCHAR reserved16[16];
} BM_MSG_ABORT;

// Ids 3 to 9 and 12: the byte at +2 is the overrun count (id 3) or the error capture byte
// (id 4); the word at +20 the Prescaler value (id 4) or the idle count (id 12). Id 8 carries the
// hardware timer's value as its timestamp.
typedef struct _BM_MSG_STATUS {
    UCHAR id;
    UCHAR tx_level;
    UCHAR info;  // overruns (0 counts as 1) or error capture byte
    UCHAR flags;
    UCHAR ts_level;
    UCHAR reserved5[3];
    ULONG64 timestamp;
    ULONG status;  // status word
    ULONG word20;  // Prescaler (id 4) or idle bit times (id 12)
    UCHAR reserved24[8];
} BM_MSG_STATUS;

// Ids 10 and 11: data bytes 8-35 and 36-63 of the CAN FD frame that follows.
typedef struct _BM_MSG_FD_DATA {
    UCHAR id;
    UCHAR reserved1[3];
    UCHAR data[28];
} BM_MSG_FD_DATA;

// Id 128: a LIN transfer ended.
typedef struct _BM_MSG_LIN {
    UCHAR id;
    UCHAR line_status;
    UCHAR line_error;
    UCHAR reserved3;
    USHORT lin_id;
    USHORT length;
    ULONG64 timestamp;
    UCHAR reserved16[16];
} BM_MSG_LIN;

struct _BM_MSG {
    union {
        UCHAR id;
        UCHAR bytes[32];
        BM_MSG_RXTX rxtx;
        BM_MSG_ABORT abort;
        BM_MSG_STATUS status;
        BM_MSG_FD_DATA fd_data;
        BM_MSG_LIN lin;
    };
};
typedef struct _BM_MSG BM_MSG, *PBM_MSG;

static_assert(sizeof(BM_MSG) == 32 && sizeof(BM_MSG_RXTX) == 32 && sizeof(BM_MSG_ABORT) == 32 &&
              sizeof(BM_MSG_STATUS) == 32 && sizeof(BM_MSG_FD_DATA) == 32 && sizeof(BM_MSG_LIN) == 32);
static_assert(offsetof(BM_MSG_RXTX, tx_level) == 1 && offsetof(BM_MSG_RXTX, flags) == 3 &&
              offsetof(BM_MSG_RXTX, ts_level) == 4 && offsetof(BM_MSG_RXTX, can_id) == 8 &&
              offsetof(BM_MSG_RXTX, len) == 12 && offsetof(BM_MSG_RXTX, slot) == 13 && offsetof(BM_MSG_RXTX, fd) == 15 &&
              offsetof(BM_MSG_RXTX, data0) == 16 && offsetof(BM_MSG_RXTX, data1) == 20 &&
              offsetof(BM_MSG_RXTX, timestamp) == 24);
static_assert(offsetof(BM_MSG_ABORT, tx_mask) == 2 && offsetof(BM_MSG_ABORT, ts_level) == 4 &&
              offsetof(BM_MSG_ABORT, ts_mask) == 6 && offsetof(BM_MSG_ABORT, timestamp) == 8);
static_assert(offsetof(BM_MSG_STATUS, info) == 2 && offsetof(BM_MSG_STATUS, flags) == 3 &&
              offsetof(BM_MSG_STATUS, ts_level) == 4 && offsetof(BM_MSG_STATUS, timestamp) == 8 &&
              offsetof(BM_MSG_STATUS, status) == 16 && offsetof(BM_MSG_STATUS, word20) == 20);
static_assert(offsetof(BM_MSG_FD_DATA, data) == 4);
static_assert(offsetof(BM_MSG_LIN, line_status) == 1 && offsetof(BM_MSG_LIN, line_error) == 2 &&
              offsetof(BM_MSG_LIN, lin_id) == 4 && offsetof(BM_MSG_LIN, length) == 6 &&
              offsetof(BM_MSG_LIN, timestamp) == 8);
