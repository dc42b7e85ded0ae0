// The client side of the block transfers: block download writes an object, block upload reads
// one and falls back to a segmented or expedited upload when the server does no blocks.
#include "block_transfer.h"

using namespace praven;

namespace {

constexpr uint8_t kDownloadRequest = 0xC0;
constexpr uint8_t kUploadRequest = 0xA0;
constexpr uint8_t kAnswerMask = 0xE3;  // command specifier and sub-command

}  // namespace

extern "C" int32_t canCalClientBlockDownload(CalHandle *handle, uint32_t multiplexer, const uint8_t *buffer,
                                             int32_t length) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!(handle->flags & CAL_FLAG_BLOCK)) return CAL_NOT_AVAILABLE;
    if (length <= 0 || !buffer) return CAL_INVALID_PARAMETER;
    const uint32_t mux = multiplexer;
    const bool no_size = (handle->flags & CAL_FLAG_NO_SIZE) != 0;
    const bool want_crc = (handle->flags & CAL_FLAG_CRC) != 0;

    uint8_t request[8] = {static_cast<uint8_t>(kDownloadRequest | (want_crc ? kCrcBit : 0) |
                                               (no_size ? 0 : kBlockSizeBit))};
    put_mux(request, mux);
    if (!no_size) put_le32(request + 4, static_cast<uint32_t>(length));
    uint8_t answer[8];
    int32_t answer_length = 0;
    const Clock::time_point asked = Clock::now();
    int32_t r = canCalWriteRead(handle, request, 8, answer, &answer_length);
    if (r == CAL_SUCCESS) r = await_answer(handle, mux, asked);
    if (r != CAL_SUCCESS) return abort_receive_failure(handle, mux, r);

    const uint8_t a = handle->rx.data[0];
    if (is_abort(a)) return CAL_SDO_PEER_ABORT;
    if ((a & kAnswerMask) != kUploadRequest || frame_bytes(handle->rx) != 8) {
        abort_transfer(handle, mux, CAL_ABORT_COMMAND);
        return CAL_SDO_BAD_ANSWER;
    }
    const bool crc = want_crc && (a & kCrcBit);
    return send_blocks(handle, mux, buffer, length, handle->rx.data[4], crc);
}

extern "C" int32_t canCalClientBlockUpload(CalHandle *handle, uint32_t multiplexer, uint8_t *buffer,
                                           int32_t *length) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!(handle->flags & CAL_FLAG_BLOCK)) return CAL_NOT_AVAILABLE;
    if (!length || *length < 0 || !buffer) return CAL_INVALID_PARAMETER;
    const uint32_t mux = multiplexer;
    const bool want_crc = (handle->flags & CAL_FLAG_CRC) != 0;

    const Clock::time_point asked = Clock::now();
    if (!(multiplexer & CAL_MUX_ANSWER_HELD)) {
        uint8_t request[8] = {static_cast<uint8_t>(kUploadRequest | (want_crc ? kCrcBit : 0))};
        put_mux(request, mux);
        request[4] = kMaxBlock;
        uint8_t answer[8];
        int32_t answer_length = 0;
        const int32_t r = canCalWriteRead(handle, request, 8, answer, &answer_length);
        if (r != CAL_SUCCESS) return abort_receive_failure(handle, mux, r);
    }
    if (const int32_t r = await_answer(handle, mux, asked); r != CAL_SUCCESS)
        return abort_receive_failure(handle, mux, r);

    const uint8_t a = handle->rx.data[0];
    const bool whole = frame_bytes(handle->rx) == 8;
    if (is_abort(a)) return CAL_SDO_PEER_ABORT;
    if (!((a & 0xE1) == kCsBlockDownload && whole)) {
        // A plain initiate upload answer: the server does no blocks; the answer serves the
        // segmented or expedited upload without a new request.
        if ((a & kCsMask) == kCsInitiateUpload && whole)
            return canCalClientUpload(handle, multiplexer | CAL_MUX_ANSWER_HELD, buffer, length);
        abort_transfer(handle, mux, CAL_ABORT_COMMAND);
        return CAL_SDO_BAD_ANSWER;
    }
    const bool crc = want_crc && (a & kCrcBit);
    if (a & kBlockSizeBit) {
        const auto announced = static_cast<int32_t>(get_le32(handle->rx.data + 4));
        if (announced > *length) {
            // As in canCalClientUpload: a reported size leaves the transfer open.
            if (multiplexer & CAL_MUX_REPORT_SIZE) {
                *length = announced;
                return CAL_SDO_SIZE_NEEDED;
            }
            *length = 0;
            abort_transfer(handle, mux, CAL_ABORT_NO_MEMORY);
            return CAL_SDO_TOO_LARGE;
        }
    }
    const uint8_t start[8] = {kBlockStart};
    canCalSend(handle, start, 8);
    return receive_blocks(handle, mux, buffer, length, crc);
}
