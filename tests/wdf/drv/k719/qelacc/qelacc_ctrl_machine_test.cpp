// The controller node in the whole driver on the simulated machine: a nucleus handle sets the bit
// rate through the controller commands and writes more frames than the hardware FIFO holds; the
// ring thread completes them and refills the FIFO while the writer's thread kicks it.
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "k719sim/board/can_peer.h"
#include "qelacc_machine_fixture.h"
#include "qelcan_entry.h"

namespace qelacc_test {
namespace {

using namespace std::chrono_literals;

constexpr ULONG kIndex500k = 2;  // rate-table index of 500 kbit/s

class CtrlMachineTest : public MachineFixture {
protected:
    void SetUp() override {
        MachineFixture::SetUp();
        ASSERT_EQ(boot(), STATUS_SUCCESS);
        ASSERT_NE(sim::machine::board_device(0), nullptr);
        net_ = card()->nets[0];
        ASSERT_EQ(open_handle(handle_, net_, 0, 64, 16), STATUS_SUCCESS);
    }
    void TearDown() override {
        close_handles();
        if (peer_) sim::machine::can_bus(0)->detach(*peer_);
        peer_.reset();
        MachineFixture::TearDown();
    }

    NTSTATUS write(std::vector<NUC_MSG> frames, ULONG *accepted) {
        {
            std::lock_guard guard(handle_.lock);
            handle_.to_send.assign(frames.begin(), frames.end());
        }
        *accepted = static_cast<ULONG>(frames.size());
        OsifMutexGuard lock(&net_->mutex);
        return nuc_write(&handle_.h, 0, accepted, handle_.h.ocb);
    }

    PCAN_NODE net_ = nullptr;
    NucleusHandle handle_;
    std::unique_ptr<sim::board::CanTestPeer> peer_;
};

TEST_F(CtrlMachineTest, WrittenFramesReachThePeerInOrder) {
    {
        OsifMutexGuard lock(&net_->mutex);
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
    OsifMutexGuard lock(&net_->mutex);
    EXPECT_EQ(net_->ctrl->fifo.count, 0);
    EXPECT_TRUE(nuc_list_empty(&net_->nucleus->inflight.head));
}

}  // namespace
}  // namespace qelacc_test
