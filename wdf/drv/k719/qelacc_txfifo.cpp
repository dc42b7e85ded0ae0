// The two transmit FIFOs of a CAN core: their descriptors, the fill from the nucleus queues, the
// writing of a frame into the FIFO registers and the abort of a whole FIFO. Everything here runs
// with the net mutex held, in the request path or in the net's ring thread.
#include <cstring>

#include "nucleus.h"
#include "qelacc.h"
#include "qelacc_units.h"

namespace {

// Payload bytes of a CAN FD frame by length code 9..15.
constexpr UCHAR kFdBytes[7] = {12, 16, 20, 24, 32, 48, 64};
constexpr ULONG kPayloadWordsMax = 16;

struct FifoRegs {
    ULONG id;
    ULONG dlc;
    ULONG data0;
    ULONG data1;
    ULONG data_more;
};
constexpr FifoRegs kNormalRegs{QELACC_CAN_TX_ID, QELACC_CAN_TX_DLC, QELACC_CAN_TX_DATA0, QELACC_CAN_TX_DATA1,
                               QELACC_CAN_TX_DATA_MORE};
constexpr FifoRegs kTimestampedRegs{QELACC_CAN_TS_ID, QELACC_CAN_TS_DLC, QELACC_CAN_TS_DATA0, QELACC_CAN_TS_DATA1,
                                    QELACC_CAN_TS_DATA_MORE};

void fifo_reset(TX_FIFO &f) {
    for (ULONG i = 0; i < TX_FIFO_SLOTS; ++i) {
        f.entries[i] = nullptr;
        f.status[i] = TX_SLOT_PENDING;
        f.abort[i] = TX_SLOT_PENDING;
    }
    f.count = 0;
    f.write_index = 0;
    f.read_index = 0;
}

ULONG payload_bytes(UCHAR len) {
    const ULONG dlc = len & CAN_LEN_DLC_MASK;
    if (len & CAN_LEN_FD) return dlc <= 8 ? dlc : kFdBytes[dlc - 9];
    if (len & CAN_LEN_RTR) return 0;
    return dlc <= 8 ? dlc : 8;
}

ULONG dlc_word(UCHAR len) {
    ULONG word;
    if (len & CAN_LEN_FD) {
        word = (len & CAN_LEN_DLC_MASK) | QELACC_CAN_DLC_FD;
        if (!(len & CAN_LEN_RTR)) word |= QELACC_CAN_DLC_BRS;  // 0x10 on a CAN FD frame: no bit-rate switch
    } else {
        word = len & (CAN_LEN_DLC_MASK | CAN_LEN_RTR);
    }
    if (len & NUC_LEN_SINGLE_SHOT) word |= QELACC_CAN_DLC_SINGLE_SHOT;
    return word;
}

// Payload words go to the data registers as they lie in memory, without the byte swap.
void write_payload(PUCHAR core, const FifoRegs &r, const NUC_MSG *msg) {
    const ULONG words = (payload_bytes(msg->len) + 3) / 4;
    for (ULONG w = 0; w < words && w < kPayloadWordsMax; ++w) {
        ULONG value;
        std::memcpy(&value, msg->data + 4 * w, sizeof value);
        const ULONG off = w == 0 ? r.data0 : w == 1 ? r.data1 : r.data_more + 4 * (w - 2);
        qelacc_write_le(core, off, value);
    }
}

bool is_event(ULONG id) { return id >= CAN_EVENT_ID_FIRST && id <= CAN_EVENT_ID_LAST; }

// An event record to send is a command to one of the board's units; it never reaches the FIFO.
void offer_event(PCAN_NODE node, PNUC_MSG msg) {
    if (qelacc_timeslice_event(node, msg)) return;
    if ((node->features & CAN_FEATURE_GPIO) && qelacc_gpio_event(node, msg)) return;
    qelacc_timestamp_get(node, &msg->timestamp);
    nuc_done_post(node, STATUS_INVALID_PARAMETER, nuc_tx_entry_of(msg));
}

}  // namespace

void qelacc_txfifo_init(PCAN_NODE node) {
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return;
    if (node->features & CAN_FEATURE_LIN) lin_tx_reset(node);
    // The core was reset: it holds none of the frames of the slots any more and will report none
    // of them, also none whose abort it was asked for before (a frame on the wire finishes its
    // attempt first, and the report of the end came after the board had stopped reporting).
    // Each completes with the abort status asked for, else as cancelled: left in the nucleus's
    // in-flight list, it would keep its handle's write and close waiting for ever and every
    // later kick of the net away.
    PNUC_TX_ENTRY held[2 * TX_FIFO_SLOTS];
    NTSTATUS status[2 * TX_FIFO_SLOTS];
    ULONG n = 0;
    for (TX_FIFO *f : {&ctrl->fifo, &ctrl->fifo_ts}) {
        for (ULONG i = 0; i < TX_FIFO_SLOTS; ++i) {
            if (!f->entries[i]) continue;
            held[n] = nuc_tx_entry_of(f->entries[i]);
            status[n] = f->abort[i] != TX_SLOT_PENDING ? static_cast<NTSTATUS>(f->abort[i]) : STATUS_CANCELLED;
            ++n;
        }
        fifo_reset(*f);
    }
    PNUC_NODE nucleus = node->nucleus;
    if (n == 0 || !nucleus) return;
    ULONG64 now = 0;
    qelacc_timestamp_get(node, &now);
    // All leave the in-flight lists before the backend runs, so that an abort it starts for one
    // of their handles meets none of them there.
    for (ULONG k = 0; k < n; ++k) {
        held[k]->msg.timestamp = now;
        nuc_done_put(node, status[k], held[k]);
    }
    if (nucleus->backend) nucleus->backend(nucleus->backend_arg);
}

void qelacc_txfifo_write(PUCHAR core_regs, PNUC_MSG msg) {
    if (!msg) return;
    write_payload(core_regs, kNormalRegs, msg);
    qelacc_write(core_regs, QELACC_CAN_TX_DLC, dlc_word(msg->len));
    qelacc_write(core_regs, QELACC_CAN_TX_ID, msg->id);
}

void qelacc_txfifo_ts_write(PUCHAR core_regs, PNUC_MSG msg) {
    if (!msg) return;
    write_payload(core_regs, kTimestampedRegs, msg);
    qelacc_write(core_regs, QELACC_CAN_TS_DUE_HIGH, static_cast<ULONG>(msg->timestamp >> 32));
    qelacc_write(core_regs, QELACC_CAN_TS_DUE_LOW, static_cast<ULONG>(msg->timestamp));
    qelacc_write(core_regs, QELACC_CAN_TS_DLC, dlc_word(msg->len));
    qelacc_write(core_regs, QELACC_CAN_TS_ID, msg->id);
}

void qelacc_tx_start(PCAN_NODE node, LONG level, BOOLEAN timestamped) {
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return;
    TX_FIFO &f = timestamped ? ctrl->fifo_ts : ctrl->fifo;
    if (!f.pop_next || !f.write_regs) return;  // not a CAN core

    if (level < 0) {
        // A register read costs a bus round trip: a kick does not pay it for a FIFO with nothing
        // to send (the timestamped one, mostly).
        const NUC_QUEUE &queue = timestamped ? node->nucleus->txq_ts : node->nucleus->txq;
        if (nuc_list_empty(&queue.head)) return;
        const ULONG status = qelacc_read(ctrl->core_regs, timestamped ? QELACC_CAN_TS_STATUS : QELACC_CAN_TX_STATUS);
        level = static_cast<LONG>(qelacc_field_get<QELACC_CAN_FIFO_LEVEL>(status));
    }
    LONG budget = static_cast<LONG>(TX_FIFO_SLOTS) - level;
    // One hardware slot always stays free.
    if (budget > 0) --budget;

    while (f.count < static_cast<LONG>(TX_FIFO_SLOTS) && budget > 0) {
        --budget;
        PNUC_MSG msg = nullptr;
        f.pop_next(node, &msg);
        if (!msg) break;
        if (is_event(msg->id)) {
            offer_event(node, msg);
            ++budget;
            continue;
        }
        // An abort tells the FIFOs apart by the timestamp: only due times are non-zero.
        if (!timestamped) msg->timestamp = 0;
        f.entries[f.write_index] = msg;
        f.write_index = (f.write_index + 1) % static_cast<LONG>(TX_FIFO_SLOTS);
        ++f.count;
        f.write_regs(ctrl->core_regs, msg);
    }
}

void qelacc_tx_abort_all(PCAN_NODE node, NTSTATUS status, BOOLEAN timestamped) {
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return;
    TX_FIFO &f = timestamped ? ctrl->fifo_ts : ctrl->fifo;
    ULONG mask = 0;
    for (ULONG i = 0; i < TX_FIFO_SLOTS; ++i) {
        if (!f.entries[i] || f.status[i] != TX_SLOT_PENDING || f.abort[i] != TX_SLOT_PENDING) continue;
        f.abort[i] = static_cast<ULONG>(status);
        mask |= 1u << i;
    }
    qelacc_write(ctrl->core_regs, timestamped ? QELACC_CAN_TS_ABORT : QELACC_CAN_TX_ABORT, mask);
}
