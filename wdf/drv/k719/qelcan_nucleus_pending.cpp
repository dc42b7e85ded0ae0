// Stand-ins for the nucleus command switch and the per-handle acceptance, which the nucleus does
// not provide yet. Both are weak: the nucleus's own definitions replace them, and this file goes
// away with their arrival. Until then every command goes to the controller's dispatcher as it
// is, and the acceptance pairs are stored as the nucleus stores them.
#include "qelacc_ctrl.h"
#include "qelcan_dispatch_internal.h"

__attribute__((weak)) NTSTATUS nuc_ioctl(PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion, ULONG command, PVOID in,
                                         ULONG in_len, PVOID out, PULONG out_len) {
    POCB o = handle->ocb;
    if (!o) return STATUS_INVALID_HANDLE;
    if (o->closing) return STATUS_CANCELLED;
    return qelacc_ctrl_ioctl(handle->net, handle, completion, command, in, in_len, out, out_len);
}

__attribute__((weak)) NTSTATUS nuc_set_acceptance(PCAN_OPEN_HANDLE handle, ULONG code, ULONG mask, ULONG id_class) {
    static constexpr ULONG kWidth[] = {CAN_ID_STD_MAX, CAN_ID_EXT_MASK, 0xFFu};
    POCB o = handle->ocb;
    if (!o) return STATUS_INVALID_HANDLE;
    if (id_class > NUC_ACC_EVENT) return STATUS_INVALID_PARAMETER;
    const ULONG stored = ~mask & kWidth[id_class];
    o->acc[id_class].mask = stored;
    o->acc[id_class].code = code & stored;
    return STATUS_SUCCESS;
}
