// The timeslice commands that applications send as event records on a CAN net: the core's
// timeslice start and interval, and its timeslice switch. The records never reach the hardware
// transmit FIFO; the handler completes them itself and answers the read commands.
#include "nucleus.h"
#include "nucleus_events.h"
#include "qelacc.h"
#include "qelacc_units.h"
#include "qelacc_units_internal.h"

namespace {

constexpr ULONG kSliceStartLow = 0x18;
constexpr ULONG kSliceStartHigh = 0x1C;
constexpr ULONG kSliceIntervalLow = 0x20;
constexpr ULONG kSliceIntervalHigh = 0x24;
constexpr ULONG kModeTimeslice = 1u << 7;

void write64(PUCHAR core, ULONG low, ULONG high, ULONG64 value) {
    qelacc_write(core, low, static_cast<ULONG>(value));
    qelacc_write(core, high, static_cast<ULONG>(value >> 32));
}

ULONG64 read64(PUCHAR core, ULONG low, ULONG high) {
    const ULONG h = qelacc_read(core, high);
    return (ULONG64{h} << 32) | qelacc_read(core, low);
}

}  // namespace

ULONG qelacc_timeslice_event(PCAN_NODE node, PNUC_MSG msg) {
    if (!nuc_event_is_timeslice_command(msg->id) || (node->features & CAN_FEATURE_LIN) || !node->core_regs) return 0;
    PUCHAR core = node->core_regs;
    const ULONG id = msg->id;
    switch (id) {
    case CAN_EVENT_SET_TIMESLICE:
        write64(core, kSliceIntervalLow, kSliceIntervalHigh, nuc_event_value64(msg));
        break;
    case CAN_EVENT_SET_TIMESLICE_START:
        write64(core, kSliceStartLow, kSliceStartHigh, nuc_event_value64(msg));
        break;
    case CAN_EVENT_TIMESLICE_ON:
        qelacc_modify(core, QELACC_CAN_MODE, 0, kModeTimeslice);
        break;
    case CAN_EVENT_TIMESLICE_OFF:
        qelacc_modify(core, QELACC_CAN_MODE, kModeTimeslice, 0);
        break;
    default:
        break;
    }
    qelacc_unit_event_done(node, msg);
    if (id == CAN_EVENT_GET_TIMESLICE) {
        const ULONG64 v = read64(core, kSliceIntervalLow, kSliceIntervalHigh);
        qelacc_unit_answer(node, [&](PNUC_MSG a, ULONG64 ts) { nuc_event_answer64(a, id, v, ts); });
    } else if (id == CAN_EVENT_GET_TIMESLICE_START) {
        const ULONG64 v = read64(core, kSliceStartLow, kSliceStartHigh);
        qelacc_unit_answer(node, [&](PNUC_MSG a, ULONG64 ts) { nuc_event_answer64(a, id, v, ts); });
    }
    return 1;
}
