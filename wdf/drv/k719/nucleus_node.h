// The per-net records (CAN_NODE, the nucleus node NUC_NODE) and the nucleus handle of one open
// (ocb). Every nucleus operation on them runs with the net mutex of the CAN_NODE held.
#pragma once

#include <ntddk.h>

#include "baud.h"
#include "nucleus_records.h"
#include "osif.h"

typedef struct _CAN_CARD CAN_CARD, *PCAN_CARD;
typedef struct _CTRL_NODE CTRL_NODE, *PCTRL_NODE;
typedef struct _NUC_NODE NUC_NODE, *PNUC_NODE;
typedef struct _OCB ocb, *POCB;

// ---- Bus statistics of a net ------------------------------------------------------------
typedef struct _NUC_BUS_STATS {
    CanBusCounters counters;  // what a statistics read returns
    ULONG dlc_std[16];        // frames per DLC, 11-bit identifiers
    ULONG dlc_ext[16];        // frames per DLC, 29-bit identifiers
} NUC_BUS_STATS, *PNUC_BUS_STATS;
static_assert(sizeof(NUC_BUS_STATS) == 208 && offsetof(NUC_BUS_STATS, dlc_std) == 80 &&
              offsetof(NUC_BUS_STATS, dlc_ext) == 144);

// ---- CAN_NODE: the record of one net that ties the layers together ------------------------
// Allocated zeroed with the card; the frame fills the fields set at creation.
struct _CAN_NODE {
    PNUC_NODE nucleus;  // set by nuc_node_attach, cleared by nuc_node_detach
    PCTRL_NODE ctrl;    // set by the controller attach
    ULONG features;     // CAN_FEATURE_... returned to applications
    ULONG mode;         // QELCAN_MODE_... and CAN_MODE_LISTEN_ONLY
    ULONG state;        // bits 0-1 gate requests; bits 30-31 bus state
    PUCHAR core_regs;   // the core's register block
    PUCHAR ei_regs;     // the card's error-injection registers
    PCAN_CARD card;
    ULONG index;       // 0..7 within the card
    ULONG net_number;  // base net + index
    // The net mutex: everything of this net in the nucleus, the controller node and the per-open
    // records (requests, ring handling, timer routines, power transitions). Taken inside the
    // card mutex or alone, before any card-level lock (the order is in qelcan_card.h).
    FAST_MUTEX mutex;
    // Initialised with the net and taken by no code: what the interrupt routine shares is under
    // the card spin lock.
    OSIF_SPINLOCK spinlock;
    UNICODE_STRING link_name;  // "\DosDevices\CAN%X"
    ULONG ctrl_clock;          // Hz
    UCHAR ctrl_type;           // BAUD_CTRL_CAN_CORE or BAUD_CTRL_LIN_CORE
    UCHAR board_info;
    ULONG time_offset;  // milliseconds, 20 at creation
    NUC_BUS_STATS stats;
};
static_assert(offsetof(CAN_NODE, nucleus) == 0 && offsetof(CAN_NODE, ctrl) == 8 && offsetof(CAN_NODE, features) == 16 &&
              offsetof(CAN_NODE, mode) == 20 && offsetof(CAN_NODE, state) == 24 &&
              offsetof(CAN_NODE, core_regs) == 32 && offsetof(CAN_NODE, ei_regs) == 40 &&
              offsetof(CAN_NODE, card) == 48 && offsetof(CAN_NODE, index) == 56 &&
              offsetof(CAN_NODE, net_number) == 60 && offsetof(CAN_NODE, mutex) == 64);
static_assert(offsetof(CAN_NODE, ctrl_type) == offsetof(CAN_NODE, ctrl_clock) + 4 &&
              offsetof(CAN_NODE, board_info) == offsetof(CAN_NODE, ctrl_type) + 1 &&
              offsetof(CAN_NODE, time_offset) == offsetof(CAN_NODE, ctrl_clock) + 8);

#define CAN_NODE_TIME_OFFSET_DEFAULT 20u  // ms
// Feature bits the nucleus provides itself: timed transmission, receive objects, local echo,
// smart identifier filter, scheduling.
#define NUC_FEATURES_OWN 0x718u

// ---- NUC_NODE: the nucleus state of one net -----------------------------------------------
#define NUC_RX_BUFFERS 1024u
#define NUC_ID_ROOT_SLOTS 257u
#define NUC_FILTER_ROOT_SLOTS 512u

typedef void (*NUC_BACKEND_ROUTINE)(PCAN_NODE node);

struct _NUC_NODE {
    NUC_LIST handles;  // open ocbs, in open order
    NUC_LIST done;     // finished transmit entries and filled receive buffers, oldest first
    NUC_BACKEND_ROUTINE backend;
    PCAN_NODE backend_arg;
    ULONG64 ts_freq;  // ticks per second; 0 until fetched at an open
    NUC_QUEUE txq;          // waiting for the normal transmit FIFO
    NUC_QUEUE timed;        // due order
    NUC_QUEUE txq_ts;       // waiting for the timestamped transmit FIFO
    NUC_QUEUE inflight;     // in the normal transmit FIFO
    NUC_QUEUE inflight_ts;  // in the timestamped transmit FIFO
    OSIF_TIMER node_timer;  // nuc_sched_timer_cb
    PVOID txobj_root[NUC_ID_ROOT_SLOTS];
    PCAN_OPEN_HANDLE sched_owner;
    ULONG txobj_serial;  // the serial of the net's newest transmit object
    ULONG tx_offset_ms;
    ULONG64 tx_offset_ticks;
    UCHAR tx_len_mark;  // 0 or NUC_LEN_SINGLE_SHOT, ORed into every frame to send
    NUC_LIST rx_free;
    NUC_LIST rxobj_free;
    NUC_LIST rxobj_used;
    PNUC_FILTER_NODE filter_free;  // singly linked through `next`
    PVOID rxobj_root[NUC_ID_ROOT_SLOTS];
    PVOID filter_root[NUC_FILTER_ROOT_SLOTS];  // a page, or a list with bit 0 set
    ULONG filter_root_count;
    PVOID filter_chunks;  // chain of filter-node blocks, each starting with the next block
    PVOID rxobj_chunks;   // chain of receive-object blocks (64 NUC_RX_ENTRY each)
    ULONG open_count;
    CanBitrateX brx;  // the last extended bit-rate record
    NUC_FD_REGSET fd_regs;
    NUC_BITRATE_INFO bitrate;  // baud_code: the net's code; reg: the pending code
    ULONG ab_index;
    ULONG ab_mask;
    ULONG ab_remaining;
    OSIF_TIMER busload_timer;  // nuc_busload_timer_cb
    ULONG busload_period;      // ms
    ULONG busload_enabled;
    // The last programming of the core failed: the core may not run at the net's code, so the
    // next setting programs it even when the code is the same.
    ULONG bitrate_unsure;
    NUC_RX_ENTRY rx_buffers[NUC_RX_BUFFERS];
};
static_assert(offsetof(NUC_NODE, handles) == 0 && offsetof(NUC_NODE, done) == 16 &&
              offsetof(NUC_NODE, backend) == 32 && offsetof(NUC_NODE, backend_arg) == 40 &&
              offsetof(NUC_NODE, ts_freq) == 48 && offsetof(NUC_NODE, txq) == 56 && offsetof(NUC_NODE, timed) == 80 &&
              offsetof(NUC_NODE, txq_ts) == 104 && offsetof(NUC_NODE, inflight) == 128 &&
              offsetof(NUC_NODE, inflight_ts) == 152 && offsetof(NUC_NODE, node_timer) == 176 &&
              offsetof(NUC_NODE, txobj_root) == 192 && offsetof(NUC_NODE, sched_owner) == 192 + 257 * 8);
static_assert(offsetof(NUC_NODE, rx_buffers) % 8 == 0 &&
              sizeof(NUC_NODE) == offsetof(NUC_NODE, rx_buffers) + NUC_RX_BUFFERS * sizeof(NUC_RX_ENTRY));

#define NUC_BAUD_NONE CAN_BAUD_NONE
#define NUC_PENDING_NONE 0xFFFFFFFFu
#define NUC_BUSLOAD_PERIOD_DEFAULT 1000u
#define NUC_AUTOBAUD_MASK_ALL 0xFFFFu

// ---- The nucleus handle of one open ---------------------------------------------------------
typedef struct _NUC_ACCEPTANCE {
    ULONG mask;  // bits that must match
    ULONG code;
} NUC_ACCEPTANCE;

// Owned by the nucleus inside the CAN_OPEN_HANDLE.
typedef struct _NUC_CTRL_HOLDER {
    PCTRL_NODE ctrl;
} NUC_CTRL_HOLDER, *PNUC_CTRL_HOLDER;

#define NUC_ACC_STD 0u
#define NUC_ACC_EXT 1u
#define NUC_ACC_EVENT 2u

struct _OCB {
    NUC_ELEM elem;  // in the node's handle list
    PCAN_NODE net;
    PCAN_OPEN_HANDLE owner;
    PCNUC_HANDLE_CALLBACKS callbacks;
    ULONG open_flags;  // CAN_MODE_...
    UCHAR closing;
    UCHAR tx_abort_running;
    UCHAR sync_outstanding;  // synchronous controller commands not yet finished
    UCHAR busy;              // nucleus walks over this handle in progress; the final free waits for 0
    ULONG txq_size;
    NUC_LIST tx_free;
    NUC_LIST obj_list;  // transmit objects, through their obj_elem
    NUC_LIST obj_free;
    PNUC_TX_ENTRY tx_entries;
    OSIF_TIMER tx_timer;  // nuc_tx_timeout_cb
    ULONG stale_expiries;
    ULONG timed_waiting;
    ULONG done;
    ULONG sent;
    ULONG submitted;
    ULONG write_timeout;  // armed, ms; 0 = none
    ULONG obj_copies;     // transmit-object copies in flight
    ULONG tx_arming;      // raised with every arming of tx_timer (former padding)
    PVOID obj_chunks;     // chain of object-entry blocks (64 NUC_TX_ENTRY each)
    ULONG rxq_size;
    ULONG rx_arming;  // raised with every arming of rx_timer (former padding)
    NUC_LIST fifo_free;
    NUC_LIST fifo_filled;  // oldest first
    PNUC_RX_ENTRY rx_entries;
    OSIF_TIMER rx_timer;  // nuc_rx_timeout_cb
    ULONG read_timeout;   // armed, ms; 0 = none
    ULONG read_pending;
    NUC_ACCEPTANCE acc[3];  // NUC_ACC_...
    ULONG64 tx_armed_at;    // interrupt time of the last arming of tx_timer
    ULONG64 rx_armed_at;    // interrupt time of the last arming of rx_timer
    PNUC_COMPLETION sync_kept;  // completion records of commands that finish later (sync_outstanding)
    // The transmit entries (txq_size), then the receive FIFO entries (rxq_size), follow.
};
static_assert(offsetof(ocb, elem) == 0 && offsetof(ocb, net) == 24 && offsetof(ocb, owner) == 32 &&
              offsetof(ocb, callbacks) == 40 && offsetof(ocb, open_flags) == 48 && offsetof(ocb, closing) == 52 &&
              offsetof(ocb, tx_abort_running) == 53 && offsetof(ocb, sync_outstanding) == 54 &&
              offsetof(ocb, txq_size) == 56 && offsetof(ocb, tx_free) == 64 && offsetof(ocb, obj_list) == 80 &&
              offsetof(ocb, obj_free) == 96 && offsetof(ocb, tx_entries) == 112 && offsetof(ocb, tx_timer) == 120 &&
              offsetof(ocb, stale_expiries) == 136 && offsetof(ocb, obj_copies) == 160 &&
              offsetof(ocb, tx_arming) == 164 && offsetof(ocb, rx_arming) == 180 &&
              offsetof(ocb, obj_chunks) == 168 && offsetof(ocb, rxq_size) == 176 && offsetof(ocb, fifo_free) == 184 &&
              offsetof(ocb, fifo_filled) == 200 && offsetof(ocb, rx_entries) == 216 &&
              offsetof(ocb, rx_timer) == 224 && offsetof(ocb, read_timeout) == 240 &&
              offsetof(ocb, read_pending) == 244 && offsetof(ocb, acc) == 248 && offsetof(ocb, tx_armed_at) == 272 &&
              offsetof(ocb, rx_armed_at) == 280 && offsetof(ocb, sync_kept) == 288 && sizeof(ocb) == 296);

#define NUC_QUEUE_SIZE_MAX 16384u
