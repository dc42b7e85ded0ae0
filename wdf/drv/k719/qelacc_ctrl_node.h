// The controller node: the controller layer's per-net state for the net's core (CAN or LIN),
// with the two transmit FIFO descriptors of a CAN core. The nucleus sees only qelacc_ctrl.h; the
// ring handler, the message decoder, the bit-rate operations and the controller commands work on
// the record below, under the net mutex.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "nucleus_node.h"
#include "qelacc_ctrl.h"
#include "qelcan_card.h"

constexpr ULONG TX_FIFO_SLOTS = 16u;
constexpr ULONG TX_SLOT_PENDING = 0xC0000001u;  // status and abort: no result / no abort requested
constexpr ULONG CTRL_PREFILTER_IDS = 2048u;
constexpr ULONG CTRL_BUSERR_HISTORY = 4u;
constexpr ULONG CTRL_BUSERR_REPEATS_MAX = 10u;  // more repeats than this switch bus-error reports off
constexpr UCHAR CTRL_TYPE_CAN_CORE = 6;
constexpr UCHAR CTRL_TYPE_LIN_CORE = 16;

// Bus state in bits 30-31 of the CAN_NODE state word.
constexpr ULONG CTRL_BUS_STATE_MASK = 0xC0000000u;
constexpr ULONG CTRL_BUS_WARNING = 0x40000000u;
constexpr ULONG CTRL_BUS_PASSIVE = 0x80000000u;
constexpr ULONG CTRL_BUS_OFF = 0xC0000000u;

typedef void (*TX_FIFO_WRITE)(PUCHAR core_regs, PNUC_MSG msg);
typedef void (*TX_FIFO_POP)(PCAN_NODE node, PNUC_MSG *msg);

// One hardware transmit FIFO of a CAN core, mirrored slot by slot.
typedef struct _TX_FIFO {
    PNUC_MSG entries[TX_FIFO_SLOTS];  // the message in each hardware slot; null when none
    ULONG status[TX_FIFO_SLOTS];      // completion status; TX_SLOT_PENDING: no result yet
    ULONG abort[TX_FIFO_SLOTS];       // abort status requested; TX_SLOT_PENDING: none
    LONG count;                       // slots in use (filled, not reclaimed)
    LONG write_index;                 // next slot to fill
    LONG read_index;                  // oldest slot in use
    TX_FIFO_WRITE write_regs;         // qelacc_txfifo_write or qelacc_txfifo_ts_write
    TX_FIFO_POP pop_next;             // nuc_txq_pop or nuc_txq_ts_pop
} TX_FIFO, *PTX_FIFO;

struct _CTRL_NODE {
    PUCHAR core_regs;
    PNUC_MSG rx_buf;  // the receive buffer being filled (a NUC_RX_ENTRY); null when the nucleus had none
    UCHAR prefilter[CTRL_PREFILTER_IDS];  // non-zero: some party wants this 11-bit identifier
    ULONG prefilter_ext;                  // non-zero: 29-bit identifiers pass
    USHORT overruns_since_event;
    USHORT flagged_since_event;
    USHORT flagged_total;  // saturating
    ULONG handler_runs;
    ULONG idle_runs;
    ULONG buserr_history[CTRL_BUSERR_HISTORY];  // newest first
    ULONG buserr_repeats;
    PBM_RING_HOST ring;
    OSIF_TIMER reenable_timer;  // switches bus-error reports on again after 100 ms
    WDFDPC reenable_dpc;        // arms the re-enable timer from its own thread
    ULONG backend_batch;        // posted records after which the ring handler runs the backend
    PCAN_NODE autobaud_node;    // set while auto-baud detection listens
    ULONG listen_only;          // 2 in listen-only mode, else 0
    ULONG self_test;            // 4 in self-test mode, else 0
    TX_FIFO fifo;               // normal transmit FIFO
    TX_FIFO fifo_ts;            // timestamped transmit FIFO
    ULONG lin_core_bit;         // this LIN core's bit in overview register 0x78
    UCHAR lin_state;
    UCHAR lin_control;
    UCHAR lin_phase_open;  // 1 from the end of this node's header until the end of its response phase
    PNUC_MSG lin_pending;
    ULONG64 last_stat_time;     // timestamp of the previous statistic message
    ULONG bit_time;             // clocks per bit of the current bit timing; 0: the core has none
    ULONG64 bits_per_interval;  // bit times of the last interval between two statistic messages
    ULONG64 bus_bits;           // bits counted on the bus for the bus-load event
    ULONG stat_status;          // status word of the latest statistic message
    ULONG autobaud_scratch;     // bus errors at the candidate's prescaler (auto-baud)
    ULONG open_flags;           // open flags of the newest nucleus handle
};

// ---- Operations of the controller node that the ring handler and the bit-rate operations call;
//      all run with the net mutex held ----------------------------------------------------------
// The core was reset: resets both FIFO descriptors (counts and indexes 0, status and abort
// TX_SLOT_PENDING, no entries), or the transfer state of a LIN net. Every entry they still held
// completes through the done-queue, with the abort status asked for it, else STATUS_CANCELLED.
void qelacc_txfifo_init(PCAN_NODE node);
// Fills the (timestamped) hardware FIFO from the nucleus queue; `level` is the FIFO level the
// core reported last, -1 to read it from the core.
void qelacc_tx_start(PCAN_NODE node, LONG level, BOOLEAN timestamped);
// Write one message into the normal or the timestamped FIFO's registers (the write_regs of the
// descriptors); nothing is written for a null message.
void qelacc_txfifo_write(PUCHAR core_regs, PNUC_MSG msg);
void qelacc_txfifo_ts_write(PUCHAR core_regs, PNUC_MSG msg);
// Requests the abort of every in-flight slot of one FIFO with `status`; the entries complete
// through the core's abort message.
void qelacc_tx_abort_all(PCAN_NODE node, NTSTATUS status, BOOLEAN timestamped);
// Bus-off: bus state bus-off, both FIFOs aborted with TELVO_CONTR_OFF_BUS, reset mode left when
// the core has a bit timing.
void qelacc_busoff(PCAN_NODE node);
// Evaluates the error state from the statistic status or the core's Status register.
void qelacc_error_state_update(PCAN_NODE node);
// Routine of the re-enable procedure (argument: the re-enable timer) and the timer's callback
// (argument: the CAN_NODE).
void qelacc_rearm_cb(PVOID timer);
void qelacc_irq_reenable_cb(PVOID node);

inline PCTRL_NODE qelacc_ctrl_of(PCAN_NODE node) { return node->ctrl; }
