// A handle's receive FIFO: the acceptance pairs, hand-over to a pending read, and the overwrite
// of the newest entry with the loss carried on when the FIFO is full.
#include <algorithm>

#include "nucleus.h"

namespace {

constexpr ULONG kStatusEventId = CAN_EVENT_CTRL_STATE;
constexpr int kOverrunCtrl = offsetof(CanEvCtrlState, ctrl_overruns);
constexpr int kOverrunFifo = offsetof(CanEvCtrlState, fifo_overruns);

enum class Kind { frame, status_event, other };

Kind kind_of(ULONG id) {
    if ((id & 0xC0000000u) == 0) return Kind::frame;
    if (id == kStatusEventId) return Kind::status_event;
    return Kind::other;
}

UCHAR sat(ULONG v) { return static_cast<UCHAR>(std::min<ULONG>(v, 255)); }

// The pair is chosen by the identifier class (top three bits 0: 11-bit, 1: 29-bit, 2: events).
// In-band status records carry a result code, not an identifier: they, and words outside the
// three classes, have no pair and always pass.
bool accepted(const ocb *o, const NUC_MSG *msg) {
    if (msg->len & CAN_LEN_STATUS) return true;
    const ULONG pair = msg->id >> 29;
    if (pair > NUC_ACC_EVENT) return true;
    return (msg->id & o->acc[pair].mask) == o->acc[pair].code;
}

// The new record takes over what the newest entry, which it replaces, counted.
void carry_counts(const NUC_MSG &old, NUC_MSG &now) {
    const Kind was = kind_of(old.id), is = kind_of(now.id);
    if (is == Kind::frame) {
        if (was == Kind::frame)
            now.lost = sat(ULONG{old.lost} + 1);
        else if (was == Kind::status_event)
            now.lost = sat(ULONG{old.data[kOverrunFifo]} + old.data[kOverrunCtrl]);
        else
            now.lost = 0;
    } else if (is == Kind::status_event) {
        if (was == Kind::frame) {
            now.data[kOverrunFifo] = sat(ULONG{old.lost} + now.data[kOverrunFifo] + 1);
        } else if (was == Kind::status_event) {
            now.data[kOverrunFifo] = sat(ULONG{old.data[kOverrunFifo]} + now.data[kOverrunFifo]);
            now.data[kOverrunCtrl] = sat(ULONG{old.data[kOverrunCtrl]} + now.data[kOverrunCtrl]);
        }
    }
}

}  // namespace

void nuc_fifo_put(PCAN_OPEN_HANDLE handle, PNUC_MSG msg) {
    POCB o = handle->ocb;
    if (!o || !accepted(o, msg)) return;
    PCNUC_HANDLE_CALLBACKS cb = o->callbacks;

    if (o->read_pending) {
        o->read_pending = 0;
        if (o->read_timeout != 0) {
            o->read_timeout = 0;
            osif_timer_ops.timer_set(&o->rx_timer, 0);
        }
        cb->rx_put(handle, msg);
        cb->read_done(handle, STATUS_SUCCESS, 1);
        return;
    }

    NUC_MSG replaced;
    bool overwrite = false;
    PNUC_RX_ENTRY entry = nuc_record<NUC_RX_ENTRY>(nuc_list_pop(&o->fifo_free));
    if (!entry) {
        entry = nuc_record<NUC_RX_ENTRY>(nuc_list_last(&o->fifo_filled));
        if (!entry) {
            DbgPrint("qel can: Internal Driver Error! Please contact qel!\n");
            return;
        }
        replaced = entry->msg;
        overwrite = true;
        nuc_list_unlink(&entry->elem.link);
    }
    entry->msg = *msg;
    if (overwrite) carry_counts(replaced, entry->msg);
    nuc_list_append(&o->fifo_filled, &entry->elem);

    if (cb->rx_notify) cb->rx_notify(handle);
}
