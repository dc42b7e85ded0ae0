// After power-up the board's pre-filter is empty: every block of the net's identifier filter is
// told to the controller again, with the combined marks of its list.
#include "nucleus.h"
#include "nucleus_commands.h"
#include "qelacc_ctrl.h"

namespace {

NTSTATUS tell(PCAN_NODE node, PVOID slot, ULONG first_id, ULONG block_size) {
    ULONG count = block_size;
    return qelacc_filter_hook(node, nuc_filter_list_marks(nuc_slot_list(slot)), first_id, &count);
}

NTSTATUS restore_leaves(PCAN_NODE node, PNUC_ID_PAGE leaves, ULONG first_id) {
    for (ULONG leaf = 0; leaf < NUC_PAGE_SLOTS; ++leaf) {
        PVOID slot = leaves->slot[leaf];
        if (!slot) continue;
        const NTSTATUS status = tell(node, slot, first_id + leaf, 1);
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS restore_middle(PCAN_NODE node, PNUC_ID_PAGE middle, ULONG first_id) {
    for (ULONG mid = 0; mid < NUC_PAGE_SLOTS; ++mid) {
        PVOID slot = middle->slot[mid];
        const ULONG id = first_id + mid * NUC_MID_BLOCK;
        NTSTATUS status = STATUS_SUCCESS;
        if (PNUC_ID_PAGE leaves = nuc_slot_page(slot))
            status = restore_leaves(node, leaves, id);
        else if (nuc_slot_is_list(slot))
            status = tell(node, slot, id, NUC_MID_BLOCK);
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS nuc_idfilter_restore(PCAN_NODE node) {
    PNUC_NODE n = node->nucleus;
    if (!n) return STATUS_INVALID_DEVICE_STATE;
    for (ULONG root = 0; root < NUC_FILTER_ROOT_SLOTS; ++root) {
        PVOID slot = n->filter_root[root];
        const ULONG id = root * NUC_ROOT_BLOCK;
        NTSTATUS status = STATUS_SUCCESS;
        if (PNUC_ID_PAGE middle = nuc_slot_page(slot))
            status = restore_middle(node, middle, id);
        else if (nuc_slot_is_list(slot))
            status = tell(node, slot, id, NUC_ROOT_BLOCK);
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
}
