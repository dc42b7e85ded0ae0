/* The header applications include to use the telvo CAN API library. */
#ifndef TELVO_H
#define TELVO_H

#include "telvo_types.h"
#include "telvo_result.h"
#include "telvo_events.h"
#include "telvo_format.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _OVERLAPPED; /* the platform's OVERLAPPED record */

/* An open handle; CAN_INVALID_HANDLE (all bits set) is no handle. */
typedef void *CAN_HANDLE;
#define CAN_INVALID_HANDLE ((CAN_HANDLE)(intptr_t)-1)

#define CAN_NET_MAX 255u
#define TELVO_VERSION 0x5105u /* 5.1.5, reported in CanStatusInfo.lib_version */

/* ---- canIoctl commands ---- */

#define CANCMD_FLUSH_RX 1u              /* none */
#define CANCMD_GET_RX_COUNT 2u          /* out 32-bit */
#define CANCMD_GET_RX_TIMEOUT 3u        /* out 32-bit ms */
#define CANCMD_GET_TX_TIMEOUT 4u        /* out 32-bit ms */
#define CANCMD_SET_ACC_MASK29 5u        /* in 32-bit don't-care bits */
#define CANCMD_GET_SERIAL 6u            /* out 32-bit */
#define CANCMD_GET_TS_FREQ 7u           /* out 64-bit */
#define CANCMD_GET_TIMESTAMP 8u         /* out 64-bit */
#define CANCMD_ABORT_RX 9u              /* none */
#define CANCMD_ABORT_TX 10u             /* none */
#define CANCMD_SET_RX_TIMEOUT 11u       /* in 32-bit ms; the write timeout stays */
#define CANCMD_SET_TX_TIMEOUT 12u       /* in 32-bit ms; the read timeout stays */
#define CANCMD_OBJ_CREATE 13u           /* in CanFrame */
#define CANCMD_OBJ_AUTOANSWER_ON 14u    /* in CanFrame */
#define CANCMD_OBJ_AUTOANSWER_OFF 15u   /* in CanFrame */
#define CANCMD_OBJ_UPDATE 16u           /* in CanFrame */
#define CANCMD_OBJ_DESTROY 17u          /* in CanFrame */
#define CANCMD_OBJ_X_18 18u             /* in CanFrameX; not served by this driver */
#define CANCMD_SCHED_START 19u          /* none */
#define CANCMD_SCHED_STOP 20u           /* none */
#define CANCMD_OBJ_SCHEDULE 21u         /* in CanTxSchedule */
#define CANCMD_SET_BUSLOAD_PERIOD 22u   /* in 32-bit ms */
#define CANCMD_GET_BUSLOAD_PERIOD 23u   /* out 32-bit ms */
#define CANCMD_BUS_STATS 24u            /* out CanBusCounters; NULL resets the statistics */
#define CANCMD_GET_CTRL_STATE 25u       /* out 32-bit controller state word */
#define CANCMD_GET_BITRATE_INFO 26u     /* out NUC_BITRATE_INFO */
#define CANCMD_GET_DEVICE_HANDLE 27u    /* out the handle's device file (pointer-sized); answered by the library */
#define CANCMD_SET_ACCEPTANCE 28u       /* in CanAcceptance */
#define CANCMD_GET_INFO 29u             /* out CanBoardInfo */
#define CANCMD_OBJ_CREATE_X 30u         /* in CanFrameX */
#define CANCMD_OBJ_UPDATE_X 31u         /* in CanFrameX */
#define CANCMD_EI_ALLOC 32u             /* out 32-bit error-injection handle */
#define CANCMD_EI_FREE 33u              /* in 32-bit handle */
#define CANCMD_EI_INFO 34u              /* in 32-bit handle, out CanEiInfo (same record) */
#define CANCMD_EI_CONFIGURE 35u         /* in CanEiConfig */
#define CANCMD_EI_CMD2 36u              /* in 32-bit handle */
#define CANCMD_EI_CMD1 37u              /* in 32-bit handle */
#define CANCMD_EI_CMD3 38u              /* in 32-bit handle */
#define CANCMD_SET_TIME_OFFSET 48u      /* in 32-bit ms */
#define CANCMD_GET_TIME_OFFSET 49u      /* out 32-bit ms */
#define CANCMD_SET_TXTS_TIMEOUT 50u     /* in 32-bit */
#define CANCMD_GET_TXTS_TIMEOUT 51u     /* out 32-bit */
#define CANCMD_GET_TX_FREE 52u          /* out 32-bit */
#define CANCMD_GET_TDC 64u              /* out 32-bit */
#define CANCMD_SET_TDC 65u              /* in 32-bit */
#define CANCMD_SET_CORE_BIT 66u         /* in 32-bit */
#define CANCMD_GET_MODE_BITS 68u        /* out 32-bit */
#define CANCMD_SET_MODE_BITS 69u        /* in 32-bit */
#define CANCMD_GET_TERMINATION 70u      /* out 32-bit */
#define CANCMD_SET_TERMINATION 71u      /* in 32-bit */
#define CANCMD_GET_IO 72u               /* in/out CanIoPort */
#define CANCMD_SET_IO 73u               /* in CanIoPort */
#define CANCMD_OBJ_UPDATE_LEGACY 0x8001u /* in CanFrame; not served by this driver */
#define CANCMD_ID_ADD_ALT 0x8002u       /* in 32-bit identifier; not served by this driver */
#define CANCMD_SET_BAUD 0x8003u         /* in 32-bit baud code */
#define CANCMD_GET_BAUD 0x8004u         /* out 32-bit baud code */
#define CANCMD_ID_RANGE 0x8005u         /* in CanIdRange */
#define CANCMD_RAW_STATUS 0x8006u       /* in/out CanStatusRequest or CanDebugCommand */
#define CANCMD_SET_QUEUES 0x8007u       /* in two 16-bit sizes {transmit, receive}; only before the open */
#define CANCMD_SEND_ONE 0x8008u         /* in CanFrame */
#define CANCMD_GET_FEATURES 0x800Du     /* out 32-bit feature word */
#define CANCMD_INFO_EXT 0x800Eu         /* in/out 508 bytes; not served by this driver */
#define CANCMD_ID_REGION 0x800Fu        /* in CanIdRegion; the record comes back unchanged */
#define CANCMD_CLEAR_ERR_COUNTERS 0x801Bu /* none */
#define CANCMD_SET_BAUD_X 0x8023u       /* in CanBitrateX */
#define CANCMD_GET_BAUD_X 0x8024u       /* out CanBitrateX */
#define CANCMD_GET_TX_FREE2 0x8034u     /* the second number of CANCMD_GET_TX_FREE */
#define CANCMD_TS_CALIB 0x8035u         /* out CanTsCalib */
#define CANCMD_TS_CALIB2 0x8036u        /* out CanTsCalib2 */

/* ---- Exports ---- */

uint32_t canOpen(uint32_t net, uint32_t mode, int32_t txqueuesize, int32_t rxqueuesize, int32_t txtimeout,
                 int32_t rxtimeout, CAN_HANDLE *handle);
uint32_t canClose(CAN_HANDLE handle);

uint32_t canSetBaudrate(CAN_HANDLE handle, uint32_t baud);
uint32_t canGetBaudrate(CAN_HANDLE handle, uint32_t *baud);
uint32_t canSetBaudrateX(CAN_HANDLE handle, CanBitrateX *baud);
uint32_t canGetBaudrateX(CAN_HANDLE handle, CanBitrateX *baud);
uint32_t canIdAdd(CAN_HANDLE handle, int32_t id);
uint32_t canIdDelete(CAN_HANDLE handle, int32_t id);
uint32_t canIdRegionAdd(CAN_HANDLE handle, int32_t idStart, int32_t *idCount);
uint32_t canIdRegionDelete(CAN_HANDLE handle, int32_t idStart, int32_t *idCount);
uint32_t canIoctl(CAN_HANDLE handle, uint32_t command, void *argument);

uint32_t canTake(CAN_HANDLE handle, CanFrame *frames, int32_t *count);
uint32_t canRead(CAN_HANDLE handle, CanFrame *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t canSend(CAN_HANDLE handle, CanFrame *frames, int32_t *count);
uint32_t canWrite(CAN_HANDLE handle, CanFrame *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t canGetOverlappedResult(CAN_HANDLE handle, struct _OVERLAPPED *overlapped, int32_t *count, int32_t wait);

uint32_t canTakeT(CAN_HANDLE handle, CanFrameT *frames, int32_t *count);
uint32_t canReadT(CAN_HANDLE handle, CanFrameT *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t canSendT(CAN_HANDLE handle, CanFrameT *frames, int32_t *count);
uint32_t canWriteT(CAN_HANDLE handle, CanFrameT *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t canGetOverlappedResultT(CAN_HANDLE handle, struct _OVERLAPPED *overlapped, int32_t *count, int32_t wait);

uint32_t canTakeX(CAN_HANDLE handle, CanFrameX *frames, int32_t *count);
uint32_t canReadX(CAN_HANDLE handle, CanFrameX *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t canSendX(CAN_HANDLE handle, CanFrameX *frames, int32_t *count);
uint32_t canWriteX(CAN_HANDLE handle, CanFrameX *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t canGetOverlappedResultX(CAN_HANDLE handle, struct _OVERLAPPED *overlapped, int32_t *count, int32_t wait);

uint32_t canSendEvent(CAN_HANDLE handle, CanEvent *event);
uint32_t canReadEvent(CAN_HANDLE handle, CanEvent *event, struct _OVERLAPPED *overlapped);

uint32_t canStatus(CAN_HANDLE handle, CanStatusInfo *status);

uint32_t canFormatError(uint32_t error, uint32_t type, char *buffer, uint32_t bufsize);
uint32_t canFormatEvent(const CanEvent *event, EventFormatContext *context, char *buffer, uint32_t bufsize);
uint32_t canFormatFrameX(const CanFrameX *frame, CanFrameBitsX *bits, uint32_t flags);
uint32_t canFormatFrame(const CanFrame *frame, CanFrameBits *bits, uint32_t flags);

/* The same exports under a second name. */
uint32_t _canOpen(uint32_t net, uint32_t mode, int32_t txqueuesize, int32_t rxqueuesize, int32_t txtimeout,
                  int32_t rxtimeout, CAN_HANDLE *handle);
uint32_t _canClose(CAN_HANDLE handle);
uint32_t _canSetBaudrate(CAN_HANDLE handle, uint32_t baud);
uint32_t _canGetBaudrate(CAN_HANDLE handle, uint32_t *baud);
uint32_t _canSetBaudrateX(CAN_HANDLE handle, CanBitrateX *baud);
uint32_t _canGetBaudrateX(CAN_HANDLE handle, CanBitrateX *baud);
uint32_t _canIdAdd(CAN_HANDLE handle, int32_t id);
uint32_t _canIdDelete(CAN_HANDLE handle, int32_t id);
uint32_t _canIdRegionAdd(CAN_HANDLE handle, int32_t idStart, int32_t *idCount);
uint32_t _canIdRegionDelete(CAN_HANDLE handle, int32_t idStart, int32_t *idCount);
uint32_t _canIoctl(CAN_HANDLE handle, uint32_t command, void *argument);
uint32_t _canTake(CAN_HANDLE handle, CanFrame *frames, int32_t *count);
uint32_t _canRead(CAN_HANDLE handle, CanFrame *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t _canSend(CAN_HANDLE handle, CanFrame *frames, int32_t *count);
uint32_t _canWrite(CAN_HANDLE handle, CanFrame *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t _canGetOverlappedResult(CAN_HANDLE handle, struct _OVERLAPPED *overlapped, int32_t *count, int32_t wait);
uint32_t _canTakeT(CAN_HANDLE handle, CanFrameT *frames, int32_t *count);
uint32_t _canReadT(CAN_HANDLE handle, CanFrameT *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t _canSendT(CAN_HANDLE handle, CanFrameT *frames, int32_t *count);
uint32_t _canWriteT(CAN_HANDLE handle, CanFrameT *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t _canGetOverlappedResultT(CAN_HANDLE handle, struct _OVERLAPPED *overlapped, int32_t *count, int32_t wait);
uint32_t _canTakeX(CAN_HANDLE handle, CanFrameX *frames, int32_t *count);
uint32_t _canReadX(CAN_HANDLE handle, CanFrameX *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t _canSendX(CAN_HANDLE handle, CanFrameX *frames, int32_t *count);
uint32_t _canWriteX(CAN_HANDLE handle, CanFrameX *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t _canGetOverlappedResultX(CAN_HANDLE handle, struct _OVERLAPPED *overlapped, int32_t *count, int32_t wait);
uint32_t _canSendEvent(CAN_HANDLE handle, CanEvent *event);
uint32_t _canReadEvent(CAN_HANDLE handle, CanEvent *event, struct _OVERLAPPED *overlapped);
uint32_t _canStatus(CAN_HANDLE handle, CanStatusInfo *status);
uint32_t _canFormatError(uint32_t error, uint32_t type, char *buffer, uint32_t bufsize);
uint32_t _canFormatEvent(const CanEvent *event, EventFormatContext *context, char *buffer, uint32_t bufsize);
uint32_t _canFormatFrameX(const CanFrameX *frame, CanFrameBitsX *bits, uint32_t flags);
uint32_t _canFormatFrame(const CanFrame *frame, CanFrameBits *bits, uint32_t flags);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TELVO_H */
