/* Event identifiers and the payloads they carry.
 *
 * An event travels in a CanEvent record (telvo_types.h): the identifier word holds one of the
 * identifiers below, the length byte the number of payload bytes (0..8, no flag bits) and
 * data[0..7] the payload. With a timestamp the event travels in the 24- or 80-byte frame
 * records; the timestamp is the time of the event. A handle receives the events whose
 * identifiers it enabled (canIdAdd, canIdRegionAdd), among its frames. Multi-byte payload values
 * are little-endian. The payload records below overlay data[] byte for byte; copy them in and out
 * with memcpy (the payload in a frame record is not aligned for the 64-bit fields). The header
 * compiles as C11 and as C++. */
#ifndef TELVO_EVENTS_H
#define TELVO_EVENTS_H

#include "telvo_length.h"
#include "telvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Identifier ranges ---- */

#define CAN_EVENT_DRIVER_FIRST 0x40000000u   /* produced by the driver; may not be sent */
#define CAN_EVENT_DRIVER_LAST 0x40000003u
#define CAN_EVENT_RESERVED_FIRST 0x40000004u /* never produced; may not be sent */
#define CAN_EVENT_RESERVED_LAST 0x4000007Fu
/* 0x40000080..0x400000FF (CAN_EVENT_ID_USER_FIRST..CAN_EVENT_ID_LAST): may be sent; those listed
 * below are commands to the board's units, the others complete with STATUS_INVALID_PARAMETER. */

/* ---- Identifiers ---- */

#define CAN_EVENT_CTRL_STATE 0x40000000u      /* controller state, 6 bytes: CanEvCtrlState */
#define CAN_EVENT_BAUD_CHANGE 0x40000001u     /* bit-rate change, 8 bytes: CanEvBaudChange */
#define CAN_EVENT_ERROR_CAPTURE 0x40000002u   /* error capture, 5 bytes: CanEvErrorCapture */
#define CAN_EVENT_BUSLOAD 0x40000003u         /* bus load, 8 bytes: CanEvBusload */
#define CAN_EVENT_TIMESLICE 0x400000A0u       /* timeslice tick, no payload; the timestamp is the tick */
#define CAN_EVENT_SET_TIMESLICE 0x400000A2u   /* command: CanEv64 interval (bytes 0..7 taken whatever the length) */
#define CAN_EVENT_GET_TIMESLICE 0x400000A3u   /* command, any length; answered with CanEv64 interval */
#define CAN_EVENT_SET_TIMESLICE_START 0x400000A4u /* command: CanEv64 start time (bytes 0..7 taken whatever the length) */
#define CAN_EVENT_GET_TIMESLICE_START 0x400000A5u /* command, any length; answered with CanEv64 start time */
#define CAN_EVENT_TIMESLICE_ON 0x400000A6u    /* command, any length, no payload */
#define CAN_EVENT_TIMESLICE_OFF 0x400000A7u   /* command, any length, no payload */
#define CAN_EVENT_GPIO_CONFIG 0x400000E0u     /* command, at least 4 bytes: CanEvGpioConfig */
#define CAN_EVENT_GPIO_OUT_SET 0x400000E1u    /* command: CanEvGpioSet (8+ bytes) or CanEvGpioSetShort (2..7 bytes) */
#define CAN_EVENT_GPIO_OUT2_SET 0x400000E2u   /* command: as CAN_EVENT_GPIO_OUT_SET, second output register */
#define CAN_EVENT_GPIO_IN_READ 0x400000E3u    /* command, any length; answered with CanEvGpioValue, 4 bytes */
#define CAN_EVENT_GPIO_OUT2_READ 0x400000E4u  /* command, any length; answered with CanEvGpioValue, 4 bytes */

/* Payload lengths of the events the driver produces and of the answers. */
#define CAN_EVENT_CTRL_STATE_LEN 6u
#define CAN_EVENT_BAUD_CHANGE_LEN 8u
#define CAN_EVENT_ERROR_CAPTURE_LEN 5u
#define CAN_EVENT_BUSLOAD_LEN 8u
#define CAN_EVENT_TIMESLICE_LEN 0u
#define CAN_EVENT_TIMESLICE_ANSWER_LEN 8u
#define CAN_EVENT_GPIO_ANSWER_LEN 4u
#define CAN_EVENT_GPIO_CONFIG_MIN_LEN 4u
#define CAN_EVENT_GPIO_SET_MIN_LEN 2u  /* shorter payloads change nothing */
#define CAN_EVENT_GPIO_SET_WIDE_LEN 8u /* from this length on: 32-bit value and mask */

/* ---- Controller state (CAN_EVENT_CTRL_STATE) ---- */

#define CAN_EV_BUS_STATE_SHIFT 6u /* bits 6..7 of bus_state; bits 0..5 are zero */
#define CAN_EV_BUS_STATE(byte) (((unsigned)(byte) >> CAN_EV_BUS_STATE_SHIFT) & 0x3u)
#define CAN_EV_BUS_OK 0u
#define CAN_EV_BUS_WARNING 1u
#define CAN_EV_BUS_ERROR_PASSIVE 2u
#define CAN_EV_BUS_OFF 3u

typedef struct CanEvCtrlState {
    uint8_t reserved0;     /* 0 */
    uint8_t bus_state;     /* CAN_EV_BUS_... in bits 6..7 */
    uint8_t dma_stalls;    /* ring messages the core flagged since the previous state event, at most 255 */
    uint8_t ctrl_overruns; /* controller overruns since the previous state event, at most 255 */
    uint8_t reserved4;     /* 0 */
    uint8_t fifo_overruns; /* records the receive FIFO dropped, at most 255 */
} CanEvCtrlState;

/* ---- Bit-rate change (CAN_EVENT_BAUD_CHANGE) ----
 * baud_code: the code now in force; CAN_BAUD_NONE for none, CAN_BAUD_AUTO (possibly with
 * CAN_BAUD_LISTEN_ONLY) while auto-baud runs. After a setting through CanBitrateX two events
 * follow: first CAN_BAUD_EXTENDED with the data-phase bit rate, then the code the stored record
 * converts to with the nominal bit rate. */
typedef struct CanEvBaudChange {
    uint32_t baud_code;
    uint32_t bitrate; /* bit/s, 0 without one */
} CanEvBaudChange;

/* ---- Error capture (CAN_EVENT_ERROR_CAPTURE) ---- */

typedef struct CanEvErrorCapture {
    uint8_t status_16_23; /* bits 16..23 of the controller status word */
    uint8_t capture;      /* read by controller type, below */
    uint8_t rx_errors;    /* receive error counter */
    uint8_t tx_errors;    /* transmit error counter */
    uint8_t status_24_31; /* bits 24..31 of the controller status word */
} CanEvErrorCapture;

/* Capture byte of controller types 0, 3 and 6 (6 is the board's CAN core). */
#define CAN_EV_CAPTURE_ERROR_TYPE(byte) (((unsigned)(byte) >> 6) & 0x3u)
#define CAN_EV_CAPTURE_BIT 0u
#define CAN_EV_CAPTURE_FORM 1u
#define CAN_EV_CAPTURE_STUFF 2u
#define CAN_EV_CAPTURE_OTHER 3u
#define CAN_EV_CAPTURE_RX 0x20u /* the error happened while receiving */
#define CAN_EV_CAPTURE_POSITION(byte) ((unsigned)(byte) & 0x1Fu) /* 32 positions in the frame */

/* Capture byte of controller types 13 and 17. */
#define CAN_EV_CAPTURE_ARB_CODE(byte) ((unsigned)(byte) & 0x7u)
#define CAN_EV_CAPTURE_ACTIVITY(byte) (((unsigned)(byte) >> 3) & 0x3u)
#define CAN_EV_CAPTURE_DATA_CODE(byte) (((unsigned)(byte) >> 5) & 0x7u)
#define CAN_EV_ACTIVITY_SYNC 0u
#define CAN_EV_ACTIVITY_IDLE 1u
#define CAN_EV_ACTIVITY_RX 2u
#define CAN_EV_ACTIVITY_TX 3u
#define CAN_EV_CODE_NONE 0u /* 7 means none too */
#define CAN_EV_CODE_STUFF 1u
#define CAN_EV_CODE_FORM 2u
#define CAN_EV_CODE_ACK 3u
#define CAN_EV_CODE_BIT1 4u /* bit error on a 1 bit */
#define CAN_EV_CODE_BIT0 5u /* bit error on a 0 bit */
#define CAN_EV_CODE_CRC 6u
#define CAN_EV_CODE_NONE2 7u

/* ---- Bus load (CAN_EVENT_BUSLOAD) ----
 * The running count of bits seen on the bus since the statistics were last cleared; a receiver
 * compares two consecutive events (bit count and timestamp) with the nominal bit rate, as
 * canFormatEvent does. The net sends one per period (CANCMD_SET_BUSLOAD_PERIOD, 1000 ms at first)
 * while a handle has the identifier enabled. */
typedef struct CanEvBusload {
    uint64_t bits;
} CanEvBusload;

/* ---- Timeslice commands and answers: a 64-bit value in timestamp ticks ---- */
typedef struct CanEv64 {
    uint32_t low;
    uint32_t high;
} CanEv64;

/* ---- GPIO commands and answers ----
 * The payload length of a GPIO command is the data length of its length byte taken as a DLC:
 * can_data_length(len) (telvo_length.h), the CAN FD lengths when bit 0x80 is set. */

/* Low nibbles of the four bytes form bits 0..3, 4..7, 8..11 and 16..19 of the configuration. */
typedef struct CanEvGpioConfig {
    uint8_t nibble[4];
} CanEvGpioConfig;

/* 8 bytes or more: the register takes value's bits where mask is 1. */
typedef struct CanEvGpioSet {
    uint32_t value;
    uint32_t mask;
} CanEvGpioSet;

/* 2 to 7 bytes: the 8-bit form; the mask comes first. */
typedef struct CanEvGpioSetShort {
    uint8_t mask;
    uint8_t value;
} CanEvGpioSetShort;

/* Answer of CAN_EVENT_GPIO_IN_READ and CAN_EVENT_GPIO_OUT2_READ (length 4; bytes 4..7 zero). */
typedef struct CanEvGpioValue {
    uint32_t value;
} CanEvGpioValue;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layout checks ---- */
static_assert(sizeof(CanEvCtrlState) == CAN_EVENT_CTRL_STATE_LEN, "CanEvCtrlState size");
static_assert(offsetof(CanEvCtrlState, reserved0) == 0, "CanEvCtrlState.reserved0");
static_assert(offsetof(CanEvCtrlState, bus_state) == 1, "CanEvCtrlState.bus_state");
static_assert(offsetof(CanEvCtrlState, dma_stalls) == 2, "CanEvCtrlState.dma_stalls");
static_assert(offsetof(CanEvCtrlState, ctrl_overruns) == 3, "CanEvCtrlState.ctrl_overruns");
static_assert(offsetof(CanEvCtrlState, reserved4) == 4, "CanEvCtrlState.reserved4");
static_assert(offsetof(CanEvCtrlState, fifo_overruns) == 5, "CanEvCtrlState.fifo_overruns");

static_assert(sizeof(CanEvBaudChange) == CAN_EVENT_BAUD_CHANGE_LEN, "CanEvBaudChange size");
static_assert(offsetof(CanEvBaudChange, baud_code) == 0, "CanEvBaudChange.baud_code");
static_assert(offsetof(CanEvBaudChange, bitrate) == 4, "CanEvBaudChange.bitrate");

static_assert(sizeof(CanEvErrorCapture) == CAN_EVENT_ERROR_CAPTURE_LEN, "CanEvErrorCapture size");
static_assert(offsetof(CanEvErrorCapture, status_16_23) == 0, "CanEvErrorCapture.status_16_23");
static_assert(offsetof(CanEvErrorCapture, capture) == 1, "CanEvErrorCapture.capture");
static_assert(offsetof(CanEvErrorCapture, rx_errors) == 2, "CanEvErrorCapture.rx_errors");
static_assert(offsetof(CanEvErrorCapture, tx_errors) == 3, "CanEvErrorCapture.tx_errors");
static_assert(offsetof(CanEvErrorCapture, status_24_31) == 4, "CanEvErrorCapture.status_24_31");

static_assert(sizeof(CanEvBusload) == CAN_EVENT_BUSLOAD_LEN, "CanEvBusload size");
static_assert(offsetof(CanEvBusload, bits) == 0, "CanEvBusload.bits");

static_assert(sizeof(CanEv64) == CAN_EVENT_TIMESLICE_ANSWER_LEN, "CanEv64 size");
static_assert(offsetof(CanEv64, low) == 0, "CanEv64.low");
static_assert(offsetof(CanEv64, high) == 4, "CanEv64.high");

static_assert(sizeof(CanEvGpioConfig) == CAN_EVENT_GPIO_CONFIG_MIN_LEN, "CanEvGpioConfig size");
static_assert(sizeof(CanEvGpioSet) == CAN_EVENT_GPIO_SET_WIDE_LEN, "CanEvGpioSet size");
static_assert(offsetof(CanEvGpioSet, value) == 0, "CanEvGpioSet.value");
static_assert(offsetof(CanEvGpioSet, mask) == 4, "CanEvGpioSet.mask");
static_assert(sizeof(CanEvGpioSetShort) == CAN_EVENT_GPIO_SET_MIN_LEN, "CanEvGpioSetShort size");
static_assert(offsetof(CanEvGpioSetShort, mask) == 0, "CanEvGpioSetShort.mask");
static_assert(offsetof(CanEvGpioSetShort, value) == 1, "CanEvGpioSetShort.value");
static_assert(sizeof(CanEvGpioValue) == CAN_EVENT_GPIO_ANSWER_LEN, "CanEvGpioValue size");

/* Every payload fits the 8 data bytes of a CanEvent. */
static_assert(sizeof(CanEvBusload) <= sizeof(((CanEvent *)0)->data), "payload fits CanEvent.data");

#endif /* TELVO_EVENTS_H */
