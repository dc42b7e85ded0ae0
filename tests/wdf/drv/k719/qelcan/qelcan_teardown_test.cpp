// Every way a card can end besides the final power-down gives back the busmaster rings and their
// threads: a return from a sleep state that fails because the board was pulled out meanwhile, and
// a surprise removal while asleep or with a read and a write in flight. The requests end
// cancelled, the file closes, and the machine shuts down without a thread, a mapping or a pool
// block of the driver left.
#include "device_client.h"

namespace {

using namespace device_client;
using TeardownTest = DeviceClientTest;

enum class End { failed_return, removal };

struct Case {
    const char *name;
    int sleep;  // the state the machine sleeps in first (2 D1, 3 D2, 4 D3); 0: it stays working
    End end;
};

const Case kCases[] = {
    {"failed return from D1", 2, End::failed_return},
    {"failed return from D2", 3, End::failed_return},
    {"failed return from D3", 4, End::failed_return},
    {"removal in D1", 2, End::removal},
    {"removal in D3", 4, End::removal},
    {"removal in D0 with a read and a write pending", 0, End::removal},
};

TEST_F(TeardownTest, EveryEndOfTheCardGivesBackItsRingsAndThreads) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(frame_client::boot(), 0);
        ASSERT_GT(frame_client::live_system_threads(), 0u) << "the rings run in threads of their own";
        HANDLE h = open_net(0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_EQ(set(h, CAN_IOC_SET_BAUD, uint32_t{2}), 0u);

        // Nobody on the bus acknowledges: the frame stays in the core's transmit FIFO.
        Pending read, write;
        issue(h, CAN_IOC_READ, read, nullptr, 0, sizeof(CanFrame));
        CanFrame f{};
        f.id = 0x100;
        f.len = 1;
        issue(h, CAN_IOC_WRITE, write, &f, sizeof f, 0);
        ASSERT_EQ(read.issue_error, static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_EQ(write.issue_error, static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(eventually([] { return frame_client::in_flight(0) == 1; }));

        if (c.sleep) {
            ASSERT_EQ(frame_client::suspend(c.sleep), 0);
        }
        if (c.end == End::failed_return) {
            frame_client::board_dies(0);
            EXPECT_NE(frame_client::resume(), 0) << "the board is gone";
        } else {
            frame_client::surprise_remove(0);
        }
        EXPECT_TRUE(eventually([&] { return read.finished() && write.finished(); }));
        EXPECT_EQ(read.status(), kCancelled);
        EXPECT_EQ(write.status(), kCancelled);
        EXPECT_NE(status(h), 0u) << "the card takes no request any more";

        close(h);
        EXPECT_TRUE(eventually([] { return frame_client::live_system_threads() == 0; }))
            << "no ring or controller thread outlives the card";
        frame_client::shutdown();
        EXPECT_EQ(frame_client::io_mappings(), 0u);
        EXPECT_EQ(frame_client::driver_pool_blocks(), 0u);
    }
}

}  // namespace
