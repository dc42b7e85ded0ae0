// The read and write timeouts of a handle of the driver back end, as the library set them (at
// open and by the timeout commands), kept in the record's back-end word: the library's own wait
// for a read or write is bounded by them (device_request.h).
#pragma once

#include <atomic>

#include "k719_ioctl.h"
#include "library.h"

namespace telvo {

struct HandleTimeouts {
    uint32_t write;  // milliseconds, 0 for ever
    uint32_t read;
};

// The word holds the write timeout in its low half and the read timeout in its high half; it is
// 0 (both for ever) in a new record, as the driver's timeouts are.
inline std::atomic_ref<uint64_t> timeouts_word(CanHandleRecord *record) {
    return std::atomic_ref<uint64_t>(record->backend);
}

inline HandleTimeouts handle_timeouts(CanHandleRecord *record) {
    const uint64_t word = timeouts_word(record).load(std::memory_order_relaxed);
    return {static_cast<uint32_t>(word), static_cast<uint32_t>(word >> 32)};
}

// Records the timeouts that the driver took; CAN_TIMEOUT_KEEP keeps that one, as the driver does.
inline void keep_timeouts(CanHandleRecord *record, int32_t write, int32_t read) {
    std::atomic_ref<uint64_t> word = timeouts_word(record);
    uint64_t seen = word.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        next = seen;
        if (write != CAN_TIMEOUT_KEEP) next = (next & ~uint64_t{0xFFFFFFFF}) | static_cast<uint32_t>(write);
        if (read != CAN_TIMEOUT_KEEP) next = (next & uint64_t{0xFFFFFFFF}) | uint64_t{static_cast<uint32_t>(read)} << 32;
    } while (!word.compare_exchange_weak(seen, next, std::memory_order_relaxed));
}

}  // namespace telvo
