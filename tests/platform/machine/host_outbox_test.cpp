// The box of completions that a connection's thread sends: whoever completes a request puts it
// in and goes on; a box that fills up closes.
#include <gtest/gtest.h>
#include <poll.h>

#include <vector>

#include "host_outbox.h"

namespace {

using sim::host::Outbox;
using sim::host::Queued;

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

std::vector<Queued *> list(Queued *q) {
    std::vector<Queued *> all;
    for (; q; q = q->next) all.push_back(q);
    return all;
}

TEST(Outbox, CompletionsComeOutInOrderAndWakeTheThread) {
    Outbox box(4);
    ASSERT_TRUE(box.open());
    EXPECT_FALSE(readable(box.wake_fd()));
    Queued a, b;
    EXPECT_EQ(box.put(&a), Outbox::Put::queued);
    EXPECT_EQ(box.put(&b), Outbox::Put::queued);
    EXPECT_TRUE(readable(box.wake_fd()));
    EXPECT_EQ(list(box.take()), (std::vector<Queued *>{&a, &b}));
    EXPECT_FALSE(readable(box.wake_fd())) << "nothing waits";
    EXPECT_EQ(box.take(), nullptr);
}

TEST(Outbox, AFullBoxClosesAndRefusesWhatComesAfter) {
    Outbox box(2);
    ASSERT_TRUE(box.open());
    Queued items[4];
    EXPECT_EQ(box.put(&items[0]), Outbox::Put::queued);
    EXPECT_EQ(box.put(&items[1]), Outbox::Put::queued);
    EXPECT_EQ(box.put(&items[2]), Outbox::Put::overflow);
    EXPECT_EQ(box.put(&items[3]), Outbox::Put::refused);
    EXPECT_EQ(list(box.close()), (std::vector<Queued *>{&items[0], &items[1]}));
    EXPECT_EQ(list(box.leave()), std::vector<Queued *>{}) << "a closed box stays closed";
    EXPECT_EQ(box.put(&items[3]), Outbox::Put::refused);
}

TEST(Outbox, ALeftBoxSendsCompletionsElsewhere) {
    Outbox box(4);
    ASSERT_TRUE(box.open());
    Queued a, b;
    EXPECT_EQ(box.put(&a), Outbox::Put::queued);
    EXPECT_EQ(list(box.leave()), std::vector<Queued *>{&a});
    EXPECT_EQ(box.put(&b), Outbox::Put::left);
    EXPECT_EQ(box.close(), nullptr);
    EXPECT_EQ(box.put(&b), Outbox::Put::refused);
}

}  // namespace
