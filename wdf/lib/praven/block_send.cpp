// The sending side of a block transfer: sub-blocks of up to 127 segments handed to telvo in one
// call each, resent from the first segment the receiver did not acknowledge, then the end frame
// with the CRC of the whole data.
#include "block_transfer.h"

namespace praven {
namespace {

// A receive that failed ends the transfer with the abort of its kind.
int32_t receive_failed(CalHandle *h, uint32_t mux, int32_t r) { return abort_receive_failure(h, mux, r); }

// Hands the filled records to telvo; what a full queue did not take goes out by a blocking write.
uint32_t send_records(CalHandle *h, CanFrame *records, int32_t count) {
    int32_t queued = count;
    const uint32_t r = canSend(h->net, records, &queued);
    if (r != TELVO_SUCCESS || queued >= count || queued < 0) return r;
    int32_t rest = count - queued;
    return canWrite(h->net, records + queued, &rest, nullptr);
}

}  // namespace

int32_t send_blocks(CalHandle *h, uint32_t mux, const uint8_t *data, int32_t length, int block_size, bool crc) {
    CanFrame records[kMaxBlock];
    for (int i = 0; i < kMaxBlock; ++i) {
        records[i] = CanFrame{};
        records[i].id = h->tx.id;
        records[i].len = 8;
        records[i].data[0] = static_cast<uint8_t>(i + 1);
    }

    int64_t position = 0;
    do {
        if (block_size <= 0 || block_size > kMaxBlock) {
            abort_transfer(h, mux, CAL_ABORT_BLOCK_SIZE);
            return CAL_SDO_BAD_ANSWER;
        }
        int filled = 0;
        if (length == 0) {
            // An empty object: one last segment without data.
            CanFrame &f = records[filled++];
            f.data[0] = static_cast<uint8_t>(1 | kSegmentLast);
            std::memset(f.data + 1, 0, 7);
        }
        for (int64_t p = position; filled < block_size && p < length;) {
            const int n = length - p < 7 ? static_cast<int>(length - p) : 7;
            CanFrame &f = records[filled++];
            f.data[0] = static_cast<uint8_t>(filled);
            std::memset(f.data + 1, 0, 7);
            std::memcpy(f.data + 1, data + p, static_cast<size_t>(n));
            p += n;
            if (p == length) f.data[0] |= kSegmentLast;
        }
        const uint32_t sent = send_records(h, records, filled);
        if (sent != TELVO_SUCCESS) return canCalMapError(sent);

        const uint32_t r = read_rx(h);
        if (r != TELVO_SUCCESS) return receive_failed(h, mux, canCalMapError(r));
        const uint8_t *answer = h->rx.data;
        if (answer[0] == kCsAbort) return CAL_SDO_PEER_ABORT;
        if (answer[0] != kSubBlockAnswer) {
            abort_transfer(h, mux, CAL_ABORT_COMMAND);
            return CAL_SDO_BAD_ANSWER;
        }
        // More acknowledged than sent would skip data that never left.
        if (answer[1] > filled) {
            abort_transfer(h, mux, CAL_ABORT_SEQUENCE);
            return CAL_SDO_BAD_ANSWER;
        }
        position += 7 * static_cast<int64_t>(answer[1]);
        block_size = answer[2];
    } while (position < length);

    const int last_bytes = length == 0 ? 0 : length % 7 == 0 ? 7 : length % 7;
    uint8_t end[8] = {static_cast<uint8_t>(kBlockEnd | ((7 - last_bytes) << 2))};
    if (crc) {
        const uint16_t sum = canCalCalcCRC(data, static_cast<uint32_t>(length), 0);
        end[1] = static_cast<uint8_t>(sum);
        end[2] = static_cast<uint8_t>(sum >> 8);
    }
    uint8_t got[8];
    int32_t got_length = 0;
    const int32_t r = canCalWriteRead(h, end, 8, got, &got_length);
    if (r != CAL_SUCCESS) return receive_failed(h, mux, r);
    const uint8_t a = h->rx.data[0];
    if (is_abort(a)) return CAL_SDO_PEER_ABORT;
    if ((a & 0xE3) != kBlockEndAnswer || frame_bytes(h->rx) != 8) {
        abort_transfer(h, mux, CAL_ABORT_COMMAND);
        return CAL_SDO_BAD_ANSWER;
    }
    if (h->rx.data[1] > block_size) {
        abort_transfer(h, mux, CAL_ABORT_SEQUENCE);
        return CAL_SDO_BAD_ANSWER;
    }
    return CAL_SUCCESS;
}

}  // namespace praven
