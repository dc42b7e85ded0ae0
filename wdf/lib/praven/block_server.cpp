// The server side of the block transfers, answering the request that the last server wait left
// in the receive frame: block upload receives the data of a client's block download, block
// download sends the data of a client's block upload.
#include "block_transfer.h"

using namespace praven;

namespace {

constexpr uint8_t kUploadAnswer = 0xA0;       // to a block download: blocks of 127 welcome
constexpr uint8_t kDownloadAnswer = 0xC0;     // to a block upload
constexpr uint8_t kStartMask = 0xE3;

}  // namespace

extern "C" int32_t canCalServerBlockUpload(CalHandle *handle, uint8_t *buffer, int32_t *length) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (!length || *length < 0 || !buffer) return CAL_INVALID_PARAMETER;
    const uint8_t r = handle->rx.data[0];
    if (!is_block_download_request(r)) return CAL_SDO_UNEXPECTED;
    const uint32_t mux = get_mux(handle->rx.data);
    // The announced size is not looked at: data that does not fit is refused when it comes.
    const bool crc = (handle->flags & CAL_FLAG_CRC) && (r & kCrcBit);
    uint8_t answer[8] = {static_cast<uint8_t>(kUploadAnswer | (crc ? kCrcBit : 0))};
    put_mux(answer, mux);
    answer[4] = kMaxBlock;
    const int32_t written = canCalWrite(handle, answer, 8);
    if (written != CAL_SUCCESS) return written;
    return receive_blocks(handle, mux, buffer, length, crc);
}

extern "C" int32_t canCalServerBlockDownload(CalHandle *handle, const uint8_t *buffer, int32_t length) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (length < 0 || (length > 0 && !buffer)) return CAL_INVALID_PARAMETER;
    const uint8_t r = handle->rx.data[0];
    if (!is_block_upload_request(r)) return CAL_SDO_UNEXPECTED;
    const uint32_t mux = get_mux(handle->rx.data);
    const int block_size = handle->rx.data[4];
    const bool crc = (handle->flags & CAL_FLAG_CRC) && (r & kCrcBit);
    const bool no_size = (handle->flags & CAL_FLAG_NO_SIZE) != 0;

    uint8_t answer[8] = {static_cast<uint8_t>(kDownloadAnswer | (no_size ? 0 : kBlockSizeBit) | (crc ? kCrcBit : 0))};
    put_mux(answer, mux);
    if (!no_size) put_le32(answer + 4, static_cast<uint32_t>(length));
    // What came after the request stays: a client's abort that is already waiting ends the
    // transfer here instead of being discarded.
    const int32_t sent = canCalSend(handle, answer, 8);
    if (sent != CAL_SUCCESS) return abort_receive_failure(handle, mux, sent);
    const uint32_t got = read_rx(handle);
    if (got != TELVO_SUCCESS) return abort_receive_failure(handle, mux, canCalMapError(got));

    const uint8_t s = handle->rx.data[0];
    if (is_abort(s)) return CAL_SDO_PEER_ABORT;
    if ((s & kStartMask) != kBlockStart || frame_bytes(handle->rx) != 8) {
        abort_transfer(handle, mux, CAL_ABORT_COMMAND);
        return CAL_SDO_BAD_ANSWER;
    }
    return send_blocks(handle, mux, buffer, length, block_size, crc);
}
