// The interface layer's slots for a handle that watches only some of them, shared by the tests'
// fixtures and the benchmarks: a user names the slots it watches,
//     HandleSlots{.write_done = write_done, .rx_put = rx_put}.table()
// and the others answer as a layer with nothing to hand out and nothing to keep: closes,
// completed writes, received records, object records and controller commands are taken as done,
// a read or take ends with the status it is given, and transmit, object and schedule records are
// not there.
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

struct HandleSlots {
    decltype(NUC_HANDLE_CALLBACKS::close_done) close_done = idle_done;
    decltype(NUC_HANDLE_CALLBACKS::write_done) write_done = idle_write_done;
    decltype(NUC_HANDLE_CALLBACKS::tx_get) tx_get = idle_no_record;
    decltype(NUC_HANDLE_CALLBACKS::obj_get) obj_get = idle_no_record;
    decltype(NUC_HANDLE_CALLBACKS::sched_get) sched_get = idle_no_schedule;
    decltype(NUC_HANDLE_CALLBACKS::read_done) read_done = idle_read_done;
    decltype(NUC_HANDLE_CALLBACKS::rx_put) rx_put = idle_rx_put;
    decltype(NUC_HANDLE_CALLBACKS::take_put) take_put = idle_take_put;
    decltype(NUC_HANDLE_CALLBACKS::sync_done) sync_done = idle_sync_done;
    decltype(NUC_HANDLE_CALLBACKS::rx_notify) rx_notify = nullptr;

    constexpr NUC_HANDLE_CALLBACKS table() const {
        return {.close_done = close_done,
                .write_done = write_done,
                .tx_get = tx_get,
                .obj_get = obj_get,
                .sched_get = sched_get,
                .read_done = read_done,
                .rx_put = rx_put,
                .take_put = take_put,
                .sync_done = sync_done,
                .rx_notify = rx_notify};
    }
};

}  // namespace nuctest
