// The server side of the expedited and segmented transfers: waiting for a request, then
// receiving the data of a download or sending the data of an upload. The request stays in the
// receive frame between the wait and the transfer.
#include "sdo_transfer.h"

using namespace praven;

namespace {

constexpr uint8_t kDownloadAnswer = 0x60;
constexpr uint8_t kSegmentAnswer = 0x20;
constexpr uint8_t kUploadExpedited = 0x43;
constexpr uint8_t kUploadExpeditedNoSize = 0x42;
constexpr uint8_t kUploadSegmented = 0x41;
constexpr uint8_t kUploadSegmentedNoSize = 0x40;
constexpr uint8_t kMaxBlockSize = 127;

bool request_long_enough(const CalHandle *h) {
    const int have = frame_bytes(h->rx);
    return have == 8 || ((h->flags & CAL_FLAG_SHORT_FRAMES) && have >= 4);
}

// Sends an answer frame: the command byte, then bytes 1-3 as given and 4-7 from `tail`.
int32_t answer(CalHandle *h, uint8_t command, uint32_t mux, const uint8_t tail[4]) {
    uint8_t frame[8] = {command};
    put_mux(frame, mux);
    std::memcpy(frame + 4, tail, 4);
    return canCalWrite(h, frame, 8);
}

int32_t segment_answer(CalHandle *h, uint8_t command) {
    const uint8_t frame[8] = {command};
    return canCalWrite(h, frame, 8);
}

// Reads the next frame of a server transfer; a failure ends the transfer with an abort.
int32_t read_next(CalHandle *h, uint32_t mux) {
    const uint32_t r = read_rx(h);
    if (r == TELVO_SUCCESS) return CAL_SUCCESS;
    return abort_receive_failure(h, mux, canCalMapError(r));
}

}  // namespace

extern "C" int32_t canCalServerWait(CalHandle *handle, uint32_t *multiplexer, int32_t *kind) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!multiplexer || !kind || !id_present(handle->rx_id)) return CAL_INVALID_PARAMETER;
    const uint32_t r = read_rx(handle);
    if (r != TELVO_SUCCESS) return canCalMapError(r);
    const uint32_t mux = get_mux(handle->rx.data);
    *multiplexer = mux;
    if (!request_long_enough(handle)) {
        abort_transfer(handle, mux, CAL_ABORT_COMMAND);
        return CAL_SDO_UNEXPECTED;
    }
    switch (handle->rx.data[0] & kCsMask) {
        case kCsInitiateUpload: *kind = CAL_KIND_UPLOAD; return CAL_SUCCESS;
        case kCsInitiateDownload: *kind = CAL_KIND_DOWNLOAD; return CAL_SUCCESS;
        case kCsAbort: return CAL_SDO_PEER_ABORT;
        default: abort_transfer(handle, mux, CAL_ABORT_COMMAND); return CAL_SDO_UNEXPECTED;
    }
}

extern "C" int32_t canCalServerWaitEx(CalHandle *handle, uint32_t *multiplexer, int32_t *kind, int32_t *size,
                                      uint8_t *data) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!(handle->flags & (CAL_FLAG_SDO | CAL_FLAG_BLOCK))) return CAL_NOT_AVAILABLE;
    if (!multiplexer || !kind || !size || !data) return CAL_INVALID_PARAMETER;
    const uint32_t r = read_rx(handle);
    if (r != TELVO_SUCCESS) return canCalMapError(r);
    const CanFrame &request = handle->rx;
    const uint32_t mux = get_mux(request.data);
    *multiplexer = mux;
    *size = 0;
    if (!request_long_enough(handle)) {
        abort_transfer(handle, mux, CAL_ABORT_COMMAND);
        return CAL_SDO_UNEXPECTED;
    }
    const uint8_t c = request.data[0];
    switch (c & kCsMask) {
        case kCsInitiateDownload:
            *kind = CAL_KIND_DOWNLOAD;
            if (!download_request_complete(request)) {
                abort_transfer(handle, mux, CAL_ABORT_COMMAND);
                return CAL_SDO_UNEXPECTED;
            }
            if (c & kExpedited) {
                *kind = CAL_KIND_EXPEDITED;
                if (c & kSizeGiven) {
                    *size = expedited_bytes(c);
                    std::memcpy(data, request.data + 4, static_cast<size_t>(*size));
                } else {
                    std::memcpy(data, request.data + 4, 4);
                }
            } else if (c & kSizeGiven) {
                *size = static_cast<int32_t>(get_le32(request.data + 4));
            }
            return CAL_SUCCESS;
        case kCsInitiateUpload:
            *kind = CAL_KIND_UPLOAD;
            return CAL_SUCCESS;
        case kCsAbort:
            return CAL_SDO_PEER_ABORT;
        case kCsBlockUpload:
            // The other frames of a block transfer, late or repeated, begin none.
            if (!is_block_upload_request(c)) break;
            *kind = CAL_KIND_BLOCK_UPLOAD;
            if (!(handle->flags & CAL_FLAG_BLOCK)) {
                abort_transfer(handle, mux, CAL_ABORT_COMMAND);
                return CAL_SDO_UNEXPECTED;
            }
            if (request.data[4] > kMaxBlockSize) {
                abort_transfer(handle, mux, CAL_ABORT_BLOCK_SIZE);
                return CAL_SDO_UNEXPECTED;
            }
            return CAL_SUCCESS;
        case kCsBlockDownload:
            if (!is_block_download_request(c)) break;
            *kind = CAL_KIND_BLOCK_DOWNLOAD;
            if (!(handle->flags & CAL_FLAG_BLOCK)) {
                abort_transfer(handle, mux, CAL_ABORT_COMMAND);
                return CAL_SDO_UNEXPECTED;
            }
            if (c & 0x02) *size = static_cast<int32_t>(get_le32(request.data + 4));
            return CAL_SUCCESS;
        default: break;
    }
    // No request of a new transfer.
    abort_transfer(handle, mux, CAL_ABORT_COMMAND);
    return CAL_SDO_UNEXPECTED;
}

extern "C" int32_t canCalServerUpload(CalHandle *handle, uint8_t *buffer, int32_t *length) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!length || *length < 0 || (!buffer && !handle->consumer)) return CAL_INVALID_PARAMETER;
    const uint8_t r = handle->rx.data[0];
    if ((r & kCsMask) != kCsInitiateDownload) return CAL_SDO_UNEXPECTED;  // the last wait held no download
    const uint32_t mux = get_mux(handle->rx.data);
    const int32_t size = *length;
    static constexpr uint8_t kZero[4] = {};

    if (!download_request_complete(handle->rx)) {
        abort_transfer(handle, mux, CAL_ABORT_COMMAND);
        return CAL_SDO_UNEXPECTED;
    }
    if (r & kExpedited) {
        const int n = expedited_bytes(r);
        if (size < n) {
            *length = 0;
            abort_transfer(handle, mux, CAL_ABORT_NO_MEMORY);
            return CAL_SDO_TOO_LARGE;
        }
        if (!consume(handle, buffer, 0, handle->rx.data + 4, n)) {
            abort_transfer(handle, mux, CAL_ABORT_CONSUMER);
            return CAL_SDO_CALLBACK;
        }
        *length = n;
        return answer(handle, kDownloadAnswer, mux, kZero);
    }
    if ((r & kSizeGiven) && get_le32(handle->rx.data + 4) > static_cast<uint32_t>(size)) {
        *length = 0;
        abort_transfer(handle, mux, CAL_ABORT_NO_MEMORY);
        return CAL_SDO_TOO_LARGE;
    }
    int32_t result = answer(handle, kDownloadAnswer, mux, kZero);
    if (result != CAL_SUCCESS) return result;

    uint8_t toggle = 0;
    int64_t received = 0;
    for (;;) {
        result = read_next(handle, mux);
        if (result != CAL_SUCCESS) return result;
        if (const int32_t checked = check_segment(handle, mux, kCsSegmentDownload, toggle); checked != CAL_SUCCESS)
            return checked;
        const uint8_t a = handle->rx.data[0];
        const int n = segment_bytes(a);
        if (frame_bytes(handle->rx) < n + 1) {  // a segment claiming bytes it does not carry
            abort_transfer(handle, mux, CAL_ABORT_COMMAND);
            return CAL_SDO_UNEXPECTED;
        }
        if (received + n > size) {
            abort_transfer(handle, mux, CAL_ABORT_NO_MEMORY);
            return CAL_SDO_TOO_LARGE;
        }
        if (!consume(handle, buffer, received, handle->rx.data + 1, n)) {
            abort_transfer(handle, mux, CAL_ABORT_CONSUMER);
            return CAL_SDO_CALLBACK;
        }
        received += n;
        result = segment_answer(handle, static_cast<uint8_t>(kSegmentAnswer | toggle));
        toggle ^= kToggle;
        if (result != CAL_SUCCESS) return result;
        if (a & kLastSegment) {
            *length = static_cast<int32_t>(received);
            return CAL_SUCCESS;
        }
    }
}

extern "C" int32_t canCalServerDownload(CalHandle *handle, const uint8_t *buffer, int32_t length) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (length < 0 || (length > 0 && !buffer && !handle->provider)) return CAL_INVALID_PARAMETER;
    if ((handle->rx.data[0] & kCsMask) != kCsInitiateUpload) return CAL_SDO_UNEXPECTED;  // no upload held
    const uint32_t mux = get_mux(handle->rx.data);
    const bool no_size = (handle->flags & CAL_FLAG_NO_SIZE) != 0;

    // An expedited answer carries 1 to 4 bytes; an empty object goes segmented, with the size 0
    // and one empty last segment.
    if (length > 0 && length <= 4) {
        uint8_t tail[4] = {};
        if (!provide(handle, buffer, 0, tail, length)) {
            abort_transfer(handle, mux, CAL_ABORT_PROVIDER);
            return CAL_SDO_CALLBACK;
        }
        const uint8_t command =
            no_size ? kUploadExpeditedNoSize : static_cast<uint8_t>(kUploadExpedited | ((4 - length) << 2));
        return answer(handle, command, mux, tail);
    }
    uint8_t tail[4] = {};
    if (!no_size) put_le32(tail, static_cast<uint32_t>(length));
    int32_t result = answer(handle, no_size ? kUploadSegmentedNoSize : kUploadSegmented, mux, tail);
    if (result != CAL_SUCCESS) return result;

    uint8_t toggle = 0;
    int32_t sent = 0;
    do {
        result = read_next(handle, mux);
        if (result != CAL_SUCCESS) return result;
        if (const int32_t checked = check_segment(handle, mux, kCsUploadSegment, toggle); checked != CAL_SUCCESS)
            return checked;
        const int n = length - sent < 7 ? length - sent : 7;
        const bool last = sent + n == length;
        uint8_t frame[8] = {};
        if (n > 0 && !provide(handle, buffer, sent, frame + 1, n)) {
            abort_transfer(handle, mux, CAL_ABORT_PROVIDER);
            return CAL_SDO_CALLBACK;
        }
        frame[0] = static_cast<uint8_t>(((7 - n) << 1) | toggle | (last ? kLastSegment : 0));
        result = canCalWrite(handle, frame, 8);
        toggle ^= kToggle;
        if (result != CAL_SUCCESS) return result;
        sent += n;
    } while (sent < length);
    return CAL_SUCCESS;
}
