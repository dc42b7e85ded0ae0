/* The handle record and the operations table of the telvo API library. Every open handle is
 * the address of a CanHandleRecord; each export reaches the handle's back end through one slot
 * of the record's CanOpsTable. A plug-in library that serves nets the driver does not have fills
 * a record in its entry function; the layout below is what such a separately built plug-in
 * relies on.
 *
 * Registering a plug-in: under HKEY_LOCAL_MACHINE, key "Software\qel gmbh\TELVO\Plugins" of the
 * 32-bit registry view (Software\WOW6432Node\qel gmbh\TELVO\Plugins), one subkey per plug-in,
 * named after its library file (fewer than 64 characters), with the values
 *   "Entry"    REG_SZ, the name of the exported entry function (fewer than 64 characters)
 *   "LogNets"  REG_BINARY, at most 32 bytes: bit n % 8 of byte n / 8 set for each net n it serves
 * The library file lies in the system directory under exactly the subkey's name. telvo reads the
 * key when it is loaded (at most 5 plug-ins, in the order of their names) and loads a plug-in at
 * the first canOpen of one of its nets that the driver does not have; the first plug-in whose
 * entry returns 0 serves the handle. */
#ifndef TELVO_PLUGIN_H
#define TELVO_PLUGIN_H

#include "telvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _OVERLAPPED;

#define CAN_HANDLE_KIND 0x04E54348u   /* CanHandleRecord.kind while the handle is open */
#define CAN_PLUGIN_TAG 0x504C5547u    /* first word of a plug-in's own record */
#define CAN_PLUGIN_ENTRY_MARK 0x100u  /* CanHandleRecord.plugin_mark when the plug-in entry is called */

typedef struct CanOpsTable CanOpsTable;

typedef struct CanHandleRecord {
    uint32_t kind;            /* CAN_HANDLE_KIND while open, 0 once canClose took the handle */
    uint32_t reserved0;
    const CanOpsTable *ops;   /* the back end's table, or the plug-in's own */
    void *device;             /* the net's device file; all bits set when there is none */
    uint64_t plugin_mark;     /* CAN_PLUGIN_ENTRY_MARK before each plug-in entry call */
    uint64_t backend;         /* free for the back end; telvo's exports never touch it, and a
                                 plug-in's entry finds it 0 */
    void *plugin;             /* the plug-in's own record, first word CAN_PLUGIN_TAG */
    int32_t refs;             /* 1 at open, one more for each call in progress */
    uint32_t reserved1;
} CanHandleRecord;

/* Slot types; the count pointer holds the records offered on entry and those done on return.
 * telvo passes a count on only when it lies in 0..offered (for an overlapped result: the records
 * its request offered, counted in the result's record size); any other count reaches the caller
 * as TELVO_INVALID_DRIVER with count 0, whatever the slot returned. */
typedef uint32_t (*CanOpClose)(CanHandleRecord *record);
typedef uint32_t (*CanOpOverlappedResult)(CanHandleRecord *record, struct _OVERLAPPED *overlapped, int32_t *count,
                                          int32_t wait);
typedef uint32_t (*CanOpTake)(CanHandleRecord *record, CanFrame *frames, int32_t *count);
typedef uint32_t (*CanOpRead)(CanHandleRecord *record, CanFrame *frames, int32_t *count,
                              struct _OVERLAPPED *overlapped);
typedef uint32_t (*CanOpStatus)(CanHandleRecord *record, CanStatusInfo *status);
typedef uint32_t (*CanOpIoctl)(CanHandleRecord *record, uint32_t command, void *argument);
typedef uint32_t (*CanOpTakeT)(CanHandleRecord *record, CanFrameT *frames, int32_t *count);
typedef uint32_t (*CanOpReadT)(CanHandleRecord *record, CanFrameT *frames, int32_t *count,
                               struct _OVERLAPPED *overlapped);
typedef uint32_t (*CanOpTakeX)(CanHandleRecord *record, CanFrameX *frames, int32_t *count);
typedef uint32_t (*CanOpReadX)(CanHandleRecord *record, CanFrameX *frames, int32_t *count,
                               struct _OVERLAPPED *overlapped);

/* 32 slots in a fixed order. Slots 0 and 2 to 7 must be present; an empty slot 1 or 8 to 17
 * gives TELVO_NOT_IMPLEMENTED with count 0; 18 to 31 are reserved (NULL). */
struct CanOpsTable {
    CanOpClose close;                            /* 0: canClose */
    CanOpOverlappedResult overlapped_result;     /* 1: canGetOverlappedResult */
    CanOpTake take;                              /* 2: canTake */
    CanOpRead read;                              /* 3: canRead, canReadEvent */
    CanOpTake send;                              /* 4: canSend, canSendEvent */
    CanOpRead write;                             /* 5: canWrite */
    CanOpStatus status;                          /* 6: canStatus */
    CanOpIoctl ioctl;                            /* 7: canIoctl and the bit-rate and identifier exports */
    CanOpTakeT take_t;                           /* 8: canTakeT */
    CanOpReadT read_t;                           /* 9: canReadT */
    CanOpTakeT send_t;                           /* 10: canSendT */
    CanOpReadT write_t;                          /* 11: canWriteT */
    CanOpOverlappedResult overlapped_result_t;   /* 12: canGetOverlappedResultT */
    CanOpTakeX take_x;                           /* 13: canTakeX */
    CanOpReadX read_x;                           /* 14: canReadX */
    CanOpTakeX send_x;                           /* 15: canSendX */
    CanOpReadX write_x;                          /* 16: canWriteX */
    CanOpOverlappedResult overlapped_result_x;   /* 17: canGetOverlappedResultX */
    void *reserved[14];                          /* 18-31 */
};

/* The entry function a plug-in exports (extern "C") under the name of its "Entry" value, called
 * with canOpen's arguments: 0 when it opened the net, having set record->ops to its own table and
 * record->plugin to a record of its own whose first 32-bit word is CAN_PLUGIN_TAG (without it
 * slot 0 of the table is called and the result is TELVO_INVALID_DRIVER); it may use
 * record->backend. Any other result hands the net to the next plug-in that serves it; canOpen
 * gives the last one's result. From then on every call on the handle reaches the plug-in's table,
 * canClose its slot 0. */
typedef uint32_t (*CanPluginEntry)(uint32_t net, uint32_t mode, int32_t txqueuesize, int32_t rxqueuesize,
                                   int32_t txtimeout, int32_t rxtimeout, CanHandleRecord *record);

#ifdef __cplusplus
} /* extern "C" */
#endif

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(CanHandleRecord) == 56, "CanHandleRecord size");
static_assert(offsetof(CanHandleRecord, ops) == 8, "CanHandleRecord.ops");
static_assert(offsetof(CanHandleRecord, device) == 16, "CanHandleRecord.device");
static_assert(offsetof(CanHandleRecord, plugin_mark) == 24, "CanHandleRecord.plugin_mark");
static_assert(offsetof(CanHandleRecord, backend) == 32, "CanHandleRecord.backend");
static_assert(offsetof(CanHandleRecord, plugin) == 40, "CanHandleRecord.plugin");
static_assert(offsetof(CanHandleRecord, refs) == 48, "CanHandleRecord.refs");
static_assert(sizeof(CanOpsTable) == 32 * 8, "CanOpsTable has 32 slots");
static_assert(offsetof(CanOpsTable, ioctl) == 7 * 8, "CanOpsTable slot 7");
static_assert(offsetof(CanOpsTable, overlapped_result_x) == 17 * 8, "CanOpsTable slot 17");
#elif UINTPTR_MAX == 0xFFFFFFFFu
/* 32-bit programs: the same fields in the same order, with 32-bit pointers and handles; the
 * 64-bit words keep their width. */
static_assert(sizeof(CanHandleRecord) == 44, "CanHandleRecord size");
static_assert(offsetof(CanHandleRecord, ops) == 8, "CanHandleRecord.ops");
static_assert(offsetof(CanHandleRecord, device) == 12, "CanHandleRecord.device");
static_assert(offsetof(CanHandleRecord, plugin_mark) == 16, "CanHandleRecord.plugin_mark");
static_assert(offsetof(CanHandleRecord, backend) == 24, "CanHandleRecord.backend");
static_assert(offsetof(CanHandleRecord, plugin) == 32, "CanHandleRecord.plugin");
static_assert(offsetof(CanHandleRecord, refs) == 36, "CanHandleRecord.refs");
static_assert(sizeof(CanOpsTable) == 32 * 4, "CanOpsTable has 32 slots");
static_assert(offsetof(CanOpsTable, ioctl) == 7 * 4, "CanOpsTable slot 7");
static_assert(offsetof(CanOpsTable, overlapped_result_x) == 17 * 4, "CanOpsTable slot 17");
#endif

#endif /* TELVO_PLUGIN_H */
