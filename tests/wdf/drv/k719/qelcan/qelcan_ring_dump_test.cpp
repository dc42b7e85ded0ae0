// The ring dump of the debug command, asked for from user mode while the board writes its rings
// and the ring threads read them: the dump shows the rings as they are without disturbing the
// traffic (ThreadSanitizer checks that it reads what the ring threads write without a race).
#include <atomic>
#include <thread>

#include "device_client.h"

namespace {

using namespace device_client;
using RingDumpTest = DeviceClientTest;

// Every ring (bits 0-11), their 255 newest messages (bits 12-19), memory block, counters, rings.
constexpr uint32_t kDumpAll = 0x070FFFFFu;

DWORD ring_dump(HANDLE h) {
    CanDebugCommand cmd{};
    cmd.command = CAN_DBG_RING_DUMP;
    cmd.u.param = kDumpAll;
    DWORD n = 0;
    return DeviceIoControl(h, CAN_IOC_STATUS, &cmd, sizeof cmd, &cmd, sizeof cmd, &n, nullptr) ? 0 : GetLastError();
}

TEST_F(RingDumpTest, DumpsWhileFramesArriveLeaveTheTrafficWhole) {
    ASSERT_EQ(frame_client::boot(), 0);
    HANDLE h = open_net(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE dumper = open_net(1);
    ASSERT_NE(dumper, INVALID_HANDLE_VALUE);
    ASSERT_EQ(set(h, CAN_IOC_SET_BAUD, uint32_t{2}), 0u);
    ASSERT_EQ(set(h, CAN_IOC_ID_RANGE, CanIdRange{0x100, 0x1FF}), 0u);
    frame_client::peer_attach();

    std::atomic<bool> done{false};
    std::atomic<int> dumps{0};
    std::atomic<DWORD> dump_error{0};
    std::thread dump_loop([&] {
        while (!done.load()) {
            if (const DWORD e = ring_dump(dumper); e != 0) dump_error = e;
            dumps.fetch_add(1);
        }
    });
    constexpr uint32_t kFrames = 200;
    for (uint32_t i = 0; i < kFrames; ++i) frame_client::peer_send(0x100 + (i & 0xFF), 2);
    const bool sent = frame_client::peer_wait_sent(kFrames);
    // Dumps went on while the ring threads took the frames.
    EXPECT_TRUE(eventually([&] { return dumps.load() >= 2; }));
    done = true;
    dump_loop.join();
    ASSERT_TRUE(sent);
    EXPECT_EQ(dump_error.load(), 0u);

    // The ring thread decoded every frame: the net's statistics count them all.
    EXPECT_TRUE(eventually([&] {
        CanBusCounters counters{};
        return request(h, CAN_IOC_GET_BUS_STATS, nullptr, 0, &counters, sizeof counters) == 0 &&
               counters.rx_frames[CAN_BUSCNT_STD_DATA] == kFrames;
    }));
}

}  // namespace
