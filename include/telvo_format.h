/* Records of the text and bit-sequence exports: canFormatEvent (an event as a line of text,
 * bus load from two bus-load events) and canFormatFrame / canFormatFrameX (the exact bits a
 * frame occupies on the bus). Little-endian; sizes and offsets are fixed and checked below.
 * The header compiles as C11 and as C++. */
#ifndef TELVO_FORMAT_H
#define TELVO_FORMAT_H

#include "telvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- canFormatEvent ---- */

/* Owned by the caller, zeroed at first and kept from one event to the next, one per net:
 * canFormatEvent reads the event's timestamp, the frequency and the controller type, takes the
 * nominal bit rate from 8-byte bit-rate change events and keeps the previous bus-load sample in
 * last_timestamp and last_bits. Bus-load events need timestamp, frequency and bitrate non-zero. */
typedef struct EventFormatContext {
    uint64_t timestamp;      /* of the event being formatted: the timestamp of its 24- or 80-byte record */
    uint64_t frequency;      /* timestamp ticks per second: CANCMD_GET_TS_FREQ */
    uint32_t bitrate;        /* nominal bit rate in bit/s: NUC_BITRATE_INFO.rate (CANCMD_GET_BITRATE_INFO) */
    uint32_t reserved0;
    uint64_t last_timestamp; /* of the previous bus-load event; 0 = none yet */
    uint64_t last_bits;      /* bit count of the previous bus-load event */
    uint8_t ctrl_type;       /* controller type of the net: CAN_STATUS_INFO_CTRL_TYPE(CanStatusInfo.board_status) */
    uint8_t reserved1[7];
} EventFormatContext;

/* ---- canFormatFrame, canFormatFrameX ---- */

/* flags bits 0..4: the field that an error option acts on, numbered as the positions of the
 * error capture byte. Other values select no field. */
#define CAN_FMT_FIELD_MASK 0x1Fu
#define CAN_FMT_FIELD_ID 2u        /* first identifier bit (also 6, 14, 15) */
#define CAN_FMT_FIELD_SOF 3u
#define CAN_FMT_FIELD_SRR 4u
#define CAN_FMT_FIELD_IDE 5u       /* the bit after the RTR bit: IDE, r1 or FDF (also 13) */
#define CAN_FMT_FIELD_ID17 7u      /* identifier bits 17..0 of a 29-bit identifier */
#define CAN_FMT_FIELD_CRC 8u
#define CAN_FMT_FIELD_R0 9u        /* reserved bit r0; res of a CAN FD frame */
#define CAN_FMT_FIELD_DATA 10u
#define CAN_FMT_FIELD_DLC 11u
#define CAN_FMT_FIELD_RTR 12u      /* RTR, or RRS of a CAN FD frame */
#define CAN_FMT_FIELD_R1 13u
#define CAN_FMT_FIELD_CRC_DELIM 24u
#define CAN_FMT_FIELD_ACK 25u
#define CAN_FMT_FIELD_EOF 26u
#define CAN_FMT_FIELD_ACK_DELIM 27u

/* flags bits 6..7: one error built into the sequence. */
#define CAN_FMT_ERROR_MASK 0xC0u
#define CAN_FMT_BIT_ERROR 0x40u   /* the first bit of the selected field is sent inverted */
#define CAN_FMT_STUFF_ERROR 0x80u /* the first stuff bit due from the selected field on is left out */
#define CAN_FMT_CRC_ERROR 0xC0u   /* the CRC registers start at 0x2A */
/* A classic remote frame is sent with a data field of its DLC's length (RTR stays recessive). */
#define CAN_FMT_REMOTE_DATA 0x100u

#define CAN_FMT_BITS_MAX 736u /* bits that bits[] and stuff[] of CanFrameBitsX hold */

/* Bit sequence of a frame (canFormatFrameX). Bit n of a map is bit n % 8 of byte n / 8; in
 * bits[] 1 is recessive. Positions count bits from 0 at the start-of-frame bit. Only bits[]
 * and stuff[] are cleared by the call; positions of fields the frame does not have keep what
 * the caller put there. */
typedef struct CanFrameBitsX {
    uint8_t bits[92];
    uint8_t reserved0[4];
    uint8_t stuff[92]; /* 1 where a stuff bit (dynamic or fixed) stands */
    uint8_t reserved1[4];
    uint32_t crc;           /* CRC sent: CRC-15, or CRC-17 (CAN FD DLC 0..10), or CRC-21 */
    uint16_t total_bits;    /* start of frame to the end of the end-of-frame field */
    uint16_t nominal_bits;  /* bits sent at the nominal rate */
    uint16_t data_bits;     /* bits sent at the data rate: BRS bit up to the CRC delimiter */
    uint16_t stuff_nominal; /* stuff bits before the BRS bit (all of a classic frame) */
    uint16_t stuff_data;    /* stuff bits from the BRS bit on, fixed stuff bits included */
    uint16_t pos_id;        /* first identifier bit */
    uint16_t pos_id17;      /* identifier bit 17 (29-bit identifiers) */
    uint16_t pos_rtr;       /* RTR or RRS bit */
    uint16_t pos_ide;       /* the bit after it: IDE, r1 or FDF */
    uint16_t pos_brs;       /* CAN FD */
    uint16_t pos_esi;       /* CAN FD */
    uint16_t pos_dlc;       /* first DLC bit */
    uint16_t pos_data[64];  /* first bit of each data byte */
    uint16_t pos_stuff_count; /* CAN FD: the fixed stuff bit before the stuff count */
    uint16_t pos_crc;         /* start of the CRC field (CAN FD: its first fixed stuff bit) */
    uint16_t pos_crc_delim;
    uint16_t pos_ack;
    uint16_t pos_eof;         /* first end-of-frame bit */
    uint16_t pos_end;         /* after the last end-of-frame bit */
    uint8_t reserved2[24];
} CanFrameBitsX;

/* Bit sequence of a frame of at most 8 data bytes (canFormatFrame): the first 160 bits and
 * the low 8 bits of each position. A CAN FD frame sends a CRC-17, which crc holds cut to its low
 * 16 bits; CanFrameBitsX.crc of canFormatFrameX holds every CRC whole. */
typedef struct CanFrameBits {
    uint8_t bits[20];
    uint8_t stuff[20];
    uint16_t crc; /* low 16 bits of the CRC sent: whole for a CRC-15, cut for a CRC-17 */
    uint8_t total_bits;
    uint8_t pos_id;
    uint8_t pos_id17;
    uint8_t pos_rtr;
    uint8_t pos_ide;
    uint8_t pos_dlc;
    uint8_t pos_data[8];
    uint8_t pos_crc;
    uint8_t pos_crc_delim;
    uint8_t pos_ack;
    uint8_t pos_eof;
    uint8_t pos_end;
    uint8_t stuff_bits; /* both stuff counts added */
} CanFrameBits;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layout checks ---- */
static_assert(sizeof(EventFormatContext) == 48, "EventFormatContext size");
static_assert(offsetof(EventFormatContext, timestamp) == 0, "EventFormatContext.timestamp");
static_assert(offsetof(EventFormatContext, frequency) == 8, "EventFormatContext.frequency");
static_assert(offsetof(EventFormatContext, bitrate) == 16, "EventFormatContext.bitrate");
static_assert(offsetof(EventFormatContext, last_timestamp) == 24, "EventFormatContext.last_timestamp");
static_assert(offsetof(EventFormatContext, last_bits) == 32, "EventFormatContext.last_bits");
static_assert(offsetof(EventFormatContext, ctrl_type) == 40, "EventFormatContext.ctrl_type");

static_assert(sizeof(CanFrameBitsX) == 384, "CanFrameBitsX size");
static_assert(offsetof(CanFrameBitsX, bits) == 0, "CanFrameBitsX.bits");
static_assert(offsetof(CanFrameBitsX, stuff) == 96, "CanFrameBitsX.stuff");
static_assert(offsetof(CanFrameBitsX, crc) == 192, "CanFrameBitsX.crc");
static_assert(offsetof(CanFrameBitsX, total_bits) == 196, "CanFrameBitsX.total_bits");
static_assert(offsetof(CanFrameBitsX, nominal_bits) == 198, "CanFrameBitsX.nominal_bits");
static_assert(offsetof(CanFrameBitsX, data_bits) == 200, "CanFrameBitsX.data_bits");
static_assert(offsetof(CanFrameBitsX, stuff_nominal) == 202, "CanFrameBitsX.stuff_nominal");
static_assert(offsetof(CanFrameBitsX, stuff_data) == 204, "CanFrameBitsX.stuff_data");
static_assert(offsetof(CanFrameBitsX, pos_id) == 206, "CanFrameBitsX.pos_id");
static_assert(offsetof(CanFrameBitsX, pos_id17) == 208, "CanFrameBitsX.pos_id17");
static_assert(offsetof(CanFrameBitsX, pos_rtr) == 210, "CanFrameBitsX.pos_rtr");
static_assert(offsetof(CanFrameBitsX, pos_ide) == 212, "CanFrameBitsX.pos_ide");
static_assert(offsetof(CanFrameBitsX, pos_brs) == 214, "CanFrameBitsX.pos_brs");
static_assert(offsetof(CanFrameBitsX, pos_esi) == 216, "CanFrameBitsX.pos_esi");
static_assert(offsetof(CanFrameBitsX, pos_dlc) == 218, "CanFrameBitsX.pos_dlc");
static_assert(offsetof(CanFrameBitsX, pos_data) == 220, "CanFrameBitsX.pos_data");
static_assert(offsetof(CanFrameBitsX, pos_stuff_count) == 348, "CanFrameBitsX.pos_stuff_count");
static_assert(offsetof(CanFrameBitsX, pos_crc) == 350, "CanFrameBitsX.pos_crc");
static_assert(offsetof(CanFrameBitsX, pos_crc_delim) == 352, "CanFrameBitsX.pos_crc_delim");
static_assert(offsetof(CanFrameBitsX, pos_ack) == 354, "CanFrameBitsX.pos_ack");
static_assert(offsetof(CanFrameBitsX, pos_eof) == 356, "CanFrameBitsX.pos_eof");
static_assert(offsetof(CanFrameBitsX, pos_end) == 358, "CanFrameBitsX.pos_end");
static_assert(CAN_FMT_BITS_MAX == 8 * sizeof(((CanFrameBitsX *)0)->bits), "CAN_FMT_BITS_MAX");

static_assert(sizeof(CanFrameBits) == 62, "CanFrameBits size");
static_assert(offsetof(CanFrameBits, stuff) == 20, "CanFrameBits.stuff");
static_assert(offsetof(CanFrameBits, crc) == 40, "CanFrameBits.crc");
static_assert(offsetof(CanFrameBits, total_bits) == 42, "CanFrameBits.total_bits");
static_assert(offsetof(CanFrameBits, pos_id) == 43, "CanFrameBits.pos_id");
static_assert(offsetof(CanFrameBits, pos_id17) == 44, "CanFrameBits.pos_id17");
static_assert(offsetof(CanFrameBits, pos_rtr) == 45, "CanFrameBits.pos_rtr");
static_assert(offsetof(CanFrameBits, pos_ide) == 46, "CanFrameBits.pos_ide");
static_assert(offsetof(CanFrameBits, pos_dlc) == 47, "CanFrameBits.pos_dlc");
static_assert(offsetof(CanFrameBits, pos_data) == 48, "CanFrameBits.pos_data");
static_assert(offsetof(CanFrameBits, pos_crc) == 56, "CanFrameBits.pos_crc");
static_assert(offsetof(CanFrameBits, pos_crc_delim) == 57, "CanFrameBits.pos_crc_delim");
static_assert(offsetof(CanFrameBits, pos_ack) == 58, "CanFrameBits.pos_ack");
static_assert(offsetof(CanFrameBits, pos_eof) == 59, "CanFrameBits.pos_eof");
static_assert(offsetof(CanFrameBits, pos_end) == 60, "CanFrameBits.pos_end");
static_assert(offsetof(CanFrameBits, stuff_bits) == 61, "CanFrameBits.stuff_bits");

#endif /* TELVO_FORMAT_H */
