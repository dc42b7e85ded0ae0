// The receiving side of a block transfer: sub-blocks taken with one blocking read of up to the
// block size each, acknowledged when full or when the data's last segment came; a sequence error
// is answered by acknowledging what came in order and going on with a smaller block.
#include <algorithm>

#include "block_transfer.h"

namespace praven {
namespace {

int32_t acknowledge(CalHandle *h, int in_order, int block_size) {
    const uint8_t frame[8] = {kSubBlockAnswer, static_cast<uint8_t>(in_order), static_cast<uint8_t>(block_size)};
    return canCalWrite(h, frame, 8);
}

// After an abort inside a sub-block, the sender's segments that were on their way still come:
// they are taken and dropped here, up to the end of the sub-block (its block size or the data's
// last segment), so that the next server wait does not take them for requests. `next` is the
// sequence number the first of them carries. Each read is bounded by the receive timeout. A
// sender that stopped at the abort sends its next request instead: the first frame that does not
// continue the sub-block ends the drop and stays in the receive frame for the next read.
void drop_rest_of_sub_block(CalHandle *h, CanFrame *records, int next, int block_size) {
    while (next <= block_size) {
        int32_t count = 1;
        if (canRead(h->net, records, &count, nullptr) != TELVO_SUCCESS || count != 1) return;
        const uint8_t s = records[0].data[0];
        if ((s & 0x7F) != next) {
            h->rx = records[0];
            state_of(h)->held = true;
            return;
        }
        if (s & kSegmentLast) return;
        ++next;
    }
}

}  // namespace

int32_t receive_blocks(CalHandle *h, uint32_t mux, uint8_t *buffer, int32_t *length, bool crc) {
    CanFrame records[kMaxBlock];
    const int64_t end = *length;
    int64_t position = 0;
    int block_size = kMaxBlock;
    int in_order = 0;
    int retries = 0;
    bool last = false;
    uint8_t last_data[7] = {};
    uint16_t sum = 0;

    while (!last) {
        int32_t count = block_size;
        const uint32_t r = canRead(h->net, records, &count, nullptr);
        if (r != TELVO_SUCCESS) return abort_receive_failure(h, mux, canCalMapError(r));
        bool broken = false;
        for (int i = 0; i < count; ++i) {
            const uint8_t s = records[i].data[0];
            if (s == kCsAbort) {
                h->rx = records[i];  // where canCalGetAbortCode finds it
                return CAL_SDO_PEER_ABORT;
            }
            if ((s & 0x7F) != in_order + 1) {
                canCalWaitFrames(h, block_size);
                if (retries > 0) {
                    abort_transfer(h, mux, CAL_ABORT_SEQUENCE);
                    return CAL_SDO_PEER_ABORT;
                }
                if (in_order == 0) {
                    block_size = 1;
                    ++retries;
                } else {
                    block_size = in_order;
                }
                const int32_t a = acknowledge(h, in_order, block_size);
                if (a != CAL_SUCCESS) return a;
                in_order = 0;
                broken = true;
                break;
            }
            ++in_order;
            retries = 0;
            if (s & kSegmentLast) {
                last = true;
                std::memcpy(last_data, records[i].data + 1, 7);
                break;
            }
            if (position + 7 > end) {
                abort_transfer(h, mux, CAL_ABORT_NO_MEMORY);
                // The rest of the batch goes with the records; what the batch lacks is dropped.
                const bool ended = std::any_of(records + i + 1, records + count,
                                               [](const CanFrame &f) { return (f.data[0] & kSegmentLast) != 0; });
                if (!ended) drop_rest_of_sub_block(h, records, in_order + count - i, block_size);
                return CAL_SDO_TOO_LARGE;
            }
            std::memcpy(buffer + position, records[i].data + 1, 7);
            if (crc) sum = canCalCalcCRC(buffer + position, 7, sum);
            position += 7;
        }
        if (broken) continue;
        if (in_order == block_size || last) {
            const int32_t a = acknowledge(h, in_order, block_size);
            if (a != CAL_SUCCESS) return a;
            in_order = 0;
        }
    }

    const uint32_t r = read_rx(h);
    if (r != TELVO_SUCCESS) return abort_receive_failure(h, mux, canCalMapError(r));
    const uint8_t e = h->rx.data[0];
    if (is_abort(e)) return CAL_SDO_PEER_ABORT;
    if ((e & 0xE1) != kBlockEnd) {
        abort_transfer(h, mux, CAL_ABORT_COMMAND);
        return CAL_SDO_END_EXPECTED;
    }
    const int valid = 7 - ((e >> 2) & 7);
    if (position + valid > end) {
        abort_transfer(h, mux, CAL_ABORT_NO_MEMORY);
        return CAL_SDO_TOO_LARGE;
    }
    std::memcpy(buffer + position, last_data, static_cast<size_t>(valid));
    if (crc) sum = canCalCalcCRC(buffer + position, static_cast<uint32_t>(valid), sum);
    position += valid;
    *length = static_cast<int32_t>(position);
    if (crc && (static_cast<uint16_t>(h->rx.data[1] | (h->rx.data[2] << 8)) != sum)) {
        abort_transfer(h, mux, CAL_ABORT_CRC);
        return CAL_SDO_CRC;
    }
    const uint8_t done[8] = {kBlockEndAnswer};
    canCalWrite(h, done, 8);
    return CAL_SUCCESS;
}

}  // namespace praven
