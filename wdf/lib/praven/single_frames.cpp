// Single frames on an SDO handle: data frames on the transmit identifier, remote frames on the
// receive identifier, reads into the receive frame, and the remote-request handle.
#include <cstring>
#include <new>

#include "cal_handle.h"
#include "handle_memory.h"

namespace praven {

uint32_t send_tx(CalHandle *h) {
    int32_t n = 1;
    return canSend(h->net, &h->tx, &n);
}

uint32_t write_tx(CalHandle *h) {
    int32_t n = 1;
    return canWrite(h->net, &h->tx, &n, nullptr);
}

namespace {

// Whether the frame just read into the receive frame is the rest of a sub-block, to be passed
// over; any other frame ends the rest.
bool rest_of_sub_block(CalHandle *h) {
    SubBlockRest &rest = state_of(h)->rest;
    if (!rest.expected()) return false;
    if (rest.continued_by(h->rx)) return true;
    rest = {};
    return false;
}

}  // namespace

uint32_t read_rx(CalHandle *h) {
    for (;;) {
        int32_t n = 1;
        const uint32_t r = canRead(h->net, &h->rx, &n, nullptr);
        if (r != TELVO_SUCCESS) {
            state_of(h)->rest = {};  // silence: nothing more of it is on its way
            return r;
        }
        if (!rest_of_sub_block(h)) return r;
    }
}

uint32_t read_rx_until(CalHandle *h, std::chrono::steady_clock::time_point since) {
    int32_t timeout = 0;
    if (canIoctl(h->net, CANCMD_GET_RX_TIMEOUT, &timeout) != TELVO_SUCCESS || timeout <= 0) return read_rx(h);
    using namespace std::chrono;
    const auto spent = duration_cast<milliseconds>(steady_clock::now() - since).count();
    if (spent >= timeout) return TELVO_RX_TIMEOUT;
    int32_t left = timeout - static_cast<int32_t>(spent);
    if (canIoctl(h->net, CANCMD_SET_RX_TIMEOUT, &left) != TELVO_SUCCESS) return read_rx(h);
    const uint32_t r = read_rx(h);
    canIoctl(h->net, CANCMD_SET_RX_TIMEOUT, &timeout);
    return r;
}

uint32_t flush_rx(CalHandle *h) {
    state_of(h)->rest = {};
    return canIoctl(h->net, CANCMD_FLUSH_RX, nullptr);
}

CalHandle *new_handle() {
    static_assert(sizeof(HandleState) <= kRecordSize && alignof(HandleState) <= alignof(std::max_align_t));
    void *record = take_record();
    return record ? &(new (record) HandleState{})->handle : nullptr;
}

void free_handle(CalHandle *h) {
    static_assert(std::is_trivially_destructible_v<HandleState>);
    give_back_record(state_of(h));
}

bool fill_tx(CalHandle *h, const uint8_t *data, int32_t length) {
    if (length < 0) return false;
    const int32_t count = length >= 8 ? 8 : length;
    if (count > 0 && data == nullptr) return false;
    h->tx.len = static_cast<uint8_t>(length & 0xFF);
    if (count > 0) std::memcpy(h->tx.data, data, static_cast<size_t>(count));
    return true;
}

namespace {

constexpr uint8_t kReportedLength = CAN_LEN_RTR | CAN_LEN_DLC_MASK;  // DLC and remote bit

void report_rx(const CalHandle *h, uint8_t *data, int32_t *length) {
    std::memcpy(data, h->rx.data, sizeof h->rx.data);
    *length = h->rx.len & kReportedLength;
}

}  // namespace
}  // namespace praven

using namespace praven;

extern "C" int32_t canCalSend(CalHandle *handle, const uint8_t *data, int32_t length) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (length < 0) return CAL_INVALID_PARAMETER;
    if (length & CAN_LEN_RTR) {
        if (!id_present(handle->rx_id) || !(handle->flags & CAL_FLAG_REMOTE)) return CAL_INVALID_PARAMETER;
        handle->rx.id = static_cast<uint32_t>(handle->rx_id);
        handle->rx.len = static_cast<uint8_t>((length & CAN_LEN_DLC_MASK) | CAN_LEN_RTR);
        int32_t n = 1;
        return canCalMapError(canSend(handle->net, &handle->rx, &n));
    }
    if (!id_present(handle->tx_id) || !fill_tx(handle, data, length)) return CAL_INVALID_PARAMETER;
    return canCalMapError(send_tx(handle));
}

extern "C" int32_t canCalWrite(CalHandle *handle, const uint8_t *data, int32_t length) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!id_present(handle->tx_id) || !fill_tx(handle, data, length)) return CAL_INVALID_PARAMETER;
    return canCalMapError(write_tx(handle));
}

extern "C" int32_t canCalUpdate(CalHandle *handle, const uint8_t *data, int32_t length) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!id_present(handle->tx_id) || !fill_tx(handle, data, length)) return CAL_INVALID_PARAMETER;
    constexpr uint16_t answered = CAL_FLAG_RTR_HANDLE | CAL_FLAG_RTR_ANSWER;
    if ((handle->flags & answered) != answered) return CAL_SUCCESS;
    if (canIoctl(handle->rtr, CANCMD_OBJ_UPDATE, &handle->tx) == TELVO_SUCCESS) return CAL_SUCCESS;
    return canCalMapError(canIoctl(handle->rtr, CANCMD_OBJ_UPDATE_LEGACY, &handle->tx));
}

extern "C" int32_t canCalSendRTR(CalHandle *handle) { return canCalSend(handle, nullptr, CAN_LEN_RTR); }

// Only a remote request for the handle's own transmit identifier is taken: its length byte and
// data land in the transmit frame, whose identifier stays the handle's.
extern "C" int32_t canCalWaitRTR(CalHandle *handle) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!(handle->flags & CAL_FLAG_RTR_HANDLE)) return CAL_INVALID_PARAMETER;
    for (;;) {
        CanFrame request{};
        int32_t n = 1;
        const uint32_t r = canRead(handle->rtr, &request, &n, nullptr);
        if (r != TELVO_SUCCESS) return canCalMapError(r);
        if (n != 1 || request.id != handle->tx.id) continue;
        handle->tx.len = request.len;
        std::memcpy(handle->tx.data, request.data, sizeof request.data);
        return CAL_SUCCESS;
    }
}

extern "C" int32_t canCalTake(CalHandle *handle, uint8_t *data, int32_t *length) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!id_present(handle->rx_id) || !data || !length) return CAL_INVALID_PARAMETER;
    int32_t n = 1;
    uint32_t r = canTake(handle->net, &handle->rx, &n);
    while (r == TELVO_SUCCESS && n == 1 && rest_of_sub_block(handle)) {
        n = 1;
        r = canTake(handle->net, &handle->rx, &n);
    }
    report_rx(handle, data, length);
    if (r == TELVO_SUCCESS && n == 0) return CAL_NO_FRAME;
    return canCalMapError(r);
}

extern "C" int32_t canCalRead(CalHandle *handle, uint8_t *data, int32_t *length) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!id_present(handle->rx_id) || !data || !length) return CAL_INVALID_PARAMETER;
    const uint32_t r = read_rx(handle);
    if (r != TELVO_SUCCESS) return canCalMapError(r);
    report_rx(handle, data, length);
    return CAL_SUCCESS;
}

extern "C" int32_t canCalReadRem(CalHandle *handle, uint8_t *data, int32_t *length) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!(handle->flags & CAL_FLAG_REMOTE) || !id_present(handle->rx_id) || !data || !length)
        return CAL_INVALID_PARAMETER;
    int32_t n = 1;
    canTake(handle->net, &handle->rx, &n);  // a stale frame must not pass for the answer
    constexpr uint16_t with_length = CAL_FLAG_REMOTE_DLC | CAL_FLAG_REMOTE;
    const int32_t dlc = (handle->flags & with_length) == with_length ? (*length & CAN_LEN_DLC_MASK) : 0;
    const int32_t sent = canCalSend(handle, nullptr, CAN_LEN_RTR | dlc);
    if (sent != CAL_SUCCESS) return sent;
    return canCalRead(handle, data, length);
}

extern "C" int32_t canCalWriteRead(CalHandle *handle, const uint8_t *data, int32_t length, uint8_t *dataOut,
                                   int32_t *lengthOut) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!id_present(handle->tx_id) || !id_present(handle->rx_id) || !dataOut || !lengthOut)
        return CAL_INVALID_PARAMETER;
    const uint32_t flushed = flush_rx(handle);
    if (flushed != TELVO_SUCCESS) return canCalMapError(flushed);
    const int32_t sent = canCalSend(handle, data, length);
    if (sent != CAL_SUCCESS) return sent;
    return canCalRead(handle, dataOut, lengthOut);
}

extern "C" int32_t canCalAbort(CalHandle *handle) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    canIoctl(handle->net, CANCMD_ABORT_RX, nullptr);
    canIoctl(handle->net, CANCMD_ABORT_TX, nullptr);
    return CAL_SUCCESS;
}
