// Records of the nucleus that cross into the interface layer and the controller layer: the
// message record, the receive and transmit entries, the doubly linked list element they carry,
// the identifier-filter list node, the synchronous-completion record and the handle callback
// table. Every layout is fixed and checked below.
#pragma once

#include <ntddk.h>

#include "k719_ioctl.h"
#include "telvo_length.h"
#include "telvo_types.h"

typedef struct _CAN_NODE CAN_NODE, *PCAN_NODE;
typedef struct _CAN_OPEN_HANDLE CAN_OPEN_HANDLE, *PCAN_OPEN_HANDLE;

// ---- Message record ------------------------------------------------------------------------
// The API records are prefixes of it: up to data[8] the CanFrame layout, up to the end of the
// data the CanFrameX layout (whose timestamp lands on `timestamp`).
typedef struct _NUC_MSG {
    ULONG id;       // 11-bit, 29-bit (0x20000000 set), event 0x400000xx, LIN 0..63; status records: a result code
    UCHAR len;      // CAN_LEN_... bits and DLC
    UCHAR lost;     // receive: records lost before this one, at most 255
    UCHAR reserved; // cleared by the backend before distribution
    UCHAR ctrl;     // flag byte of the controller layer
    UCHAR data[64];
    ULONG64 timestamp;  // board ticks; on a timed record to send: its due time
    ULONG64 reserved2;  // zero in every record the nucleus creates
} NUC_MSG, *PNUC_MSG;
static_assert(sizeof(NUC_MSG) == 88);
static_assert(offsetof(NUC_MSG, id) == offsetof(CanFrame, id) && offsetof(NUC_MSG, len) == offsetof(CanFrame, len) &&
              offsetof(NUC_MSG, lost) == offsetof(CanFrame, lost) &&
              offsetof(NUC_MSG, reserved) == offsetof(CanFrame, reserved) &&
              offsetof(NUC_MSG, data) == offsetof(CanFrame, data));
static_assert(offsetof(NUC_MSG, ctrl) == 7 && offsetof(NUC_MSG, data) == offsetof(CanFrameX, data) &&
              offsetof(NUC_MSG, timestamp) == offsetof(CanFrameX, timestamp) &&
              offsetof(NUC_MSG, reserved2) == 80);

// Length-byte bit 0x20 on a record to send: sent without automatic retransmission.
#define NUC_LEN_SINGLE_SHOT CAN_LEN_ECHO
#define NUC_LEN_STATUS_RECORD (CAN_LEN_STATUS | CAN_LEN_ECHO)  // 0x60, ORed into in-band status records

// A classic remote frame (bit 0x10 without 0x80); on a CAN FD frame 0x10 means no bit-rate switch.
constexpr bool nuc_is_remote(UCHAR len) { return (len & (CAN_LEN_FD | CAN_LEN_RTR)) == CAN_LEN_RTR; }

// Clears the data bytes beyond the record's length: a frame carries exactly those bytes, to the
// bus and to the other handles that receive it.
inline void nuc_msg_trim(PNUC_MSG msg) {
    const unsigned bytes = can_data_length(msg->len);
    if (bytes < sizeof msg->data) RtlZeroMemory(msg->data + bytes, sizeof msg->data - bytes);
}

// ---- Lists ----------------------------------------------------------------------------------
// Doubly linked, with a head of two pointers {first, last} that points to itself when empty. A
// link whose forward pointer is null is on no list.
typedef struct _NUC_LINK {
    struct _NUC_LINK *next;  // for a head: first
    struct _NUC_LINK *prev;  // for a head: last
} NUC_LINK, *PNUC_LINK, NUC_LIST, *PNUC_LIST;
static_assert(sizeof(NUC_LINK) == 16);

// A list element: the link followed by a pointer back to the record that holds it.
typedef struct _NUC_ELEM {
    NUC_LINK link;
    PVOID record;
} NUC_ELEM, *PNUC_ELEM;
static_assert(sizeof(NUC_ELEM) == 24 && offsetof(NUC_ELEM, link) == 0 && offsetof(NUC_ELEM, record) == 16);

// Head of a list that pops and posts mark as changed, so that walks which call out can restart.
typedef struct _NUC_QUEUE {
    NUC_LIST head;
    ULONG changed;
} NUC_QUEUE, *PNUC_QUEUE;
static_assert(sizeof(NUC_QUEUE) == 24 && offsetof(NUC_QUEUE, changed) == 16);

// ---- Receive and transmit entries -------------------------------------------------------
#define NUC_KIND_RX 0u
#define NUC_KIND_TX 1u

typedef struct _NUC_RX_ENTRY {
    NUC_MSG msg;
    NUC_ELEM elem;
    ULONG kind;  // NUC_KIND_RX
} NUC_RX_ENTRY, *PNUC_RX_ENTRY;
static_assert(sizeof(NUC_RX_ENTRY) == 120);
static_assert(offsetof(NUC_RX_ENTRY, elem) == 88 && offsetof(NUC_RX_ENTRY, kind) == 112);

// Flags word of a transmit entry.
#define NUC_TXF_OBJECT 0x80000000u       // transmit object, or a copy of one
#define NUC_TXF_RUNNING 0x40000000u      // object: its schedule runs; copy: made by a running schedule
#define NUC_TXF_AUTO_ANSWER 0x20000000u  // auto-answer armed
#define NUC_TXF_AUTO_ONCE 0x10000000u    // auto-answer once
#define NUC_TXF_SCHED_SET 0x08000000u    // schedule set
#define NUC_TXF_MODE_MASK 0x0000FFFFu    // schedule mode word

typedef struct _NUC_TX_ENTRY {
    NUC_MSG msg;
    NUC_ELEM elem;      // transmit queue, timed list, in-flight list, done-queue or a free list
    ULONG kind;         // NUC_KIND_TX
    NUC_ELEM obj_elem;  // the owning handle's list of transmit objects
    PCAN_OPEN_HANDLE owner;
    ULONG status;  // completion status, written by the controller layer
    ULONG flags;   // NUC_TXF_...
    union {
        ULONG64 interval;    // transmit object: period in ticks, 0 = send once
        ULONG64 due_offset;  // ordinary timed entry: the time offset taken off its due time
    };
    ULONG counter_start;
    ULONG counter_end;
    ULONG range_start;  // counter bytes in the data: [range_start, range_end)
    ULONG range_end;
    ULONG copies;  // transmit object: copies in flight
    // Transmit object: its serial on the net (never 0). Copy: the serial of the object whose
    // copies in flight it raised, 0 when it raised none (an answer to a remote frame).
    ULONG serial;
} NUC_TX_ENTRY, *PNUC_TX_ENTRY;
static_assert(sizeof(NUC_TX_ENTRY) == 192);
static_assert(offsetof(NUC_TX_ENTRY, elem) == 88 && offsetof(NUC_TX_ENTRY, kind) == 112 &&
              offsetof(NUC_TX_ENTRY, obj_elem) == 120 && offsetof(NUC_TX_ENTRY, owner) == 144 &&
              offsetof(NUC_TX_ENTRY, status) == 152 && offsetof(NUC_TX_ENTRY, flags) == 156 &&
              offsetof(NUC_TX_ENTRY, interval) == 160 && offsetof(NUC_TX_ENTRY, counter_start) == 168 &&
              offsetof(NUC_TX_ENTRY, counter_end) == 172 && offsetof(NUC_TX_ENTRY, range_start) == 176 &&
              offsetof(NUC_TX_ENTRY, range_end) == 180 && offsetof(NUC_TX_ENTRY, copies) == 184 &&
              offsetof(NUC_TX_ENTRY, serial) == 188);
// The done-queue holds both kinds: the kind word follows the list element in each.
static_assert(offsetof(NUC_RX_ENTRY, kind) - offsetof(NUC_RX_ENTRY, elem) ==
              offsetof(NUC_TX_ENTRY, kind) - offsetof(NUC_TX_ENTRY, elem));

// The transmit entry that a message record handed to the controller layer belongs to.
inline PNUC_TX_ENTRY nuc_tx_entry_of(PNUC_MSG msg) { return reinterpret_cast<PNUC_TX_ENTRY>(msg); }
inline PNUC_RX_ENTRY nuc_rx_entry_of(PNUC_MSG msg) { return reinterpret_cast<PNUC_RX_ENTRY>(msg); }

// ---- Identifier-filter list node --------------------------------------------------------
// A slot reference is a CAN_OPEN_HANDLE, or the net's CAN_NODE with bit 0 set for a
// receive-object registration.
typedef struct _NUC_FILTER_NODE {
    ULONG count;  // used slots, 0..4
    PVOID slot[4];
    UCHAR marks[4];
    struct _NUC_FILTER_NODE *next;
} NUC_FILTER_NODE, *PNUC_FILTER_NODE;
static_assert(sizeof(NUC_FILTER_NODE) == 56);
static_assert(offsetof(NUC_FILTER_NODE, slot) == 8 && offsetof(NUC_FILTER_NODE, marks) == 40 &&
              offsetof(NUC_FILTER_NODE, next) == 48);

// ---- Synchronous-completion record ------------------------------------------------------
// Owned by the caller of a controller command that may finish later; slot 8 fills it. The
// fields after the event belong to the nucleus: a controller that keeps the record to finish
// the command later hands it over (nuc_sync_pending), which lists it with its handle.
typedef struct _NUC_COMPLETION {
    NTSTATUS status;
    KEVENT event;
    struct _NUC_COMPLETION *next;  // in the handle's list of kept records
    BOOLEAN pending;               // kept by the controller; the command finishes later
} NUC_COMPLETION, *PNUC_COMPLETION;
static_assert(offsetof(NUC_COMPLETION, status) == 0 && offsetof(NUC_COMPLETION, event) == 8);

// ---- Handle callbacks -------------------------------------------------------------------
// Implemented by the interface layer; every slot gets the CAN_OPEN_HANDLE first and runs with
// the net mutex held.
typedef struct _NUC_HANDLE_CALLBACKS {
    // 0: the close finished; the ocb is already gone.
    NTSTATUS (*close_done)(PCAN_OPEN_HANDLE handle);
    // 1: every submitted transmit entry is done or removed; completes the pending write.
    NTSTATUS (*write_done)(PCAN_OPEN_HANDLE handle, NTSTATUS status, ULONG sent);
    // 2: copies the next record of the write request into `msg`; non-zero stops the write.
    NTSTATUS (*tx_get)(PCAN_OPEN_HANDLE handle, PNUC_MSG msg);
    // 3: the next record of a transmit-object request.
    NTSTATUS (*obj_get)(PCAN_OPEN_HANDLE handle, PNUC_MSG msg);
    // 4: the next 32-byte CanTxSchedule record.
    NTSTATUS (*sched_get)(PCAN_OPEN_HANDLE handle, CanTxSchedule *schedule);
    // 5: completes the pending read or take.
    NTSTATUS (*read_done)(PCAN_OPEN_HANDLE handle, NTSTATUS status, ULONG count);
    // 6: appends one record to the read or take buffer.
    NTSTATUS (*rx_put)(PCAN_OPEN_HANDLE handle, PNUC_MSG msg);
    // 7: appends one object record; reads the next record's identifier into `next_id` when given.
    NTSTATUS (*take_put)(PCAN_OPEN_HANDLE handle, PNUC_MSG msg, PULONG next_id);
    // 8: a controller command that was reported pending finished.
    NTSTATUS (*sync_done)(PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion, PVOID reserved, NTSTATUS status);
    // 9: a record entered the receive FIFO; optional.
    NTSTATUS (*rx_notify)(PCAN_OPEN_HANDLE handle);
} NUC_HANDLE_CALLBACKS, *PNUC_HANDLE_CALLBACKS;
typedef const NUC_HANDLE_CALLBACKS *PCNUC_HANDLE_CALLBACKS;
static_assert(sizeof(NUC_HANDLE_CALLBACKS) == 80);
static_assert(offsetof(NUC_HANDLE_CALLBACKS, close_done) == 0 && offsetof(NUC_HANDLE_CALLBACKS, write_done) == 8 &&
              offsetof(NUC_HANDLE_CALLBACKS, tx_get) == 16 && offsetof(NUC_HANDLE_CALLBACKS, obj_get) == 24 &&
              offsetof(NUC_HANDLE_CALLBACKS, sched_get) == 32 && offsetof(NUC_HANDLE_CALLBACKS, read_done) == 40 &&
              offsetof(NUC_HANDLE_CALLBACKS, rx_put) == 48 && offsetof(NUC_HANDLE_CALLBACKS, take_put) == 56 &&
              offsetof(NUC_HANDLE_CALLBACKS, sync_done) == 64 && offsetof(NUC_HANDLE_CALLBACKS, rx_notify) == 72);
