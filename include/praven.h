/* The header applications include to use praven, the CANopen SDO library over the telvo CAN
 * API. praven has no thread, no lock and no global state: everything lives in the handle
 * records that canCalOpen and canCalMultiOpen return. One handle is used by one thread at a
 * time; canCalAbort and canCalGetByteCount may be called from a second thread while the first
 * is blocked in a transfer on the same handle. The header compiles as C11 and as C++. */
#ifndef PRAVEN_H
#define PRAVEN_H

#include "telvo.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CAL_VERSION 0x2705u /* 2.7.5, reported by canCalGetVersion */

/* ---- Result codes ----
 * Every export returns one of these; praven has no text for them. A telvo result that a transfer
 * or call meets is returned as the code of its row; one without a row becomes CAL_ERROR.
 *
 *  code  name                        meaning                                          telvo result
 *     0  CAL_SUCCESS                 done                                             TELVO_SUCCESS
 *     1  CAL_RX_TIMEOUT              no frame or answer within the receive timeout    TELVO_RX_TIMEOUT,
 *                                                                                     TELVO_SOCK_CMD_TIMEOUT
 *     2  CAL_TX_TIMEOUT              a frame not sent within the transmit timeout     TELVO_TX_TIMEOUT
 *     4  CAL_TX_ERROR                a frame could not be sent                        TELVO_TX_ERROR
 *     5  CAL_BUS_OFF                 controller bus-off; canCalMultiRead: an event    TELVO_CONTR_OFF_BUS
 *                                    reporting bus-off
 *     6  CAL_BUSY                    busy, e.g. the transmit queue is full            TELVO_CONTR_BUSY
 *     7  CAL_ERROR_PASSIVE           controller error passive or warning;             TELVO_CONTR_WARN,
 *                                    canCalMultiRead: an event reporting it           TELVO_CONTR_ERR_PASSIVE
 *     8  CAL_NO_FRAME                canCalTake: no frame waiting
 *     9  CAL_NO_ID_ENABLED           no identifier enabled                            TELVO_NO_ID_ENABLED
 *    10  CAL_ID_ALREADY_ENABLED      identifier already enabled                       TELVO_ID_ALREADY_ENABLED
 *    11  CAL_ID_NOT_ENABLED          identifier not enabled                           TELVO_ID_NOT_ENABLED
 *    12  CAL_INVALID_HANDLE          NULL or closed handle                            TELVO_INVALID_HANDLE
 *    13  CAL_FIRMWARE_OUTDATED       the board's firmware is too old                  TELVO_INVALID_FIRMWARE
 *    14  CAL_FRAMES_LOST             receive FIFO overrun                             TELVO_MESSAGE_LOST
 *    15  CAL_HARDWARE_PROBLEM        hardware problem                                 TELVO_INVALID_HARDWARE
 *    17  CAL_OTHER_EVENT             canCalMultiRead: an event without bus-off or
 *                                    error-passive bits
 *    18  CAL_NO_ABORT_FRAME          canCalGetAbortCode: the last frame is no abort
 *    19  CAL_ABORTED                 the call's I/O was cancelled, e.g. by            TELVO_OPERATION_ABORTED
 *                                    canCalAbort from another thread
 *    99  CAL_WRONG_DEVICE_STATE      the net cannot do it in its present state        TELVO_WRONG_DEVICE_STATE
 *   190  CAL_SDO_UNEXPECTED          a server wait or segment exchange got an unexpected command
 *   191  CAL_SDO_END_EXPECTED        a block upload did not end with its end frame
 *   193  CAL_SDO_BAD_ANSWER          unexpected or invalid answer in a client initiate or block exchange
 *   194  CAL_SDO_TOGGLE              toggle bit not alternated
 *   195  CAL_SDO_TOO_LARGE           the data is larger than the buffer
 *   196  CAL_SDO_PEER_ABORT          the peer aborted the transfer (canCalGetAbortCode gives its code),
 *                                    or a block receive saw repeated sequence errors
 *   197  CAL_SDO_CRC                 block CRC mismatch
 *   198  CAL_SDO_SIZE_NEEDED         with CAL_MUX_REPORT_SIZE: the buffer is too small, the needed
 *                                    size is in *length
 *   199  CAL_SDO_CALLBACK            a data callback refused
 *    -1  CAL_ERROR                   any other telvo result; canCalMultiClose while identifiers
 *                                    added after the open remain
 *    -2  CAL_INVALID_PARAMETER       bad argument, or an identifier the call needs    TELVO_INVALID_PARAMETER
 *                                    is missing
 *    -3  CAL_NOT_AVAILABLE           the handle lacks the flags the call needs, or the
 *                                    call is not implemented
 *    -5  CAL_NET_NOT_FOUND           no such net                                      TELVO_NET_NOT_FOUND
 *    -6  CAL_INSUFFICIENT_RESOURCES  out of memory or similar                         TELVO_INSUFFICIENT_RESOURCES */

#define CAL_SUCCESS 0
#define CAL_RX_TIMEOUT 1
#define CAL_TX_TIMEOUT 2
#define CAL_TX_ERROR 4
#define CAL_BUS_OFF 5
#define CAL_BUSY 6
#define CAL_ERROR_PASSIVE 7
#define CAL_NO_FRAME 8
#define CAL_NO_ID_ENABLED 9
#define CAL_ID_ALREADY_ENABLED 10
#define CAL_ID_NOT_ENABLED 11
#define CAL_INVALID_HANDLE 12
#define CAL_FIRMWARE_OUTDATED 13
#define CAL_FRAMES_LOST 14
#define CAL_HARDWARE_PROBLEM 15
#define CAL_OTHER_EVENT 17
#define CAL_NO_ABORT_FRAME 18
#define CAL_ABORTED 19
#define CAL_WRONG_DEVICE_STATE 99
#define CAL_SDO_UNEXPECTED 190
#define CAL_SDO_END_EXPECTED 191
#define CAL_SDO_BAD_ANSWER 193
#define CAL_SDO_TOGGLE 194
#define CAL_SDO_TOO_LARGE 195
#define CAL_SDO_PEER_ABORT 196
#define CAL_SDO_CRC 197
#define CAL_SDO_SIZE_NEEDED 198
#define CAL_SDO_CALLBACK 199
#define CAL_ERROR (-1)
#define CAL_INVALID_PARAMETER (-2)
#define CAL_NOT_AVAILABLE (-3)
#define CAL_NET_NOT_FOUND (-5)
#define CAL_INSUFFICIENT_RESOURCES (-6)

/* ---- SDO abort codes ---- */

#define CAL_ABORT_TOGGLE 0x05030000u        /* toggle bit not alternated */
#define CAL_ABORT_TIMEOUT 0x05040000u       /* SDO protocol timed out */
#define CAL_ABORT_COMMAND 0x05040001u       /* command specifier not valid, or frame too short */
#define CAL_ABORT_BLOCK_SIZE 0x05040002u    /* invalid block size */
#define CAL_ABORT_SEQUENCE 0x05040003u      /* invalid sequence number */
#define CAL_ABORT_CRC 0x05040004u           /* CRC error */
#define CAL_ABORT_NO_MEMORY 0x05040005u     /* the data does not fit the buffer */
#define CAL_ABORT_PROVIDER 0x08000020u      /* data cannot be transferred: the provider refused */
#define CAL_ABORT_LOCAL 0x08000021u         /* data cannot be transferred because of local control */
#define CAL_ABORT_CONSUMER 0x080000FFu      /* the consumer refused the data */

/* ---- Handle flags (canCalOpen) ---- */

#define CAL_FLAG_SDO 0x0001u            /* both identifiers required; enables canCalServerWaitEx */
#define CAL_FLAG_RTR_ANSWER 0x0002u     /* with CAL_FLAG_RTR_HANDLE: remote requests answered automatically */
#define CAL_FLAG_RTR_HANDLE 0x0004u     /* a second telvo handle receives remote frames for the transmit id */
#define CAL_FLAG_REMOTE 0x0008u         /* remote frames may be sent (canCalSend, canCalReadRem) */
#define CAL_FLAG_BLOCK 0x0010u          /* block transfers: both identifiers, queues of 127 frames */
#define CAL_FLAG_ID_ADD_ALT 0x0020u     /* with 0x0006: receive id given by CANCMD_ID_ADD_ALT */
#define CAL_FLAG_REMOTE_DLC 0x0080u     /* with CAL_FLAG_REMOTE: canCalReadRem's remote frame carries the length */
#define CAL_FLAG_NO_SIZE 0x0100u        /* transfers announce no data size */
#define CAL_FLAG_CRC 0x0200u            /* block transfers use the CRC when the peer supports it */
#define CAL_FLAG_SHORT_FRAMES 0x0400u   /* initiate frames of 4 to 7 bytes are accepted */
#define CAL_FLAG_SHORT_SEGMENT_REQUEST 0x0800u /* upload segment requests are sent with DLC 1 */
#define CAL_FLAG_REFUSED 0x1000u        /* canCalOpen refuses it */

#define CAL_MULTI_FLAG_EVENTS 0x4000u   /* canCalMultiOpen: receive the events too */

/* ---- Multiplexer argument of the client transfers ---- */

#define CAL_MUX(index, subindex) ((uint32_t)((uint32_t)(index) & 0xFFFFu) | (((uint32_t)(subindex) & 0xFFu) << 16))
#define CAL_MUX_ANSWER_HELD 0x40000000u /* the server's initiate answer is in the receive frame: send nothing */
#define CAL_MUX_REPORT_SIZE 0x80000000u /* a size larger than the buffer is reported (198), not aborted */

/* ---- Request kinds of the server waits ----
 * Named from the client's side, as in CiA 301. The server calls are named after what the server
 * itself does with the data, the other way round: a client's download is served by
 * canCalServerUpload, a client's upload by canCalServerDownload (the block calls alike). */

#define CAL_KIND_DOWNLOAD 0             /* the client writes an object: canCalServerUpload */
#define CAL_KIND_UPLOAD 1               /* the client reads an object: canCalServerDownload */
#define CAL_KIND_BLOCK_DOWNLOAD 2       /* the client writes in blocks: canCalServerBlockUpload */
#define CAL_KIND_BLOCK_UPLOAD 3         /* the client reads in blocks: canCalServerBlockDownload */
#define CAL_KIND_EXPEDITED 0x100        /* canCalServerWaitEx: an expedited download, data given;
                                           canCalServerUpload answers it */

/* ---- Records ---- */

/* Data callbacks: 0 to go on, anything else refuses and aborts the running transfer. A
 * provider writes exactly count bytes to data; a consumer takes count bytes from data. */
typedef int32_t (*CalProvider)(uint8_t *data, uint32_t count, void *user);
typedef int32_t (*CalConsumer)(const uint8_t *data, uint32_t count, void *user);

#define CAL_HANDLE_TAG 0x43414E48u       /* "HNAC" in memory: an open CalHandle */
#define CAL_MULTI_HANDLE_TAG 0x43414E53u /* "SNAC" in memory: an open CalMultiHandle */

/* An SDO handle. */
typedef struct CalHandle {
    uint32_t tag;          /* CAL_HANDLE_TAG while open, 0 once closed */
    CAN_HANDLE net;        /* the telvo handle that sends and receives every frame */
    CAN_HANDLE rtr;        /* receives remote frames for the transmit id; CAN_INVALID_HANDLE if none */
    uint16_t spare;
    uint16_t flags;        /* CAL_FLAG_... */
    CanFrame tx;           /* every frame sent on the transmit identifier is built here */
    CanFrame rx;           /* the last frame received on the receive identifier */
    int32_t byte_count;    /* bytes moved by the running or last segmented client transfer */
    CalProvider provider;
    CalConsumer consumer;
    void *provider_user;
    void *consumer_user;
    int32_t rx_id;         /* negative: none */
    int32_t tx_id;         /* negative: none */
    int32_t rx_timeout;    /* milliseconds, as last set */
    int32_t tx_timeout;
} CalHandle;

/* A handle that receives frames on a set of identifiers. */
typedef struct CalMultiHandle {
    uint32_t tag;          /* CAL_MULTI_HANDLE_TAG while open, 0 once closed */
    CAN_HANDLE net;
    int32_t count;         /* identifiers added and not yet deleted */
    uint32_t flags;        /* as given to canCalMultiOpen; CAL_MULTI_FLAG_EVENTS while the event id is added */
    CanFrame frame;        /* receive buffer */
} CalMultiHandle;

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#ifdef __cplusplus
#define PRAVEN_STATIC_ASSERT static_assert
#else
#define PRAVEN_STATIC_ASSERT _Static_assert
#endif
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, net) == 8, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, rtr) == 16, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, spare) == 24, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, flags) == 26, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, tx) == 28, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, rx) == 44, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, byte_count) == 60, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, provider) == 64, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, consumer) == 72, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, provider_user) == 80, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, consumer_user) == 88, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, rx_id) == 96, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, tx_id) == 100, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, rx_timeout) == 104, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, tx_timeout) == 108, "CalHandle layout");
PRAVEN_STATIC_ASSERT(sizeof(CalHandle) == 112, "CalHandle size");
PRAVEN_STATIC_ASSERT(offsetof(CalMultiHandle, net) == 8, "CalMultiHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalMultiHandle, count) == 16, "CalMultiHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalMultiHandle, flags) == 20, "CalMultiHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalMultiHandle, frame) == 24, "CalMultiHandle layout");
PRAVEN_STATIC_ASSERT(sizeof(CalMultiHandle) == 40, "CalMultiHandle size");
#undef PRAVEN_STATIC_ASSERT
#elif UINTPTR_MAX == 0xFFFFFFFFu
/* 32-bit programs: the same fields in the same order, with 32-bit pointers and handles. */
#ifdef __cplusplus
#define PRAVEN_STATIC_ASSERT static_assert
#else
#define PRAVEN_STATIC_ASSERT _Static_assert
#endif
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, net) == 4, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, rtr) == 8, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, spare) == 12, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, flags) == 14, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, tx) == 16, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, rx) == 32, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, byte_count) == 48, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, provider) == 52, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, consumer) == 56, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, provider_user) == 60, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, consumer_user) == 64, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, rx_id) == 68, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, tx_id) == 72, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, rx_timeout) == 76, "CalHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalHandle, tx_timeout) == 80, "CalHandle layout");
PRAVEN_STATIC_ASSERT(sizeof(CalHandle) == 84, "CalHandle size");
PRAVEN_STATIC_ASSERT(offsetof(CalMultiHandle, net) == 4, "CalMultiHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalMultiHandle, count) == 8, "CalMultiHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalMultiHandle, flags) == 12, "CalMultiHandle layout");
PRAVEN_STATIC_ASSERT(offsetof(CalMultiHandle, frame) == 16, "CalMultiHandle layout");
PRAVEN_STATIC_ASSERT(sizeof(CalMultiHandle) == 32, "CalMultiHandle size");
#undef PRAVEN_STATIC_ASSERT
#endif

/* ---- Handles ----
 * Identifiers: negative for none, 0..0x7FF, or a 29-bit identifier with CAN_ID_EXT_FLAG. Timeouts
 * in milliseconds, 0 waiting for ever (negative values as in telvo.h). Every export returns a
 * CAL_... result (telvo's results are mapped onto them); a NULL or closed handle gives
 * CAL_INVALID_HANDLE. */

/* Opens an SDO handle on a net (its bit rate set with canCalSetBaudrate or telvo): frames go out
 * on txId and come in on rxId. flags: CAL_FLAG_...; CAL_FLAG_SDO or CAL_FLAG_BLOCK need both
 * identifiers, the block transfers need CAL_FLAG_BLOCK. NULL when the arguments do not fit or
 * telvo refused the open. */
CalHandle *canCalOpen(uint32_t net, int32_t txId, int32_t rxId, uint32_t flags, int32_t txTimeout, int32_t rxTimeout);
/* Closes the handle and its telvo handles. */
int32_t canCalClose(CalHandle *handle);
/* Changes identifiers (11-bit only) and timeouts; -1 in any argument keeps that setting. */
int32_t canCalChgHndParams(CalHandle *handle, int32_t txId, int32_t rxId, int32_t txTimeout, int32_t rxTimeout);
/* Sets the bit rate of a net (a telvo baud code, canSetBaudrate). */
int32_t canCalSetBaudrate(uint32_t net, uint32_t baud);

/* ---- Single frames ---- */

/* Sends a data frame of length bytes (the DLC, up to 8 bytes copied) on the transmit identifier
 * without waiting; with 0x10 in length a remote frame of DLC length & 0xF on the receive
 * identifier (needs CAL_FLAG_REMOTE). canCalWrite waits until it was sent (transmit timeout). */
int32_t canCalSend(CalHandle *handle, const uint8_t *data, int32_t length);
int32_t canCalWrite(CalHandle *handle, const uint8_t *data, int32_t length);
/* Stores the data that answers remote requests for the transmit identifier; with
 * CAL_FLAG_RTR_HANDLE | CAL_FLAG_RTR_ANSWER the board answers them with it from now on. */
int32_t canCalUpdate(CalHandle *handle, const uint8_t *data, int32_t length);
/* canCalSend of a remote frame of DLC 0 on the receive identifier. */
int32_t canCalSendRTR(CalHandle *handle);
/* Waits (receive timeout) for a remote request for the handle's transmit identifier (needs
 * CAL_FLAG_RTR_HANDLE); its length byte lands in handle->tx. */
int32_t canCalWaitRTR(CalHandle *handle);
/* A frame on the receive identifier: data gets its 8 data bytes, length its DLC and remote bit.
 * canCalTake does not wait (CAL_NO_FRAME when none waits), canCalRead waits up to the receive
 * timeout (CAL_RX_TIMEOUT). */
int32_t canCalTake(CalHandle *handle, uint8_t *data, int32_t *length);
int32_t canCalRead(CalHandle *handle, uint8_t *data, int32_t *length);
/* Sends a remote frame on the receive identifier and reads the answer as canCalRead (needs
 * CAL_FLAG_REMOTE; the DLC is *length with CAL_FLAG_REMOTE_DLC, else 0). */
int32_t canCalReadRem(CalHandle *handle, uint8_t *data, int32_t *length);
/* Discards the frames waiting, sends as canCalSend and reads the answer as canCalRead. */
int32_t canCalWriteRead(CalHandle *handle, const uint8_t *data, int32_t length, uint8_t *dataOut, int32_t *lengthOut);
/* Ends a read or write that another thread waits in on this handle; that call (a transfer too)
 * returns CAL_ABORTED. */
int32_t canCalAbort(CalHandle *handle);

/* ---- Receive-only handles ---- */

/* A handle that receives on the identifiers added to it (receive queue of rxQueueSize frames,
 * receive timeout rxTimeout); CAL_MULTI_FLAG_EVENTS adds the controller state event. NULL when
 * telvo refused the open. */
CalMultiHandle *canCalMultiOpen(uint32_t net, uint32_t flags, int32_t rxQueueSize, int32_t rxTimeout);
int32_t canCalMultiAdd(CalMultiHandle *handle, int32_t id);
int32_t canCalMultiDelete(CalMultiHandle *handle, int32_t id);
/* CAL_ERROR while identifiers added after the open remain; the handle stays open then. */
int32_t canCalMultiClose(CalMultiHandle *handle);
/* Waits for one frame: its identifier, DLC and remote bit, and 8 data bytes. A controller state
 * event writes nothing and gives its bus state: CAL_BUS_OFF, CAL_ERROR_PASSIVE (error passive or
 * warning) or CAL_OTHER_EVENT (no error, and any other event). */
int32_t canCalMultiRead(CalMultiHandle *handle, int32_t *id, int32_t *length, uint8_t *data);

/* ---- Utilities ---- */

/* The library version (CAL_VERSION) and, unless name is NULL, its 8-byte name "CAN CAL". */
int32_t canCalGetVersion(uint16_t *version, char *name);
/* counts: zero-terminated; each positive byte copies that many bytes, a negative one none. */
void canCalCopy(const uint8_t *source, uint8_t *destination, const char *counts);
/* Data callbacks of the expedited and segmented transfers in place of the caller's buffer;
 * NULL removes one. A second one while one is installed gives CAL_INVALID_PARAMETER. */
int32_t canCalInstallProviderHandler(CalHandle *handle, CalProvider function, void *user);
int32_t canCalInstallConsumerHandler(CalHandle *handle, CalConsumer function, void *user);
/* Not available in this library: they return CAL_NOT_AVAILABLE. */
int32_t canCalFileDownload(void);
int32_t canCalFileUpload(void);
int32_t canCalGetError(void);
int32_t canCalInstallUserHandler(void);
int32_t canCalMultiWrite(void);

/* ---- Expedited and segmented transfers ----
 * A multiplexer is CAL_MUX(index, subindex), with CAL_MUX_... flags. A transfer runs to its end
 * inside the call; a failing one sends the CiA 301 abort (except when the peer aborted, result
 * CAL_SDO_PEER_ABORT, or the server's expedited answer already ended it) and gives one of the
 * CAL_SDO_... results. */

/* Sends an abort frame for the multiplexer with the abort code (CAL_ABORT_...). */
int32_t canCalAbortDomain(CalHandle *handle, uint32_t multiplexer, const uint32_t *abortCode);
/* The abort code of the last frame received when it was an abort; CAL_NO_ABORT_FRAME else. */
int32_t canCalGetAbortCode(CalHandle *handle, uint32_t *abortCode);
/* Bytes moved so far by the running or last segmented client transfer (from another thread too). */
int32_t canCalGetByteCount(CalHandle *handle, int32_t *count);
/* Client: reads an object of a server into buffer; length: the buffer size on entry, the bytes
 * received on success. An object larger than the buffer gives CAL_SDO_TOO_LARGE, or with
 * CAL_MUX_REPORT_SIZE CAL_SDO_SIZE_NEEDED with its size in *length, without an abort: the
 * server's answer stays in the receive frame, and the transfer goes on by a call with
 * CAL_MUX_ANSWER_HELD and a buffer of that size, or ends by canCalAbortDomain. An answer that
 * names another object (a late answer to an earlier request) is passed over. */
int32_t canCalClientUpload(CalHandle *handle, uint32_t multiplexer, uint8_t *buffer, int32_t *length);
/* Client: writes length bytes (at least 1) of buffer into an object of a server. */
int32_t canCalClientDownload(CalHandle *handle, uint32_t multiplexer, const uint8_t *buffer, int32_t length);
/* Server: waits (receive timeout) for a client's request; kind says which (CAL_KIND_UPLOAD or
 * CAL_KIND_DOWNLOAD), multiplexer for which object (CAL_MUX layout). Answer it before anything
 * else is received on the handle: a download with canCalServerUpload, an upload with
 * canCalServerDownload (the names say what the server does). */
int32_t canCalServerWait(CalHandle *handle, uint32_t *multiplexer, int32_t *kind);
/* As canCalServerWait, for block requests too (needs CAL_FLAG_SDO or CAL_FLAG_BLOCK): size gets
 * the announced size of a download, data the bytes of an expedited one (kind CAL_KIND_EXPEDITED),
 * which canCalServerUpload still answers. */
int32_t canCalServerWaitEx(CalHandle *handle, uint32_t *multiplexer, int32_t *kind, int32_t *size, uint8_t *data);
/* Server: serves a client's download (canCalClientDownload, kind CAL_KIND_DOWNLOAD or
 * CAL_KIND_EXPEDITED): receives the data the last wait announced; length as in
 * canCalClientUpload. */
int32_t canCalServerUpload(CalHandle *handle, uint8_t *buffer, int32_t *length);
/* Server: serves a client's upload (canCalClientUpload, kind CAL_KIND_UPLOAD): sends length bytes
 * of buffer for the request the last wait took; 0 bytes serves an empty object. */
int32_t canCalServerDownload(CalHandle *handle, const uint8_t *buffer, int32_t length);

/* ---- Block transfers ----
 * They need a handle opened with CAL_FLAG_BLOCK (the server calls need no flag but should have
 * it for the queues of 127 frames) and move the data between the frames and the caller's
 * buffer only: the data callbacks serve the expedited and segmented transfers. A block receive
 * that ends inside a sub-block (an abort, a failed read) returns at once; the handle's next reads
 * (the server waits, canCalRead, canCalTake) pass over the segments of that sub-block that the
 * sender had already sent. */

/* The CRC-16 of block transfers over length bytes, continuing from start (0 for new data). */
uint16_t canCalCalcCRC(const uint8_t *data, uint32_t length, uint16_t start);
/* Client: writes length bytes (at least 1) into an object in blocks (CRC with CAL_FLAG_CRC when
 * the server offers it). */
int32_t canCalClientBlockDownload(CalHandle *handle, uint32_t multiplexer, const uint8_t *buffer, int32_t length);
/* Client: reads an object in blocks; a server that does no blocks is read segmented on the same
 * request. length and CAL_MUX_REPORT_SIZE as in canCalClientUpload. */
int32_t canCalClientBlockUpload(CalHandle *handle, uint32_t multiplexer, uint8_t *buffer, int32_t *length);
/* Server: serves a client's block download (canCalClientBlockDownload, kind
 * CAL_KIND_BLOCK_DOWNLOAD): receives the data; data beyond the buffer is refused with
 * CAL_SDO_TOO_LARGE when it comes (the announced size is not compared with the buffer). */
int32_t canCalServerBlockUpload(CalHandle *handle, uint8_t *buffer, int32_t *length);
/* Server: serves a client's block upload (canCalClientBlockUpload, kind CAL_KIND_BLOCK_UPLOAD):
 * sends length bytes; 0 bytes serves an empty object. */
int32_t canCalServerBlockDownload(CalHandle *handle, const uint8_t *buffer, int32_t length);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PRAVEN_H */
