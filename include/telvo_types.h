/* Records that applications exchange with the telvo API library and that the library
 * exchanges with the driver. All multi-byte fields are little-endian; every offset and
 * size is fixed and checked below, so the records can be copied byte for byte between
 * the library, the driver and separately compiled programs. The header compiles as C11
 * and as C++. */
#ifndef TELVO_TYPES_H
#define TELVO_TYPES_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Identifier word ----
 * 11-bit identifiers as they are; a 29-bit identifier carries CAN_ID_EXT_FLAG (bit 29); bit 30
 * marks an event record (telvo_events.h), not a remote frame: remote frames are marked in the
 * length byte (CAN_LEN_RTR). */

#define CAN_ID_STD_MAX 0x7FFu          /* 11-bit identifiers 0..0x7FF */
#define CAN_ID_EXT_FLAG 0x20000000u    /* carried by every 29-bit identifier: 0x20000000 | id */
#define CAN_ID_EXT_MASK 0x1FFFFFFFu
#define CAN_ID_LIN_MAX 63u             /* LIN identifiers 0..63 */
#define CAN_EVENT_ID_FIRST 0x40000000u /* event identifiers 0x40000000..0x400000FF */
#define CAN_EVENT_ID_LAST 0x400000FFu
#define CAN_EVENT_ID_USER_FIRST 0x40000080u /* events an application may send */

/* ---- Length byte ----
 * The len byte of every frame record holds the DLC (bits 0-3) and flags, never a byte count:
 * can_data_length(len) (telvo_length.h, included by telvo.h) gives the number of data bytes
 * (classic DLC 9-15: 8; CAN FD DLC 9-15: 12, 16, 20, 24, 32, 48, 64; a remote frame: 0). A CAN FD
 * frame is sent with bit-rate switch unless CAN_LEN_RTR is set with CAN_LEN_FD. */

#define CAN_LEN_DLC_MASK 0x0Fu /* the DLC; not a byte count */
#define CAN_LEN_RTR 0x10u    /* remote frame; on a CAN FD frame: no bit-rate switch; LIN header */
#define CAN_LEN_ECHO 0x20u   /* received: the frame was sent on the same net */
#define CAN_LEN_STATUS 0x40u /* received: in-band status record, the identifier word is a result code */
#define CAN_LEN_FD 0x80u     /* CAN FD frame */

/* ---- Frame and event records ---- */

/* Classic frame, event or in-band status record (16 bytes). */
typedef struct CanFrame {
    uint32_t id;
    uint8_t len;  /* CAN_LEN_... flags and DLC; data bytes: can_data_length(len) */
    uint8_t lost; /* received: records the receive FIFO dropped before this one (at most 255) */
    uint8_t reserved[2];
    uint8_t data[8];
} CanFrame;

/* CanFrame followed by a timestamp (24 bytes). */
typedef struct CanFrameT {
    uint32_t id;
    uint8_t len;  /* as in CanFrame: DLC and flags; data bytes: can_data_length(len) */
    uint8_t lost;
    uint8_t reserved[2];
    uint8_t data[8];
    uint64_t timestamp; /* board counter ticks; when sending on a timestamped handle: due time, 0 = now */
} CanFrameT;

/* CAN FD or classic frame, or event, with a timestamp (80 bytes). A CAN FD frame carries
 * CAN_LEN_FD; it is sent and received only on a handle opened with CAN_MODE_FD. */
typedef struct CanFrameX {
    uint32_t id;
    uint8_t len;  /* as in CanFrame: DLC and flags; data bytes: can_data_length(len), up to 64 */
    uint8_t lost;
    uint8_t reserved[2];
    uint8_t data[64];
    uint64_t timestamp; /* as in CanFrameT */
} CanFrameX;

/* Event record (16 bytes, the CanFrame layout); len is the payload byte count 0..8. */
typedef struct CanEvent {
    uint32_t id; /* CAN_EVENT_ID_FIRST..CAN_EVENT_ID_LAST */
    uint8_t len;
    uint8_t lost;
    uint8_t reserved[2];
    uint8_t data[8];
} CanEvent;

/* ---- Mode flags (the mode argument of canOpen) ---- */

#define CAN_MODE_UNSET 0xFFFFFFFFu           /* -1: refused; marks a handle whose mode is not set yet */
#define CAN_MODE_KEEP_RTR_OFF 0x00000002u    /* on a net with feature bit 0: CAN_MODE_NO_DATA does not turn remote-frame reception on */
#define CAN_MODE_NO_RTR 0x00000010u          /* no remote frames are received */
#define CAN_MODE_NO_DATA 0x00000020u         /* no data frames are received */
#define CAN_MODE_LISTEN_ONLY 0x00000040u     /* needs CAN_FEATURE_LISTEN_ONLY; puts the net into listen-only mode */
#define CAN_MODE_NO_OTHER_TX 0x00000100u     /* frames sent by other handles of the net are not received */
#define CAN_MODE_OTHER_TX 0x00000200u        /* frames sent by other handles are received with CAN_LEN_ECHO */
#define CAN_MODE_LOCAL_ECHO 0x00000400u      /* the handle's own sent frames come back */
#define CAN_MODE_TIMESTAMPED_TX 0x00020000u  /* the timestamp of a 24- or 80-byte record to send is its due time */
/* CAN FD frames may be sent and are received. Without it a CAN FD record written is sent as a
 * classic frame with the same DLC (at most 8 data bytes) and succeeds, and CAN FD frames on the
 * bus are not received. */
#define CAN_MODE_FD 0x00040000u
#define CAN_MODE_LIN 0x08000000u             /* LIN handle */
#define CAN_MODE_OBJECT 0x10000000u          /* receive into receive objects; take returns the latest per identifier */

/* ---- Feature word of a net (CanStatusInfo.features holds bits 0-15) ---- */

#define CAN_FEATURE_EXT_ID 0x00000002u        /* 29-bit identifiers */
#define CAN_FEATURE_TIMED_TX 0x00000008u      /* transmission at a given time */
#define CAN_FEATURE_OBJECT_MODE 0x00000010u   /* receive object mode */
#define CAN_FEATURE_TIMESTAMPS 0x00000020u
#define CAN_FEATURE_LISTEN_ONLY 0x00000040u
#define CAN_FEATURE_SMART_DISCONNECT 0x00000080u
#define CAN_FEATURE_LOCAL_ECHO 0x00000100u
#define CAN_FEATURE_SMART_ID_FILTER 0x00000200u
#define CAN_FEATURE_SCHEDULING 0x00000400u
#define CAN_FEATURE_BUS_DIAGNOSTIC 0x00000800u /* extended bus diagnostic */
#define CAN_FEATURE_ERROR_INJECTION 0x00001000u
#define CAN_FEATURE_IRIGB 0x00002000u
#define CAN_FEATURE_PXI 0x00004000u
#define CAN_FEATURE_FD 0x00008000u
#define CAN_FEATURE_SELF_TEST 0x00010000u
#define CAN_FEATURE_TRIPLE_SAMPLING 0x00020000u
#define CAN_FEATURE_TX_PAUSE 0x00040000u
#define CAN_FEATURE_NO_RETRANSMIT 0x00080000u  /* disabled automatic retransmission */
#define CAN_FEATURE_NO_RETRANSMIT2 0x00100000u /* disabled automatic retransmission; what CAN_BRX_FLAG_NO_RETRANSMIT needs */
#define CAN_FEATURE_LIN 0x08000000u
#define CAN_FEATURE_TERMINATION 0x10000000u    /* bus termination */
#define CAN_FEATURE_GPIO 0x20000000u

/* ---- Version words: major bits 15-12, minor bits 11-8, patch bits 7-0 ---- */

#define CAN_VERSION_WORD(major, minor, patch) \
    ((uint16_t)((((unsigned)(major) & 0xFu) << 12) | (((unsigned)(minor) & 0xFu) << 8) | ((unsigned)(patch) & 0xFFu)))
#define CAN_VERSION_MAJOR(word) (((unsigned)(word) >> 12) & 0xFu)
#define CAN_VERSION_MINOR(word) (((unsigned)(word) >> 8) & 0xFu)
#define CAN_VERSION_PATCH(word) ((unsigned)(word) & 0xFFu)

/* ---- Status record of canStatus (28 bytes) ---- */

#define CAN_BOARD_STATUS_USABLE 0u
#define CAN_BOARD_STATUS_FW_INCOMPATIBLE 1u /* FPGA firmware does not fit the driver */

#define CAN_CTRL_TYPE_CAN_CORE 6u
#define CAN_CTRL_TYPE_LIN_CORE 16u

typedef struct CanStatusInfo {
    uint16_t hw_version;
    uint16_t fw_version;
    uint16_t drv_version;
    uint16_t lib_version;
    uint32_t board_status; /* controller type in bits 31-24, board status in bits 15-0 */
    char board_id[14];     /* NUL-terminated, at most 13 characters */
    uint16_t features;     /* bits 0-15 of the net's feature word */
} CanStatusInfo;

#define CAN_STATUS_INFO_CTRL_TYPE(board_status) (((uint32_t)(board_status) >> 24) & 0xFFu)
#define CAN_STATUS_INFO_BOARD_STATUS(board_status) ((uint32_t)(board_status) & 0xFFFFu)

/* ---- Baud code (canSetBaudrate, canGetBaudrate) ---- */

#define CAN_BAUD_NONE 0x7FFFFFFFu        /* no bit rate */
#define CAN_BAUD_AUTO 0x00FFFFFEu        /* auto-baud; may carry CAN_BAUD_LISTEN_ONLY */
#define CAN_BAUD_EXTENDED 0x00FFFFFDu    /* set through CanBitrateX; never accepted as a setting */
#define CAN_BAUD_RAW 0x80000000u         /* raw register word or encoded timing in bits 0..27 */
#define CAN_BAUD_RAW_MASK 0x0FFFFFFFu
#define CAN_BAUD_NUMERIC 0x20000000u     /* bit rate in bit/s in bits 0..23 (without CAN_BAUD_RAW) */
#define CAN_BAUD_NUMERIC_MASK 0x00FFFFFFu
#define CAN_BAUD_LISTEN_ONLY 0x40000000u
#define CAN_BAUD_SELF_TEST 0x10000000u
#define CAN_BAUD_TABLE_SIZE 17u          /* index codes 0..16 */

/* ---- Extended bit-rate record (canSetBaudrateX, canGetBaudrateX) ----
 * The form of a CAN FD setting: for 500 kbit/s with 2 Mbit/s in the data phase, mode
 * CAN_BRX_MODE_RATE, flags CAN_BRX_FLAG_DATA_PHASE, nominal.rate 500000, data.rate 2000000. */

/* CanBitrateX.mode */
#define CAN_BRX_MODE_NONE 0u   /* no bit rate */
#define CAN_BRX_MODE_INDEX 1u  /* rate-table index */
#define CAN_BRX_MODE_RAW 2u    /* raw controller register value */
#define CAN_BRX_MODE_TIMING 3u /* prescaler, TSEG1, TSEG2, SJW */
#define CAN_BRX_MODE_RATE 4u   /* numeric rate in bit/s */
#define CAN_BRX_MODE_AUTO 5u   /* auto-baud */

/* CanBitrateX.flags */
#define CAN_BRX_FLAG_DATA_PHASE 0x0001u /* data phase given (CAN FD); without one no CAN FD frame is sent */
#define CAN_BRX_FLAG_LISTEN_ONLY 0x0002u
#define CAN_BRX_FLAG_SELF_TEST 0x0004u
#define CAN_BRX_FLAG_TRIPLE_SAMPLING 0x0008u /* mode 3 only */
#define CAN_BRX_FLAG_TX_PAUSE 0x0010u        /* pause of two nominal bit times between transmissions */
#define CAN_BRX_FLAG_TDC 0x0020u             /* transmitter-delay compensation fields given */
#define CAN_BRX_FLAG_NO_RETRANSMIT 0x0040u   /* frames are sent without automatic retransmission */

/* Timing of one phase in mode 3; every field counts time quanta (prescaler: clock cycles). */
typedef struct CanBitTiming {
    uint16_t brp;
    uint16_t tseg1;
    uint16_t tseg2;
    uint16_t sjw;
} CanBitTiming;

/* One phase (nominal or data) of CanBitrateX; which member holds depends on the mode. */
typedef union CanBitratePhase {
    uint16_t index;      /* mode 1 */
    uint32_t reg;        /* mode 2 */
    CanBitTiming timing; /* mode 3 */
    uint32_t rate;       /* mode 4, bit/s */
    uint8_t raw[8];
} CanBitratePhase;

typedef struct CanBitrateX {
    uint16_t mode;      /* CAN_BRX_MODE_... */
    uint16_t flags;     /* CAN_BRX_FLAG_... */
    uint8_t tdc_mode;   /* transmitter-delay compensation mode */
    uint8_t tdc_offset; /* used in TDC mode 1 */
    uint8_t tdc_value;  /* used in TDC mode 0 */
    uint8_t tdc_filter; /* filter window */
    CanBitratePhase nominal;
    CanBitratePhase data;
} CanBitrateX;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layout checks ---- */
static_assert(sizeof(CanFrame) == 16, "CanFrame size");
static_assert(offsetof(CanFrame, id) == 0, "CanFrame.id");
static_assert(offsetof(CanFrame, len) == 4, "CanFrame.len");
static_assert(offsetof(CanFrame, lost) == 5, "CanFrame.lost");
static_assert(offsetof(CanFrame, reserved) == 6, "CanFrame.reserved");
static_assert(offsetof(CanFrame, data) == 8, "CanFrame.data");

static_assert(sizeof(CanFrameT) == 24, "CanFrameT size");
static_assert(offsetof(CanFrameT, id) == 0, "CanFrameT.id");
static_assert(offsetof(CanFrameT, len) == 4, "CanFrameT.len");
static_assert(offsetof(CanFrameT, lost) == 5, "CanFrameT.lost");
static_assert(offsetof(CanFrameT, reserved) == 6, "CanFrameT.reserved");
static_assert(offsetof(CanFrameT, data) == 8, "CanFrameT.data");
static_assert(offsetof(CanFrameT, timestamp) == 16, "CanFrameT.timestamp");

static_assert(sizeof(CanFrameX) == 80, "CanFrameX size");
static_assert(offsetof(CanFrameX, id) == 0, "CanFrameX.id");
static_assert(offsetof(CanFrameX, len) == 4, "CanFrameX.len");
static_assert(offsetof(CanFrameX, lost) == 5, "CanFrameX.lost");
static_assert(offsetof(CanFrameX, reserved) == 6, "CanFrameX.reserved");
static_assert(offsetof(CanFrameX, data) == 8, "CanFrameX.data");
static_assert(offsetof(CanFrameX, timestamp) == 72, "CanFrameX.timestamp");

static_assert(sizeof(CanEvent) == 16, "CanEvent size");
static_assert(offsetof(CanEvent, id) == 0, "CanEvent.id");
static_assert(offsetof(CanEvent, len) == 4, "CanEvent.len");
static_assert(offsetof(CanEvent, lost) == 5, "CanEvent.lost");
static_assert(offsetof(CanEvent, reserved) == 6, "CanEvent.reserved");
static_assert(offsetof(CanEvent, data) == 8, "CanEvent.data");

static_assert(sizeof(CanStatusInfo) == 28, "CanStatusInfo size");
static_assert(offsetof(CanStatusInfo, hw_version) == 0, "CanStatusInfo.hw_version");
static_assert(offsetof(CanStatusInfo, fw_version) == 2, "CanStatusInfo.fw_version");
static_assert(offsetof(CanStatusInfo, drv_version) == 4, "CanStatusInfo.drv_version");
static_assert(offsetof(CanStatusInfo, lib_version) == 6, "CanStatusInfo.lib_version");
static_assert(offsetof(CanStatusInfo, board_status) == 8, "CanStatusInfo.board_status");
static_assert(offsetof(CanStatusInfo, board_id) == 12, "CanStatusInfo.board_id");
static_assert(offsetof(CanStatusInfo, features) == 26, "CanStatusInfo.features");

static_assert(sizeof(CanBitTiming) == 8, "CanBitTiming size");
static_assert(offsetof(CanBitTiming, brp) == 0, "CanBitTiming.brp");
static_assert(offsetof(CanBitTiming, tseg1) == 2, "CanBitTiming.tseg1");
static_assert(offsetof(CanBitTiming, tseg2) == 4, "CanBitTiming.tseg2");
static_assert(offsetof(CanBitTiming, sjw) == 6, "CanBitTiming.sjw");
static_assert(sizeof(CanBitratePhase) == 8, "CanBitratePhase size");
static_assert(sizeof(CanBitrateX) == 24, "CanBitrateX size");
static_assert(offsetof(CanBitrateX, mode) == 0, "CanBitrateX.mode");
static_assert(offsetof(CanBitrateX, flags) == 2, "CanBitrateX.flags");
static_assert(offsetof(CanBitrateX, tdc_mode) == 4, "CanBitrateX.tdc_mode");
static_assert(offsetof(CanBitrateX, tdc_offset) == 5, "CanBitrateX.tdc_offset");
static_assert(offsetof(CanBitrateX, tdc_value) == 6, "CanBitrateX.tdc_value");
static_assert(offsetof(CanBitrateX, tdc_filter) == 7, "CanBitrateX.tdc_filter");
static_assert(offsetof(CanBitrateX, nominal) == 8, "CanBitrateX.nominal");
static_assert(offsetof(CanBitrateX, data) == 16, "CanBitrateX.data");

#endif /* TELVO_TYPES_H */
