// The client side of the expedited and segmented transfers: upload reads an object from a
// server, download writes one.
#include "sdo_transfer.h"

using namespace praven;

namespace {

constexpr uint8_t kUploadRequest = 0x40;
constexpr uint8_t kUploadSegmentRequest = 0x60;
constexpr uint8_t kDownloadExpedited = 0x23;
constexpr uint8_t kDownloadExpeditedNoSize = 0x22;
constexpr uint8_t kDownloadSegmented = 0x21;
constexpr uint8_t kDownloadSegmentedNoSize = 0x20;

// The initiate answer must be whole: 8 bytes, or with short frames allowed at least `bytes`.
bool long_enough(const CalHandle *h, int bytes) {
    const int have = frame_bytes(h->rx);
    return have == 8 || ((h->flags & CAL_FLAG_SHORT_FRAMES) && have >= bytes);
}

}  // namespace

extern "C" int32_t canCalClientUpload(CalHandle *handle, uint32_t multiplexer, uint8_t *buffer, int32_t *length) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!id_present(handle->tx_id) || !id_present(handle->rx_id) || !length || *length < 0 ||
        (!buffer && !handle->consumer))
        return CAL_INVALID_PARAMETER;
    const int32_t size = *length;
    const uint32_t mux = multiplexer;

    const Clock::time_point asked = Clock::now();
    if (!(multiplexer & CAL_MUX_ANSWER_HELD)) {
        uint8_t request[8] = {kUploadRequest};
        put_mux(request, mux);
        uint8_t answer[8];
        int32_t n = 0;
        const int32_t r = canCalWriteRead(handle, request, 8, answer, &n);
        if (r != CAL_SUCCESS) return abort_receive_failure(handle, mux, r);
    }
    if (const int32_t r = await_answer(handle, mux, asked); r != CAL_SUCCESS)
        return abort_receive_failure(handle, mux, r);

    const uint8_t a = handle->rx.data[0];
    if (is_abort(a)) return CAL_SDO_PEER_ABORT;
    if ((a & kCsMask) != kCsInitiateUpload) {
        abort_transfer(handle, mux, CAL_ABORT_COMMAND);
        return CAL_SDO_BAD_ANSWER;
    }

    if (a & kExpedited) {
        const int n = expedited_bytes(a);
        if (!long_enough(handle, n + 4)) {
            abort_transfer(handle, mux, CAL_ABORT_COMMAND);
            return CAL_SDO_BAD_ANSWER;
        }
        if (size < n) {
            // The transfer is over with this answer: the server hears no abort.
            if (multiplexer & CAL_MUX_REPORT_SIZE) {
                *length = n;
                return CAL_SDO_SIZE_NEEDED;
            }
            *length = 0;
            return CAL_SDO_TOO_LARGE;
        }
        if (!consume(handle, buffer, 0, handle->rx.data + 4, n)) {
            abort_transfer(handle, mux, CAL_ABORT_CONSUMER);
            return CAL_SDO_CALLBACK;
        }
        *length = n;
        return CAL_SUCCESS;
    }

    if (frame_bytes(handle->rx) != 8) {
        abort_transfer(handle, mux, CAL_ABORT_COMMAND);
        return CAL_SDO_BAD_ANSWER;
    }
    if (a & kSizeGiven) {
        const uint32_t announced = get_le32(handle->rx.data + 4);
        if (announced > static_cast<uint32_t>(size)) {
            // A reported size leaves the transfer open, its answer in the receive frame: the
            // caller goes on with a buffer of that size (CAL_MUX_ANSWER_HELD) or aborts it.
            if (multiplexer & CAL_MUX_REPORT_SIZE) {
                *length = static_cast<int32_t>(announced);
                return CAL_SDO_SIZE_NEEDED;
            }
            *length = 0;
            abort_transfer(handle, mux, CAL_ABORT_NO_MEMORY);
            return CAL_SDO_TOO_LARGE;
        }
    }

    byte_count_set(handle, 0);
    uint8_t toggle = 0;
    int64_t received = 0;
    const int32_t request_dlc = (handle->flags & CAL_FLAG_SHORT_SEGMENT_REQUEST) ? 1 : 8;
    for (;;) {
        uint8_t request[8] = {static_cast<uint8_t>(kUploadSegmentRequest | toggle)};
        uint8_t answer[8];
        int32_t got = 0;
        const int32_t r = canCalWriteRead(handle, request, request_dlc, answer, &got);
        if (r != CAL_SUCCESS) return abort_receive_failure(handle, mux, r);

        if (const int32_t checked = check_segment(handle, mux, kCsSegmentDownload, toggle); checked != CAL_SUCCESS)
            return checked;
        const uint8_t s = handle->rx.data[0];
        const int n = segment_bytes(s);
        if (frame_bytes(handle->rx) < n + 1) {  // a segment claiming bytes it does not carry
            abort_transfer(handle, mux, CAL_ABORT_COMMAND);
            return CAL_SDO_UNEXPECTED;
        }
        if (received + n > size) {
            byte_count_add(handle, n);
            abort_transfer(handle, mux, CAL_ABORT_NO_MEMORY);
            return CAL_SDO_TOO_LARGE;
        }
        if (!consume(handle, buffer, received, handle->rx.data + 1, n)) {
            abort_transfer(handle, mux, CAL_ABORT_CONSUMER);
            return CAL_SDO_CALLBACK;
        }
        toggle ^= kToggle;
        byte_count_add(handle, n);
        received += n;
        if (s & kLastSegment) {
            *length = static_cast<int32_t>(received);
            return CAL_SUCCESS;
        }
    }
}

extern "C" int32_t canCalClientDownload(CalHandle *handle, uint32_t multiplexer, const uint8_t *buffer,
                                        int32_t length) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!id_present(handle->tx_id) || !id_present(handle->rx_id) || length <= 0 || (!buffer && !handle->provider))
        return CAL_INVALID_PARAMETER;
    const uint32_t mux = multiplexer;
    const bool no_size = (handle->flags & CAL_FLAG_NO_SIZE) != 0;
    CanFrame &tx = handle->tx;
    std::memset(tx.data, 0, sizeof tx.data);
    put_mux(tx.data, mux);
    tx.len = 8;

    if (length <= 4) {
        tx.data[0] = no_size ? kDownloadExpeditedNoSize
                             : static_cast<uint8_t>(kDownloadExpedited | ((4 - length) << 2));
        if (!provide(handle, buffer, 0, tx.data + 4, length)) {
            abort_transfer(handle, mux, CAL_ABORT_PROVIDER);
            return CAL_SDO_CALLBACK;
        }
    } else {
        tx.data[0] = no_size ? kDownloadSegmentedNoSize : kDownloadSegmented;
        if (!no_size) put_le32(tx.data + 4, static_cast<uint32_t>(length));
    }

    const Clock::time_point asked = Clock::now();
    uint32_t r = canCalClientExchange(handle);
    if (r != TELVO_SUCCESS) return abort_receive_failure(handle, mux, canCalMapError(r));
    if (const int32_t answered = await_answer(handle, mux, asked); answered != CAL_SUCCESS)
        return abort_receive_failure(handle, mux, answered);
    const int have = frame_bytes(handle->rx);
    if (!(have == 8 || ((handle->flags & CAL_FLAG_SHORT_FRAMES) && have >= 4))) {
        abort_transfer(handle, mux, CAL_ABORT_COMMAND);
        return CAL_SDO_BAD_ANSWER;
    }
    const uint8_t a = handle->rx.data[0];
    if (is_abort(a)) return CAL_SDO_PEER_ABORT;
    if ((a & kCsMask) != kCsUploadSegment) {
        abort_transfer(handle, mux, CAL_ABORT_COMMAND);
        return CAL_SDO_BAD_ANSWER;
    }
    if (length <= 4) return CAL_SUCCESS;

    byte_count_set(handle, 0);
    uint8_t toggle = 0;
    for (int32_t sent = 0; sent < length;) {
        const int n = length - sent < 7 ? length - sent : 7;
        const bool last = sent + n == length;
        std::memset(tx.data, 0, sizeof tx.data);
        if (!provide(handle, buffer, sent, tx.data + 1, n)) {
            abort_transfer(handle, mux, CAL_ABORT_PROVIDER);
            return CAL_SDO_CALLBACK;
        }
        tx.data[0] = static_cast<uint8_t>(((7 - n) << 1) | toggle | (last ? kLastSegment : 0));
        tx.len = 8;
        r = canCalClientExchange(handle);
        if (r != TELVO_SUCCESS) return abort_receive_failure(handle, mux, canCalMapError(r));
        if (const int32_t checked = check_segment(handle, mux, kCsInitiateDownload, toggle); checked != CAL_SUCCESS)
            return checked;
        toggle ^= kToggle;
        byte_count_add(handle, n);
        sent += n;
    }
    return CAL_SUCCESS;
}
