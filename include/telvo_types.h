/* Records that applications exchange with the telvo API library and that the library
 * exchanges with the driver. All multi-byte fields are little-endian; every offset and
 * size is fixed and checked below, so the records can be copied byte for byte. */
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

/* ---- Extended bit-rate record (canSetBaudrateX, canGetBaudrateX) ---- */

/* CanBitrateX.mode */
#define CAN_BRX_MODE_NONE 0u   /* no bit rate */
#define CAN_BRX_MODE_INDEX 1u  /* rate-table index */
#define CAN_BRX_MODE_RAW 2u    /* raw controller register value */
#define CAN_BRX_MODE_TIMING 3u /* prescaler, TSEG1, TSEG2, SJW */
#define CAN_BRX_MODE_RATE 4u   /* numeric rate in bit/s */
#define CAN_BRX_MODE_AUTO 5u   /* auto-baud */

/* CanBitrateX.flags */
#define CAN_BRX_FLAG_DATA_PHASE 0x0001u  /* data phase given (CAN FD) */
#define CAN_BRX_FLAG_LISTEN_ONLY 0x0002u
#define CAN_BRX_FLAG_SELF_TEST 0x0004u
#define CAN_BRX_FLAG_TRIPLE_SAMPLING 0x0008u /* mode 3 only */
#define CAN_BRX_FLAG_TDC 0x0020u /* transmitter-delay compensation fields given */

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
static_assert(sizeof(CanBitTiming) == 8, "CanBitTiming size");
static_assert(sizeof(CanBitratePhase) == 8, "CanBitratePhase size");
static_assert(offsetof(CanBitTiming, tseg1) == 2, "CanBitTiming.tseg1");
static_assert(offsetof(CanBitTiming, tseg2) == 4, "CanBitTiming.tseg2");
static_assert(offsetof(CanBitTiming, sjw) == 6, "CanBitTiming.sjw");
static_assert(sizeof(CanBitrateX) == 24, "CanBitrateX size");
static_assert(offsetof(CanBitrateX, flags) == 2, "CanBitrateX.flags");
static_assert(offsetof(CanBitrateX, tdc_mode) == 4, "CanBitrateX.tdc_mode");
static_assert(offsetof(CanBitrateX, tdc_offset) == 5, "CanBitrateX.tdc_offset");
static_assert(offsetof(CanBitrateX, tdc_value) == 6, "CanBitrateX.tdc_value");
static_assert(offsetof(CanBitrateX, tdc_filter) == 7, "CanBitrateX.tdc_filter");
static_assert(offsetof(CanBitrateX, nominal) == 8, "CanBitrateX.nominal");
static_assert(offsetof(CanBitrateX, data) == 16, "CanBitrateX.data");

#endif /* TELVO_TYPES_H */
