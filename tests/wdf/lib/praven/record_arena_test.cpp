// The memory behind handle records, on arenas of a few pages: every record at an address of its
// own until the address space set aside is used up, records given back reading as zero, and the
// addresses going round past the pages that still hold open records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "handle_memory.h"

namespace praven_test {
namespace {

using praven::kRecordSize;
using praven::RecordArena;

bool all_zero(const void *record) {
    const auto *bytes = static_cast<const unsigned char *>(record);
    return std::all_of(bytes, bytes + kRecordSize, [](unsigned char b) { return b == 0; });
}

uintptr_t page_of(const void *record, size_t page_size) {
    return reinterpret_cast<uintptr_t>(record) & ~(uintptr_t{page_size} - 1);
}

TEST(RecordArena, GivesEveryAddressOnceAndGoesRoundPastPagesStillInUse) {
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_GT(page, 0);
    const size_t page_size = static_cast<size_t>(page);
    RecordArena arena(2 * page_size, 2);  // four pages in two ranges
    const size_t per_page = page_size / kRecordSize;

    std::vector<void *> taken;
    std::set<void *> given;
    for (size_t i = 0; i < 4 * per_page; ++i) {
        void *r = arena.take();
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(given.insert(r).second) << "record " << i;
        ASSERT_TRUE(all_zero(r));
        std::memset(r, 0xA5, kRecordSize);
        taken.push_back(r);
    }
    // One record of the first page stays; the others go back and read as zero.
    void *kept = taken[0];
    for (void *r : taken) {
        if (r != kept) arena.give_back(r);
    }
    for (void *r : taken) {
        if (r == kept) continue;
        ASSERT_TRUE(all_zero(r));
    }

    // Used up: the addresses go round, past the first page whose record is still in use.
    const uintptr_t kept_page = page_of(kept, page_size);
    std::vector<void *> again;
    for (size_t i = 0; i < 3 * per_page; ++i) {
        void *r = arena.take();
        ASSERT_NE(r, nullptr);
        EXPECT_NE(page_of(r, page_size), kept_page) << "record " << i;
        ASSERT_TRUE(all_zero(r)) << "record " << i;
        again.push_back(r);
    }
    EXPECT_EQ(std::set<void *>(again.begin(), again.end()).size(), again.size());
    EXPECT_EQ(static_cast<unsigned char *>(kept)[0], 0xA5) << "the record in use is left alone";

    // Every page holds a record in use: no room.
    EXPECT_EQ(arena.take(), nullptr);
    arena.give_back(kept);
    EXPECT_NE(arena.take(), nullptr) << "its page is free again";
}

}  // namespace
}  // namespace praven_test
