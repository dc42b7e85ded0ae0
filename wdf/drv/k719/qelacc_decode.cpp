// Decoding of a CAN core's ring messages into received frames, transmit completions and aborts,
// error states and events. Each message is decoded under the net mutex, which the decoder takes
// itself; records are posted without copying by swapping the controller's receive buffer.
#include <cstring>

#include "nucleus.h"
#include "qelacc.h"
#include "telvo_result.h"

namespace {

constexpr USHORT kCountMax = 0xFFFF;
constexpr ULONG kEventIdBit = 0x40000000u;  // bit 30 of the identifier word: an event

void add_saturating(USHORT &counter, ULONG n) {
    const ULONG sum = ULONG{counter} + n;
    counter = static_cast<USHORT>(sum > kCountMax ? kCountMax : sum);
}

// A message the core flagged: a message was lost before it.
ULONG count_flagged(PCTRL_NODE ctrl, UCHAR flag_byte) {
    if (!(flag_byte & BM_FLAG_FLAGGED)) return 0;
    add_saturating(ctrl->flagged_since_event, 1);
    add_saturating(ctrl->flagged_total, 1);
    return CTRL_MSG_STATE_EVENT;
}

// The controller's receive buffer, swapped in when it has none. `retry_text` null: a second
// failure is silent.
bool ensure_buffer(PCAN_NODE node, PCTRL_NODE ctrl, PCSTR function, PCSTR missing_text, PCSTR retry_text) {
    if (ctrl->rx_buf) return true;
    DbgPrint(missing_text, function);
    nuc_rx_buf_swap(node, &ctrl->rx_buf);
    if (ctrl->rx_buf) return true;
    if (retry_text) DbgPrint(retry_text, function);
    return false;
}

bool prefilter_passes(const CTRL_NODE *ctrl, ULONG id) {
    if (id & CAN_ID_EXT_FLAG) return ctrl->prefilter_ext != 0;
    if (id & kEventIdBit) return true;
    if (id >= CTRL_PREFILTER_IDS) return false;
    return ctrl->prefilter[id] != 0;
}

// The completion of slot `slot` of a FIFO; false when the slot holds no entry.
bool complete_slot(PCAN_NODE node, TX_FIFO &f, ULONG slot, const BM_MSG_RXTX &m) {
    if (slot >= TX_FIFO_SLOTS || !f.entries[slot]) return false;
    PNUC_MSG sent = f.entries[slot];
    f.status[slot] = STATUS_SUCCESS;
    f.abort[slot] = TX_SLOT_PENDING;
    sent->timestamp = m.timestamp;
    sent->ctrl = (m.fd & BM_FD_ESI) ? 0xFF : 0;
    nuc_stat_count(node, sent, NUC_STAT_TX);
    nuc_done_put(node, STATUS_SUCCESS, nuc_tx_entry_of(sent));
    f.entries[slot] = nullptr;
    return true;
}

void receive_into(PCAN_NODE node, PCTRL_NODE ctrl, const BM_MSG_RXTX &m, ULONG &flags) {
    PNUC_MSG b = ctrl->rx_buf;
    const UCHAR dlc = m.len & BM_LEN_DLC;
    b->ctrl = 0;
    b->timestamp = m.timestamp;
    if (m.fd & BM_FD_FRAME) {
        b->len = static_cast<UCHAR>(dlc | CAN_LEN_FD | ((m.fd & BM_FD_BRS) ? 0 : CAN_LEN_RTR));
        if (m.fd & BM_FD_ESI) b->ctrl = 0xFF;
    } else {
        b->len = m.len & (BM_LEN_DLC | BM_LEN_REMOTE);
    }
    if (dlc) std::memcpy(b->data, &m.data0, 4);
    if (dlc > 4) std::memcpy(b->data + 4, &m.data1, 4);
    b->id = m.can_id;
    nuc_stat_count(node, b, NUC_STAT_RX);
    // A frame nobody wants stays in the buffer, which the next message overwrites.
    if (prefilter_passes(ctrl, b->id)) {
        nuc_rx_buf_swap(node, &ctrl->rx_buf);
        flags |= CTRL_MSG_POSTED;
    }
}

ULONG on_rxtx(PCAN_NODE node, PCTRL_NODE ctrl, const BM_MSG_RXTX &m) {
    ULONG flags = 0;
    bool completed = false;
    if (ctrl->autobaud_node) nuc_autobaud_step(node, 0);

    const bool have_buffer = ensure_buffer(node, ctrl, "ctrl_process_message", "%s: BM_MSG_ID_RXTX_DONE OOOOPS, no cm\n",
                                           "%s: BM_MSG_ID_RXTX_DONE ...still no cm!!!\n");
    bool receive = true;
    if (m.len & (BM_LEN_TX_DONE | BM_LEN_TX_DONE_RX)) {
        // A completion needs no receive buffer: without one only the frame it carries is lost,
        // never the write it ends (the slot would stall the FIFO's reclaim for good).
        TX_FIFO &f = (m.len & BM_LEN_TS_FIFO) ? ctrl->fifo_ts : ctrl->fifo;
        completed = complete_slot(node, f, m.slot, m);
        receive = (m.len & BM_LEN_TX_DONE_RX) != 0;
    }
    if (receive && have_buffer) receive_into(node, ctrl, m, flags);

    ctrl->buserr_repeats = 0;
    flags |= count_flagged(ctrl, m.flags);
    if (completed) flags |= CTRL_MSG_COMPLETED;
    return flags;
}

// Completes the slots of one FIFO that the core reports aborted, oldest first.
void abort_slots(PCAN_NODE node, TX_FIFO &f, USHORT mask, ULONG64 timestamp) {
    for (ULONG k = 0; k < TX_FIFO_SLOTS; ++k) {
        const ULONG slot = (static_cast<ULONG>(f.read_index) + k) % TX_FIFO_SLOTS;
        if (!(mask & (1u << slot)) || !f.entries[slot] || f.status[slot] != TX_SLOT_PENDING) continue;
        ULONG status = f.abort[slot];
        if (status == TX_SLOT_PENDING) {
            // The core gave up on its own.
            status = (node->state & CTRL_BUS_STATE_MASK) == CTRL_BUS_OFF ? TELVO_CONTR_OFF_BUS : TELVO_TX_ERROR;
        }
        f.status[slot] = status;
        f.abort[slot] = TX_SLOT_PENDING;
        PNUC_MSG entry = f.entries[slot];
        entry->timestamp = timestamp;
        nuc_done_put(node, static_cast<NTSTATUS>(status), nuc_tx_entry_of(entry));
        f.entries[slot] = nullptr;
        nuc_stat_count(node, nullptr, NUC_STAT_TX_ABORTED);
    }
}

ULONG on_bus_error(PCAN_NODE node, PCTRL_NODE ctrl, const BM_MSG_STATUS &m) {
    ULONG flags = 0;
    qelacc_error_state_set(node, m.status);
    if (ctrl->autobaud_node) {
        // Errors at the candidate's prescaler tell the auto-baud steps to try the next one.
        if (qelacc_read(ctrl->core_regs, QELACC_CAN_PRESCALER) == m.word20) {
            ++ctrl->autobaud_scratch;
            nuc_autobaud_step(node, STATUS_UNSUCCESSFUL);
            ctrl->autobaud_scratch = 0;
        }
    } else if (ctrl->rx_buf) {
        PNUC_MSG b = ctrl->rx_buf;
        nuc_event_error_capture(b, m.status, m.info, static_cast<UCHAR>(m.status & BM_STATUS_REC),
                                static_cast<UCHAR>(qelacc_field_get<BM_STATUS_TEC>(m.status)), m.timestamp);
        ULONG word;
        std::memcpy(&word, b->data, sizeof word);
        bool seen = false;
        for (ULONG h : ctrl->buserr_history) seen = seen || h == word;
        ctrl->buserr_repeats = seen ? ctrl->buserr_repeats + 1 : 0;
        if (ctrl->buserr_repeats > CTRL_BUSERR_REPEATS_MAX) {
            // The same errors over and over: the core stops reporting them for a while.
            qelacc_modify(ctrl->core_regs, QELACC_CAN_MODE, QELACC_CAN_MODE_BUS_ERRORS, 0);
            if (ctrl->reenable_dpc) osif_dpc_trigger(ctrl->reenable_dpc);
        }
        nuc_rx_buf_swap(node, &ctrl->rx_buf);
        flags |= CTRL_MSG_POSTED;
        if (word != ctrl->buserr_history[0]) {
            std::memmove(&ctrl->buserr_history[1], &ctrl->buserr_history[0],
                         sizeof ctrl->buserr_history - sizeof ctrl->buserr_history[0]);
            ctrl->buserr_history[0] = word;
        }
    }
    nuc_stat_count(node, nullptr, NUC_STAT_ERROR_FRAME);
    return flags | count_flagged(ctrl, m.flags);
}

// Bit times in `ticks` of the card's timestamp counter at `bit_time` controller clocks per bit.
// 0 for an interval the core cannot have measured: a counter that went back (the board was reset
// meanwhile) or one longer than its 32-bit idle count holds, whose product would not fit either.
ULONG64 interval_bits(PCAN_NODE node, ULONG64 ticks, ULONG bit_time) {
    if (static_cast<LONG64>(ticks) <= 0) return 0;
    const ULONG64 freq = node->card ? node->card->ts_freq : 0;
    const ULONG64 clock = node->ctrl_clock;
    ULONG64 clocks = ticks;
    if (freq != clock) {
        const LONG s = qelcan_perf_shift;
        const ULONG64 divisor = freq >> s;
        if (divisor == 0 || (clock && ticks > ~ULONG64{0} / clock)) return 0;
        clocks = ((ticks * clock) / divisor) >> s;
    }
    const ULONG64 bits = clocks / bit_time;
    return bits > 0xFFFFFFFFull ? 0 : bits;
}

void on_statistic(PCAN_NODE node, PCTRL_NODE ctrl, const BM_MSG_STATUS &m, ULONG64 perf) {
    PCAN_CARD card = node->card;
    ctrl->stat_status = m.status;
    qelacc_error_state_set(node, m.status);
    // Every core sends its statistic message at the same board time; the filter measures the
    // time between two intervals, so it takes the messages of the card's first core only.
    if (card && card->nets[0] == node) qelacc_stat_filter(card, m.timestamp, perf);

    // Bus load: the bit times of the interval this message closes less the idle ones the core
    // counted. Each interval is measured from its own two timestamps: a length taken once would
    // count every later interval wrong when that first one was longer or shorter than the rest.
    if (ctrl->last_stat_time && ctrl->bit_time) {
        ctrl->bits_per_interval = interval_bits(node, m.timestamp - ctrl->last_stat_time, ctrl->bit_time);
        const ULONG idle = m.word20;
        if (ctrl->bits_per_interval > idle) ctrl->bus_bits += ctrl->bits_per_interval - idle;
    }
    ctrl->last_stat_time = m.timestamp;
    node->stats.counters.bit_count = ctrl->bus_bits;
}

}  // namespace

void qelacc_error_state_set(PCAN_NODE node, ULONG status) {
    if (status & BM_STATUS_BUS_OFF) {
        qelacc_busoff(node);
        return;
    }
    ULONG state = node->state & ~CTRL_BUS_STATE_MASK;
    if (status & BM_STATUS_PASSIVE)
        state |= CTRL_BUS_PASSIVE;
    else if (status & BM_STATUS_WARNING)
        state |= CTRL_BUS_WARNING;
    node->state = state;
}

NTSTATUS ctrl_process_message(PCAN_NODE node, PCTRL_NODE ctrl, const BM_MSG *msg, PULONG out_flags) {
    ULONG flags = 0;
    // Read before the mutex: the drift filter wants the moment the message was seen.
    const ULONG64 perf = msg->id == BM_MSG_ID_STATISTIC ? static_cast<ULONG64>(KeQueryPerformanceCounter(nullptr).QuadPart) : 0;
    {
        OsifMutexGuard lock(&node->mutex);
        // The controller node may have gone while the ring thread waited for the mutex.
        if (node->ctrl != ctrl || !ctrl) {
            *out_flags = 0;
            return STATUS_SUCCESS;
        }
        switch (msg->id) {
        case BM_MSG_ID_RXTX_DONE:
            flags = on_rxtx(node, ctrl, msg->rxtx);
            break;
        case BM_MSG_ID_TX_ABORT:
            abort_slots(node, ctrl->fifo, msg->abort.tx_mask, msg->abort.timestamp);
            abort_slots(node, ctrl->fifo_ts, msg->abort.ts_mask, msg->abort.timestamp);
            if (msg->abort.tx_mask || msg->abort.ts_mask) flags |= CTRL_MSG_COMPLETED;
            break;
        case BM_MSG_ID_OVERRUN:
            flags = CTRL_MSG_STATE_EVENT;
            add_saturating(ctrl->overruns_since_event, msg->status.info ? msg->status.info : 1);
            count_flagged(ctrl, msg->status.flags);
            nuc_stat_count(node, nullptr, NUC_STAT_OVERRUN);
            break;
        case BM_MSG_ID_BUS_ERROR:
            flags = on_bus_error(node, ctrl, msg->status);
            break;
        case BM_MSG_ID_ERROR_PASSIVE:
        case BM_MSG_ID_ERROR_WARNING:
            flags = CTRL_MSG_STATE_EVENT;
            qelacc_error_state_set(node, msg->status.status);
            break;
        case BM_MSG_ID_TIMESLICE:
            if (ensure_buffer(node, ctrl, "ctrl_process_message", "%s: BM_MSG_ID_TIMESLICE OOOOPS, no cm\n", nullptr)) {
                nuc_event_fill(ctrl->rx_buf, CAN_EVENT_TIMESLICE, nullptr, CAN_EVENT_TIMESLICE_LEN,
                               msg->status.timestamp);
                nuc_rx_buf_swap(node, &ctrl->rx_buf);
                flags |= CTRL_MSG_POSTED;
            }
            break;
        case BM_MSG_ID_CAN_FD_DATA_0:
        case BM_MSG_ID_CAN_FD_DATA_1:
            if (ensure_buffer(node, ctrl, "ctrl_process_message", "%s: BM_MSG_ID_CAN_FD_DATA_x OOOOPS, no cm\n",
                              "%s: BM_MSG_ID_CAN_FD_DATA_x ...still no cm!!!\n")) {
                const size_t at = msg->id == BM_MSG_ID_CAN_FD_DATA_0 ? 8 : 36;
                std::memcpy(ctrl->rx_buf->data + at, msg->fd_data.data, sizeof msg->fd_data.data);
            }
            break;
        case BM_MSG_ID_STATISTIC:
            on_statistic(node, ctrl, msg->status, perf);
            break;
        default:
            break;
        }
    }
    *out_flags = flags;
    return STATUS_SUCCESS;
}
