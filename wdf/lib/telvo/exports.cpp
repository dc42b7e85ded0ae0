// The exports of the library. Each checks its arguments, then the handle, and reaches the
// handle's back end through one slot of its operations table while holding a reference.
#include <algorithm>

#include "canerror.h"
#include "canevent.h"
#include "canframe.h"
#include "driver_backend.h"
#include "handle_table.h"
#include "k719_ioctl.h"
#include "plugins.h"

namespace {

using telvo::acquire;
using telvo::release;

// Runs call(record, table) on the handle's record with a reference held; an invalid handle
// gives TELVO_INVALID_HANDLE.
template <typename Call>
uint32_t through(CAN_HANDLE handle, Call call) {
    CanHandleRecord *record = acquire(handle);
    if (!record) return TELVO_INVALID_HANDLE;
    const uint32_t result = call(record, *record->ops);
    release(record);
    return result;
}

// A slot that the table leaves empty gives TELVO_NOT_IMPLEMENTED.
#define CALL_SLOT(table, slot, ...) ((table).slot ? (table).slot(__VA_ARGS__) : TELVO_NOT_IMPLEMENTED)

// A slot that gives back a record count. The back end is outside input (a plug-in is built
// elsewhere): a count below 0 or above `limit`, the records the caller's buffer holds, is never
// passed on. It and an empty slot leave the count at 0.
template <typename Slot, typename... Args>
uint32_t counted(Slot slot, int32_t *count, int32_t limit, Args... args) {
    if (!slot) {
        *count = 0;
        return TELVO_NOT_IMPLEMENTED;
    }
    const uint32_t result = slot(args...);
    if (*count < 0 || *count > std::max(limit, 0)) {
        *count = 0;
        return TELVO_INVALID_DRIVER;
    }
    return result;
}

// The driver's own back end counts what the driver did, which never exceeds what the request
// offered; only a plug-in's overlapped requests are kept for the check of their results, so that
// the driver's path stays free of that bookkeeping and its lock.
bool from_plugin(const CanOpsTable &t) { return &t != &telvo::driver_backend(); }

// A read or write that may run on after the call: for a plug-in, the handle keeps the size of its
// buffer until its result is taken.
template <typename Record, typename Slot>
uint32_t overlapped_io(const CanOpsTable &t, Slot slot, CanHandleRecord *r, Record *frames, int32_t *count,
                       struct _OVERLAPPED *overlapped) {
    const int32_t offered = *count;
    const uint32_t result = counted(slot, count, offered, r, frames, count, overlapped);
    if (overlapped && from_plugin(t) && (result == TELVO_SUCCESS || result == TELVO_IO_PENDING))
        telvo::pending_requests(r).note(overlapped, uint64_t(std::max(offered, 0)) * sizeof(Record));
    return result;
}

template <typename Record, typename Slot>
uint32_t overlapped_result(const CanOpsTable &t, Slot slot, CanHandleRecord *r, struct _OVERLAPPED *overlapped,
                           int32_t *count, int32_t wait) {
    if (!slot) return TELVO_NOT_IMPLEMENTED;  // the count is 0 already
    if (!from_plugin(t)) return counted(slot, count, INT32_MAX, r, overlapped, count, wait);
    telvo::PendingRequests &pending = telvo::pending_requests(r);
    const uint32_t result = counted(slot, count, pending.limit(overlapped, sizeof(Record)), r, overlapped, count, wait);
    if (result != TELVO_IO_INCOMPLETE) pending.forget(overlapped);
    return result;
}

uint32_t ioctl(CAN_HANDLE handle, uint32_t command, void *argument) {
    return through(handle, [&](CanHandleRecord *r, const CanOpsTable &t) { return CALL_SLOT(t, ioctl, r, command, argument); });
}

uint32_t id_region(CAN_HANDLE handle, int32_t first, int32_t *count, uint32_t disable) {
    if (!count) return TELVO_INVALID_PARAMETER;
    if (first < 0) {
        *count = 0;
        return TELVO_INVALID_PARAMETER;
    }
    CanIdRegion region{static_cast<uint32_t>(first) | disable, static_cast<uint32_t>(*count)};
    const uint32_t result = ioctl(handle, CANCMD_ID_REGION, &region);
    *count = result == TELVO_SUCCESS ? static_cast<int32_t>(region.count) : 0;
    return result;
}

uint32_t id_range(CAN_HANDLE handle, int32_t id, uint32_t disable) {
    if (id < 0) return TELVO_INVALID_PARAMETER;
    CanIdRange range{static_cast<uint32_t>(id) | disable, static_cast<uint32_t>(id) | disable};
    return ioctl(handle, CANCMD_ID_RANGE, &range);
}

bool is_event_id(uint32_t id) {
    const auto signed_id = static_cast<int32_t>(id);
    return signed_id >= static_cast<int32_t>(CAN_EVENT_ID_FIRST) && signed_id <= static_cast<int32_t>(CAN_EVENT_ID_LAST);
}

struct FormatCall {
    uint32_t code, type;
    char *buffer;
    uint32_t size;
    uint32_t result;
};

void WINAPI format_guarded(PVOID context) {
    auto *call = static_cast<FormatCall *>(context);
    call->result = telvo::format_error(call->code, call->type, call->buffer, call->size);
}

struct EventCall {
    const CanEvent *event;
    EventFormatContext *context;
    char *buffer;
    uint32_t size;
    uint32_t result;
};

void WINAPI event_guarded(PVOID context) {
    auto *call = static_cast<EventCall *>(context);
    call->result = telvo::format_event(call->event, call->context, call->buffer, call->size);
}

template <typename Frame, typename Bits>
struct FrameCall {
    const Frame *frame;
    Bits *bits;
    uint32_t flags;
    uint32_t result;
};

void WINAPI frame_x_guarded(PVOID context) {
    auto *call = static_cast<FrameCall<CanFrameX, CanFrameBitsX> *>(context);
    call->result = telvo::encode_frame(*call->frame, *call->bits, call->flags);
}

void WINAPI frame_guarded(PVOID context) {
    auto *call = static_cast<FrameCall<CanFrame, CanFrameBits> *>(context);
    call->result = telvo::encode_frame_short(*call->frame, *call->bits, call->flags);
}

// Runs a formatter under the exception guard: a fault becomes the thread's last error and the
// call fails as with any bad argument.
template <typename Call>
uint32_t guarded(PGUARDED_ROUTINE routine, Call &call) {
    const DWORD fault = GuardedCall(routine, &call);
    if (fault != 0) {
        SetLastError(fault);
        return TELVO_INVALID_PARAMETER;
    }
    return call.result;
}

}  // namespace

extern "C" {

uint32_t canOpen(uint32_t net, uint32_t mode, int32_t txqueuesize, int32_t rxqueuesize, int32_t txtimeout,
                 int32_t rxtimeout, CAN_HANDLE *handle) {
    if (!handle || net > CAN_NET_MAX) return TELVO_INVALID_PARAMETER;
    CanHandleRecord *record = telvo::new_record();
    if (!record) return TELVO_INSUFFICIENT_RESOURCES;
    uint32_t result = telvo::canDevOpen(net, mode, txqueuesize, rxqueuesize, txtimeout, rxtimeout, record);
    if (result == ERROR_PATH_NOT_FOUND && telvo::plugin_count() > 0)
        result = telvo::canPluginOpen(net, mode, txqueuesize, rxqueuesize, txtimeout, rxtimeout, record);
    if (result == TELVO_SUCCESS) {
        *handle = telvo::publish(record);
        return TELVO_SUCCESS;
    }
    telvo::free_record(record);
    *handle = CAN_INVALID_HANDLE;
    return result == ERROR_PATH_NOT_FOUND ? TELVO_NET_NOT_FOUND : result;
}

// The record is freed once the close and every call still in progress are done, also when the
// back end's close fails: the handle is gone either way.
uint32_t canClose(CAN_HANDLE handle) {
    CanHandleRecord *record = telvo::take_for_close(handle);
    if (!record) return TELVO_INVALID_HANDLE;
    const uint32_t result = CALL_SLOT(*record->ops, close, record);
    release(record);
    return result;
}

uint32_t canSetBaudrate(CAN_HANDLE handle, uint32_t baud) {
    uint32_t copy = baud;
    return ioctl(handle, CANCMD_SET_BAUD, &copy);
}
uint32_t canGetBaudrate(CAN_HANDLE handle, uint32_t *baud) { return ioctl(handle, CANCMD_GET_BAUD, baud); }
uint32_t canSetBaudrateX(CAN_HANDLE handle, CanBitrateX *baud) { return ioctl(handle, CANCMD_SET_BAUD_X, baud); }
uint32_t canGetBaudrateX(CAN_HANDLE handle, CanBitrateX *baud) { return ioctl(handle, CANCMD_GET_BAUD_X, baud); }
uint32_t canIdAdd(CAN_HANDLE handle, int32_t id) { return id_range(handle, id, 0); }
uint32_t canIdDelete(CAN_HANDLE handle, int32_t id) { return id_range(handle, id, CAN_ID_DISABLE); }
uint32_t canIdRegionAdd(CAN_HANDLE handle, int32_t idStart, int32_t *idCount) {
    return id_region(handle, idStart, idCount, 0);
}
uint32_t canIdRegionDelete(CAN_HANDLE handle, int32_t idStart, int32_t *idCount) {
    return id_region(handle, idStart, idCount, CAN_ID_DISABLE);
}
uint32_t canIoctl(CAN_HANDLE handle, uint32_t command, void *argument) { return ioctl(handle, command, argument); }

#define FRAME_EXPORTS(suffix, Record, take_slot, read_slot, send_slot, write_slot, result_slot)                     \
    uint32_t canTake##suffix(CAN_HANDLE handle, Record *frames, int32_t *count) {                                   \
        if (!count) return TELVO_INVALID_PARAMETER;                                                                 \
        return through(handle, [&](CanHandleRecord *r, const CanOpsTable &t) {                                      \
            return counted(t.take_slot, count, *count, r, frames, count);                                           \
        });                                                                                                         \
    }                                                                                                               \
    uint32_t canRead##suffix(CAN_HANDLE handle, Record *frames, int32_t *count, struct _OVERLAPPED *overlapped) {   \
        if (!count) return TELVO_INVALID_PARAMETER;                                                                 \
        return through(handle, [&](CanHandleRecord *r, const CanOpsTable &t) {                                      \
            return overlapped_io<Record>(t, t.read_slot, r, frames, count, overlapped);                             \
        });                                                                                                         \
    }                                                                                                               \
    uint32_t canSend##suffix(CAN_HANDLE handle, Record *frames, int32_t *count) {                                   \
        if (!count) return TELVO_INVALID_PARAMETER;                                                                 \
        return through(handle, [&](CanHandleRecord *r, const CanOpsTable &t) {                                      \
            return counted(t.send_slot, count, *count, r, frames, count);                                           \
        });                                                                                                         \
    }                                                                                                               \
    uint32_t canWrite##suffix(CAN_HANDLE handle, Record *frames, int32_t *count, struct _OVERLAPPED *overlapped) {  \
        if (!count) return TELVO_INVALID_PARAMETER;                                                                 \
        return through(handle, [&](CanHandleRecord *r, const CanOpsTable &t) {                                      \
            return overlapped_io<Record>(t, t.write_slot, r, frames, count, overlapped);                            \
        });                                                                                                         \
    }                                                                                                               \
    uint32_t canGetOverlappedResult##suffix(CAN_HANDLE handle, struct _OVERLAPPED *overlapped, int32_t *count,      \
                                            int32_t wait) {                                                         \
        if (!count) return TELVO_INVALID_PARAMETER;                                                                 \
        *count = 0;                                                                                                 \
        return through(handle, [&](CanHandleRecord *r, const CanOpsTable &t) {                                      \
            return overlapped_result<Record>(t, t.result_slot, r, overlapped, count, wait);                         \
        });                                                                                                         \
    }

FRAME_EXPORTS(, CanFrame, take, read, send, write, overlapped_result)
FRAME_EXPORTS(T, CanFrameT, take_t, read_t, send_t, write_t, overlapped_result_t)
FRAME_EXPORTS(X, CanFrameX, take_x, read_x, send_x, write_x, overlapped_result_x)

uint32_t canSendEvent(CAN_HANDLE handle, CanEvent *event) {
    if (!event || !is_event_id(event->id)) return TELVO_INVALID_PARAMETER;
    return through(handle, [&](CanHandleRecord *r, const CanOpsTable &t) {
        int32_t count = 1;
        return counted(t.send, &count, 1, r, reinterpret_cast<CanFrame *>(event), &count);
    });
}

uint32_t canReadEvent(CAN_HANDLE handle, CanEvent *event, struct _OVERLAPPED *overlapped) {
    if (!event) return TELVO_INVALID_PARAMETER;
    return through(handle, [&](CanHandleRecord *r, const CanOpsTable &t) {
        int32_t count = 1;
        uint32_t result =
            overlapped_io<CanFrame>(t, t.read, r, reinterpret_cast<CanFrame *>(event), &count, overlapped);
        // Without an overlapped record the caller expects an event now: anything else is not one.
        if (!overlapped && result == TELVO_SUCCESS && !is_event_id(event->id)) result = TELVO_INVALID_HANDLE;
        return result;
    });
}

uint32_t canStatus(CAN_HANDLE handle, CanStatusInfo *status) {
    if (!status) return TELVO_INVALID_PARAMETER;
    return through(handle, [&](CanHandleRecord *r, const CanOpsTable &t) {
        const uint32_t result = CALL_SLOT(t, status, r, status);
        status->lib_version = TELVO_VERSION;
        return result;
    });
}

// A buffer that cannot be written faults inside the formatter: the fault is caught, its code
// becomes the thread's last error and the call fails as with any bad argument.
uint32_t canFormatError(uint32_t error, uint32_t type, char *buffer, uint32_t bufsize) {
    FormatCall call{error, type, buffer, bufsize, TELVO_INVALID_PARAMETER};
    const DWORD fault = GuardedCall(format_guarded, &call);
    if (fault != 0) {
        SetLastError(fault);
        return TELVO_INVALID_PARAMETER;
    }
    return call.result;
}

// A record or buffer that cannot be read or written faults inside the formatter; the guard
// turns the fault into TELVO_INVALID_PARAMETER with the fault's code as the last error.
uint32_t canFormatEvent(const CanEvent *event, EventFormatContext *context, char *buffer, uint32_t bufsize) {
    EventCall call{event, context, buffer, bufsize, TELVO_INVALID_PARAMETER};
    return guarded(event_guarded, call);
}

uint32_t canFormatFrameX(const CanFrameX *frame, CanFrameBitsX *bits, uint32_t flags) {
    if (!frame || !bits) return TELVO_INVALID_PARAMETER;
    FrameCall<CanFrameX, CanFrameBitsX> call{frame, bits, flags, TELVO_INVALID_PARAMETER};
    return guarded(frame_x_guarded, call);
}

uint32_t canFormatFrame(const CanFrame *frame, CanFrameBits *bits, uint32_t flags) {
    if (!frame || !bits) return TELVO_INVALID_PARAMETER;
    FrameCall<CanFrame, CanFrameBits> call{frame, bits, flags, TELVO_INVALID_PARAMETER};
    return guarded(frame_guarded, call);
}

}  // extern "C"
