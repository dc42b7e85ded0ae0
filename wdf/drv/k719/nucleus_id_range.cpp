// Adding and removing a handle's marks for a range of identifiers: the range is checked against
// the identifier classes and walked in the largest aligned blocks of the identifier filter.
#include "nucleus.h"

bool nuc_id_range_valid(ULONG open_flags, ULONG first, ULONG count) {
    if (count == 0 || first + (count - 1) < first) return false;
    const ULONG last = first + (count - 1);
    if (first >= CAN_EVENT_ID_FIRST && last <= CAN_EVENT_ID_LAST) return true;
    if (open_flags & CAN_MODE_LIN) return last <= CAN_ID_LIN_MAX;
    return last <= CAN_ID_STD_MAX || (first >= CAN_ID_EXT_FLAG && last <= (CAN_ID_EXT_FLAG | CAN_ID_EXT_MASK));
}

NTSTATUS nuc_id_range(PCAN_OPEN_HANDLE handle, ULONG op, ULONG first, PULONG count) {
    POCB o = handle->ocb;
    const ULONG asked = *count;
    *count = 0;
    if (!o) return STATUS_INVALID_HANDLE;
    if (!nuc_id_range_valid(o->open_flags, first, asked)) return STATUS_INVALID_PARAMETER;
    const ULONG last = first + (asked - 1);

    ULONG done = 0;
    for (ULONG id = first;;) {
        const ULONG root = nuc_id_root(id) & (NUC_FILTER_ROOT_SLOTS - 1);
        ULONG step, part = 0;
        NTSTATUS status;
        if (id % NUC_ROOT_BLOCK == 0 && last - id >= NUC_ROOT_BLOCK - 1) {
            step = NUC_ROOT_BLOCK;
            status = nuc_filter_update_root(handle, op, id, root, -1, -1, &part);
        } else if (id % NUC_MID_BLOCK == 0 && last - id >= NUC_MID_BLOCK - 1) {
            step = NUC_MID_BLOCK;
            status = nuc_filter_update_root(handle, op, id, root, static_cast<LONG>(nuc_id_mid(id)), -1, &part);
        } else {
            step = 1;
            status = nuc_filter_update_root(handle, op, id, root, static_cast<LONG>(nuc_id_mid(id)),
                                            static_cast<LONG>(nuc_id_leaf(id)), &part);
        }
        // What a failing block changed before it stopped is counted too: the count tells how far
        // the range got.
        done += part;
        if (status != STATUS_SUCCESS) {
            *count = done;
            return status;
        }
        if (last - id < step) break;
        id += step;
    }
    *count = done;
    return STATUS_SUCCESS;
}
