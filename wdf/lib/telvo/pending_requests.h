// The overlapped reads and writes a handle's back end left running, each with the bytes its
// request offered, so that the record count a back end later gives for one of them can be held
// to what its caller's buffer holds. A handle keeps a few such requests: a newer one takes the
// place of the oldest.
#pragma once

#include <cstdint>
#include <mutex>

struct _OVERLAPPED;

namespace telvo {

class PendingRequests {
public:
    // A request with `overlapped` was issued for `bytes` of records.
    void note(const _OVERLAPPED *overlapped, uint64_t bytes);
    // The records of `size` bytes that the request with `overlapped` may give; INT32_MAX for a
    // request the handle does not know (its count can then only be checked to be no less than 0).
    int32_t limit(const _OVERLAPPED *overlapped, uint64_t size);
    // The request's result was taken: it is forgotten.
    void forget(const _OVERLAPPED *overlapped);

private:
    static constexpr int kSlots = 8;  // the driver keeps one read and one write per handle
    struct Slot {
        const _OVERLAPPED *overlapped = nullptr;
        uint64_t bytes = 0;
    };
    std::mutex lock_;  // guards slots_ and next_; taken with nothing else held
    Slot slots_[kSlots];
    int next_ = 0;  // the slot a request that finds none free replaces
};

}  // namespace telvo
