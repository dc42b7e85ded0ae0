#include "handle_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace praven {
namespace {

#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr size_t kRangeBytes = size_t{64} << 20;  // reserved at a time
constexpr size_t kMaxRanges = 16384;              // 1 TiB: 8 G opens before the addresses go round
#else
constexpr size_t kRangeBytes = size_t{1} << 20;
constexpr size_t kMaxRanges = 64;  // 64 MiB of a 32-bit process's address space
#endif

// Used until the process ends, also by threads still running while static destructors do.
RecordArena &process_arena() {
    static auto *arena = new RecordArena(kRangeBytes, kMaxRanges);
    return *arena;
}

}  // namespace

void *take_record() { return process_arena().take(); }
void give_back_record(void *record) { process_arena().give_back(record); }

RecordArena::RecordArena(size_t range_bytes, size_t max_ranges)
    : range_bytes_(range_bytes), max_ranges_(max_ranges), offset_(range_bytes) {
    const long size = sysconf(_SC_PAGESIZE);
    page_size_ = size > 0 ? static_cast<size_t>(size) : 4096;
    if (page_size_ > range_bytes_ || range_bytes_ % page_size_ != 0) page_size_ = range_bytes_;
    per_page_ = page_size_ / kRecordSize;
}

// Moves to the start of the next range: a new one while the address space set aside lasts, else
// the first again. False when there is none at all.
bool RecordArena::next_range() {
    offset_ = 0;
    if (went_round_ && range_ + 1 < ranges_.size()) {
        ++range_;
        return true;
    }
    if (!went_round_ && ranges_.size() < max_ranges_) {
        void *range = mmap(nullptr, range_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                           -1, 0);
        if (range != MAP_FAILED) {
            ranges_.push_back(static_cast<char *>(range));
            range_ = ranges_.size() - 1;
            return true;
        }
    }
    if (ranges_.empty()) return false;
    went_round_ = true;
    range_ = 0;
    return true;
}

void *RecordArena::take_locked() {
    size_t passed = 0;
    for (;;) {
        if (offset_ >= range_bytes_ && !next_range()) return nullptr;
        char *record = ranges_[range_] + offset_;
        const auto page = reinterpret_cast<uintptr_t>(record) & ~(uintptr_t{page_size_} - 1);
        if (offset_ % page_size_ == 0) {
            // A page entered anew. Once the addresses went round, one that still holds a record
            // not given back is passed over whole.
            if (pages_.contains(page)) {
                if (++passed > ranges_.size() * (range_bytes_ / page_size_)) return nullptr;
                offset_ += page_size_;
                continue;
            }
            pages_.emplace(page, Page{});
        }
        Page &p = pages_[page];
        ++p.given;
        ++p.live;
        offset_ += kRecordSize;
        return record;
    }
}

void *RecordArena::take() {
    static_assert(kRecordSize % alignof(std::max_align_t) == 0);
    std::lock_guard<std::mutex> guard(lock_);
    try {
        return take_locked();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void RecordArena::give_back(void *record) {
    if (!record) return;
    std::memset(record, 0, kRecordSize);
    std::lock_guard<std::mutex> guard(lock_);
    const auto page = reinterpret_cast<uintptr_t>(record) & ~(uintptr_t{page_size_} - 1);
    auto it = pages_.find(page);
    if (it == pages_.end()) return;
    Page &p = it->second;
    if (--p.live != 0 || p.given != per_page_) return;
    // Every record of the page was handed out and given back: the page goes back to the system
    // and reads as zero when touched again.
    madvise(reinterpret_cast<void *>(page), page_size_, MADV_DONTNEED);
    pages_.erase(it);
}

}  // namespace praven
