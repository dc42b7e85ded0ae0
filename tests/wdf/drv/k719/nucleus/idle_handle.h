// The interface layer's slots for a handle that watches only some of them, shared by the tests'
// fixtures and the benchmarks: a user copies kIdleCallbacks and sets the slots it watches. The
// others answer as a layer with nothing to hand out and nothing to keep: closes, completed writes,
// received records, object records and controller commands are taken as done, a read or take
// ends with the status it is given, and transmit, object and schedule records are not there.
#pragma once

#include "nucleus.h"

namespace nuctest {

inline NTSTATUS idle_done(PCAN_OPEN_HANDLE) { return STATUS_SUCCESS; }
inline NTSTATUS idle_write_done(PCAN_OPEN_HANDLE, NTSTATUS, ULONG) { return STATUS_SUCCESS; }
inline NTSTATUS idle_no_record(PCAN_OPEN_HANDLE, PNUC_MSG) { return STATUS_NOT_IMPLEMENTED; }
inline NTSTATUS idle_no_schedule(PCAN_OPEN_HANDLE, CanTxSchedule *) { return STATUS_NOT_IMPLEMENTED; }
inline NTSTATUS idle_read_done(PCAN_OPEN_HANDLE, NTSTATUS status, ULONG) { return status; }
inline NTSTATUS idle_rx_put(PCAN_OPEN_HANDLE, PNUC_MSG) { return STATUS_SUCCESS; }
inline NTSTATUS idle_take_put(PCAN_OPEN_HANDLE, PNUC_MSG, PULONG) { return STATUS_SUCCESS; }
inline NTSTATUS idle_sync_done(PCAN_OPEN_HANDLE, PNUC_COMPLETION, PVOID, NTSTATUS) { return STATUS_SUCCESS; }

inline constexpr NUC_HANDLE_CALLBACKS kIdleCallbacks = {
    .close_done = idle_done,
    .write_done = idle_write_done,
    .tx_get = idle_no_record,
    .obj_get = idle_no_record,
    .sched_get = idle_no_schedule,
    .read_done = idle_read_done,
    .rx_put = idle_rx_put,
    .take_put = idle_take_put,
    .sync_done = idle_sync_done,
    .rx_notify = nullptr,
};

}  // namespace nuctest
