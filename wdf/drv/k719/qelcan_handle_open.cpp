// Opening the nucleus handle of a record once its mode flags and queue sizes are known.
#include "qelcan_dispatch_internal.h"

namespace {

// The marks with which the handle's identifiers enter the identifier filter.
ULONG filter_bits_of(ULONG mode, ULONG features) {
    ULONG bits = 0;
    if (!(mode & CAN_MODE_OBJECT)) {
        if (!(mode & CAN_MODE_NO_DATA)) bits |= NUC_MARK_DATA;
        if (!(mode & CAN_MODE_NO_RTR)) bits |= NUC_MARK_REMOTE;
        if ((mode & CAN_MODE_FD) && !(mode & CAN_MODE_NO_DATA)) bits |= NUC_MARK_FD;
    }
    if (features & 0x1u) {
        bits &= ~NUC_MARK_REMOTE;
        if ((mode & CAN_MODE_NO_DATA) && !(mode & CAN_MODE_KEEP_RTR_OFF)) bits |= NUC_MARK_REMOTE;
    }
    return bits;
}

}  // namespace

NTSTATUS qelcan_handle_open(PCAN_OPEN_HANDLE h) {
    // A record whose file is being cleaned up gets no nucleus handle that nobody would close.
    if (h->cleaned_up) return STATUS_CANCELLED;
    if (h->mode_flags == CAN_MODE_UNSET || h->txq_size == 0 || h->rxq_size == 0) return STATUS_INVALID_PARAMETER;
    PCAN_NODE net = h->net;
    if (h->mode_flags & CAN_MODE_LISTEN_ONLY) {
        if (!(net->features & CAN_FEATURE_LISTEN_ONLY)) return STATUS_INVALID_PARAMETER;
        net->mode |= CAN_MODE_LISTEN_ONLY;  // stays set for the net
    }
    h->filter_bits = filter_bits_of(h->mode_flags, net->features);
    const NTSTATUS status =
        nuc_handle_open(h, net, &qelcan_handle_callbacks, h->mode_flags, h->txq_size, h->rxq_size);
    h->acc29_dontcare = CAN_ACC_MASK29_ALL;
    return status;
}
