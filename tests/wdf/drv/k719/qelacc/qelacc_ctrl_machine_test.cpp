// The controller node in the whole driver on the simulated machine: a nucleus handle sets the bit
// rate through the controller commands and writes more frames than the hardware FIFO holds; the
// ring thread completes them and refills the FIFO while the writer's thread kicks it.
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "k719_test/temp_machine.h"
#include "k719sim/board/can_peer.h"
#include "k719sim/machine.h"
#include "qelacc_rig.h"
#include "qelcan_entry.h"

namespace qelacc_test {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The interface layer's side of the one handle of a test.
struct Handle {
    CAN_OPEN_HANDLE h{};
    std::mutex lock;
    std::deque<NUC_MSG> to_send;
    std::vector<std::pair<NTSTATUS, ULONG>> writes_done;  // status, frames sent
};
Handle *g_handle = nullptr;

NTSTATUS ok_handle(PCAN_OPEN_HANDLE) { return STATUS_SUCCESS; }
NTSTATUS write_done(PCAN_OPEN_HANDLE, NTSTATUS status, ULONG sent) {
    std::lock_guard guard(g_handle->lock);
    g_handle->writes_done.emplace_back(status, sent);
    return STATUS_SUCCESS;
}
NTSTATUS tx_get(PCAN_OPEN_HANDLE, PNUC_MSG msg) {
    std::lock_guard guard(g_handle->lock);
    if (g_handle->to_send.empty()) return STATUS_INVALID_PARAMETER;
    *msg = g_handle->to_send.front();
    g_handle->to_send.pop_front();
    return STATUS_SUCCESS;
}
NTSTATUS no_record(PCAN_OPEN_HANDLE, PNUC_MSG) { return STATUS_INVALID_PARAMETER; }
NTSTATUS no_schedule(PCAN_OPEN_HANDLE, CanTxSchedule *) { return STATUS_INVALID_PARAMETER; }
NTSTATUS read_done(PCAN_OPEN_HANDLE, NTSTATUS status, ULONG) { return status; }
NTSTATUS rx_put(PCAN_OPEN_HANDLE, PNUC_MSG) { return STATUS_SUCCESS; }
NTSTATUS take_put(PCAN_OPEN_HANDLE, PNUC_MSG, PULONG) { return STATUS_INVALID_PARAMETER; }
NTSTATUS sync_done(PCAN_OPEN_HANDLE, PNUC_COMPLETION, PVOID, NTSTATUS) { return STATUS_SUCCESS; }
const NUC_HANDLE_CALLBACKS kCallbacks = {ok_handle, write_done, tx_get,  no_record, no_schedule,
                                         read_done, rx_put,     take_put, sync_done, nullptr};

constexpr ULONG kIndex500k = 2;  // rate-table index of 500 kbit/s

class CtrlMachineTest : public QelaccTest {
protected:
    void SetUp() override {
        QelaccTest::SetUp();
        osif_thread_priority = 16;
        osif_device_irql = 0;
        osif_parent_device = nullptr;
        qelcan_mode_flags = 0;
        qelcan_card_count = -1;
        qelcan_timer_resolution = 0;
        osif_timer_ops = OSIF_TIMER_OPS{osif_timer_create, osif_timer_destroy, osif_timer_set, osif_timer_remaining};
        sim::machine::Config config;
        config.driver_entry = DriverEntry;
        config.boards = {sim::machine::BoardSlot{}};
        sim::machine::install(std::move(config));
        ASSERT_EQ(sim::machine::boot(), STATUS_SUCCESS);
        WDFDEVICE device = sim::machine::board_device(0);
        ASSERT_NE(device, nullptr);
        net_ = qelcan_get_card(device)->nets[0];
        g_handle = &handle_;
        handle_.h.net = net_;
        NetLock lock(net_);
        ASSERT_EQ(nuc_handle_open(&handle_.h, net_, &kCallbacks, 0, 64, 16), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (handle_.h.ocb) {
            NetLock lock(net_);
            EXPECT_EQ(nuc_handle_close(&handle_.h), STATUS_SUCCESS);
        }
        if (peer_) sim::machine::can_bus(0)->detach(*peer_);
        peer_.reset();
        sim::machine::uninstall();
        g_handle = nullptr;
        QelaccTest::TearDown();
    }

    NTSTATUS write(std::vector<NUC_MSG> frames, ULONG *accepted) {
        {
            std::lock_guard guard(handle_.lock);
            handle_.to_send.assign(frames.begin(), frames.end());
        }
        *accepted = static_cast<ULONG>(frames.size());
        NetLock lock(net_);
        return nuc_write(&handle_.h, 0, accepted, handle_.h.ocb);
    }

    k719_test::TempStateDir dir_;
    PCAN_NODE net_ = nullptr;
    Handle handle_;
    std::unique_ptr<sim::board::CanTestPeer> peer_;
};

TEST_F(CtrlMachineTest, WrittenFramesReachThePeerInOrder) {
    {
        NetLock lock(net_);
        ULONG code = kIndex500k;
        NUC_COMPLETION completion{};
        ASSERT_EQ(nuc_set_baudrate(&handle_.h, &completion, NUC_CMD_SET_BAUD, &code, sizeof code), STATUS_SUCCESS);
    }
    EXPECT_EQ(qelacc_read(net_->core_regs, QELACC_CAN_MODE) & QELACC_CAN_MODE_RESET, 0u) << "the core runs";
    peer_ = std::make_unique<sim::board::CanTestPeer>();
    sim::machine::can_bus(0)->attach(*peer_);

    constexpr size_t kFrames = 50;
    std::vector<NUC_MSG> frames(kFrames);
    for (size_t i = 0; i < kFrames; ++i) {
        NUC_MSG &m = frames[i];
        std::memset(&m, 0, sizeof m);
        m.id = i % 3 == 2 ? CAN_ID_EXT_FLAG | static_cast<ULONG>(0x100000 + i) : static_cast<ULONG>(0x100 + i);
        m.len = i % 7 == 3 ? CAN_LEN_RTR | 4 : static_cast<UCHAR>(i % 9);
        for (size_t b = 0; b < 8; ++b) m.data[b] = static_cast<UCHAR>(i + b);
    }
    ULONG accepted = 0;
    ASSERT_EQ(write(frames, &accepted), STATUS_SUCCESS);
    ASSERT_EQ(accepted, kFrames);

    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(handle_.lock);
        return !handle_.writes_done.empty();
    }));
    {
        std::lock_guard guard(handle_.lock);
        ASSERT_EQ(handle_.writes_done.size(), 1u);
        EXPECT_EQ(handle_.writes_done[0].first, STATUS_SUCCESS);
        EXPECT_EQ(handle_.writes_done[0].second, kFrames);
    }
    ASSERT_TRUE(peer_->wait_received(kFrames, 5s));
    const auto got = peer_->received();
    for (size_t i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        const NUC_MSG &m = frames[i];
        EXPECT_EQ(got[i].frame.id, m.id & 0x1FFFFFFF);
        EXPECT_EQ(got[i].frame.extended, (m.id & CAN_ID_EXT_FLAG) != 0);
        EXPECT_EQ(got[i].frame.remote, (m.len & CAN_LEN_RTR) != 0);
        EXPECT_EQ(got[i].frame.dlc, m.len & 0x0F);
        EXPECT_EQ(std::memcmp(got[i].frame.data.data(), m.data, got[i].frame.length()), 0);
    }
    NetLock lock(net_);
    EXPECT_EQ(net_->ctrl->fifo.count, 0);
    EXPECT_TRUE(nuc_list_empty(&net_->nucleus->inflight.head));
}

}  // namespace
}  // namespace qelacc_test
