// The probe of the FPGA: identification, versions, core counts, feature flags, I/O ports.
#include "qelacc_rig.h"

namespace qelacc_test {
namespace {

using sim::board::BoardConfig;
namespace feature = sim::board::feature;

class ProbeTest : public QelaccTest {};

TEST_F(ProbeTest, DefaultBoardGivesVersionsCountsFlagsAndPorts) {
    Rig rig;
    sim::kernel::DebugCapture out;
    osif_trace_mask = 0x6;
    ASSERT_EQ(rig.probe(), STATUS_SUCCESS);
    PCAN_CARD c = rig.card();
    EXPECT_EQ(c->fw_major, 0x01u);
    EXPECT_EQ(c->fw_minor, 0u);
    EXPECT_EQ(c->fw_build, 0x42u);
    EXPECT_EQ(qelcan_hw_version(c), 0x101E);  // 1.0, FPGA type 30
    EXPECT_EQ(c->node_count, 5);
    EXPECT_EQ(c->highest_ring, 5);
    EXPECT_EQ(c->compatibility, QELCAN_BOARD_USABLE);
    EXPECT_EQ(c->flags, QELCAN_CARD_FLAGS_DEFAULT | CAN_FEATURE_SELF_TEST | CAN_FEATURE_FD |
                            CAN_FEATURE_ERROR_INJECTION | CAN_FEATURE_NO_RETRANSMIT | CAN_FEATURE_NO_RETRANSMIT2 |
                            CAN_FEATURE_TX_PAUSE | CAN_FEATURE_TERMINATION | CAN_FEATURE_GPIO);
    EXPECT_EQ(c->io_count, 8);
    EXPECT_EQ(c->io_version, 0x0102);
    EXPECT_EQ(c->io_features, 0x1F);
    EXPECT_EQ(c->io_mask, 0xFFu);
    EXPECT_TRUE(rig.ov(QELACC_OV_MODE) & QELACC_OV_MODE_NEW_PRESCALER);
    EXPECT_TRUE(out.contains("K719 - Strappings:     0x0010\n"));

    EXPECT_TRUE(out.contains("K719 - Probe:          qelacc\n"));
    EXPECT_TRUE(out.contains("K719 - Version (hex):  01.00.42\n"));
    EXPECT_TRUE(out.contains("K719 - CAN cores:      4\n"));
    EXPECT_TRUE(out.contains("K719 - LIN cores:      1\n"));
    EXPECT_TRUE(out.contains("K719 - Feature flags:  0xF9F0\n"));
    EXPECT_TRUE(out.contains("                Acceptance Filter-, Overload Frames-,\n"));
    EXPECT_TRUE(out.contains("                Triple Sampling-, ALC-, Timestamped TX+,\n"));
    EXPECT_TRUE(out.contains("                LED1 Control+, LED2 Control+, Busmaster+,\n"));
    EXPECT_TRUE(out.contains("                Error Injection+, Broken Frame Reception-,\n"));
    EXPECT_TRUE(out.contains("                External Timestamp-, CAN FD+, New Prescaler+,\n"));
    EXPECT_TRUE(out.contains("                Statistic+, DAR+, Extended Features+\n"));
    EXPECT_TRUE(out.contains("K719 - Ext. Features:  0x00000007\n"));
    EXPECT_TRUE(out.contains("                TX Pause+, Switchable Terminators+, GPIO+\n"));
    EXPECT_TRUE(out.contains("K719 - IO  ports:      8 (Ver: 0x0102 / Features: 0x1F)\n"));
    EXPECT_TRUE(out.contains("K719 - Freq (CAN):      80000000 Hz (0x04C4B400)\n"));
    EXPECT_TRUE(out.contains("K719 - Freq (TS):       80000000 Hz (0x0000000004C4B400)\n"));
}

TEST_F(ProbeTest, ReportLinesFollowTheTraceMask) {
    Rig rig;
    sim::kernel::DebugCapture out;
    osif_trace_mask = 0x2;  // board identification, not the detail lines
    ASSERT_EQ(rig.probe(), STATUS_SUCCESS);
    EXPECT_TRUE(out.contains("K719 - Feature flags:"));
    EXPECT_FALSE(out.contains("Acceptance Filter"));
    out.clear();
    osif_trace_mask = 0;
    ASSERT_EQ(rig.probe(), STATUS_SUCCESS);
    EXPECT_EQ(out.text(), "");
}

TEST_F(ProbeTest, WrongIdentificationWordFailsBeforeAnythingIsSet) {
    BoardConfig cfg;
    cfg.probe_word = 0x12345678;
    Rig rig(cfg);
    sim::kernel::DebugCapture out;
    osif_trace_mask = 0x2;
    EXPECT_EQ(rig.probe(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(out.contains("K719 - (0x12345678)\n"));
    EXPECT_EQ(rig.card()->fw_major, 0u);
    EXPECT_EQ(rig.card()->flags, QELCAN_CARD_FLAGS_DEFAULT);
    EXPECT_EQ(qelacc_probe(nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(ProbeTest, CoreVersionsOutsideTheRangeMarkTheNetsUnusable) {
    struct Case {
        uint16_t version;
        bool usable;
    };
    for (const Case &k : {Case{0x0034, false}, Case{0x0035, true}, Case{0x1000, true}, Case{0x1001, false}}) {
        SCOPED_TRACE(k.version);
        BoardConfig cfg;
        cfg.core_version = k.version;
        Rig rig(cfg);
        rig.reset_fpga();
        rig.make_nets(false);
        sim::kernel::DebugCapture out;  // unconditional lines
        ASSERT_EQ(qelacc_probe(rig.card()), STATUS_SUCCESS);
        EXPECT_EQ(rig.card()->compatibility, k.usable ? QELCAN_BOARD_USABLE : QELCAN_BOARD_FW_INCOMPATIBLE);
        EXPECT_EQ(rig.net(0)->state, k.usable ? 0u : 1u);
        EXPECT_EQ(rig.net(3)->state, k.usable ? 0u : 1u);
        EXPECT_EQ(out.contains("This CAN driver is not compatible with the version"), !k.usable);
        if (!k.usable) {
            char line[96];
            snprintf(line, sizeof line, "K719 - Current version: 0x%04X, Valid range: 0x0035 <= x <= 0x1000)\n",
                     k.version);
            EXPECT_TRUE(out.contains(line));
            EXPECT_TRUE(out.contains("K719 - Please do a firmware up-/downgrade.\n\n"));
        }
    }
}

TEST_F(ProbeTest, TooFewRingsForTheCoresLeaveOneCanNet) {
    BoardConfig cfg;
    cfg.highest_ring = 3;  // 4 CAN + 1 LIN cores announced
    Rig rig(cfg);
    rig.reset_fpga();
    rig.make_nets(false);
    sim::kernel::DebugCapture out;
    ASSERT_EQ(qelacc_probe(rig.card()), STATUS_SUCCESS);
    PCAN_CARD c = rig.card();
    EXPECT_EQ(c->can_core_count, 1u);
    EXPECT_EQ(c->lin_core_count, 0u);
    EXPECT_EQ(c->node_count, 1);
    EXPECT_EQ(c->compatibility, QELCAN_BOARD_FW_INCOMPATIBLE);
    EXPECT_TRUE(out.contains("K719 - Not enough cores in FPGA (4,1/3)!!!\n"));
    EXPECT_EQ(rig.net(0)->state, 1u);
    EXPECT_EQ(rig.net(1)->state, 0u);  // beyond the node count now
}

TEST_F(ProbeTest, FeatureFlagsChooseTheCardFlags) {
    struct Case {
        uint16_t features;
        uint32_t ext;
        ULONG added;
        bool new_prescaler;
    };
    const Case cases[] = {
        {0, 0x7, CAN_FEATURE_SELF_TEST, false},  // extended features are read only with their flag
        {feature::kCanFd, 0, CAN_FEATURE_SELF_TEST | CAN_FEATURE_FD, false},
        {feature::kErrorInjection, 0, CAN_FEATURE_SELF_TEST | CAN_FEATURE_ERROR_INJECTION, false},
        {feature::kDar, 0, CAN_FEATURE_SELF_TEST | CAN_FEATURE_NO_RETRANSMIT | CAN_FEATURE_NO_RETRANSMIT2, false},
        {feature::kNewPrescaler, 0, CAN_FEATURE_SELF_TEST, true},
        {feature::kExtended, 0x1, CAN_FEATURE_SELF_TEST | CAN_FEATURE_TX_PAUSE, false},
        {feature::kExtended, 0x2, CAN_FEATURE_SELF_TEST | CAN_FEATURE_TERMINATION, false},
        {feature::kExtended, 0x4, CAN_FEATURE_SELF_TEST | CAN_FEATURE_GPIO, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.features);
        SCOPED_TRACE(k.ext);
        BoardConfig cfg;
        cfg.features = k.features;
        cfg.ext_features = k.ext;
        Rig rig(cfg);
        ASSERT_EQ(rig.probe(), STATUS_SUCCESS);
        EXPECT_EQ(rig.card()->flags, QELCAN_CARD_FLAGS_DEFAULT | k.added);
        EXPECT_EQ((rig.ov(QELACC_OV_MODE) & QELACC_OV_MODE_NEW_PRESCALER) != 0, k.new_prescaler);
        // The I/O-port unit is read only when the GPIO unit is announced.
        EXPECT_EQ(rig.card()->io_count, (k.added & CAN_FEATURE_GPIO) ? 8 : 0);
    }
}

TEST_F(ProbeTest, PortCountGivesThePortMask) {
    for (auto [ports, mask] : {std::pair<uint8_t, ULONG>{0, 0}, {3, 0x7}, {31, 0x7FFFFFFF}, {32, 0xFFFFFFFF}}) {
        SCOPED_TRACE(static_cast<int>(ports));
        BoardConfig cfg;
        cfg.io.ports = ports;
        Rig rig(cfg);
        ASSERT_EQ(rig.probe(), STATUS_SUCCESS);
        EXPECT_EQ(rig.card()->io_count, ports);
        EXPECT_EQ(rig.card()->io_mask, mask);
    }
}

TEST_F(ProbeTest, HardwareBuildIsTheFpgaTypeOr22) {
    Rig rig;
    rig.card()->fpga_type = 0;
    ASSERT_EQ(rig.probe(), STATUS_SUCCESS);
    EXPECT_EQ(qelcan_hw_version(rig.card()), 0x1016);
    rig.card()->fpga_type = 15;
    ASSERT_EQ(rig.probe(), STATUS_SUCCESS);
    EXPECT_EQ(qelcan_hw_version(rig.card()), 0x100F);
}

}  // namespace
}  // namespace qelacc_test
