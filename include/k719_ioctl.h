/* The device-control contract between the telvo library and the morvek driver: the
 * device names, every request code, the records that only requests carry, and the
 * constants both sides read from them. Every request is a buffered device-control
 * request of device type 0x8000 with any access; input and output share one system
 * buffer. Records are little-endian with fixed offsets, checked below. The header
 * compiles as C11 and as C++; the request table at the end is C++ only. */
#ifndef K719_IOCTL_H
#define K719_IOCTL_H

#include "telvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Device names (net number in upper-case hexadecimal, no leading zeros) ---- */

#define CAN_DEVICE_NAME_FORMAT "\\Device\\CAN%X"     /* card device, named after its base net */
#define CAN_DEVICE_LINK_FORMAT "\\DosDevices\\CAN%X" /* one link per net */
#define CAN_DEVICE_PATH_FORMAT "\\\\.\\CAN%X\\%X"    /* opened by a client: the net twice */

/* ---- Request codes ---- */

#define K719_DEVICE_TYPE 0x8000u
#define K719_METHOD_BUFFERED 0u
#define K719_ACCESS_ANY 0u

/* Layout of a device-control code: device type bits 31-16, access bits 15-14,
 * function number bits 13-2, transfer method bits 1-0. */
#define K719_CTL_CODE(device_type, function, method, access) \
    ((uint32_t)(((uint32_t)(device_type) << 16) | ((uint32_t)(access) << 14) | ((uint32_t)(function) << 2) | (uint32_t)(method)))
#define CAN_IOC_CODE(function) K719_CTL_CODE(K719_DEVICE_TYPE, (function), K719_METHOD_BUFFERED, K719_ACCESS_ANY)
#define CAN_IOC_FUNCTION(code) (((uint32_t)(code) >> 2) & 0xFFFu)
#define CAN_IOC_FUNCTION_FIRST 0x802u
#define CAN_IOC_FUNCTION_LAST 0x8B1u

/* Open, settings and handle state */
#define CAN_IOC_SET_QUEUES CAN_IOC_CODE(0x80F)     /* in CanQueueSizes; before the open */
#define CAN_IOC_SET_MODE CAN_IOC_CODE(0x804)       /* in mode flags; before the open */
#define CAN_IOC_SET_TIMEOUTS CAN_IOC_CODE(0x805)   /* in CanTimeouts; canOpen's last request, once open */
#define CAN_IOC_SET_TIMEOUTS2 CAN_IOC_CODE(0x81C)  /* in CanTimeouts */
#define CAN_IOC_GET_RX_TIMEOUT CAN_IOC_CODE(0x816) /* out 32-bit */
#define CAN_IOC_GET_TX_TIMEOUT CAN_IOC_CODE(0x817) /* out 32-bit */
#define CAN_IOC_NOP CAN_IOC_CODE(0x888)

/* Frames */
#define CAN_IOC_SEND CAN_IOC_CODE(0x806)    /* in n x CanFrame */
#define CAN_IOC_SEND_T CAN_IOC_CODE(0x81F)  /* in n x CanFrameT */
#define CAN_IOC_SEND_X CAN_IOC_CODE(0x823)  /* in n x CanFrameX */
#define CAN_IOC_WRITE CAN_IOC_CODE(0x807)   /* in n x CanFrame; may pend */
#define CAN_IOC_WRITE_T CAN_IOC_CODE(0x820)
#define CAN_IOC_WRITE_X CAN_IOC_CODE(0x824)
#define CAN_IOC_TAKE CAN_IOC_CODE(0x80A)    /* in and out n x CanFrame */
#define CAN_IOC_TAKE_T CAN_IOC_CODE(0x81A)
#define CAN_IOC_TAKE_X CAN_IOC_CODE(0x821)
#define CAN_IOC_READ CAN_IOC_CODE(0x80B)    /* out n x CanFrame; may pend */
#define CAN_IOC_READ_T CAN_IOC_CODE(0x81B)
#define CAN_IOC_READ_X CAN_IOC_CODE(0x822)
#define CAN_IOC_PURGE_RX CAN_IOC_CODE(0x814)
#define CAN_IOC_GET_RX_COUNT CAN_IOC_CODE(0x815) /* out 32-bit */
#define CAN_IOC_GET_TX_FREE CAN_IOC_CODE(0x825)  /* out 32-bit */
#define CAN_IOC_ABORT_RX CAN_IOC_CODE(0x881)
#define CAN_IOC_ABORT_TX CAN_IOC_CODE(0x882)

/* Identifier filter and acceptance */
#define CAN_IOC_ID_RANGE CAN_IOC_CODE(0x802)       /* in CanIdRange */
#define CAN_IOC_ID_REGION CAN_IOC_CODE(0x81D)      /* in CanIdRegion, out the updated record */
#define CAN_IOC_SET_ACCEPTANCE CAN_IOC_CODE(0x81E) /* in CanAcceptance */
#define CAN_IOC_SET_ACC_MASK29 CAN_IOC_CODE(0x818) /* in 32-bit don't-care bits */

/* Bit rate, statistics and time */
#define CAN_IOC_SET_BAUD CAN_IOC_CODE(0x803)            /* in baud code */
#define CAN_IOC_GET_BAUD CAN_IOC_CODE(0x812)            /* out baud code */
#define CAN_IOC_SET_BAUD_X CAN_IOC_CODE(0x826)          /* in CanBitrateX */
#define CAN_IOC_GET_BAUD_X CAN_IOC_CODE(0x827)          /* out CanBitrateX */
#define CAN_IOC_GET_BITRATE_INFO CAN_IOC_CODE(0x899)    /* out NUC_BITRATE_INFO */
#define CAN_IOC_SET_BUSLOAD_PERIOD CAN_IOC_CODE(0x897)  /* in 32-bit ms */
#define CAN_IOC_GET_BUSLOAD_PERIOD CAN_IOC_CODE(0x898)  /* out 32-bit ms */
#define CAN_IOC_GET_BUS_STATS CAN_IOC_CODE(0x89A)       /* out CanBusCounters */
#define CAN_IOC_RESET_BUS_STATS CAN_IOC_CODE(0x89B)
#define CAN_IOC_SET_TIME_OFFSET CAN_IOC_CODE(0x8A4)     /* in 32-bit ms */
#define CAN_IOC_GET_TIME_OFFSET CAN_IOC_CODE(0x8A5)     /* out 32-bit ms */
#define CAN_IOC_GET_TIMESTAMP CAN_IOC_CODE(0x88B)       /* out 64-bit */
#define CAN_IOC_GET_TS_FREQ CAN_IOC_CODE(0x88C)         /* out 64-bit ticks per second */
#define CAN_IOC_TS_CALIB CAN_IOC_CODE(0x8A8)            /* out CanTsCalib */
#define CAN_IOC_TS_CALIB2 CAN_IOC_CODE(0x8A9)           /* out CanTsCalib2 */

/* Controller, termination and IO ports */
#define CAN_IOC_GET_CTRL_STATE CAN_IOC_CODE(0x89C)      /* out controller state word */
#define CAN_IOC_CLEAR_ERR_COUNTERS CAN_IOC_CODE(0x8A3)
#define CAN_IOC_SET_TXTS_TIMEOUT CAN_IOC_CODE(0x8A6)    /* in 32-bit */
#define CAN_IOC_GET_TXTS_TIMEOUT CAN_IOC_CODE(0x8A7)    /* out 32-bit */
#define CAN_IOC_SET_TDC CAN_IOC_CODE(0x828)             /* in 32-bit */
#define CAN_IOC_GET_TDC CAN_IOC_CODE(0x829)             /* out 32-bit */
#define CAN_IOC_SET_CORE_BIT CAN_IOC_CODE(0x82A)        /* in 32-bit */
#define CAN_IOC_SET_MODE_BITS CAN_IOC_CODE(0x82B)       /* in 32-bit */
#define CAN_IOC_GET_MODE_BITS CAN_IOC_CODE(0x82C)       /* out 32-bit */
#define CAN_IOC_SET_TERMINATION CAN_IOC_CODE(0x82F)     /* in 32-bit: CAN_TERMINATION_... */
#define CAN_IOC_GET_TERMINATION CAN_IOC_CODE(0x830)     /* out 32-bit */
#define CAN_IOC_SET_IO CAN_IOC_CODE(0x82D)              /* in CanIoPort */
#define CAN_IOC_GET_IO CAN_IOC_CODE(0x82E)              /* in and out CanIoPort */

/* Transmit objects */
#define CAN_IOC_OBJ_CREATE CAN_IOC_CODE(0x883)          /* in n x CanFrame */
#define CAN_IOC_OBJ_AUTOANSWER_ON CAN_IOC_CODE(0x887)
#define CAN_IOC_OBJ_AUTOANSWER_OFF CAN_IOC_CODE(0x885)
#define CAN_IOC_OBJ_UPDATE CAN_IOC_CODE(0x884)
#define CAN_IOC_OBJ_DESTROY CAN_IOC_CODE(0x886)
#define CAN_IOC_OBJ_SCHEDULE CAN_IOC_CODE(0x88E)        /* in n x CanTxSchedule */
#define CAN_IOC_SCHED_START CAN_IOC_CODE(0x88F)
#define CAN_IOC_SCHED_STOP CAN_IOC_CODE(0x890)
#define CAN_IOC_OBJ_CREATE_X CAN_IOC_CODE(0x892)        /* in n x CanFrameX */
#define CAN_IOC_OBJ_UPDATE_X CAN_IOC_CODE(0x893)

/* Status and information */
#define CAN_IOC_STATUS CAN_IOC_CODE(0x880)              /* in and out CanStatusRequest or CanDebugCommand */
#define CAN_IOC_GET_INFO CAN_IOC_CODE(0x894)            /* in and out CanBoardInfo */
#define CAN_IOC_GET_FEATURES CAN_IOC_CODE(0x88D)        /* out 32-bit feature word */
#define CAN_IOC_GET_SERIAL CAN_IOC_CODE(0x819)          /* out 32-bit serial number word */

/* Error injection */
#define CAN_IOC_EI_ALLOC CAN_IOC_CODE(0x8AB)            /* out 32-bit error-injection handle */
#define CAN_IOC_EI_FREE CAN_IOC_CODE(0x8AC)             /* in handle, or CAN_EI_HANDLE_ALL */
#define CAN_IOC_EI_INFO CAN_IOC_CODE(0x8AD)             /* in handle, out CanEiInfo */
#define CAN_IOC_EI_CONFIGURE CAN_IOC_CODE(0x8AE)        /* in CanEiConfig */
#define CAN_IOC_EI_CMD2 CAN_IOC_CODE(0x8AF)             /* in handle: unit command 2 */
#define CAN_IOC_EI_CMD1 CAN_IOC_CODE(0x8B0)             /* in handle: unit command 1 */
#define CAN_IOC_EI_CMD3 CAN_IOC_CODE(0x8B1)             /* in handle: unit command 3 */

/* Accepted without effect: 8 bytes in and out, answered with STATUS_NOT_IMPLEMENTED */
#define CAN_IOC_FN8A1 CAN_IOC_CODE(0x8A1)
#define CAN_IOC_FN8A2 CAN_IOC_CODE(0x8A2)

/* Issued by the library, not served by this driver (the caller sees 1) */
#define CAN_IOC_OBJ_UPDATE_LEGACY CAN_IOC_CODE(0x808)   /* one 16-byte record in */
#define CAN_IOC_ID_ADD_ALT CAN_IOC_CODE(0x879)          /* 32-bit identifier in */
#define CAN_IOC_INFO_EXT CAN_IOC_CODE(0x891)            /* 508 bytes in and out */
#define CAN_IOC_OBJ_X_895 CAN_IOC_CODE(0x895)           /* one 80-byte record in */

/* ---- Versions and open-time checks ---- */

#define CAN_DRIVER_VERSION 0x4201u     /* 4.2.1, reported by the status and information requests */
#define CAN_DRIVER_VERSION_MIN 0x2000u /* the library refuses older drivers with TELVO_INVALID_DRIVER */

/* ---- Setup records ---- */

#define CAN_QUEUE_SIZE_MIN 1
#define CAN_QUEUE_SIZE_MAX 16384
#define CAN_QUEUE_SIZE_ONE (-1) /* stands for 1 */
#define CAN_TIMEOUT_KEEP (-1)   /* keeps the current timeout of that field */

typedef struct CanQueueSizes {
    int32_t tx_size; /* transmit entries of the handle */
    int32_t rx_size; /* receive FIFO entries */
} CanQueueSizes;

typedef struct CanTimeouts {
    int32_t write_timeout; /* milliseconds */
    int32_t read_timeout;  /* milliseconds */
} CanTimeouts;

/* ---- Identifier records ---- */

#define CAN_ID_DISABLE 0x80000000u  /* in the first word of CanIdRange and CanIdRegion */
#define CAN_ID_LIN_FILTER_MASK 0x00030000u /* CanIdRegion on a LIN handle: filter bits 16-17 */
#define CAN_ID_LIN_FILTER_SHIFT 16
#define CAN_ID_LIN_RESPONSES 0x00010000u    /* the region lets in responses */
#define CAN_ID_LIN_HEADERS 0x00020000u      /* the region lets in headers */

typedef struct CanIdRange {
    uint32_t first; /* CAN_ID_DISABLE set: disable */
    uint32_t last;  /* inclusive */
} CanIdRange;

typedef struct CanIdRegion {
    uint32_t first; /* CAN_ID_DISABLE set: disable */
    uint32_t count; /* identifiers; the driver writes back the number processed */
} CanIdRegion;

#define CAN_ACC_CLASS_STD 0u   /* 11-bit identifiers, mask width 0x7FF */
#define CAN_ACC_CLASS_EXT 1u   /* 29-bit identifiers, mask width 0x1FFFFFFF */
#define CAN_ACC_CLASS_EVENT 2u /* events, mask width 0xFF */
#define CAN_ACC_MASK29_ALL 0xFFFFFFFFu /* CAN_IOC_SET_ACC_MASK29 value after open: every 29-bit identifier */

typedef struct CanAcceptance {
    uint32_t code;
    uint32_t mask;     /* bits set are don't-care */
    uint32_t id_class; /* CAN_ACC_CLASS_... */
} CanAcceptance;

/* ---- Bit-rate details (CAN_IOC_GET_BITRATE_INFO) ---- */

#define NUC_BITRATE_STATUS_VALID 0u
#define NUC_BITRATE_STATUS_NONE 0xFFFFFFFFu
#define NUC_BITRATE_STATUS_NO_DECODE 0xC0000002u   /* controller type without a decode */
#define NUC_BITRATE_FLAG_TRIPLE_SAMPLING 0x1u
#define NUC_BITRATE_FLAG_TQ_OVERFLOW 0x2u          /* nominal quanta before the sample point exceed a byte */

typedef struct NUC_BITRATE_INFO {
    uint32_t baud_code;      /* CAN_BAUD_EXTENDED after an extended setting */
    uint32_t status;         /* NUC_BITRATE_STATUS_... */
    uint32_t rate;           /* nominal bit rate in bit/s as produced */
    uint32_t clock;          /* controller clock in Hz */
    uint8_t ctrl_type;
    uint8_t tq_before;       /* synchronisation quantum plus TSEG1 */
    uint8_t tq_after;        /* TSEG2 */
    uint8_t sjw;             /* jump width in quanta */
    int32_t deviation;       /* produced vs. wanted rate in 0.01 %; magnitude, signed for the LIN core */
    uint32_t flags;          /* NUC_BITRATE_FLAG_... */
    uint32_t data_rate;      /* data-phase bit rate (CAN FD), else 0 */
    uint8_t data_tq_before;
    uint8_t data_tq_after;
    uint8_t data_sjw;
    uint8_t brx_mode;        /* CanBitrateX mode that produced the setting, else 0 */
    uint32_t reg;            /* register word; a net's copy holds the pending baud code here (0xFFFFFFFF none) */
} NUC_BITRATE_INFO;

/* ---- Transmit-object schedule ---- */

#define CAN_SCHED_ABSOLUTE 0x0001u        /* start time is absolute */
#define CAN_SCHED_PAUSE 0x0002u
#define CAN_SCHED_COUNTER_MODE_MASK 0x0F00u
#define CAN_SCHED_COUNTER_MODE_SHIFT 8
#define CAN_SCHED_COUNTER_POS_MASK 0xF000u /* counter byte position */
#define CAN_SCHED_COUNTER_POS_SHIFT 12

typedef struct CanTxSchedule {
    uint32_t id;
    uint32_t mode;          /* CAN_SCHED_...; bits 0-15 used */
    uint64_t start;         /* timestamp ticks */
    uint64_t interval;      /* ticks; 0, or at least the timestamp frequency >> 15 */
    uint32_t counter_start;
    uint32_t counter_end;
} CanTxSchedule;

/* ---- Status request (CAN_IOC_STATUS) ---- */

#define CAN_STATUS_SUB_STATUS 4u     /* versions and board identity */
#define CAN_STATUS_SUB_TRACE_MASK 9u /* replace the driver-wide trace mask */
/* Any other sub-code makes the record a CanDebugCommand. */

/* Answer of sub-code 4, offsets 8..39 of CanStatusRequest. */
typedef struct CanStatusAnswer {
    uint16_t drv_version; /* CAN_DRIVER_VERSION */
    uint16_t fw_version;
    uint16_t hw_version;
    uint16_t board_status; /* CAN_BOARD_STATUS_... */
    char board_id[14];     /* NUL-terminated, at most 13 characters */
    uint16_t features;     /* bits 0-15 of the net's feature word */
    uint8_t ctrl_type;
    uint8_t zero[4];
    uint8_t zero2;
    uint8_t unchanged[2];  /* left as the caller sent them */
} CanStatusAnswer;

typedef struct CanStatusRequest {
    uint32_t access;   /* not read for sub-codes 4 and 9 (send 0) */
    uint32_t sub_code; /* CAN_STATUS_SUB_... */
    union {
        CanStatusAnswer status; /* sub-code 4, out */
        uint32_t trace_mask;    /* sub-code 9, in */
        uint8_t bytes[32];
    } u;
} CanStatusRequest;

/* ---- Debug commands (CAN_IOC_STATUS with a sub-code other than 4 and 9) ---- */

#define CAN_DBG_DIRECT_MEMORY0 0u      /* refused: direct memory access */
#define CAN_DBG_DIRECT_MEMORY1 1u
#define CAN_DBG_REG_DUMP 10u           /* parameter: dump flags */
#define CAN_DBG_COUNTERS 15u           /* answer words */
#define CAN_DBG_FLASH_OPEN 128u
#define CAN_DBG_FLASH_BASE 129u        /* parameter: base in 256-byte pages */
#define CAN_DBG_FLASH_CLOSE 131u
#define CAN_DBG_FLASH_PAGE 132u        /* page fill or commit */
#define CAN_DBG_LED_XOR 150u
#define CAN_DBG_RING_DUMP 151u
#define CAN_DBG_WRITE_WORDS 152u
#define CAN_DBG_TX_FIFO_FLUSH 154u
#define CAN_DBG_RUN_BACKEND 155u
#define CAN_DBG_TOGGLE_STATISTICS 156u

#define CAN_DBG_PAGE_FILL 0x8000u       /* CanDebugPageOp.op: fill, else commit */
#define CAN_DBG_PAGE_COUNT_MASK 0x7FFFu
#define CAN_DBG_PAGE_SIZE 256u
#define CAN_DBG_FILL_MAX 26u            /* data bytes one fill carries */

/* Flash open: offsets 8..39. */
typedef struct CanDebugFlashOpen {
    uint8_t reserved;
    uint8_t maker[3];  /* maker tag shared with the updater */
    uint8_t version;   /* updater protocol version */
    uint8_t unused[27];
} CanDebugFlashOpen;

/* Page fill and commit: offsets 8..39. The 32-bit address at offset 10 is not aligned,
 * so it is kept as bytes; read and write it with can_debug_page_address and
 * can_debug_set_page_address. */
typedef struct CanDebugPageOp {
    uint16_t op;          /* CAN_DBG_PAGE_FILL | count, or the commit byte count */
    uint8_t address[4];   /* little-endian; fill: offset in the page buffer, commit: flash byte address */
    uint8_t data[26];     /* fill data */
} CanDebugPageOp;

typedef struct CanDebugCommand {
    uint32_t access;  /* access word of the guarded commands */
    uint32_t command; /* CAN_DBG_... */
    union {
        uint32_t param;         /* most commands: the parameter at offset 8 */
        uint32_t words[8];      /* words[0] parameter, words[1] second value; CAN_DBG_COUNTERS answers words[0..6] */
        CanDebugFlashOpen open;
        CanDebugPageOp page;
        uint8_t bytes[32];
    } u;
} CanDebugCommand;

static inline uint32_t can_debug_page_address(const CanDebugCommand* cmd) {
    const uint8_t* a = cmd->u.page.address;
    return (uint32_t)a[0] | ((uint32_t)a[1] << 8) | ((uint32_t)a[2] << 16) | ((uint32_t)a[3] << 24);
}

static inline void can_debug_set_page_address(CanDebugCommand* cmd, uint32_t address) {
    cmd->u.page.address[0] = (uint8_t)address;
    cmd->u.page.address[1] = (uint8_t)(address >> 8);
    cmd->u.page.address[2] = (uint8_t)(address >> 16);
    cmd->u.page.address[3] = (uint8_t)(address >> 24);
}

/* ---- Information request (CAN_IOC_GET_INFO) ---- */

typedef struct CanBoardInfo {
    uint16_t hw_version;
    uint16_t fw_version;
    uint16_t drv_version;     /* CAN_DRIVER_VERSION */
    uint16_t lib_version;     /* put in by the library, returned unchanged */
    uint32_t features;        /* the net's feature word */
    uint32_t serial;          /* card serial number word */
    uint64_t ts_freq;         /* timestamp ticks per second */
    uint32_t ctrl_clock;      /* Hz */
    uint8_t ctrl_type;
    uint8_t base_net;         /* low 8 bits */
    uint8_t net_count;
    uint8_t info_byte;        /* board-information byte of the info section, copied per net (at least 1) */
    uint16_t board_status;    /* CAN_BOARD_STATUS_... */
    uint16_t fw2_version;     /* second firmware version word */
    char board_id[32];        /* NUL-terminated */
    char serial_text[16];     /* NUL-terminated */
    char drv_build[64];       /* driver build text, NUL-terminated */
    char lib_build[64];       /* put in by the library, returned unchanged */
    uint16_t open_count;      /* handles open on the net; 0xFFFF for 65535 or more */
    uint8_t lin_count;        /* LIN cores of the board */
    uint8_t reserved1;
    uint64_t perf_freq;       /* host performance-counter frequency */
    char order_text[12];      /* NUL-terminated */
    uint16_t io_version;      /* IO-port unit, card's first net only */
    uint16_t io_features;     /* CAN_IO_ATTR_... the ports support */
    uint8_t io_count;
    uint8_t reserved2[15];
} CanBoardInfo;

/* ---- Bus statistics (CAN_IOC_GET_BUS_STATS) ---- */

#define CAN_BUSCNT_STD_DATA 0
#define CAN_BUSCNT_STD_RTR 1
#define CAN_BUSCNT_EXT_DATA 2
#define CAN_BUSCNT_EXT_RTR 3

typedef struct CanBusCounters {
    uint64_t timestamp;     /* of the snapshot */
    uint32_t rx_frames[4];  /* CAN_BUSCNT_... */
    uint32_t tx_frames[4];
    uint32_t rx_overruns;   /* reported by the controller */
    uint32_t reserved;      /* never counted */
    uint32_t bus_errors;
    uint32_t rx_bytes;
    uint32_t tx_bytes;
    uint32_t tx_aborted;    /* transmissions aborted on error */
    uint32_t rx_fd_frames;
    uint32_t tx_fd_frames;
    uint64_t bit_count;
} CanBusCounters;

/* ---- Timestamp calibration (CAN_IOC_TS_CALIB, CAN_IOC_TS_CALIB2) ---- */

typedef struct CanTsCalib {
    uint64_t perf_before; /* performance counter read first */
    uint32_t ts_low;      /* controller timestamp; the high word is read first */
    uint32_t ts_high;
    uint64_t perf_after;  /* performance counter read last */
} CanTsCalib;

typedef struct CanTsCalib2 {
    uint64_t perf_before;
    uint32_t ts_low;
    uint32_t ts_high;
    uint64_t perf_after;
    uint64_t ts_interpolated; /* the net's interpolated timestamp */
    uint64_t perf_interpolated; /* performance counter read after it */
} CanTsCalib2;

/* ---- Controller state word (CAN_IOC_GET_CTRL_STATE) ---- */

#define CAN_CTRL_STATE_TYPE(word) (((uint32_t)(word) >> 24) & 0xFFu)
#define CAN_CTRL_STATE_BUS(word) (((uint32_t)(word) >> 22) & 0x3u)
#define CAN_CTRL_STATE_TEC(word) (((uint32_t)(word) >> 8) & 0xFFu)
#define CAN_CTRL_STATE_REC(word) ((uint32_t)(word) & 0xFFu)
#define CAN_BUS_STATE_ERROR_ACTIVE 0u
#define CAN_BUS_STATE_WARNING 1u
#define CAN_BUS_STATE_ERROR_PASSIVE 2u
#define CAN_BUS_STATE_BUS_OFF 3u

#define CAN_TERMINATION_OFF 0
#define CAN_TERMINATION_ON (-1)

/* ---- IO ports (CAN_IOC_SET_IO, CAN_IOC_GET_IO) ---- */

#define CAN_IO_ATTR_LEVEL 0x01u
#define CAN_IO_ATTR_DIRECTION 0x02u
#define CAN_IO_ATTR_SWITCH 0x04u
#define CAN_IO_ATTR_MODE 0x08u
#define CAN_IO_ATTR_VALUE 0x10u
#define CAN_IO_ATTR_ALL 0x1Fu
#define CAN_IO_DIRECTION_21 0x21u /* direction bit of the port clear */
#define CAN_IO_DIRECTION_32 0x32u /* direction bit of the port set */
#define CAN_IO_SWITCH_ON 1u
#define CAN_IO_SWITCH_OFF 2u
#define CAN_IO_MODE_MAX 3u
#define CAN_IO_VALUE_MAX 0xFFFFu

typedef struct CanIoPort {
    uint8_t port;      /* below the board's number of IO ports */
    uint8_t reserved1;
    uint16_t attr;     /* CAN_IO_ATTR_...: which fields below are valid */
    uint8_t level;     /* 0 or 1 */
    uint8_t direction; /* CAN_IO_DIRECTION_... */
    uint8_t switch_value; /* CAN_IO_SWITCH_... */
    uint8_t mode;      /* 0..3 */
    uint32_t value;    /* shared by all ports, at most 0xFFFF */
    uint8_t reserved2[12];
} CanIoPort;

/* ---- Error injection ---- */

#define CAN_EI_HANDLE_TAG 0x45490000u  /* handle = tag + unit number 0..15 */
#define CAN_EI_HANDLE_TAG_MASK 0xFFFF0000u
#define CAN_EI_UNIT_MAX 16u
#define CAN_EI_HANDLE_ALL 255u         /* CAN_IOC_EI_FREE: every unit of the board */
#define CAN_EI_NOT_OWNED 0xFFu         /* CanEiInfo state and unit for a handle of another open */
#define CAN_EI_CFG_REG6C_ENABLE 0x02u  /* CanEiConfig.cfg_bit13: bit 1 enables reg6c */

typedef struct CanEiInfo {
    uint32_t handle;     /* the handle asked for */
    uint8_t state;       /* 2-bit unit state, or CAN_EI_NOT_OWNED */
    uint8_t unit;        /* unit number, or CAN_EI_NOT_OWNED */
    uint8_t unit_count;  /* units of the board */
    uint8_t free_count;
    uint32_t reg80;
    uint32_t reg84;
    uint16_t reg88_low;
    uint8_t reserved[110];
} CanEiInfo;

/* Configuration of one unit; fields are named after the unit register they load. */
typedef struct CanEiConfig {
    uint32_t handle;
    uint8_t cfg_bits0_3;   /* low nibble: configuration word bits 0-3 */
    uint8_t cfg_bits4_7;   /* low nibble: bits 4-7 */
    uint8_t cfg_bit8;      /* non-zero sets bit 8 */
    uint8_t cfg_bit9;      /* non-zero sets bit 9 */
    uint8_t cfg_bit13;     /* bit 0: bit 13; CAN_EI_CFG_REG6C_ENABLE enables reg6c */
    uint8_t cfg_bit14;     /* bit 0 */
    uint8_t cfg_bit15;     /* bit 0 */
    uint8_t cfg_bit16;     /* bit 0 */
    uint8_t reserved1[4];
    uint64_t reg54_58;     /* low half to 0x54, high half to 0x58 */
    uint32_t reg28[5];     /* 0x28..0x38 */
    uint32_t reg3c[5];     /* 0x3C..0x4C */
    uint8_t reg64;
    uint8_t reserved2[3];
    uint32_t reg68;
    uint8_t reserved3[64];
    uint32_t reg14[5];     /* 0x14..0x24 */
    uint32_t reg50;
    uint32_t reg5c;
    uint32_t reg60;
    uint32_t reg6c;        /* written only with CAN_EI_CFG_REG6C_ENABLE, else 0 */
    uint32_t reserved4;
    uint32_t reg90[5];     /* 0x90..0xA0 */
    uint8_t reserved5[36];
} CanEiConfig;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layout checks ---- */
static_assert(sizeof(CanQueueSizes) == 8, "CanQueueSizes size");
static_assert(offsetof(CanQueueSizes, rx_size) == 4, "CanQueueSizes.rx_size");
static_assert(sizeof(CanTimeouts) == 8, "CanTimeouts size");
static_assert(offsetof(CanTimeouts, read_timeout) == 4, "CanTimeouts.read_timeout");
static_assert(sizeof(CanIdRange) == 8, "CanIdRange size");
static_assert(offsetof(CanIdRange, last) == 4, "CanIdRange.last");
static_assert(sizeof(CanIdRegion) == 8, "CanIdRegion size");
static_assert(offsetof(CanIdRegion, count) == 4, "CanIdRegion.count");
static_assert(sizeof(CanAcceptance) == 12, "CanAcceptance size");
static_assert(offsetof(CanAcceptance, mask) == 4, "CanAcceptance.mask");
static_assert(offsetof(CanAcceptance, id_class) == 8, "CanAcceptance.id_class");

static_assert(sizeof(NUC_BITRATE_INFO) == 40, "NUC_BITRATE_INFO size");
static_assert(offsetof(NUC_BITRATE_INFO, status) == 4, "NUC_BITRATE_INFO.status");
static_assert(offsetof(NUC_BITRATE_INFO, rate) == 8, "NUC_BITRATE_INFO.rate");
static_assert(offsetof(NUC_BITRATE_INFO, clock) == 12, "NUC_BITRATE_INFO.clock");
static_assert(offsetof(NUC_BITRATE_INFO, ctrl_type) == 16, "NUC_BITRATE_INFO.ctrl_type");
static_assert(offsetof(NUC_BITRATE_INFO, tq_before) == 17, "NUC_BITRATE_INFO.tq_before");
static_assert(offsetof(NUC_BITRATE_INFO, tq_after) == 18, "NUC_BITRATE_INFO.tq_after");
static_assert(offsetof(NUC_BITRATE_INFO, sjw) == 19, "NUC_BITRATE_INFO.sjw");
static_assert(offsetof(NUC_BITRATE_INFO, deviation) == 20, "NUC_BITRATE_INFO.deviation");
static_assert(offsetof(NUC_BITRATE_INFO, flags) == 24, "NUC_BITRATE_INFO.flags");
static_assert(offsetof(NUC_BITRATE_INFO, data_rate) == 28, "NUC_BITRATE_INFO.data_rate");
static_assert(offsetof(NUC_BITRATE_INFO, data_tq_before) == 32, "NUC_BITRATE_INFO.data_tq_before");
static_assert(offsetof(NUC_BITRATE_INFO, data_tq_after) == 33, "NUC_BITRATE_INFO.data_tq_after");
static_assert(offsetof(NUC_BITRATE_INFO, data_sjw) == 34, "NUC_BITRATE_INFO.data_sjw");
static_assert(offsetof(NUC_BITRATE_INFO, brx_mode) == 35, "NUC_BITRATE_INFO.brx_mode");
static_assert(offsetof(NUC_BITRATE_INFO, reg) == 36, "NUC_BITRATE_INFO.reg");

static_assert(sizeof(CanTxSchedule) == 32, "CanTxSchedule size");
static_assert(offsetof(CanTxSchedule, mode) == 4, "CanTxSchedule.mode");
static_assert(offsetof(CanTxSchedule, start) == 8, "CanTxSchedule.start");
static_assert(offsetof(CanTxSchedule, interval) == 16, "CanTxSchedule.interval");
static_assert(offsetof(CanTxSchedule, counter_start) == 24, "CanTxSchedule.counter_start");
static_assert(offsetof(CanTxSchedule, counter_end) == 28, "CanTxSchedule.counter_end");

static_assert(sizeof(CanStatusAnswer) == 32, "CanStatusAnswer size");
static_assert(sizeof(CanStatusRequest) == 40, "CanStatusRequest size");
static_assert(offsetof(CanStatusRequest, sub_code) == 4, "CanStatusRequest.sub_code");
static_assert(offsetof(CanStatusRequest, u) == 8, "CanStatusRequest.u");
static_assert(offsetof(CanStatusRequest, u.trace_mask) == 8, "CanStatusRequest trace mask");
static_assert(offsetof(CanStatusRequest, u.status.drv_version) == 8, "CanStatusRequest drv_version");
static_assert(offsetof(CanStatusRequest, u.status.fw_version) == 10, "CanStatusRequest fw_version");
static_assert(offsetof(CanStatusRequest, u.status.hw_version) == 12, "CanStatusRequest hw_version");
static_assert(offsetof(CanStatusRequest, u.status.board_status) == 14, "CanStatusRequest board_status");
static_assert(offsetof(CanStatusRequest, u.status.board_id) == 16, "CanStatusRequest board_id");
static_assert(offsetof(CanStatusRequest, u.status.features) == 30, "CanStatusRequest features");
static_assert(offsetof(CanStatusRequest, u.status.ctrl_type) == 32, "CanStatusRequest ctrl_type");
static_assert(offsetof(CanStatusRequest, u.status.zero) == 33, "CanStatusRequest zero");
static_assert(offsetof(CanStatusRequest, u.status.zero2) == 37, "CanStatusRequest zero2");
static_assert(offsetof(CanStatusRequest, u.status.unchanged) == 38, "CanStatusRequest unchanged");

static_assert(sizeof(CanDebugFlashOpen) == 32, "CanDebugFlashOpen size");
static_assert(sizeof(CanDebugPageOp) == 32, "CanDebugPageOp size");
static_assert(sizeof(CanDebugCommand) == 40, "CanDebugCommand size");
static_assert(offsetof(CanDebugCommand, command) == 4, "CanDebugCommand.command");
static_assert(offsetof(CanDebugCommand, u.param) == 8, "CanDebugCommand parameter");
static_assert(offsetof(CanDebugCommand, u.words) == 8, "CanDebugCommand words");
static_assert(offsetof(CanDebugCommand, u.open.maker) == 9, "CanDebugCommand maker tag");
static_assert(offsetof(CanDebugCommand, u.open.version) == 12, "CanDebugCommand protocol version");
static_assert(offsetof(CanDebugCommand, u.page.op) == 8, "CanDebugCommand page operation");
static_assert(offsetof(CanDebugCommand, u.page.address) == 10, "CanDebugCommand page address");
static_assert(offsetof(CanDebugCommand, u.page.data) == 14, "CanDebugCommand fill data");

static_assert(sizeof(CanBoardInfo) == 256, "CanBoardInfo size");
static_assert(offsetof(CanBoardInfo, fw_version) == 2, "CanBoardInfo.fw_version");
static_assert(offsetof(CanBoardInfo, drv_version) == 4, "CanBoardInfo.drv_version");
static_assert(offsetof(CanBoardInfo, lib_version) == 6, "CanBoardInfo.lib_version");
static_assert(offsetof(CanBoardInfo, features) == 8, "CanBoardInfo.features");
static_assert(offsetof(CanBoardInfo, serial) == 12, "CanBoardInfo.serial");
static_assert(offsetof(CanBoardInfo, ts_freq) == 16, "CanBoardInfo.ts_freq");
static_assert(offsetof(CanBoardInfo, ctrl_clock) == 24, "CanBoardInfo.ctrl_clock");
static_assert(offsetof(CanBoardInfo, ctrl_type) == 28, "CanBoardInfo.ctrl_type");
static_assert(offsetof(CanBoardInfo, base_net) == 29, "CanBoardInfo.base_net");
static_assert(offsetof(CanBoardInfo, net_count) == 30, "CanBoardInfo.net_count");
static_assert(offsetof(CanBoardInfo, info_byte) == 31, "CanBoardInfo.info_byte");
static_assert(offsetof(CanBoardInfo, board_status) == 32, "CanBoardInfo.board_status");
static_assert(offsetof(CanBoardInfo, fw2_version) == 34, "CanBoardInfo.fw2_version");
static_assert(offsetof(CanBoardInfo, board_id) == 36, "CanBoardInfo.board_id");
static_assert(offsetof(CanBoardInfo, serial_text) == 68, "CanBoardInfo.serial_text");
static_assert(offsetof(CanBoardInfo, drv_build) == 84, "CanBoardInfo.drv_build");
static_assert(offsetof(CanBoardInfo, lib_build) == 148, "CanBoardInfo.lib_build");
static_assert(offsetof(CanBoardInfo, open_count) == 212, "CanBoardInfo.open_count");
static_assert(offsetof(CanBoardInfo, lin_count) == 214, "CanBoardInfo.lin_count");
static_assert(offsetof(CanBoardInfo, perf_freq) == 216, "CanBoardInfo.perf_freq");
static_assert(offsetof(CanBoardInfo, order_text) == 224, "CanBoardInfo.order_text");
static_assert(offsetof(CanBoardInfo, io_version) == 236, "CanBoardInfo.io_version");
static_assert(offsetof(CanBoardInfo, io_features) == 238, "CanBoardInfo.io_features");
static_assert(offsetof(CanBoardInfo, io_count) == 240, "CanBoardInfo.io_count");

static_assert(sizeof(CanBusCounters) == 80, "CanBusCounters size");
static_assert(offsetof(CanBusCounters, rx_frames) == 8, "CanBusCounters.rx_frames");
static_assert(offsetof(CanBusCounters, tx_frames) == 24, "CanBusCounters.tx_frames");
static_assert(offsetof(CanBusCounters, rx_overruns) == 40, "CanBusCounters.rx_overruns");
static_assert(offsetof(CanBusCounters, reserved) == 44, "CanBusCounters.reserved");
static_assert(offsetof(CanBusCounters, bus_errors) == 48, "CanBusCounters.bus_errors");
static_assert(offsetof(CanBusCounters, rx_bytes) == 52, "CanBusCounters.rx_bytes");
static_assert(offsetof(CanBusCounters, tx_bytes) == 56, "CanBusCounters.tx_bytes");
static_assert(offsetof(CanBusCounters, tx_aborted) == 60, "CanBusCounters.tx_aborted");
static_assert(offsetof(CanBusCounters, rx_fd_frames) == 64, "CanBusCounters.rx_fd_frames");
static_assert(offsetof(CanBusCounters, tx_fd_frames) == 68, "CanBusCounters.tx_fd_frames");
static_assert(offsetof(CanBusCounters, bit_count) == 72, "CanBusCounters.bit_count");

static_assert(sizeof(CanTsCalib) == 24, "CanTsCalib size");
static_assert(offsetof(CanTsCalib, ts_low) == 8, "CanTsCalib.ts_low");
static_assert(offsetof(CanTsCalib, ts_high) == 12, "CanTsCalib.ts_high");
static_assert(offsetof(CanTsCalib, perf_after) == 16, "CanTsCalib.perf_after");
static_assert(sizeof(CanTsCalib2) == 40, "CanTsCalib2 size");
static_assert(offsetof(CanTsCalib2, ts_low) == 8, "CanTsCalib2.ts_low");
static_assert(offsetof(CanTsCalib2, ts_high) == 12, "CanTsCalib2.ts_high");
static_assert(offsetof(CanTsCalib2, perf_after) == 16, "CanTsCalib2.perf_after");
static_assert(offsetof(CanTsCalib2, ts_interpolated) == 24, "CanTsCalib2.ts_interpolated");
static_assert(offsetof(CanTsCalib2, perf_interpolated) == 32, "CanTsCalib2.perf_interpolated");

static_assert(sizeof(CanIoPort) == 24, "CanIoPort size");
static_assert(offsetof(CanIoPort, attr) == 2, "CanIoPort.attr");
static_assert(offsetof(CanIoPort, level) == 4, "CanIoPort.level");
static_assert(offsetof(CanIoPort, direction) == 5, "CanIoPort.direction");
static_assert(offsetof(CanIoPort, switch_value) == 6, "CanIoPort.switch_value");
static_assert(offsetof(CanIoPort, mode) == 7, "CanIoPort.mode");
static_assert(offsetof(CanIoPort, value) == 8, "CanIoPort.value");
static_assert(offsetof(CanIoPort, reserved2) == 12, "CanIoPort.reserved2");

static_assert(sizeof(CanEiInfo) == 128, "CanEiInfo size");
static_assert(offsetof(CanEiInfo, state) == 4, "CanEiInfo.state");
static_assert(offsetof(CanEiInfo, unit) == 5, "CanEiInfo.unit");
static_assert(offsetof(CanEiInfo, unit_count) == 6, "CanEiInfo.unit_count");
static_assert(offsetof(CanEiInfo, free_count) == 7, "CanEiInfo.free_count");
static_assert(offsetof(CanEiInfo, reg80) == 8, "CanEiInfo.reg80");
static_assert(offsetof(CanEiInfo, reg84) == 12, "CanEiInfo.reg84");
static_assert(offsetof(CanEiInfo, reg88_low) == 16, "CanEiInfo.reg88_low");
static_assert(offsetof(CanEiInfo, reserved) == 18, "CanEiInfo.reserved");

static_assert(sizeof(CanEiConfig) == 232, "CanEiConfig size");
static_assert(offsetof(CanEiConfig, cfg_bits0_3) == 4, "CanEiConfig.cfg_bits0_3");
static_assert(offsetof(CanEiConfig, cfg_bits4_7) == 5, "CanEiConfig.cfg_bits4_7");
static_assert(offsetof(CanEiConfig, cfg_bit8) == 6, "CanEiConfig.cfg_bit8");
static_assert(offsetof(CanEiConfig, cfg_bit9) == 7, "CanEiConfig.cfg_bit9");
static_assert(offsetof(CanEiConfig, cfg_bit13) == 8, "CanEiConfig.cfg_bit13");
static_assert(offsetof(CanEiConfig, cfg_bit14) == 9, "CanEiConfig.cfg_bit14");
static_assert(offsetof(CanEiConfig, cfg_bit15) == 10, "CanEiConfig.cfg_bit15");
static_assert(offsetof(CanEiConfig, cfg_bit16) == 11, "CanEiConfig.cfg_bit16");
static_assert(offsetof(CanEiConfig, reserved1) == 12, "CanEiConfig.reserved1");
static_assert(offsetof(CanEiConfig, reg54_58) == 16, "CanEiConfig.reg54_58");
static_assert(offsetof(CanEiConfig, reg28) == 24, "CanEiConfig.reg28");
static_assert(offsetof(CanEiConfig, reg3c) == 44, "CanEiConfig.reg3c");
static_assert(offsetof(CanEiConfig, reg64) == 64, "CanEiConfig.reg64");
static_assert(offsetof(CanEiConfig, reg68) == 68, "CanEiConfig.reg68");
static_assert(offsetof(CanEiConfig, reserved3) == 72, "CanEiConfig.reserved3");
static_assert(offsetof(CanEiConfig, reg14) == 136, "CanEiConfig.reg14");
static_assert(offsetof(CanEiConfig, reg50) == 156, "CanEiConfig.reg50");
static_assert(offsetof(CanEiConfig, reg5c) == 160, "CanEiConfig.reg5c");
static_assert(offsetof(CanEiConfig, reg60) == 164, "CanEiConfig.reg60");
static_assert(offsetof(CanEiConfig, reg6c) == 168, "CanEiConfig.reg6c");
static_assert(offsetof(CanEiConfig, reserved4) == 172, "CanEiConfig.reserved4");
static_assert(offsetof(CanEiConfig, reg90) == 176, "CanEiConfig.reg90");
static_assert(offsetof(CanEiConfig, reserved5) == 196, "CanEiConfig.reserved5");

/* The request table needs C++20; applications of an older language use the records alone. */
#if defined(__cplusplus) && __cplusplus >= 202002L
#include "k719_ioctl_table.h"
#endif

#endif /* K719_IOCTL_H */
