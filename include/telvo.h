/* The header applications include to use the telvo CAN API library (link libtelvo.so).
 *
 * Every CAN or LIN port is a numbered net (0..255). A program opens a net with canOpen and gets a
 * handle of its own: its own transmit queue, receive queue, timeouts and set of received
 * identifiers. A net sends and receives once it has a bit rate (canSetBaudrate; one rate per net,
 * shared by its handles), and a handle receives only the identifiers it enabled (canIdAdd,
 * canIdRegionAdd). Every function returns a result code: 0 (TELVO_SUCCESS) or a code of
 * telvo_result.h, whose text canFormatError gives. Any thread may call any function, and threads
 * may share a handle, with one limit: a handle has at most one read and one write waiting at a
 * time. While a canRead (any form, blocking or overlapped) waits, another read or a take on that
 * handle gives TELVO_PENDING_READ at once; while a canWrite waits, another write, a send or a
 * transmit-object command gives TELVO_PENDING_WRITE. So one thread may read while another writes;
 * threads that read (or write) at the same time need a handle each. A handle must not be closed
 * while another thread starts a call on it.
 *
 * The default simulated machine has one board: CAN nets 0 to 3 (CAN FD capable, controller clock
 * and timestamps at 80 MHz), all on one bus, and the LIN net 4.
 *
 * Frames. The length byte of a record is the DLC with CAN_LEN_... flags, not a byte count:
 * can_data_length(len) gives the number of data bytes. A 29-bit identifier carries
 * CAN_ID_EXT_FLAG (0x20000000), a remote frame CAN_LEN_RTR in the length byte; the identifiers
 * 0x40000000..0x400000FF (bit 30) are events. CAN FD frames need a handle opened with CAN_MODE_FD and a data-phase bit
 * rate (canSetBaudrateX); they are sent with bit-rate switch unless CAN_LEN_RTR is set with
 * CAN_LEN_FD.
 *
 * Timeouts are milliseconds, and 0 waits for ever. A negative value is taken as unsigned (-2 is
 * 4294967294 ms, 49.7 days), except -1, which keeps the timeout in force (0 after canOpen).
 *
 * Overlapped I/O. canRead, canWrite and their T and X forms take an OVERLAPPED record or NULL.
 * With NULL they block up to the handle's timeout. With a record they return at once: 0 when the
 * request completed, TELVO_IO_PENDING (997) with the count 0 while it runs; canGetOverlappedResult
 * then gives its result and count, waiting for it or not. On this platform the library exports no
 * event functions: define the record in the platform's layout and leave its event NULL,
 *     struct _OVERLAPPED { uintptr_t internal, internal_high; uint32_t offset, offset_high; void *event; };
 * zero it before each request and wait with canGetOverlappedResult(handle, &record, &count, 1).
 * A record belongs to its request until the result was taken.
 *
 * The records of frames and events are in telvo_types.h and telvo_events.h, the records of the
 * canIoctl commands in k719_ioctl.h. */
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
#define CANCMD_SET_TIME_OFFSET 48u      /* in 32-bit ms; a LIN net has none: TELVO_NOT_SUPPORTED */
#define CANCMD_GET_TIME_OFFSET 49u      /* out 32-bit ms; 0 on a LIN net */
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

/* Transmit objects (CANCMD_OBJ_...): one stored frame per identifier of a net, owned by the
 * handle that created it. With auto-answer on it answers the remote frames (on a LIN net: the
 * headers) of its identifier; on a LIN net an object of length 0 never answers, and a length of 9
 * to 15 answers with 8 bytes. CANCMD_OBJ_SCHEDULE gives an object a schedule (CanTxSchedule,
 * k719_ioctl.h; on a LIN net a header object schedules headers); CANCMD_SCHED_START sends the
 * scheduled objects of the handle (one handle's schedule runs on a net at a time: another start
 * gives TELVO_CONTR_BUSY); CANCMD_SCHED_STOP stops them and clears every object's schedule, so a
 * later start sends nothing until the schedules are given again. */

/* ---- Exports ---- */

/* Opens a net for a new handle.
 *   net          0..255
 *   mode         CAN_MODE_... flags (telvo_types.h); 0 receives data and remote frames of classic
 *                CAN; CAN_MODE_FD for CAN FD frames (a net with CAN_FEATURE_FD): without it a CAN FD
 *                record written is sent as a classic frame with the same DLC (at most 8 data bytes)
 *                and succeeds, and CAN FD frames on the bus are not received; CAN_MODE_LIN for a
 *                LIN net
 *   txqueuesize  frames the handle may have waiting to be sent, 1..16384 (-1 stands for 1)
 *   rxqueuesize  frames its receive queue holds, 1..16384 (-1 stands for 1); when it is full,
 *                further frames are lost and counted in the next frame's lost byte
 *   txtimeout    milliseconds canWrite waits for its frames to be sent; 0 waits for ever, -1 too
 *                (negative values: see the top of this header)
 *   rxtimeout    milliseconds canRead waits for a frame; 0 waits for ever, -1 too
 *   handle       receives the handle; CAN_INVALID_HANDLE when the open failed after its checks
 * 0, or TELVO_INVALID_PARAMETER (no handle pointer, net above 255, sizes out of range),
 * TELVO_NET_NOT_FOUND (no such net, or its board was removed), TELVO_NOT_SUPPORTED (CAN FD on a
 * net without it), TELVO_NO_CAN_CAPABILITY / TELVO_NO_LIN_CAPABILITY (the wrong kind of net for
 * the mode), TELVO_INVALID_DRIVER (driver too old), TELVO_INSUFFICIENT_RESOURCES. */
uint32_t canOpen(uint32_t net, uint32_t mode, int32_t txqueuesize, int32_t rxqueuesize, int32_t txtimeout,
                 int32_t rxtimeout, CAN_HANDLE *handle);
/* Closes the handle: its identifiers are disabled, and its waiting reads and writes end with
 * TELVO_OPERATION_ABORTED. 0, or TELVO_INVALID_HANDLE for a handle that is not open (also a closed
 * one, for the rest of the process). */
uint32_t canClose(CAN_HANDLE handle);

/* The bit rate of the handle's net, for all its handles: a code of the rate table, 0..16
 * (0 1 Mbit/s, 1 666.6k, 2 500k, 3 333.3k, 4 250k, 5 166.6k, 6 125k, 7 100k, 8 66.6k, 9 50k,
 * 10 33.3k, 11 20k, 12 12.5k, 13 10k, 14 800k, 15 1.6M, 16 83.3k), CAN_BAUD_NUMERIC | bit/s,
 * CAN_BAUD_AUTO, CAN_BAUD_NONE (off the bus), or a raw register word with CAN_BAUD_RAW; with
 * CAN_BAUD_LISTEN_ONLY the net only listens. Nothing is sent or received before a rate is set.
 * When the computer sleeps, or the board's resources are rebalanced, every net loses its rate:
 * waiting reads and writes end with TELVO_OPERATION_ABORTED, and once the board is back writes
 * give TELVO_ERROR_NO_BAUDRATE until the rate is set again (handles and identifiers stay).
 * Every net has its own rate: set it on each net that takes part. A rate set here has no CAN FD
 * data phase (canSetBaudrateX): CAN FD frames written then give TELVO_ERROR_NO_BAUDRATE ("No
 * baudrate set") although the net has its nominal rate. */
uint32_t canSetBaudrate(CAN_HANDLE handle, uint32_t baud);
/* The code now in force; CAN_BAUD_NONE without one, CAN_BAUD_EXTENDED after a canSetBaudrateX
 * with a data phase. The rate in bit/s is NUC_BITRATE_INFO.rate of CANCMD_GET_BITRATE_INFO
 * (k719_ioctl.h). */
uint32_t canGetBaudrate(CAN_HANDLE handle, uint32_t *baud);
/* The bit rate as a CanBitrateX record (telvo_types.h): a nominal and, for CAN FD, a data phase,
 * each as an index, a rate in bit/s or a timing. CAN FD frames need the data phase
 * (CAN_BRX_FLAG_DATA_PHASE): without it canWriteX refuses them with TELVO_ERROR_NO_BAUDRATE, whose
 * text "No baudrate set" then means no data-phase rate, and the net does not receive frames sent
 * with bit-rate switch. */
uint32_t canSetBaudrateX(CAN_HANDLE handle, CanBitrateX *baud);
uint32_t canGetBaudrateX(CAN_HANDLE handle, CanBitrateX *baud);
/* Lets an identifier into the handle's receive queue, or stops it again (canIdDelete). Nothing is
 * received until identifiers are enabled (a read waits for its timeout then and gives
 * TELVO_RX_TIMEOUT, not TELVO_NO_ID_ENABLED); each handle has its own set.
 *   0..0x7FF     that 11-bit identifier
 *   CAN_ID_EXT_FLAG | id   every 29-bit identifier that the handle's 29-bit acceptance lets
 *                through: CANCMD_SET_ACC_MASK29 sets its don't-care bits, all of them after
 *                canOpen (every 29-bit identifier passes); with 0 only the 29-bit identifier added
 *                last passes. canIdDelete of any 29-bit identifier stops them all. For a set of
 *                exact 29-bit identifiers use canIdRegionAdd.
 *   0x40000000..0x400000FF  events (telvo_events.h)
 * Adding an identifier that is already enabled, or deleting one that is not, changes nothing and
 * gives 0 (TELVO_ID_ALREADY_ENABLED and TELVO_ID_NOT_ENABLED are results of the transmit objects,
 * CANCMD_OBJ_...). A negative identifier gives TELVO_INVALID_PARAMETER. */
uint32_t canIdAdd(CAN_HANDLE handle, int32_t id);
uint32_t canIdDelete(CAN_HANDLE handle, int32_t id);
/* The same for *idCount identifiers from idStart on, all of one kind (11-bit, 29-bit or events),
 * each of them exactly, 29-bit ones too; *idCount becomes the number processed (0 on a failure).
 * Every 11-bit identifier: idStart 0, *idCount 2048.
 * On a LIN handle the identifiers are 0..63 (a region beyond 63 gives TELVO_INVALID_PARAMETER),
 * and idStart may name what the region lets in: CAN_ID_LIN_RESPONSES, CAN_ID_LIN_HEADERS or both
 * (k719_ioctl.h); with neither, what the handle receives, as with canIdAdd. */
uint32_t canIdRegionAdd(CAN_HANDLE handle, int32_t idStart, int32_t *idCount);
uint32_t canIdRegionDelete(CAN_HANDLE handle, int32_t idStart, int32_t *idCount);
/* One command of the CANCMD_ list above, with the argument its line names (NULL for "none").
 * An unknown command, or NULL where a record is needed, gives TELVO_INVALID_PARAMETER. */
uint32_t canIoctl(CAN_HANDLE handle, uint32_t command, void *argument);

/* Frames. count points to the number of records offered and receives the number done; no records
 * (count 0) or no array gives TELVO_INVALID_PARAMETER. Received records carry the identifier, the
 * length byte (DLC and CAN_LEN_... flags) and the lost count; sent ones take the identifier (29-bit
 * with CAN_ID_EXT_FLAG), the length byte (DLC; CAN_LEN_RTR for a remote frame) and the data.
 *
 * canTake: the frames waiting now, without waiting; count 0 when there are none. On a handle
 *          opened with CAN_MODE_OBJECT it gives instead the latest frame of each identifier the
 *          caller puts into the records it passes (the id of each record, count of them): the
 *          net keeps a receive object for an identifier from the first take that names it, for
 *          every object-mode handle of the net until its last one closes, and receives the
 *          identifier only from then on (canIdAdd and canIdRegionAdd make no objects), so a
 *          frame that came earlier is neither kept nor counted. A record with CAN_LEN_ECHO in its
 *          length byte has received nothing yet; its lost byte counts the frames the object
 *          took, modulo 256. A take consumes nothing.
 * canRead: the frames waiting, up to count; when none waits, the first one to arrive, waiting up
 *          to the read timeout (TELVO_RX_TIMEOUT, count 0).
 * canSend: queues as many of the frames as the transmit queue takes, without waiting, and gives
 *          that number; none taken (queue full) gives TELVO_CONTR_BUSY. Queued frames stay until
 *          they are sent, CANCMD_ABORT_TX or canClose.
 * canWrite: as canSend, then waits until the frames taken were sent, up to the write timeout.
 *          A write that ends early (its timeout, or a transmit error) withdraws the frames not
 *          yet sent: when some were sent it gives 0 with count saying how many, when none were
 *          it gives TELVO_TX_TIMEOUT (or the error) with count 0. Compare count with the number
 *          offered.
 * Before the net has a bit rate, canSend and canWrite give TELVO_ERROR_NO_BAUDRATE; so do CAN FD
 * frames on a CAN_MODE_FD handle while the net has no data-phase rate.
 * A board that stops answering sends and receives nothing more: reads and writes waiting on it
 * end with their timeouts' results (those without a timeout when the handle is closed), and
 * later canSend, canWrite, canRead and bit-rate settings give TELVO_WRONG_DEVICE_STATE, as on a
 * board that was removed.
 * canRead and canWrite take an OVERLAPPED record or NULL (see the top of this header);
 * canGetOverlappedResult gives the result and record count of such a request (wait 1: until it
 * ended; 0: TELVO_IO_INCOMPLETE while it runs). Take it with the form of the request (T for
 * canReadT and canWriteT, X for the X forms): another form counts the bytes in records of its own
 * size (a canReadT of one record taken with canGetOverlappedResultX counts 0).
 * A handle has at most one read (canRead, canReadT, canReadX, canReadEvent) and one write
 * (canWrite, canWriteT, canWriteX) in progress, blocking or overlapped: a second read, or a take
 * meanwhile, gives TELVO_PENDING_READ; a second write, or a send or transmit-object command
 * meanwhile, TELVO_PENDING_WRITE.
 * On a net served by a plug-in (telvo_plugin.h), a function the plug-in lacks gives
 * TELVO_NOT_IMPLEMENTED, and a count it gives outside 0..offered TELVO_INVALID_DRIVER, both with
 * count 0. */
uint32_t canTake(CAN_HANDLE handle, CanFrame *frames, int32_t *count);
uint32_t canRead(CAN_HANDLE handle, CanFrame *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t canSend(CAN_HANDLE handle, CanFrame *frames, int32_t *count);
uint32_t canWrite(CAN_HANDLE handle, CanFrame *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t canGetOverlappedResult(CAN_HANDLE handle, struct _OVERLAPPED *overlapped, int32_t *count, int32_t wait);

/* As above with timestamped records: the timestamp counts ticks of the board's counter
 * (CANCMD_GET_TS_FREQ gives ticks per second, CANCMD_GET_TIMESTAMP the count now). Sent on a
 * handle opened with CAN_MODE_TIMESTAMPED_TX, the timestamp is the time to send (0: now). */
uint32_t canTakeT(CAN_HANDLE handle, CanFrameT *frames, int32_t *count);
uint32_t canReadT(CAN_HANDLE handle, CanFrameT *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t canSendT(CAN_HANDLE handle, CanFrameT *frames, int32_t *count);
uint32_t canWriteT(CAN_HANDLE handle, CanFrameT *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t canGetOverlappedResultT(CAN_HANDLE handle, struct _OVERLAPPED *overlapped, int32_t *count, int32_t wait);

/* As above with records of up to 64 data bytes and a timestamp: CAN FD frames carry CAN_LEN_FD in
 * the length byte (the DLC; can_data_length gives the bytes) and need a handle opened with
 * CAN_MODE_FD and a data phase (canSetBaudrateX). On a handle opened without CAN_MODE_FD a CAN FD
 * record is sent as a classic frame (same DLC, at most 8 data bytes) with success, and CAN FD
 * frames are never received. */
/* CAN FD frames arrive only on a handle opened with CAN_MODE_FD. */
uint32_t canTakeX(CAN_HANDLE handle, CanFrameX *frames, int32_t *count);
uint32_t canReadX(CAN_HANDLE handle, CanFrameX *frames, int32_t *count, struct _OVERLAPPED *overlapped);
/* Without CAN_MODE_FD a CAN FD record goes out as a classic frame, and the call succeeds. */
uint32_t canSendX(CAN_HANDLE handle, CanFrameX *frames, int32_t *count);
uint32_t canWriteX(CAN_HANDLE handle, CanFrameX *frames, int32_t *count, struct _OVERLAPPED *overlapped);
uint32_t canGetOverlappedResultX(CAN_HANDLE handle, struct _OVERLAPPED *overlapped, int32_t *count, int32_t wait);

/* Sends one event of the user range 0x40000080..0x400000FF (commands to the board's units,
 * telvo_events.h); another identifier gives TELVO_INVALID_PARAMETER. */
uint32_t canSendEvent(CAN_HANDLE handle, CanEvent *event);
/* Reads one event (its identifier enabled with canIdAdd). Without OVERLAPPED, a data frame read
 * instead gives TELVO_INVALID_HANDLE with the frame in the record. */
uint32_t canReadEvent(CAN_HANDLE handle, CanEvent *event, struct _OVERLAPPED *overlapped);

/* The versions, board identifier, controller type and features of the handle's net; the library
 * version is TELVO_VERSION whatever the result. */
uint32_t canStatus(CAN_HANDLE handle, CanStatusInfo *status);

/* The text of a result code into buffer (bufsize bytes, always terminated): type
 * TELVO_FORMAT_MESSAGE its message, TELVO_FORMAT_NAME its name. 0, or TELVO_INVALID_PARAMETER for
 * no buffer, size 0 or another type. */
uint32_t canFormatError(uint32_t error, uint32_t type, char *buffer, uint32_t bufsize);
/* An event as a line of text. The caller keeps an EventFormatContext per net (telvo_format.h),
 * zeroed, and fills in before the first event: frequency (CANCMD_GET_TS_FREQ), bitrate (the
 * nominal bit/s, NUC_BITRATE_INFO.rate of CANCMD_GET_BITRATE_INFO, k719_ioctl.h; a handle opened
 * after the rate was set receives no bit-rate change event) and ctrl_type
 * (CAN_STATUS_INFO_CTRL_TYPE of canStatus); and before each event its timestamp. Timestamped
 * events come from canReadT or canReadX: copy the record's first sizeof(CanEvent) bytes into a
 * CanEvent. Results: 0; TELVO_INVALID_PARAMETER for a bus-load event while the context's
 * timestamp, frequency or bit rate is 0 (the text says which), for an error capture of an unknown
 * controller type and for missing arguments; TELVO_NOT_SUPPORTED for a record that is no event. */
uint32_t canFormatEvent(const CanEvent *event, EventFormatContext *context, char *buffer, uint32_t bufsize);
/* The bits a frame occupies on the bus, with stuff bits, CRC and field positions, optionally with
 * one error built in (CAN_FMT_... flags, telvo_format.h). canFormatFrame takes frames of at most
 * 8 data bytes into the narrow record. 0, or TELVO_INVALID_PARAMETER. */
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
