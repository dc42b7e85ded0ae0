// Stand-ins for the nucleus units that are not built yet: transmit objects and the bus-load
// event. Each answers as that unit does on a net where nothing was ever registered: there is no
// schedule or bus-load event that runs. The units replace these functions when they arrive.
#include "nucleus.h"

NTSTATUS nuc_txobj_ioctl(PCAN_OPEN_HANDLE handle, ULONG, PULONG count) {
    if (handle->ocb && handle->ocb->closing) return STATUS_CANCELLED;
    if (count) *count = 0;
    return STATUS_NOT_IMPLEMENTED;
}

void nuc_txobj_tick(PCAN_NODE, PNUC_TX_ENTRY object, ULONG64) { object->flags &= ~NUC_TXF_RUNNING; }

void nuc_busload_timer_cb(PVOID) {}
