// Reset mode, the bit-timing registers and the bit-rate operations of a CAN core.
#include "qelacc_rig.h"
#include "telvo_result.h"

namespace qelacc_test {
namespace {

constexpr ULONG kNoBaud = 0x7FFFFFFF;

class BitTimingTest : public RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_rig({.manual_timers = true, .nets = RigNets::attached}));
        ASSERT_NE(ctrl_, nullptr);
        standin_reset();
    }

    ULONG reg(ULONG off) { return rig_->core(1, off); }
    NTSTATUS set_baud(ULONG code) {
        OsifMutexGuard lock(&net_->mutex);
        return qelacc_set_baud(net_, code);
    }
    NTSTATUS set_fd(NUC_FD_REGSET regs) {
        OsifMutexGuard lock(&net_->mutex);
        return qelacc_set_baud_fd(net_, &regs);
    }
    NTSTATUS bittiming(ULONG mode, ULONG nominal, ULONG data) {
        OsifMutexGuard lock(&net_->mutex);
        return qelacc_set_bittiming(net_, mode, nominal, data);
    }

    // Puts frames into the first `n` slots of a FIFO descriptor, as the fill would.
    void occupy(TX_FIFO &f, int n) {
        for (int i = 0; i < n; ++i) f.entries[i] = &pending_[i].msg;
        f.count = n;
        f.write_index = n;
    }
    // Empties both descriptors again: the frames of occupy() were never the nucleus's entries, so
    // nothing completes them.
    void vacate() {
        for (TX_FIFO *f : {&ctrl_->fifo, &ctrl_->fifo_ts}) {
            for (ULONG i = 0; i < TX_FIFO_SLOTS; ++i) {
                f->entries[i] = nullptr;
                f->status[i] = f->abort[i] = TX_SLOT_PENDING;
            }
            f->count = f->write_index = f->read_index = 0;
        }
    }
    // The abort status requested for the slots of a FIFO, or 0 when none was.
    std::vector<ULONG> aborts(const TX_FIFO &f) {
        std::vector<ULONG> out;
        for (int i = 0; i < f.count; ++i) out.push_back(f.abort[i] == TX_SLOT_PENDING ? 0 : f.abort[i]);
        return out;
    }

    NUC_TX_ENTRY pending_[4]{};
};

TEST_F(BitTimingTest, ClassicCodesBecomePrescalerAndArbitrationWords) {
    struct Case {
        ULONG code;
        bool fd_core;
        ULONG prescaler;
        ULONG arbitration;  // 0: left as it was
        ULONG bit_time;     // clocks per bit
    };
    // Clocks per bit: (prescaler + 1) x (arbitration fields + 3); for a Prescaler that took a
    // classic word whole, that word's own prescaler (doubled without bit 11) and segments.
    const Case cases[] = {
        {0x80001C03, true, 0x201, 0x01040001, 514 * 8},      // bit 11 set: taken as it is
        {0x80001403, true, 0x203, 0x01040001, 516 * 8},      // bit 11 clear: becomes 0x1407
        {0x80000014, true, 0x29, 0, 42 * (0xAA + 0xBB + 3)},  // becomes 0x29, below 0x100: Prescaler takes it whole
        {0x80001C03, false, 0x1C03, 0, 4 * (1 + 0 + 3)},     // a classic core takes the code whole
        {0x8020F807, false, 0x20F807, 0, 8 * 20},           // 500 kbit/s at 80 MHz
        {0x8020F407, false, 0x20F40F, 0, 32 * 20},          // bit 11 clear: 0x0F, doubled by the core
        {0xF0001C03, true, 0x201, 0x01040001, 514 * 8},      // bits 28-31 are cleared first
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.code);
        net_->features = k.fd_core ? (net_->features | CAN_FEATURE_FD) : (net_->features & ~CAN_FEATURE_FD);
        rig_->set_core(1, QELACC_CAN_BT_ARB, 0x00AA00BB);
        ASSERT_EQ(set_baud(k.code & ~0x50000000u), STATUS_SUCCESS);
        EXPECT_EQ(reg(QELACC_CAN_PRESCALER), k.prescaler);
        EXPECT_EQ(reg(QELACC_CAN_BT_ARB), k.arbitration ? k.arbitration : 0x00AA00BBu);
        EXPECT_EQ(reg(QELACC_CAN_BT_DATA), k.code & ~0x50000000u);
        EXPECT_EQ(reg(QELACC_CAN_ACC_CODE), 0xFFFFFFFFu);
        EXPECT_EQ(reg(QELACC_CAN_ACC_MASK), 0xFFFFFFFFu);
        const ULONG mode = reg(QELACC_CAN_MODE);
        EXPECT_EQ(mode & QELACC_CAN_MODE_RESET, 0u) << "the core runs";
        EXPECT_EQ(mode & QELACC_CAN_MODE_IRQ_FIELD, QELACC_CAN_MODE_IRQS);
        EXPECT_EQ(ctrl_->bit_time, k.bit_time);
    }
}

TEST_F(BitTimingTest, RefusedWordsLeaveTheCoreRunningAtItsRate) {
    ASSERT_EQ(set_baud(0x80001C03), STATUS_SUCCESS);
    const ULONG prescaler = reg(QELACC_CAN_PRESCALER);
    const ULONG arbitration = reg(QELACC_CAN_BT_ARB);
    // Without bit 31, and with an even prescaler of 0x100 or more on a CAN FD core, nothing is
    // touched: the core keeps running.
    EXPECT_EQ(bittiming(QELACC_BT_CLASSIC | QELACC_BT_IRQS, 0x00001C03, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set_baud(0x80001C04), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(reg(QELACC_CAN_MODE) & QELACC_CAN_MODE_RESET, 0u);
    EXPECT_EQ(reg(QELACC_CAN_PRESCALER), prescaler);
    EXPECT_EQ(reg(QELACC_CAN_BT_ARB), arbitration);
}

TEST_F(BitTimingTest, NoBitRateKeepsResetModeAndAbortsWhatIsPending) {
    ASSERT_EQ(set_baud(0x80001C03), STATUS_SUCCESS);
    occupy(ctrl_->fifo, 2);  // two frames in the normal FIFO, none in the timestamped one
    ASSERT_EQ(set_baud(kNoBaud), STATUS_SUCCESS);
    EXPECT_EQ(reg(QELACC_CAN_MODE) & QELACC_CAN_MODE_RESET, QELACC_CAN_MODE_RESET);
    EXPECT_EQ(aborts(ctrl_->fifo), (std::vector<ULONG>{TELVO_ERROR_NO_BAUDRATE, TELVO_ERROR_NO_BAUDRATE}));
    vacate();
    occupy(ctrl_->fifo, 1);
    occupy(ctrl_->fifo_ts, 1);
    ASSERT_EQ(set_baud(kNoBaud), STATUS_SUCCESS);
    EXPECT_EQ(aborts(ctrl_->fifo), std::vector<ULONG>{TELVO_ERROR_NO_BAUDRATE});
    EXPECT_EQ(aborts(ctrl_->fifo_ts), std::vector<ULONG>{TELVO_ERROR_NO_BAUDRATE});
    vacate();
}

TEST_F(BitTimingTest, ListenOnlyAndSelfTestFollowEachSetting) {
    occupy(ctrl_->fifo, 1);
    ASSERT_EQ(set_baud(0x80001C03 | 0x40000000), STATUS_SUCCESS);  // listen-only
    EXPECT_EQ(reg(QELACC_CAN_MODE) & (QELACC_CAN_MODE_LISTEN_ONLY | QELACC_CAN_MODE_SELF_TEST),
              QELACC_CAN_MODE_LISTEN_ONLY);
    EXPECT_EQ(ctrl_->listen_only, 2u);
    EXPECT_EQ(aborts(ctrl_->fifo), std::vector<ULONG>{0});  // the classic setting aborts only without a bit rate
    ASSERT_EQ(set_baud(0x80001C03 | 0x10000000), STATUS_SUCCESS);  // self test
    EXPECT_EQ(reg(QELACC_CAN_MODE) & (QELACC_CAN_MODE_LISTEN_ONLY | QELACC_CAN_MODE_SELF_TEST),
              QELACC_CAN_MODE_SELF_TEST);
    EXPECT_EQ(ctrl_->self_test, 4u);
    EXPECT_EQ(ctrl_->listen_only, 0u);
    ASSERT_EQ(set_baud(0x80001C03), STATUS_SUCCESS);
    EXPECT_EQ(reg(QELACC_CAN_MODE) & (QELACC_CAN_MODE_LISTEN_ONLY | QELACC_CAN_MODE_SELF_TEST), 0u);
    EXPECT_EQ(ctrl_->self_test, 0u);
    net_->mode |= CAN_MODE_LISTEN_ONLY;  // an open in listen-only mode
    ASSERT_EQ(set_baud(0x80001C03), STATUS_SUCCESS);
    EXPECT_EQ(reg(QELACC_CAN_MODE) & QELACC_CAN_MODE_LISTEN_ONLY, QELACC_CAN_MODE_LISTEN_ONLY);
    EXPECT_EQ(ctrl_->listen_only, 2u);
    vacate();
}

TEST_F(BitTimingTest, CanFdRegisterSetWithDelayCompensation) {
    NUC_FD_REGSET regs{0x800F0103, 0x00030102, QELACC_FD_TDC_VALID, 0xFFFFFFFF};
    ASSERT_EQ(set_fd(regs), STATUS_SUCCESS);
    EXPECT_EQ(reg(QELACC_CAN_PRESCALER), 0x01u);
    EXPECT_EQ(reg(QELACC_CAN_BT_ARB), 0x000F0003u);
    EXPECT_EQ(reg(QELACC_CAN_BT_DATA), 0x00030102u);
    EXPECT_EQ(reg(QELACC_CAN_TDC), 0xC03F3F00u);
    EXPECT_EQ(reg(QELACC_CAN_MODE) & (QELACC_CAN_MODE_RESET | QELACC_CAN_MODE_LISTEN_ONLY), 0u);
    EXPECT_EQ(ctrl_->bit_time, 2u * (0x0F + 0x03 + 3));

    // Without the valid flag the compensation register keeps its value; listen-only by flag.
    regs = {0x800F0103, 0x00030102, QELACC_FD_LISTEN_ONLY, 0};
    occupy(ctrl_->fifo_ts, 1);
    ASSERT_EQ(set_fd(regs), STATUS_SUCCESS);
    EXPECT_EQ(reg(QELACC_CAN_TDC), 0xC03F3F00u);
    EXPECT_EQ(reg(QELACC_CAN_MODE) & QELACC_CAN_MODE_LISTEN_ONLY, QELACC_CAN_MODE_LISTEN_ONLY);
    EXPECT_EQ(aborts(ctrl_->fifo_ts), std::vector<ULONG>{0});

    // A nominal word with bit 30 aborts both FIFOs' pending frames (only where some are).
    regs = {0xC00F0103, 0x00030102, 0, 0};
    ASSERT_EQ(set_fd(regs), STATUS_SUCCESS);
    EXPECT_EQ(aborts(ctrl_->fifo_ts), std::vector<ULONG>{TELVO_ERROR_NO_BAUDRATE});
    EXPECT_TRUE(aborts(ctrl_->fifo).empty());
    vacate();
    regs = {kNoBaud, kNoBaud, 0, 0};
    ASSERT_EQ(set_fd(regs), STATUS_SUCCESS);
    EXPECT_EQ(reg(QELACC_CAN_MODE) & QELACC_CAN_MODE_RESET, QELACC_CAN_MODE_RESET);
}

// The listen-only (30) and self-test (28) flags of a CAN FD nominal word are no timing bits.
TEST_F(BitTimingTest, CanFdNominalWordLosesItsModeFlags) {
    struct Case {
        ULONG nominal;
        ULONG arbitration;
    };
    const Case cases[] = {
        {0xD00F0103, 0x000F0003},  // both flags
        {0xC00F0103, 0x000F0003},  // listen-only
        {0x900F0103, 0x000F0003},  // self test
        {0xA00F0103, 0x200F0003},  // bit 29 is timing and stays
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.nominal);
        rig_->set_core(1, QELACC_CAN_BT_ARB, 0);
        ASSERT_EQ(set_fd({k.nominal, 0x00030102, 0, 0}), STATUS_SUCCESS);
        EXPECT_EQ(reg(QELACC_CAN_BT_ARB), k.arbitration);
        EXPECT_EQ(reg(QELACC_CAN_PRESCALER), 0x01u);
    }
}

TEST_F(BitTimingTest, AutoBaudClearsTheStatusRegisterAtEveryChange) {
    rig_->board.set_error_counters(0, 100, 50);
    ASSERT_EQ(set_baud(0x80001C03), STATUS_SUCCESS);
    EXPECT_EQ(reg(QELACC_CAN_STATUS) & 0xFFFF, 0x3264u);  // REC 100, TEC 50 stay
    ctrl_->autobaud_node = net_;
    ASSERT_EQ(set_baud(0x80001C03), STATUS_SUCCESS);
    EXPECT_EQ(reg(QELACC_CAN_STATUS) & 0xFFFF, 0u);
    ctrl_->autobaud_node = nullptr;
}

TEST_F(BitTimingTest, SlowResetModeIsReportedAndTheSettingGoesOn) {
    ASSERT_EQ(set_baud(0x80001C03), STATUS_SUCCESS);  // running: the next setting enters reset mode
    sim::kernel::DebugCapture out;
    rig_->board.delay_reset_mode(0, 3);  // shows after the third re-read
    ASSERT_EQ(set_baud(0x80001C03), STATUS_SUCCESS);
    EXPECT_TRUE(out.contains("qelacc_resetmode_enter: qelACC did NOT enter reset mode!!! card# 0, node# 0\n"));
    EXPECT_FALSE(out.contains("did NOT leave"));
    EXPECT_EQ(reg(QELACC_CAN_PRESCALER), 0x201u);
    EXPECT_EQ(reg(QELACC_CAN_MODE) & QELACC_CAN_MODE_RESET, 0u);

    out.clear();
    ASSERT_EQ(set_baud(kNoBaud), STATUS_SUCCESS);
    rig_->board.delay_reset_mode(0, 4);
    {
        OsifMutexGuard lock(&net_->mutex);
        qelacc_resetmode_leave(net_);
    }
    EXPECT_TRUE(out.contains("qelacc_resetmode_leave: qelACC did NOT leave reset mode!!! Loops=6\n"));

    out.clear();
    ASSERT_EQ(set_baud(kNoBaud), STATUS_SUCCESS);
    rig_->board.delay_reset_mode(0, 30);  // never within the re-reads
    {
        OsifMutexGuard lock(&net_->mutex);
        qelacc_resetmode_leave(net_);
    }
    EXPECT_TRUE(out.contains("Loops=0\n"));
}

TEST_F(BitTimingTest, LinNetTakesItsRateBytes) {
    net_->features |= CAN_FEATURE_LIN;
    net_->core_regs = rig_->bar0() + 5 * QELACC_CORE_STRIDE;  // the LIN core of the default board
    ASSERT_EQ(set_baud(0x1234A5C3), STATUS_SUCCESS);
    EXPECT_EQ(rig_->core(5, QELACC_LIN_RATE_LOW) & 0xFF, 0xC3u);
    EXPECT_EQ(rig_->core(5, QELACC_LIN_RATE_HIGH) & 0xFF, 0xA5u);
    EXPECT_EQ(rig_->core(5, QELACC_LIN_ENABLE) & 0xFF, 0x3Fu);
    net_->features &= ~CAN_FEATURE_LIN;
    net_->core_regs = rig_->bar0() + QELACC_CORE_STRIDE;
}

TEST_F(BitTimingTest, CoreBitOfTheLinConfiguration) {
    ctrl_->lin_core_bit = 1u << 16;
    EXPECT_EQ(qelacc_core_irq_mask(net_, 1), STATUS_SUCCESS);
    EXPECT_EQ(rig_->ov(QELACC_OV_LIN_CONFIG) & 0x00FF0000, 0x00010000u);
    rig_->net(1)->ctrl->lin_core_bit = 1u << 17;
    EXPECT_EQ(qelacc_core_irq_mask(rig_->net(1), 1), STATUS_SUCCESS);
    EXPECT_EQ(qelacc_core_irq_mask(net_, 0), STATUS_SUCCESS);
    EXPECT_EQ(rig_->ov(QELACC_OV_LIN_CONFIG) & 0x00FF0000, 0x00020000u);
    // A CAN net has no bit: the register is written back as it is.
    EXPECT_EQ(qelacc_core_irq_mask(rig_->net(2), 1), STATUS_SUCCESS);
    EXPECT_EQ(rig_->ov(QELACC_OV_LIN_CONFIG) & 0x00FF0000, 0x00020000u);
}

}  // namespace
}  // namespace qelacc_test
