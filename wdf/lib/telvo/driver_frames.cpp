// Take, read, send, write and overlapped results of the driver back end, for 16-, 24- and
// 80-byte records, and its status slot.
#include <cstring>
#include <limits>

#include "device_request.h"
#include "driver_backend.h"
#include "handle_timeouts.h"
#include "k719_ioctl.h"

namespace telvo {
namespace {

// The byte length of count records; false, with nothing done (count 0), for no records, for a
// count that no buffer can have and for a missing array, which the caller hears of as a bad
// argument, not as the platform's complaint about the buffer.
template <typename Record>
bool byte_length(const Record *frames, int32_t *count, DWORD *length) {
    if (!frames || *count <= 0 || static_cast<uint64_t>(*count) * sizeof(Record) > std::numeric_limits<DWORD>::max()) {
        *count = 0;
        return false;
    }
    *length = static_cast<DWORD>(*count) * static_cast<DWORD>(sizeof(Record));
    return true;
}

template <typename Record>
int32_t records_in(DWORD bytes) {
    return static_cast<int32_t>(bytes / sizeof(Record));
}

template <typename Record, DWORD Code>
uint32_t take(CanHandleRecord *record, Record *frames, int32_t *count) {
    DWORD length = 0;
    if (!byte_length(frames, count, &length)) return TELVO_INVALID_PARAMETER;
    DWORD bytes = 0;
    const uint32_t result =
        device_request(static_cast<HANDLE>(record->device), {Code, frames, length, frames, length}, nullptr, &bytes);
    *count = records_in<Record>(bytes);
    return result;
}

template <typename Record, DWORD Code>
uint32_t read(CanHandleRecord *record, Record *frames, int32_t *count, OVERLAPPED *overlapped) {
    DWORD length = 0;
    if (!byte_length(frames, count, &length)) return TELVO_INVALID_PARAMETER;
    DWORD bytes = 0;
    const TimeLimit limit{handle_timeouts(record).read, TELVO_RX_TIMEOUT};
    const uint32_t result = device_request(static_cast<HANDLE>(record->device), {Code, nullptr, 0, frames, length},
                                           overlapped, &bytes, limit);
    *count = records_in<Record>(bytes);
    return result;
}

// Send and write: the driver returns count x record size for the frames it accepted, although
// nothing flows back; accepting none is reported as busy. A send does not wait for the bus, so
// it has no time limit; a write waits up to the handle's write timeout.
template <typename Record, DWORD Code>
uint32_t transmit(CanHandleRecord *record, Record *frames, int32_t *count, OVERLAPPED *overlapped, TimeLimit limit) {
    DWORD length = 0;
    if (!byte_length(frames, count, &length)) return TELVO_INVALID_PARAMETER;
    DWORD bytes = 0;
    uint32_t result = device_request(static_cast<HANDLE>(record->device), {Code, frames, length, nullptr, 0},
                                     overlapped, &bytes, limit);
    *count = records_in<Record>(bytes);
    if (result == TELVO_SUCCESS && bytes == 0) result = TELVO_CONTR_BUSY;
    return result;
}

template <typename Record, DWORD Code>
uint32_t write(CanHandleRecord *record, Record *frames, int32_t *count, OVERLAPPED *overlapped) {
    return transmit<Record, Code>(record, frames, count, overlapped, {handle_timeouts(record).write, TELVO_TX_TIMEOUT});
}

template <typename Record, DWORD Code>
uint32_t send(CanHandleRecord *record, Record *frames, int32_t *count) {
    return transmit<Record, Code>(record, frames, count, nullptr, {});
}

template <typename Record>
uint32_t overlapped_result(CanHandleRecord *record, OVERLAPPED *overlapped, int32_t *count, int32_t wait) {
    DWORD bytes = 0;
    uint32_t result = TELVO_SUCCESS;
    if (!GetOverlappedResult(static_cast<HANDLE>(record->device), overlapped, &bytes, wait ? TRUE : FALSE)) {
        result = map_error(GetLastError());
        if (result == TELVO_IO_INCOMPLETE) bytes = 0;
    }
    *count = records_in<Record>(bytes);
    return result;
}

uint32_t dev_take(CanHandleRecord *r, CanFrame *f, int32_t *c) { return take<CanFrame, CAN_IOC_TAKE>(r, f, c); }
uint32_t dev_read(CanHandleRecord *r, CanFrame *f, int32_t *c, struct _OVERLAPPED *o) {
    return read<CanFrame, CAN_IOC_READ>(r, f, c, o);
}
uint32_t dev_send(CanHandleRecord *r, CanFrame *f, int32_t *c) { return send<CanFrame, CAN_IOC_SEND>(r, f, c); }
uint32_t dev_write(CanHandleRecord *r, CanFrame *f, int32_t *c, struct _OVERLAPPED *o) {
    return write<CanFrame, CAN_IOC_WRITE>(r, f, c, o);
}
uint32_t dev_result(CanHandleRecord *r, struct _OVERLAPPED *o, int32_t *c, int32_t w) {
    return overlapped_result<CanFrame>(r, o, c, w);
}
uint32_t dev_take_t(CanHandleRecord *r, CanFrameT *f, int32_t *c) { return take<CanFrameT, CAN_IOC_TAKE_T>(r, f, c); }
uint32_t dev_read_t(CanHandleRecord *r, CanFrameT *f, int32_t *c, struct _OVERLAPPED *o) {
    return read<CanFrameT, CAN_IOC_READ_T>(r, f, c, o);
}
uint32_t dev_send_t(CanHandleRecord *r, CanFrameT *f, int32_t *c) { return send<CanFrameT, CAN_IOC_SEND_T>(r, f, c); }
uint32_t dev_write_t(CanHandleRecord *r, CanFrameT *f, int32_t *c, struct _OVERLAPPED *o) {
    return write<CanFrameT, CAN_IOC_WRITE_T>(r, f, c, o);
}
uint32_t dev_result_t(CanHandleRecord *r, struct _OVERLAPPED *o, int32_t *c, int32_t w) {
    return overlapped_result<CanFrameT>(r, o, c, w);
}
uint32_t dev_take_x(CanHandleRecord *r, CanFrameX *f, int32_t *c) { return take<CanFrameX, CAN_IOC_TAKE_X>(r, f, c); }
uint32_t dev_read_x(CanHandleRecord *r, CanFrameX *f, int32_t *c, struct _OVERLAPPED *o) {
    return read<CanFrameX, CAN_IOC_READ_X>(r, f, c, o);
}
uint32_t dev_send_x(CanHandleRecord *r, CanFrameX *f, int32_t *c) { return send<CanFrameX, CAN_IOC_SEND_X>(r, f, c); }
uint32_t dev_write_x(CanHandleRecord *r, CanFrameX *f, int32_t *c, struct _OVERLAPPED *o) {
    return write<CanFrameX, CAN_IOC_WRITE_X>(r, f, c, o);
}
uint32_t dev_result_x(CanHandleRecord *r, struct _OVERLAPPED *o, int32_t *c, int32_t w) {
    return overlapped_result<CanFrameX>(r, o, c, w);
}

constexpr CanOpsTable kDriverBackend = {
    .close = canDevClose,
    .overlapped_result = dev_result,
    .take = dev_take,
    .read = dev_read,
    .send = dev_send,
    .write = dev_write,
    .status = canDevStatus,
    .ioctl = canDevIoctl,
    .take_t = dev_take_t,
    .read_t = dev_read_t,
    .send_t = dev_send_t,
    .write_t = dev_write_t,
    .overlapped_result_t = dev_result_t,
    .take_x = dev_take_x,
    .read_x = dev_read_x,
    .send_x = dev_send_x,
    .write_x = dev_write_x,
    .overlapped_result_x = dev_result_x,
    .reserved = {},
};

}  // namespace

const CanOpsTable &driver_backend() { return kDriverBackend; }

uint32_t canDevStatus(CanHandleRecord *record, CanStatusInfo *status) {
    CanStatusRequest request{};
    request.sub_code = CAN_STATUS_SUB_STATUS;
    DWORD bytes = 0;
    const uint32_t result =
        device_request(static_cast<HANDLE>(record->device),
                       {CAN_IOC_STATUS, &request, sizeof request, &request, sizeof request}, nullptr, &bytes);
    if (result != TELVO_SUCCESS) return result;
    const CanStatusAnswer &answer = request.u.status;
    status->hw_version = answer.hw_version;
    status->fw_version = answer.fw_version;
    status->drv_version = answer.drv_version;
    status->board_status = (static_cast<uint32_t>(answer.ctrl_type) << 24) | answer.board_status;
    static_assert(sizeof status->board_id == sizeof answer.board_id);
    std::memcpy(status->board_id, answer.board_id, sizeof status->board_id - 1);
    status->board_id[sizeof status->board_id - 1] = '\0';
    status->features = answer.features;
    return TELVO_SUCCESS;
}

}  // namespace telvo
