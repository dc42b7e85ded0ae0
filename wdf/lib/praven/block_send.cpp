// The sending side of a block transfer: sub-blocks of up to 127 segments handed to telvo in one
// call each, resent from the first segment the receiver did not acknowledge, then the end frame
// with the CRC of the whole data.
#include <chrono>
#include <thread>

#include "block_transfer.h"

namespace praven {
namespace {

// Takes back the segments still waiting in the handle's transmit queue, and stops those with the
// controller where it still can: after an acknowledgement that came before the end of the
// sub-block, or an abort, the receiver ignores them, and the next sub-block or the abort must not
// wait behind them. The segments the controller had already taken come back a moment later, sent
// or stopped; a stopped one ends every frame of the handle queued by then, so the next frame waits
// until they are all back, looked at about once per frame time, up to the transmit timeout.
void withdraw_segments(CalHandle *h) {
    if (canIoctl(h->net, CANCMD_ABORT_TX, nullptr) != TELVO_SUCCESS) return;
    using Clock = std::chrono::steady_clock;
    const auto pace = std::chrono::microseconds(frame_time_us(h));
    const auto until = Clock::now() + std::chrono::milliseconds(h->tx_timeout);
    for (;;) {
        int32_t in_use = 0;  // entries of the handle not yet back
        if (canIoctl(h->net, CANCMD_GET_TX_FREE, &in_use) != TELVO_SUCCESS || in_use <= 0) return;
        if (h->tx_timeout > 0 && Clock::now() >= until) return;
        std::this_thread::sleep_for(pace);
    }
}

// Ends the transfer once segments were handed over: those still queued are withdrawn first, so
// that the abort goes out now.
int32_t abort_sending(CalHandle *h, uint32_t mux, uint32_t code, int32_t result) {
    withdraw_segments(h);
    abort_transfer(h, mux, code);
    return result;
}

// Hands the records to telvo, all of them: the transmit queue takes what has room, and while it
// is full the rest follows as room comes, checked about once per frame time. Gives up when no
// room came for the transmit timeout. telvo's result.
uint32_t hand_over(CalHandle *h, CanFrame *records, int32_t count) {
    using Clock = std::chrono::steady_clock;
    std::chrono::microseconds pace{0};  // looked up once the queue is found full
    const auto patience = std::chrono::milliseconds(h->tx_timeout);
    auto progress = Clock::now();
    for (int32_t done = 0; done < count;) {
        int32_t taken = count - done;
        const uint32_t r = canSend(h->net, records + done, &taken);
        if (r == TELVO_SUCCESS && taken > 0) {
            done += taken;
            progress = Clock::now();
            continue;
        }
        if (r != TELVO_SUCCESS && r != TELVO_CONTR_BUSY) return r;
        if (h->tx_timeout > 0 && Clock::now() - progress >= patience) return TELVO_TX_TIMEOUT;
        if (pace.count() == 0) pace = std::chrono::microseconds(frame_time_us(h));
        std::this_thread::sleep_for(pace);
    }
    return TELVO_SUCCESS;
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
        // A sub-block that did not go out leaves the receiver inside the transfer: it hears the
        // abort.
        const uint32_t sent = hand_over(h, records, filled);
        if (sent != TELVO_SUCCESS) return abort_sending(h, mux, CAL_ABORT_LOCAL, canCalMapError(sent));

        const uint32_t r = read_rx(h);
        if (r != TELVO_SUCCESS) {
            withdraw_segments(h);
            return abort_receive_failure(h, mux, canCalMapError(r));
        }
        const uint8_t *answer = h->rx.data;
        if (answer[0] == kCsAbort) {
            withdraw_segments(h);  // the receiver left the transfer: the rest of the sub-block stays here
            return CAL_SDO_PEER_ABORT;
        }
        if (answer[0] != kSubBlockAnswer) return abort_sending(h, mux, CAL_ABORT_COMMAND, CAL_SDO_BAD_ANSWER);
        // More acknowledged than sent would skip data that never left.
        if (answer[1] > filled) return abort_sending(h, mux, CAL_ABORT_SEQUENCE, CAL_SDO_BAD_ANSWER);
        // Acknowledged before the end of the sub-block (a segment was lost): the segments after
        // the last one received in order go again in the next sub-block, numbered from 1; those
        // of this one still waiting to be sent would only be ignored.
        if (answer[1] < filled) withdraw_segments(h);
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
    if (r != CAL_SUCCESS) return abort_receive_failure(h, mux, r);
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
