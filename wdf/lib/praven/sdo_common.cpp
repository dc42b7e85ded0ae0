// Abort frames, the progress query, the client's exchange of one request and its answer, and the
// movement of transfer data.
#include "sdo_transfer.h"

namespace praven {

void abort_transfer(CalHandle *h, uint32_t mux, uint32_t code) { canCalAbortDomain(h, mux, &code); }

int32_t check_segment(CalHandle *h, uint32_t mux, uint8_t cs, uint8_t toggle) {
    const uint8_t command = h->rx.data[0];
    if (is_abort(command)) return CAL_SDO_PEER_ABORT;
    if ((command & kCsMask) != cs) {
        abort_transfer(h, mux, CAL_ABORT_COMMAND);
        return CAL_SDO_UNEXPECTED;
    }
    if ((command & kToggle) != toggle) {
        abort_transfer(h, mux, CAL_ABORT_TOGGLE);
        return CAL_SDO_TOGGLE;
    }
    return CAL_SUCCESS;
}

int32_t abort_receive_failure(CalHandle *h, uint32_t mux, int32_t r) {
    abort_transfer(h, mux, r == CAL_RX_TIMEOUT ? CAL_ABORT_TIMEOUT : CAL_ABORT_LOCAL);
    return r;
}

bool provide(CalHandle *h, const uint8_t *buffer, int64_t offset, uint8_t *to, int count) {
    if (h->provider) return h->provider(to, static_cast<uint32_t>(count), h->provider_user) == 0;
    std::memcpy(to, buffer + offset, static_cast<size_t>(count));
    return true;
}

bool consume(CalHandle *h, uint8_t *buffer, int64_t offset, const uint8_t *from, int count) {
    if (h->consumer) return h->consumer(from, static_cast<uint32_t>(count), h->consumer_user) == 0;
    std::memcpy(buffer + offset, from, static_cast<size_t>(count));
    return true;
}

bool download_request_complete(const CanFrame &request) {
    const uint8_t r = request.data[0];
    int needed = 4;
    if (r & kExpedited)
        needed += expedited_bytes(r);
    else if (r & kSizeGiven)
        needed += 4;
    return frame_bytes(request) >= needed;
}

uint32_t canCalClientExchange(CalHandle *h) {
    uint32_t r = flush_rx(h);
    if (r == TELVO_SUCCESS) r = send_tx(h);
    if (r == TELVO_SUCCESS) r = read_rx(h);
    if (r == TELVO_SUCCESS) h->rx.len &= CAN_LEN_RTR | CAN_LEN_DLC_MASK;
    return r;
}

int32_t await_answer(CalHandle *h, uint32_t mux, Clock::time_point asked) {
    // A frame too short to carry the multiplexer is judged as an answer (and refused as too short).
    auto answers = [&] { return frame_bytes(h->rx) < 4 || get_mux(h->rx.data) == (mux & 0xFFFFFFu); };
    while (!answers()) {
        const uint32_t r = read_rx_until(h, asked);
        if (r != TELVO_SUCCESS) return canCalMapError(r);
    }
    return CAL_SUCCESS;
}

}  // namespace praven

using namespace praven;

extern "C" int32_t canCalAbortDomain(CalHandle *handle, uint32_t multiplexer, const uint32_t *abortCode) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!abortCode) return CAL_INVALID_PARAMETER;
    uint8_t frame[8] = {kCsAbort};
    put_mux(frame, multiplexer);
    put_le32(frame + 4, *abortCode);
    return canCalWrite(handle, frame, 8);
}

extern "C" int32_t canCalGetAbortCode(CalHandle *handle, uint32_t *abortCode) {
    if (!cal_valid(handle) || handle->rx.data[0] != kCsAbort) return CAL_NO_ABORT_FRAME;
    if (!abortCode) return CAL_INVALID_PARAMETER;
    *abortCode = get_le32(handle->rx.data + 4);
    return CAL_SUCCESS;
}

extern "C" int32_t canCalGetByteCount(CalHandle *handle, int32_t *count) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!count) return CAL_INVALID_PARAMETER;
    *count = byte_count_get(handle);
    return CAL_SUCCESS;
}
