// Memory for the records behind SDO and multi handles. A handle is the address of its record,
// which the application reads; an address is given once in the process, so a closed handle can
// never name a later open, and it stays readable: its record reads as zero (tag 0, refused as
// invalid) for the rest of the process, without keeping memory for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace praven {

inline constexpr size_t kRecordSize = 128;

// A zero-filled record of kRecordSize bytes, aligned for any record, at an address not given
// before; null when memory ran out.
void *take_record();
// The record reads as zero from now on; its address is not given again.
void give_back_record(void *record);

// Records handed out in address order from ranges of address space reserved for them, as a count
// that only goes up. A page whose records were all handed out and given back goes back to the
// system: it reads as zero from then on and holds no memory. Only when `max_ranges` ranges of
// `range_bytes` were used up do the addresses go round, and then past every page that still holds
// a record not given back. The process has one (take_record); tests make small ones.
class RecordArena {
public:
    RecordArena(size_t range_bytes, size_t max_ranges);
    RecordArena(const RecordArena &) = delete;
    RecordArena &operator=(const RecordArena &) = delete;

    void *take();
    void give_back(void *record);
    size_t page_size() const { return page_size_; }

private:
    struct Page {
        uint32_t given = 0;  // records of the page handed out so far
        uint32_t live = 0;   // of them, not given back
    };
    bool next_range();
    void *take_locked();

    const size_t range_bytes_;
    const size_t max_ranges_;
    size_t page_size_ = 0;
    size_t per_page_ = 0;
    // Guards every member below. A leaf: nothing but the host's memory calls is made under it.
    std::mutex lock_;
    std::vector<char *> ranges_;  // reserved, in the order they were taken
    size_t range_ = 0;            // the range the next record comes from
    size_t offset_ = 0;           // the next record's offset in it (range_bytes_: none yet)
    bool went_round_ = false;
    // Pages with records handed out and not all given back; the others are untouched or returned.
    std::unordered_map<uintptr_t, Page> pages_;
};

}  // namespace praven
