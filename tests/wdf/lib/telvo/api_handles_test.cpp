// Handle records: closing, closing twice, closing from another thread while a call waits, and
// handles that were never open.
#include <atomic>
#include <thread>

#include "api_fixture.h"
#include "handle_table.h"
#include "k719_test/eventually.h"

namespace telvo_test {
namespace {

class Handles : public Api {};

TEST_F(Handles, ASecondCloseAndEveryCallAfterTheFirstGetInvalidHandle) {
    CAN_HANDLE h = open();
    forget(h);
    EXPECT_EQ(telvo::live_handles(), 1u);
    EXPECT_EQ(canClose(h), TELVO_SUCCESS);
    EXPECT_EQ(telvo::live_handles(), 0u);
    EXPECT_EQ(fake_net::open_files(), 0u);
    EXPECT_EQ(canClose(h), TELVO_INVALID_HANDLE);
    CanStatusInfo info{};
    EXPECT_EQ(canStatus(h, &info), TELVO_INVALID_HANDLE);
}

TEST_F(Handles, ACloseFromAnotherThreadEndsAWaitingRead) {
    CAN_HANDLE h = open();
    forget(h);
    std::atomic<uint32_t> read_result{0xFFFFFFFF};
    std::thread reader([&] {
        CanFrame f[1]{};
        int32_t n = 1;
        read_result = canRead(h, f, &n, nullptr);
    });
    EXPECT_TRUE(k719_test::eventually([] { return fake_net::pending_reads() != 0; }));
    EXPECT_EQ(telvo::record_of(h)->refs, 2) << "the read holds a reference";
    EXPECT_EQ(canClose(h), TELVO_SUCCESS);
    reader.join();
    EXPECT_EQ(read_result.load(), TELVO_OPERATION_ABORTED) << "the driver cancels the read at cleanup";
    EXPECT_EQ(telvo::live_handles(), 0u);
}

TEST_F(Handles, OfConcurrentClosesExactlyOneSucceeds) {
    for (int round = 0; round < 20; ++round) {
        CAN_HANDLE h = open();
        forget(h);
        std::atomic<int> successes{0}, refused{0};
        std::vector<std::thread> closers;
        for (int i = 0; i < 4; ++i)
            closers.emplace_back([&] {
                const uint32_t r = canClose(h);
                if (r == TELVO_SUCCESS) ++successes;
                if (r == TELVO_INVALID_HANDLE) ++refused;
            });
        for (auto &t : closers) t.join();
        EXPECT_EQ(successes.load(), 1);
        EXPECT_EQ(refused.load(), 3);
    }
    EXPECT_EQ(fake_net::open_files(), 0u);
}

TEST_F(Handles, CallsRacingACloseEitherRunOrAreRefused) {
    CAN_HANDLE h = open();
    forget(h);
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] {
            while (!stop) {
                CanFrame f[1]{};
                int32_t n = 1;
                const uint32_t r = canTake(h, f, &n);
                EXPECT_TRUE(r == TELVO_SUCCESS || r == TELVO_INVALID_HANDLE || r == 6u || r == 995u) << r;
                if (r == TELVO_INVALID_HANDLE) return;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(canClose(h), TELVO_SUCCESS);
    stop = true;
    for (auto &t : callers) t.join();
    EXPECT_EQ(telvo::live_handles(), 0u);
}

TEST_F(Handles, TwoOpensOfOneNetAreIndependent) {
    CAN_HANDLE a = open(), b = open();
    EXPECT_NE(a, b);
    forget(a);
    EXPECT_EQ(canClose(a), TELVO_SUCCESS);
    CanFrame f[1]{};
    int32_t n = 1;
    EXPECT_EQ(canTake(b, f, &n), TELVO_SUCCESS);
    EXPECT_EQ(canTake(a, f, &n), TELVO_INVALID_HANDLE);
}

}  // namespace
}  // namespace telvo_test
