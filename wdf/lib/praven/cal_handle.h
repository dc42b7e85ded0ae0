// What the parts of praven share: the handle checks, the identifier classes, the result map and
// the single-frame steps that every transfer is built from.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "praven.h"

namespace praven {

// Whether the handle is an open SDO handle.
inline bool cal_valid(const CalHandle *h) { return h != nullptr && h->tag == CAL_HANDLE_TAG; }

// A zero-filled handle record with its state, at an address no handle had before in the process;
// null when memory ran out. Once freed, the record reads as zero (tag 0) for the rest of the
// process, so a closed handle gets CAL_INVALID_HANDLE and never reaches a later open.
CalHandle *new_handle();
void free_handle(CalHandle *h);

inline bool id_present(int32_t id) { return id >= 0; }

// An identifier argument that is none, 11-bit or 29-bit (with 0x20000000).
inline bool id_valid(int32_t id) {
    return id < 0 || id <= static_cast<int32_t>(CAN_ID_STD_MAX) ||
           (id >= static_cast<int32_t>(CAN_ID_EXT_FLAG) && id < static_cast<int32_t>(CAN_EVENT_ID_FIRST));
}

// Data bytes a classic frame carries by its length byte (a remote frame carries none).
inline int frame_bytes(const CanFrame &f) {
    if (f.len & CAN_LEN_RTR) return 0;
    const int dlc = f.len & CAN_LEN_DLC_MASK;
    return dlc > 8 ? 8 : dlc;
}

// The rest of a sub-block that a block receive ended inside of (an abort, a failed read): the
// segments of it that the sender had already sent still come. The handle's reads pass them over,
// so that none of them is taken for a request or an answer: frames of 8 bytes whose sequence
// number continues one of the last two received (the last one may be the damaged one that ended
// the receive), rising by a few at most (segments lost on the way), up to the sub-block's highest
// number. The rest ends with the data's last segment or that number, with a read that finds
// nothing for the receive timeout, and at the first frame that does not continue it, which is
// read as any frame.
struct SubBlockRest {
    static constexpr int kMaxStep = 4;
    uint8_t after[2] = {};
    uint8_t to = 0;  // the highest sequence number of the sub-block; 0: no rest expected

    bool expected() const { return to != 0; }
    // Whether the frame continues the rest: the rest then goes on after it.
    bool continued_by(const CanFrame &f) {
        if (to == 0 || frame_bytes(f) != 8) return false;
        const int sequence = f.data[0] & 0x7F;
        for (const uint8_t a : after) {
            if (sequence > a && sequence <= a + kMaxStep && sequence <= to) {
                after[0] = after[1] = static_cast<uint8_t>(sequence);
                if ((f.data[0] & 0x80) || sequence == to) to = 0;
                return true;
            }
        }
        return false;
    }
};

// The library's own state of an SDO handle, beside the record the application sees: the record
// comes first, so the application's handle is the address of both.
struct HandleState {
    CalHandle handle{};
    SubBlockRest rest;  // of a block receive that ended inside a sub-block
};
static_assert(std::is_standard_layout_v<HandleState> && offsetof(HandleState, handle) == 0);
inline HandleState *state_of(CalHandle *h) { return reinterpret_cast<HandleState *>(h); }

// The handle's byte count is followed by a second thread (canCalGetByteCount) while a transfer
// changes it: both sides go through a relaxed atomic view of the 32-bit field.
inline void byte_count_set(CalHandle *h, int32_t value) {
    std::atomic_ref<int32_t>(h->byte_count).store(value, std::memory_order_relaxed);
}
inline void byte_count_add(CalHandle *h, int32_t value) {
    std::atomic_ref<int32_t>(h->byte_count).fetch_add(value, std::memory_order_relaxed);
}
inline int32_t byte_count_get(CalHandle *h) {
    return std::atomic_ref<int32_t>(h->byte_count).load(std::memory_order_relaxed);
}

// A telvo result as a praven result.
int32_t canCalMapError(uint32_t telvo_result);

// One frame in or out on the main handle, telvo's result unmapped.
uint32_t send_tx(CalHandle *h);    // the transmit frame, not blocking
uint32_t write_tx(CalHandle *h);   // the transmit frame, blocking (transmit timeout)
uint32_t read_rx(CalHandle *h);    // into the receive frame, blocking (receive timeout); past a sub-block's rest
// As read_rx, but the receive timeout counts from `since` instead of from now: the read waits
// only for what is left of it (TELVO_RX_TIMEOUT at once when nothing is left).
uint32_t read_rx_until(CalHandle *h, std::chrono::steady_clock::time_point since);
// Discards the frames waiting on the main handle, and the rest of a sub-block with them (what
// of it comes later is no answer to what the handle sends next). telvo's result.
uint32_t flush_rx(CalHandle *h);

// Stores the data of a data frame into the transmit frame: the length byte is the low 8 bits
// of the length, and up to 8 bytes are copied. False for a length or data the frame cannot take.
bool fill_tx(CalHandle *h, const uint8_t *data, int32_t length);

}  // namespace praven
