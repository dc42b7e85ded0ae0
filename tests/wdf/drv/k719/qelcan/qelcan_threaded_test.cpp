// Threads against one handle: a close while reads and writes run and frames arrive, and cancels
// that cross the completion of reads. Every request ends once and no record is lost.
#include <set>

#include "net_client.h"

namespace qelcan_test {
namespace {

class ThreadedTest : public NetTest {
protected:
    static CanFrameX numbered(uint32_t n) {
        CanFrameX f = frame<CanFrameX>(n & CAN_ID_STD_MAX, 4);
        std::memcpy(f.data, &n, sizeof n);
        return f;
    }
    static uint32_t number_of(const CanFrame &f) {
        uint32_t n;
        std::memcpy(&n, f.data, sizeof n);
        return n;
    }
};

TEST_F(ThreadedTest, AHandleClosedWhileOtherThreadsReadAndWrite) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        HANDLE h = open_net(0, 0, 64, 64);
        qelcan_fixture::set_bitrate(0);
        std::erase(handles_, h);
        std::atomic<bool> stop{false};
        std::atomic<int> reads_done{0};

        std::thread reader([&] {
            for (;;) {
                Pending r;
                issue(h, CAN_IOC_READ, r, nullptr, 0, 4 * sizeof(CanFrame));
                if (r.issued) {
                    reads_done++;
                    continue;
                }
                if (r.issue_error != ERROR_IO_PENDING) {
                    // The handle is gone, or the close has begun.
                    EXPECT_TRUE(r.issue_error == ERROR_INVALID_HANDLE || r.issue_error == ERROR_OPERATION_ABORTED)
                        << r.issue_error;
                    return;
                }
                const uint32_t status = r.status();
                if (status != 0) {
                    EXPECT_EQ(status, 0xC0000120u);
                    return;
                }
                reads_done++;
            }
        });
        std::thread writer([&] {
            const CanFrame two[] = {frame(0x10), frame(0x11)};
            for (;;) {
                Pending w;
                issue(h, CAN_IOC_WRITE, w, two, sizeof two, 0);
                if (w.issued) continue;
                if (w.issue_error != ERROR_IO_PENDING) {
                    // The handle is gone, or the close has begun.
                    EXPECT_TRUE(w.issue_error == ERROR_INVALID_HANDLE || w.issue_error == ERROR_OPERATION_ABORTED)
                        << w.issue_error;
                    return;
                }
                const uint32_t status = w.status();
                if (status != 0) {
                    EXPECT_EQ(status, 0xC0000120u);
                    return;
                }
            }
        });
        std::thread board([&] {
            for (uint32_t n = 0; !stop; ++n) {
                qelcan_fixture::put(0, numbered(n));
                qelcan_fixture::complete_all(0);
                qelcan_fixture::deliver_aborts(0);
                std::this_thread::yield();
            }
        });
        // Let them run a little, then close from this thread.
        eventually([&] { return reads_done.load() >= 3; });
        EXPECT_TRUE(CloseHandle(h));
        reader.join();
        writer.join();
        stop = true;
        board.join();
        EXPECT_EQ(qelcan_fixture::nucleus_handles(0), 0u);
        EXPECT_EQ(qelcan_fixture::card_open_count(0), 0);
        EXPECT_TRUE(eventually([] { return qelcan_fixture::outstanding_requests() == 0; }));
    }
}

TEST_F(ThreadedTest, CancelsCrossingReadsLoseNoRecord) {
    HANDLE h = open_net(0, 0, 16, 16384);
    constexpr uint32_t kRecords = 3000;
    std::atomic<bool> fed{false};
    std::thread board([&] {
        for (uint32_t n = 0; n < kRecords; ++n) {
            qelcan_fixture::put(0, numbered(n));
            if (n % 8 == 0) std::this_thread::yield();
        }
        fed = true;
    });
    std::vector<uint32_t> got;
    for (int i = 0; !(fed && got.size() == kRecords); ++i) {
        Pending r;
        issue(h, CAN_IOC_READ, r, nullptr, 0, 3 * sizeof(CanFrame));
        DWORD bytes = 0;
        DWORD error = 0;
        if (r.issued) {
            bytes = static_cast<DWORD>(r.o.InternalHigh);
        } else {
            ASSERT_EQ(r.issue_error, static_cast<DWORD>(ERROR_IO_PENDING));
            if (i % 2 == 0) {
                CancelIoEx(h, &r.o);
            } else {
                // Once everything is fed, a read issued after the last record was taken has
                // nothing more to wait for: it is cancelled then.
                EXPECT_TRUE(eventually([&] { return r.finished() || fed; }));
                if (!r.finished()) CancelIoEx(h, &r.o);
            }
            error = r.wait(h, &bytes);
        }
        if (error == ERROR_OPERATION_ABORTED) {
            EXPECT_EQ(bytes, 0u);
            if (fed) {
                // Nothing more arrives: whatever is missing must still wait in the FIFO.
                uint32_t waiting = 0;
                ASSERT_EQ(get(h, CAN_IOC_GET_RX_COUNT, &waiting), kOk);
                ASSERT_EQ(got.size() + waiting, kRecords) << "records lost";
            }
            continue;
        }
        ASSERT_EQ(error, kOk);
        ASSERT_EQ(bytes % sizeof(CanFrame), 0u);
        for (DWORD k = 0; k < bytes / sizeof(CanFrame); ++k) got.push_back(number_of(r.record<CanFrame>(k)));
    }
    board.join();
    // Each record once, in order.
    ASSERT_EQ(got.size(), kRecords);
    for (uint32_t n = 0; n < kRecords; ++n) ASSERT_EQ(got[n], n);
}

}  // namespace
}  // namespace qelcan_test
