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

// A completion that its caller waits for on the connection stays there after the connection
// left (and is sent at once when nothing waits before it); a closed box takes none.
TEST(Outbox, ALeftBoxKeepsTheCompletionsWaitedForOnIt) {
    Outbox box(4);
    ASSERT_TRUE(box.open());
    Queued a, b, c;
    EXPECT_EQ(box.leave(), nullptr);
    EXPECT_EQ(box.put(&a, true, true), Outbox::Put::send);
    EXPECT_EQ(box.put(&a, false, true), Outbox::Put::queued);
    EXPECT_EQ(box.put_first(&b, true), Outbox::Put::queued);
    EXPECT_EQ(box.put(&c), Outbox::Put::left) << "one that nobody waits for here";
    EXPECT_TRUE(readable(box.wake_fd()));
    EXPECT_EQ(list(box.take()), (std::vector<Queued *>{&b, &a}));
    EXPECT_EQ(box.close(), nullptr);
    EXPECT_EQ(box.put(&a, false, true), Outbox::Put::refused);
}

// While the connection's thread serves a message it looks at the box before it waits again: a
// completion put meanwhile wakes nobody, and goes out after the message's answer.
TEST(Outbox, ACompletionWhileTheThreadServesWakesNobody) {
    Outbox box(4);
    ASSERT_TRUE(box.open());
    Queued a, b;
    box.serving();
    EXPECT_EQ(box.put(&a, true), Outbox::Put::queued) << "not sent before the answer being made";
    EXPECT_FALSE(readable(box.wake_fd()));
    EXPECT_EQ(list(box.take_before_wait()), std::vector<Queued *>{&a});
    EXPECT_EQ(box.put(&b), Outbox::Put::queued);
    EXPECT_TRUE(readable(box.wake_fd())) << "the thread waits now";
    EXPECT_EQ(list(box.take_before_wait()), std::vector<Queued *>{&b});
    EXPECT_FALSE(readable(box.wake_fd()));
}

// Whoever may send (it holds the connection's sending) sends a completion at once only while the
// box is empty and open and the connection's thread waits; what it could not send goes first.
TEST(Outbox, ACompletionIsSentAtOnceOnlyBehindNothing) {
    Outbox box(4);
    ASSERT_TRUE(box.open());
    Queued a, b, c;
    EXPECT_EQ(box.put(&a, true), Outbox::Put::send);
    EXPECT_EQ(box.take(), nullptr) << "a completion sent at once is not in the box";
    EXPECT_EQ(box.put(&a), Outbox::Put::queued) << "without the sending";
    EXPECT_EQ(box.put(&b, true), Outbox::Put::queued) << "behind one that waits";
    EXPECT_EQ(box.put_first(&c), Outbox::Put::queued);
    EXPECT_TRUE(readable(box.wake_fd()));
    EXPECT_EQ(list(box.take_before_wait()), (std::vector<Queued *>{&c, &a, &b}));
    EXPECT_EQ(list(box.leave()), std::vector<Queued *>{});
    EXPECT_EQ(box.put(&a, true), Outbox::Put::left);
    EXPECT_EQ(box.put_first(&a), Outbox::Put::left);
}

// The rest of a completion that the socket took in part goes in also when the box is full: the
// socket's stream would break without it.
TEST(Outbox, TheRestOfACompletionGoesInAFullBox) {
    Outbox box(1);
    ASSERT_TRUE(box.open());
    Queued a, b;
    EXPECT_EQ(box.put(&a), Outbox::Put::queued);
    EXPECT_EQ(box.put_first(&b), Outbox::Put::queued);
    EXPECT_EQ(list(box.close()), (std::vector<Queued *>{&b, &a}));
    EXPECT_EQ(box.put_first(&b), Outbox::Put::refused);
}

}  // namespace
