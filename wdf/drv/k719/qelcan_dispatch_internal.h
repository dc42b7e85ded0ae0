// Shared by the dispatcher's files: the request being served and how each branch ends.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "k719_ioctl.h"
#include "nucleus.h"
#include "qelcan_card.h"
#include "qelcan_dispatch.h"

namespace qelcan {

// One device-control request as the dispatcher serves it, with the net mutex held.
struct Request {
    WDFREQUEST request;
    PCAN_OPEN_HANDLE handle;
    const k719::IocEntry *entry;
    size_t in_len;
    size_t out_len;
    ULONG code;

    PCAN_NODE net() const { return handle->net; }
    PCAN_CARD card() const { return handle->net->card; }
    POCB ocb() const { return handle->ocb; }
};

// How a branch ends. complete: the dispatcher completes the request with the status and the
// bytes (unless the status is STATUS_PENDING: the cancel routine owns the request then).
// pending: the request was left to the nucleus and the callbacks.
struct Outcome {
    bool complete;
    NTSTATUS status;
    ULONG_PTR bytes;
};
inline Outcome done(NTSTATUS status, ULONG_PTR bytes = 0) { return {true, status, bytes}; }
inline Outcome left_pending() { return {false, STATUS_PENDING, 0}; }

// A closing handle refuses reads, writes and takes.
inline bool closing(const Request &r) { return r.ocb() && r.ocb()->closing; }

// Branches by group.
Outcome serve_frames(const Request &r);
Outcome serve_settings(const Request &r);
Outcome serve_commands(const Request &r);
bool is_frame_request(ULONG code);
bool is_settings_request(ULONG code);

}  // namespace qelcan
