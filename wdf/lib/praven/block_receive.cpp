// The receiving side of a block transfer: sub-blocks taken in blocking reads of many records,
// acknowledged when full or when the data's last segment came. A segment out of sequence means
// that the one expected was lost or damaged on the way (one sender's frames keep their order):
// the segments received in order are acknowledged at once, and the sender repeats the rest in a
// smaller sub-block; a lost last segment of a sub-block, which no later one reveals, is
// acknowledged when nothing more came for a short while. The block size grows back with every
// sub-block that comes whole.
#include <algorithm>

#include "block_transfer.h"
#include "stall_reader.h"

namespace praven {
namespace {

int32_t acknowledge(CalHandle *h, int in_order, int block_size) {
    const uint8_t frame[8] = {kSubBlockAnswer, static_cast<uint8_t>(in_order), static_cast<uint8_t>(block_size)};
    return canCalWrite(h, frame, 8);
}

// Why a sub-block is acknowledged.
enum class Ack {
    whole,    // all its segments, or up to the data's last, came in order
    lost,     // a segment out of sequence: the one after those in order was lost or damaged
    stalled,  // nothing more came for a while: the one after those in order is lost or late
};

// The sub-block being received and what is known of the one before.
struct SubBlock {
    int block_size = kMaxBlock;  // segments announced for it
    int in_order = 0;            // taken in order so far
    bool under_way = false;      // a segment of it came
    // After an acknowledgement before the end of a sub-block, the rest of that one may still
    // come (it was on its way): sequence numbers from `stale_from` up to `stale_to`, not falling,
    // before the first segment of the new one. They are passed over.
    int stale_from = 1, stale_to = 0;
    int fruitless = 0;  // sub-blocks in a row acknowledged with no segment in order
    uint8_t last_two[2] = {};  // the sequence numbers of the last two frames received

    bool stale(int sequence) {
        if (in_order != 0 || sequence < stale_from || sequence > stale_to) return false;
        stale_from = sequence;
        return true;
    }
    void received(int sequence) {
        last_two[0] = last_two[1];
        last_two[1] = static_cast<uint8_t>(sequence);
    }
};

}  // namespace

int32_t receive_blocks(CalHandle *h, uint32_t mux, uint8_t *buffer, int32_t *length, bool crc) {
    StallReader reader(h);
    CanFrame records[kMaxBlock];
    const int64_t end = *length;
    int64_t position = 0;
    SubBlock b;
    bool last = false;
    uint8_t last_data[7] = {};
    uint16_t sum = 0;

    // The receive ends inside a sub-block: what the sender had already sent of it still comes.
    // Those records of the batch read from `from` on go with it; the handle's later reads pass
    // over the others (SubBlockRest).
    auto leave_rest = [&](int from, int count) {
        SubBlockRest &rest = state_of(h)->rest;
        rest.after[0] = b.last_two[0];
        rest.after[1] = b.last_two[1];
        rest.to = static_cast<uint8_t>(std::max(b.block_size, b.stale_to));
        for (int i = from; i < count && rest.expected(); ++i) rest.continued_by(records[i]);
    };

    // Acknowledges the sub-block: whole, the next one may be larger; cut short, the next one is
    // no larger than what came in order, so that the rest of this one, numbered above that,
    // cannot pass for it should it still come. A second sub-block in a row without a segment in
    // order ends the transfer.
    auto acknowledge_sub_block = [&](Ack why) -> int32_t {
        int next = std::min(2 * b.block_size, kMaxBlock);
        if (why == Ack::whole) {
            b.stale_from = 1;
            b.stale_to = 0;
        } else {
            if (b.in_order == 0 && b.fruitless++ > 0) {
                abort_transfer(h, mux, CAL_ABORT_SEQUENCE);
                return CAL_SDO_PEER_ABORT;
            }
            next = std::max(b.in_order, 1);
            // The segment after those in order does not come again when it was lost or damaged;
            // only a late one still may.
            b.stale_from = std::max(b.in_order + (why == Ack::lost ? 2 : 1), 2);
            b.stale_to = b.block_size;
        }
        const int32_t a = acknowledge(h, b.in_order, next);
        if (a != CAL_SUCCESS) return a;
        reader.restart();
        b.block_size = next;
        b.in_order = 0;
        b.under_way = false;
        return CAL_SUCCESS;
    };

    while (!last) {
        int32_t count = kMaxBlock;
        uint32_t error = TELVO_SUCCESS;
        switch (reader.read(records, &count, &error)) {
            case StallReader::Outcome::frames: break;
            case StallReader::Outcome::stalled:
                if (b.under_way) {
                    if (const int32_t a = acknowledge_sub_block(Ack::stalled); a != CAL_SUCCESS) {
                        leave_rest(0, 0);
                        return a;
                    }
                }
                continue;
            case StallReader::Outcome::silent: return abort_receive_failure(h, mux, canCalMapError(error));
            case StallReader::Outcome::failed: {
                const int32_t r = abort_receive_failure(h, mux, canCalMapError(error));
                leave_rest(0, 0);
                return r;
            }
        }
        for (int i = 0; i < count && !last; ++i) {
            const uint8_t s = records[i].data[0];
            if (s == kCsAbort) {
                h->rx = records[i];  // where canCalGetAbortCode finds it
                return CAL_SDO_PEER_ABORT;
            }
            const int sequence = s & 0x7F;
            b.received(sequence);
            if (b.stale(sequence)) continue;
            // The segment just taken once more (a frame a node may receive twice): nothing new.
            if (b.in_order > 0 && s == b.in_order) continue;
            b.under_way = true;
            if (sequence != b.in_order + 1) {
                if (const int32_t a = acknowledge_sub_block(Ack::lost); a != CAL_SUCCESS) {
                    leave_rest(i + 1, count);
                    return a;
                }
                continue;
            }
            ++b.in_order;
            b.fruitless = 0;
            if (s & kSegmentLast) {
                // Its data is taken with the end frame, which says how much of it counts.
                last = true;
                std::memcpy(last_data, records[i].data + 1, 7);
            } else {
                if (position + 7 > end) {
                    abort_transfer(h, mux, CAL_ABORT_NO_MEMORY);
                    leave_rest(i + 1, count);
                    return CAL_SDO_TOO_LARGE;
                }
                std::memcpy(buffer + position, records[i].data + 1, 7);
                if (crc) sum = canCalCalcCRC(buffer + position, 7, sum);
                position += 7;
            }
            if (last || b.in_order == b.block_size) {
                if (const int32_t a = acknowledge_sub_block(Ack::whole); a != CAL_SUCCESS) return a;
            }
        }
    }

    // The end frame.
    for (;;) {
        int32_t count = 1;
        uint32_t error = TELVO_SUCCESS;
        const StallReader::Outcome got = reader.read(&h->rx, &count, &error);
        if (got == StallReader::Outcome::frames) break;
        if (got != StallReader::Outcome::stalled) return abort_receive_failure(h, mux, canCalMapError(error));
    }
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
