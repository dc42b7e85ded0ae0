// Stand-ins for the nucleus units that are not built yet: the identifier tables, receive
// distribution, transmit objects and the bus-load event. Each answers as that unit does on a
// net where nothing was ever registered: the tables are empty, so there is no object to find
// or remove, no handle that wants a record, and no schedule or bus-load event that runs. The
// units replace these functions when they arrive.
#include "nucleus.h"

NTSTATUS nuc_id_range(PCAN_OPEN_HANDLE, ULONG op, ULONG, PULONG count) {
    // Removing marks that were never added changes nothing and succeeds.
    if (op & NUC_ID_DELETE) return STATUS_SUCCESS;
    *count = 0;
    return STATUS_NOT_IMPLEMENTED;
}

PNUC_TX_ENTRY nuc_txobj_lookup(PNUC_NODE, ULONG) { return nullptr; }

NTSTATUS nuc_obj_table_remove(PNUC_NODE, PVOID, ULONG) { return STATUS_INVALID_PARAMETER; }

void nuc_rx_distribute(PCAN_NODE, PNUC_MSG, PCAN_OPEN_HANDLE) {}

NTSTATUS nuc_txobj_ioctl(PCAN_OPEN_HANDLE handle, ULONG, PULONG count) {
    if (handle->ocb && handle->ocb->closing) return STATUS_CANCELLED;
    if (count) *count = 0;
    return STATUS_NOT_IMPLEMENTED;
}

void nuc_txobj_tick(PCAN_NODE, PNUC_TX_ENTRY object, ULONG64) { object->flags &= ~NUC_TXF_RUNNING; }

void nuc_busload_timer_cb(PVOID) {}
