#include "pending_requests.h"

#include <algorithm>
#include <limits>

namespace telvo {

void PendingRequests::note(const _OVERLAPPED *overlapped, uint64_t bytes) {
    if (!overlapped) return;
    std::lock_guard<std::mutex> guard(lock_);
    Slot *free = nullptr;
    for (Slot &s : slots_) {
        if (s.overlapped == overlapped) {
            s.bytes = bytes;  // the record's earlier request has ended: the caller reuses it
            return;
        }
        if (!free && !s.overlapped) free = &s;
    }
    if (!free) {
        free = &slots_[next_];
        next_ = (next_ + 1) % kSlots;
    }
    *free = Slot{overlapped, bytes};
}

int32_t PendingRequests::limit(const _OVERLAPPED *overlapped, uint64_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    constexpr auto kUnknown = std::numeric_limits<int32_t>::max();
    for (const Slot &s : slots_)
        if (overlapped && s.overlapped == overlapped)
            return static_cast<int32_t>(std::min<uint64_t>(s.bytes / size, kUnknown));
    return kUnknown;
}

void PendingRequests::forget(const _OVERLAPPED *overlapped) {
    if (!overlapped) return;
    std::lock_guard<std::mutex> guard(lock_);
    for (Slot &s : slots_)
        if (s.overlapped == overlapped) s = Slot{};
}

}  // namespace telvo
