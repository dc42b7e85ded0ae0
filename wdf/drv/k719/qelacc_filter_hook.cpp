// The controller's receive pre-filter, kept up to date by the nucleus's identifier filter: a
// byte per 11-bit identifier, one word for all 29-bit identifiers, and the bus-load event.
#include "nucleus.h"
#include "qelacc.h"

namespace {
constexpr ULONG kLastExtendedId = 0x3FFFFFFFu;
}  // namespace

NTSTATUS qelacc_filter_hook(PCAN_NODE node, UCHAR mark, ULONG first_id, PULONG count) {
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return STATUS_SUCCESS;
    const ULONG n = count ? *count : 0;
    if (first_id < CTRL_PREFILTER_IDS) {
        for (ULONG id = first_id; id < CTRL_PREFILTER_IDS && id - first_id < n; ++id) ctrl->prefilter[id] = mark;
    } else if (first_id <= kLastExtendedId) {
        // Never cleared while the node lives: one word cannot tell which identifiers still want it.
        ctrl->prefilter_ext |= mark;
    } else if (first_id <= CAN_EVENT_BUSLOAD && CAN_EVENT_BUSLOAD - first_id < n) {
        // Also when the bus-load event comes with a whole block of events that a party enabled.
        nuc_busload_enable(node, mark != 0);
    }
    return STATUS_SUCCESS;
}
