// The controller command dispatcher against the simulated board: every command with its records,
// results and output lengths.
#include <cstring>

#include "qelacc_ctrl_fixture.h"
#include "qelacc_units.h"

namespace qelacc_test {
namespace {

// Sends commands straight into qelacc_ctrl_ioctl and then checks three things: the returned
// status, the output length the call left behind, and the simulated core registers or node fields
// it should have changed. The tests go through cmd(), or through set() and get() for one-word
// input or output; cmd() takes the net's mutex for the length of one call. State is often planted
// directly in the registers, the card or the node first, so that a command's own effect can be
// told from what was there before. Tests that switch a net's features, type or controller pointer
// put them back when later steps depend on them.
constexpr ULONG kUntouched = 0xAAAAAAAA;

// Adds to the running controller fixture the error-injection register block and the call helpers.
// The helpers lock the net themselves, so a test that also needs the mutex takes it in an inner
// block that ends before the next helper call.
class CtrlIoctlTest : public CtrlTest {
protected:
    void SetUp() override {
        CtrlTest::SetUp();
        PCAN_CARD card = rig_->card();
        // The block lies one core stride past the highest ring: with a highest ring of 5 it would
        // start at 6 * QELACC_CORE_STRIDE from the start of BAR 0.
        ei_ = rig_->bar0() + (card->highest_ring + 1) * QELACC_CORE_STRIDE;
        // Nets share one block, so they all get the same address, whichever net a command names.
        for (size_t i = 0; i < rig_->net_count(); ++i) rig_->net(static_cast<unsigned>(i))->ei_regs = ei_;
    }

    // One command on `net` (the first net by default); `out_len` starts as the output's size.
    NTSTATUS cmd(ULONG command, const void *in, ULONG in_len, void *out, ULONG *out_len, PCAN_NODE net = nullptr,
                 PCAN_OPEN_HANDLE handle = nullptr) {
        // The mutex locked is that of the net addressed, which is not net_ when a test passes
        // another one. The const_cast only fits the dispatcher's single non-const input pointer,
        // and lets callers pass constants and string literals.
        net = net ? net : net_;
        OsifMutexGuard lock(&net->mutex);
        return qelacc_ctrl_ioctl(net, handle, nullptr, command, const_cast<void *>(in), in_len, out, out_len);
    }
    // Passes no output buffer and a length of zero, so just the status comes back. Tests that care
    // about an answer word call cmd() themselves.
    NTSTATUS set(ULONG command, ULONG value, PCAN_NODE net = nullptr) {
        ULONG len = 0;
        return cmd(command, &value, sizeof value, nullptr, &len, net);
    }
    // A 32-bit answer: status, value and the output length the command set.
    struct Word {
        NTSTATUS status;
        ULONG value;
        ULONG len;
    };
    // The value starts as kUntouched, so a command that returns without writing its answer can be
    // told from one that answered zero.
    Word get(ULONG command, PCAN_NODE net = nullptr) {
        Word w{0, kUntouched, sizeof(ULONG)};
        w.status = cmd(command, nullptr, 0, &w.value, &w.len, net);
        return w;
    }

    PUCHAR ei_ = nullptr;
};

TEST_F(CtrlIoctlTest, TimeAndTimestampFrequency) {
    // The board's clock is read before and after the command, and the answer has to fall between
    // the two. An exact value cannot be expected because the clock may move on during the call.
    const ULONG64 before = rig_->board.timestamp_now();
    ULONG64 now = 0;
    ULONG len = sizeof now;
    ASSERT_EQ(cmd(NUC_CMD_GET_TIMESTAMP, nullptr, 0, &now, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 8u);
    EXPECT_GE(now, before);
    EXPECT_LE(now, rig_->board.timestamp_now());
    ULONG64 freq = 0;
    len = sizeof freq;
    ASSERT_EQ(cmd(NUC_CMD_GET_TS_FREQ, nullptr, 0, &freq, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(freq, rig_->board.config().timestamp_hz);
}

TEST_F(CtrlIoctlTest, BitRateCommandsAnswerOneWhereThereIsRoom) {
    ULONG code = 0x80001C03, answer = 0, len = sizeof answer;
    EXPECT_EQ(cmd(NUC_CMD_SET_BAUD, &code, sizeof code, &answer, &len), STATUS_SUCCESS);
    EXPECT_EQ(answer, 1u);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(core(QELACC_CAN_MODE) & QELACC_CAN_MODE_RESET, 0u);
    // Without an output only the result; a refused code keeps its result.
    code = kNoBitRate;
    len = 0;
    EXPECT_EQ(cmd(NUC_CMD_SET_BAUD, &code, sizeof code, nullptr, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 0u);
    EXPECT_NE(core(QELACC_CAN_MODE) & QELACC_CAN_MODE_RESET, 0u);
    code = 0x00001C03;  // no bit 31
    answer = 0;
    len = sizeof answer;
    EXPECT_EQ(cmd(NUC_CMD_SET_BAUD, &code, sizeof code, &answer, &len), STATUS_INVALID_PARAMETER);
    // The answer was set to 0 before the call, so the 1 was written although the code was refused.
    // Callers have to go by the status, not by this word.
    EXPECT_EQ(answer, 1u);

    // Bits 8-15 of 0x8003090A hold 0x09, which is what the prescaler register shows below; the
    // divisor is one more, 10. The compensation word 0x00051400 lies wholly inside the writable
    // mask 0xC03F3F00, so it arrives unchanged.
    const NUC_FD_REGSET regs{k500kNominal, 0x00030102, QELACC_FD_TDC_VALID, 0x00051400};
    answer = 0;
    len = sizeof answer;
    EXPECT_EQ(cmd(NUC_CMD_SET_BAUD_X, &regs, sizeof regs, &answer, &len), STATUS_SUCCESS);
    EXPECT_EQ(answer, 1u);
    EXPECT_EQ(core(QELACC_CAN_PRESCALER), 0x09u);
    EXPECT_EQ(core(QELACC_CAN_BT_DATA), 0x00030102u);
    EXPECT_EQ(core(QELACC_CAN_TDC), 0x00051400u);
    EXPECT_EQ(core(QELACC_CAN_MODE) & QELACC_CAN_MODE_RESET, 0u);
}

TEST_F(CtrlIoctlTest, AutoBaudSwitchListensForBusErrors) {
    ASSERT_EQ(set_rate(), STATUS_SUCCESS);
    // Bus-error reporting is switched off and the history and repeat count are filled with
    // leftovers, so the checks below show that the command itself turns reporting on and starts
    // from an empty history.
    qelacc_modify(ctrl_->core_regs, QELACC_CAN_MODE, QELACC_CAN_MODE_BUS_ERRORS, 0);
    ctrl_->buserr_history[0] = ctrl_->buserr_history[3] = 0x1234;
    ctrl_->buserr_repeats = 9;
    EXPECT_EQ(set(NUC_CMD_AUTOBAUD, 1), STATUS_DEVICE_BUSY) << "detection runs on";
    EXPECT_NE(core(QELACC_CAN_MODE) & QELACC_CAN_MODE_BUS_ERRORS, 0u);
    for (ULONG h : ctrl_->buserr_history) EXPECT_EQ(h, 0u);
    EXPECT_EQ(ctrl_->buserr_repeats, 0u);
    EXPECT_EQ(ctrl_->autobaud_node, net_);
    EXPECT_EQ(set(NUC_CMD_AUTOBAUD, 0), STATUS_SUCCESS);
    EXPECT_EQ(ctrl_->autobaud_node, nullptr);
}

TEST_F(CtrlIoctlTest, CommandsTheNucleusServesAreLeftToIt) {
    // For these numbers the dispatcher sets the length to zero and leaves the buffer alone. The
    // next group gets STATUS_NOT_SUPPORTED instead, a different result that callers must not mix
    // up with this one.
    for (ULONG command : {3u, 5u, 15u, 16u, 25u, 26u, 29u, 37u, 39u, 46u, 47u, 1000u}) {
        SCOPED_TRACE(command);
        Word w = get(command);
        EXPECT_EQ(w.status, STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(w.len, 0u);
        EXPECT_EQ(w.value, kUntouched);
    }
    for (ULONG command : {NUC_CMD_CONVERT_BAUD, NUC_CMD_GET_BUSLOAD_PERIOD, NUC_CMD_SET_BUSLOAD_PERIOD,
                          NUC_CMD_GET_BITRATE_INFO}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(get(command).status, STATUS_NOT_SUPPORTED);
    }
    // The statistics: the controller stamps the time, or clears its bit count, and leaves the rest.
    CanBusCounters counters;
    std::memset(&counters, 0xAA, sizeof counters);
    ULONG len = sizeof counters;
    const ULONG64 before = rig_->board.timestamp_now();
    EXPECT_EQ(cmd(NUC_CMD_GET_BUS_STATS, nullptr, 0, &counters, &len), STATUS_NOT_SUPPORTED);
    EXPECT_GE(counters.timestamp, before);
    EXPECT_EQ(counters.rx_frames[0], kUntouched);
    // The bit count is cleared even though the status says not supported: the controller does its
    // share and still hands the command on.
    ctrl_->bus_bits = 12345;
    EXPECT_EQ(get(NUC_CMD_RESET_BUS_STATS).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ctrl_->bus_bits, 0u);
}

TEST_F(CtrlIoctlTest, ControllerStateWord) {
    rig_->board.set_error_counters(0, 100, 20);
    // Bit 0 is set beside the bus state and must not show up in the answer. The low 16 bits come
    // out as 0x1464: receive counter 100 (0x64) in the low byte, transmit counter 20 (0x14) above
    // it.
    net_->state = CTRL_BUS_PASSIVE | 1;
    Word w = get(NUC_CMD_GET_CTRL_STATE);
    ASSERT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.len, 4u);
    EXPECT_EQ(w.value, 100u | 20u << 8 | CAN_BUS_STATE_ERROR_PASSIVE << 22 | ULONG{CTRL_TYPE_CAN_CORE} << 24);
    // While the board sends statistic messages their status word counts.
    rig_->card()->stat_messages_on = 1;
    // The counters set on the board are still 100 and 20, but the answer has to carry 1 and 3, the
    // two bytes of this status word.
    ctrl_->stat_status = 0x0301;
    net_->state = CTRL_BUS_OFF;
    EXPECT_EQ(get(NUC_CMD_GET_CTRL_STATE).value, 0x01u | 0x03u << 8 | CAN_BUS_STATE_BUS_OFF << 22 | 6u << 24);
    rig_->card()->stat_messages_on = 0;
    // A LIN net reports its type.
    net_->features |= CAN_FEATURE_LIN;
    net_->ctrl_type = CTRL_TYPE_LIN_CORE;
    net_->state = 0;
    w = get(NUC_CMD_GET_CTRL_STATE);
    net_->features &= ~CAN_FEATURE_LIN;
    net_->ctrl_type = CTRL_TYPE_CAN_CORE;
    EXPECT_EQ(CAN_CTRL_STATE_TYPE(w.value), 16u);
    // Counters and bus state read as zero for a LIN net, although the board's error counters were
    // set at the start of the test.
    EXPECT_EQ(w.value & 0xFFFFFF, 0u);
}

TEST_F(CtrlIoctlTest, ErrorCountersClearOnlyInResetMode) {
    ASSERT_EQ(set_rate(), STATUS_SUCCESS);
    // 120 lies between the CAN warning limit of 96 and the error-passive limit of 128, so the
    // state becomes warning.
    rig_->board.set_error_counters(0, 120, 0);
    {
        // The node's state is brought up to date by hand after the counter change. The block ends
        // the lock before get() takes the same mutex.
        OsifMutexGuard lock(&net_->mutex);
        qelacc_error_state_update(net_);
    }
    ASSERT_EQ(net_->state & CTRL_BUS_STATE_MASK, CTRL_BUS_WARNING);
    EXPECT_EQ(get(17).status, static_cast<NTSTATUS>(TELVO_CONTR_BUSY));
    EXPECT_EQ(core(QELACC_CAN_STATUS) & 0xFF, 120u);
    // The bit rate removed puts the core into reset mode.
    ASSERT_EQ(set(NUC_CMD_SET_BAUD, kNoBitRate), STATUS_SUCCESS);
    EXPECT_EQ(get(17).status, STATUS_SUCCESS);
    // The mask covers both counters, receive in the low byte and transmit in the next. The bus
    // state is checked as well, because the command has to reset the node's copy along with the
    // register.
    EXPECT_EQ(core(QELACC_CAN_STATUS) & 0xFFFF, 0u);
    EXPECT_EQ(net_->state & CTRL_BUS_STATE_MASK, 0u);
    EXPECT_EQ(CAN_CTRL_STATE_REC(get(NUC_CMD_GET_CTRL_STATE).value), 0u);
}

TEST_F(CtrlIoctlTest, CoreRegisterCommands) {
    // Timestamped-FIFO timeout.
    EXPECT_EQ(set(27, 0x12345), STATUS_SUCCESS);
    EXPECT_EQ(core(QELACC_CAN_TS_TIMEOUT), 0x12345u);
    Word w = get(28);
    EXPECT_EQ(w.value, 0x12345u);
    EXPECT_EQ(w.len, 4u);
    // Transmitter delay compensation, masked to its fields.
    EXPECT_EQ(set(33, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(core(QELACC_CAN_TDC), 0xC03F3F00u);
    // The register is changed behind the driver's back, so the answer shows that command 32 reads
    // the core and does not return the value last set.
    rig_->set_core(1, QELACC_CAN_TDC, 0x00101000);
    w = get(32);
    EXPECT_EQ(w.value, 0x00101000u);
    EXPECT_EQ(w.len, 4u);
    // The transmit pause goes to "FIFO TX; TX Pause" as a 16-bit value.
    rig_->set_core(1, 0xAC, 0x77);
    // Just the low 16 bits are kept, so 0x12345678 becomes 0x5678. The register at 0xAC was filled
    // with 0x77 to show that this command does not write there.
    EXPECT_EQ(set(NUC_CMD_TX_PAUSE, 0x12345678), STATUS_SUCCESS);
    EXPECT_EQ(core(QELACC_CAN_TX_PAUSE), 0x5678u);
    EXPECT_EQ(core(0xAC), 0x77u);
    // The nucleus's mode update: two nominal bit times in controller clock ticks.
    {
        OsifMutexGuard lock(&net_->mutex);
        // The pause is worked out from the rate stored in the nucleus: at 80 MHz a bit of 500
        // kbit/s takes 160 clocks, so two bits give 320. Without the flag, the second update
        // writes 0.
        net_->nucleus->bitrate.rate = 500000;
        EXPECT_EQ(nuc_mode_update(net_, CAN_BRX_FLAG_TX_PAUSE), STATUS_SUCCESS);
    }
    EXPECT_EQ(core(QELACC_CAN_TX_PAUSE), 2 * (rig_->board.config().can_clock_hz / 500000));
    {
        OsifMutexGuard lock(&net_->mutex);
        EXPECT_EQ(nuc_mode_update(net_, 0), STATUS_SUCCESS);
    }
    EXPECT_EQ(core(QELACC_CAN_TX_PAUSE), 0u);
}

TEST_F(CtrlIoctlTest, ModeBitsAndTermination) {
    ASSERT_NE(net_->features & CAN_FEATURE_TERMINATION, 0u) << "the board has switchable terminators";
    // The terminator bit is set first, so that the refused value further down has something to
    // leave unchanged.
    qelacc_modify(ctrl_->core_regs, QELACC_CAN_MODE, 0, QELACC_CAN_MODE_TERMINATION);
    const ULONG others = core(QELACC_CAN_MODE) & ~QELACC_CAN_MODE_BITS;
    // The value 7 is cut to its two low bits, giving 3 in bits 24-25. The later 1 replaces the
    // field and is not merged into it, and the remaining mode bits have to survive both writes.
    EXPECT_EQ(set(40, 7), STATUS_SUCCESS);
    EXPECT_EQ(core(QELACC_CAN_MODE), others | 3u << 24) << "bits 24-25 only";
    EXPECT_EQ(get(41).value, 3u);
    EXPECT_EQ(set(40, 1), STATUS_SUCCESS);
    Word w = get(41);
    EXPECT_EQ(w.value, 1u);
    EXPECT_EQ(w.len, 4u);
    EXPECT_EQ(core(QELACC_CAN_MODE) & ~QELACC_CAN_MODE_BITS, others);

    // Command 44 takes 0 for off and 0xFFFFFFFF for on; 1 is not accepted as on. Command 45
    // answers with the same two values, so what it reads can be written back.
    EXPECT_EQ(set(44, 1), STATUS_INVALID_PARAMETER);
    EXPECT_NE(core(QELACC_CAN_MODE) & QELACC_CAN_MODE_TERMINATION, 0u) << "left as it was";
    EXPECT_EQ(set(44, 0), STATUS_SUCCESS);
    EXPECT_EQ(core(QELACC_CAN_MODE) & QELACC_CAN_MODE_TERMINATION, 0u);
    EXPECT_EQ(get(45).value, 0u);
    EXPECT_EQ(set(44, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_NE(core(QELACC_CAN_MODE) & QELACC_CAN_MODE_TERMINATION, 0u);
    w = get(45);
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.value, 0xFFFFFFFFu);
    EXPECT_EQ(w.len, 4u);

    // A net without switchable terminators.
    net_->features &= ~CAN_FEATURE_TERMINATION;
    EXPECT_EQ(set(44, 0), STATUS_NOT_SUPPORTED);
    EXPECT_NE(core(QELACC_CAN_MODE) & QELACC_CAN_MODE_TERMINATION, 0u);
    w = get(45);
    EXPECT_EQ(w.status, STATUS_NOT_SUPPORTED);
    // The length stays at 4 although no value was written, so the status alone tells that the
    // answer is not valid.
    EXPECT_EQ(w.len, 4u);
    EXPECT_EQ(w.value, kUntouched);
}

TEST_F(CtrlIoctlTest, CoreBitOfTheLinConfiguration) {
    const ULONG before = rig_->ov(QELACC_OV_LIN_CONFIG);
    EXPECT_EQ(set(34, 1), STATUS_SUCCESS);
    EXPECT_EQ(rig_->ov(QELACC_OV_LIN_CONFIG), before) << "a CAN net has no bit of its own";
    // With a bit assigned, the command sets or clears that bit alone; comparing with the earlier
    // register value shows that the neighbouring bits are kept.
    ctrl_->lin_core_bit = 1u << 17;
    EXPECT_EQ(set(34, 1), STATUS_SUCCESS);
    EXPECT_EQ(rig_->ov(QELACC_OV_LIN_CONFIG), before | 1u << 17);
    EXPECT_EQ(set(34, 0), STATUS_SUCCESS);
    EXPECT_EQ(rig_->ov(QELACC_OV_LIN_CONFIG), before & ~(1u << 17));
    ctrl_->lin_core_bit = 0;
}

TEST_F(CtrlIoctlTest, CalibrationSamples) {
    const ULONG64 before = rig_->board.timestamp_now();
    CanTsCalib s{};
    ULONG len = sizeof s;
    ASSERT_EQ(cmd(35, nullptr, 0, &s, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 24u);
    // The 64-bit time comes in two halves, so the high word is widened before the shift. The two
    // performance-counter readings must be in order, as they enclose the sample.
    const ULONG64 ts = ULONG64{s.ts_high} << 32 | s.ts_low;
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, rig_->board.timestamp_now());
    EXPECT_LE(s.perf_before, s.perf_after);

    CanTsCalib2 s2{};
    len = sizeof s2;
    ASSERT_EQ(cmd(36, nullptr, 0, &s2, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 40u);
    EXPECT_GE(ULONG64{s2.ts_high} << 32 | s2.ts_low, ts);
    // The interpolated time may not lie before the raw one, just as its performance-counter
    // reading may not precede the pair around the raw sample.
    EXPECT_GE(s2.ts_interpolated, ULONG64{s2.ts_high} << 32 | s2.ts_low);
    EXPECT_LE(s2.perf_before, s2.perf_after);
    EXPECT_LE(s2.perf_after, s2.perf_interpolated);
}

TEST_F(CtrlIoctlTest, BoardInformationPart) {
    PCAN_CARD card = rig_->card();
    // As the board attach reads them from the information block.
    std::strncpy(card->serial_text, "AB001234", sizeof card->serial_text);
    // The copy takes the full size of the field from the literal, which supplies 12 bytes: nine
    // characters, the two written zeros and the terminator. A larger field would need a longer
    // literal.
    std::memcpy(card->order_text, "K.0719.04\0\0", sizeof card->order_text);
    CanBoardInfo info;
    std::memset(&info, 0, sizeof info);
    // A marker in a field the nucleus fills: the controller must add its own part and leave this
    // one as it is.
    info.features = 0x55;
    ULONG len = sizeof info;
    ASSERT_EQ(cmd(NUC_CMD_GET_INFO, nullptr, 0, &info, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, sizeof info) << "left as the nucleus set it";
    EXPECT_STREQ(info.serial_text, "AB001234");
    EXPECT_STREQ(info.order_text, "K.0719.04");
    EXPECT_EQ(info.lin_count, rig_->board.config().lin_cores);
    EXPECT_EQ(info.io_version, rig_->board.config().io.version);
    EXPECT_EQ(info.io_features, rig_->board.config().io.features);
    EXPECT_EQ(info.io_count, rig_->board.config().io.ports);
    EXPECT_EQ(info.features, 0x55u) << "the nucleus's fields are not touched";

    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(cmd(NUC_CMD_GET_INFO, nullptr, 0, &info, &len, rig_->net(1)), STATUS_SUCCESS);
    EXPECT_STREQ(info.serial_text, "AB001234");
    EXPECT_EQ(info.io_version, 0u) << "the I/O unit belongs to the first net";
    EXPECT_EQ(info.io_features, 0u);
    EXPECT_EQ(info.io_count, 0u);
}

TEST_F(CtrlIoctlTest, DebugCommandRunsOnTheRecord) {
    // The three counters get different values, so a swapped word in the reply would show.
    ctrl_->handler_runs = 7;
    ctrl_->idle_runs = 3;
    ctrl_->flagged_total = 2;
    CanDebugCommand record;
    std::memset(&record, 0xAA, sizeof record);
    record.access = 0;
    record.command = 15;  // counters
    ULONG len = sizeof record;
    // Input and output are the same buffer, as the request brings them.
    ASSERT_EQ(cmd(NUC_CMD_DEBUG, &record, sizeof record, &record, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 40u);
    EXPECT_EQ(record.command, 15u);
    EXPECT_EQ(record.u.words[1], 7u);
    EXPECT_EQ(record.u.words[2], 3u);
    EXPECT_EQ(record.u.words[3], 2u);
    // The record was filled with 0xAA, so a zero here was written by the command.
    EXPECT_EQ(record.u.words[6], 0u);

    record.command = 77;  // unknown: the debug command's result comes back
    EXPECT_EQ(cmd(NUC_CMD_DEBUG, &record, sizeof record, &record, &len), STATUS_INVALID_PARAMETER);
}

TEST_F(CtrlIoctlTest, ErrorInjectionCommandsReachTheUnits) {
    // Two separate opens of the same net. A unit belongs to the open that allocated it, and the
    // calls below repeat each operation with the other open to check that.
    CAN_OPEN_HANDLE mine{}, other{};
    ULONG unit = 0, len = sizeof unit;
    ASSERT_EQ(cmd(18, nullptr, 0, &unit, &len, net_, &mine), STATUS_SUCCESS);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(unit & CAN_EI_HANDLE_TAG_MASK, CAN_EI_HANDLE_TAG);

    CanEiInfo info;
    std::memset(&info, 0xAA, sizeof info);
    len = sizeof info;
    ASSERT_EQ(cmd(20, &unit, sizeof unit, &info, &len, net_, &mine), STATUS_SUCCESS);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(info.handle, unit);
    EXPECT_EQ(info.unit, unit & 0xFF);
    EXPECT_EQ(info.reserved[0], 0) << "the rest of the record is zero";
    len = sizeof info;
    // Another open may ask about the unit and gets success, but the unit number is replaced by
    // CAN_EI_NOT_OWNED. Operations that change the unit are refused outright.
    ASSERT_EQ(cmd(20, &unit, sizeof unit, &info, &len, net_, &other), STATUS_SUCCESS);
    EXPECT_EQ(info.unit, CAN_EI_NOT_OWNED);

    CanEiConfig config{};
    config.handle = unit;
    len = 0;
    EXPECT_EQ(cmd(21, &config, sizeof config, nullptr, &len, net_, &mine), STATUS_SUCCESS);
    EXPECT_EQ(cmd(21, &config, sizeof config, nullptr, &len, net_, &other), STATUS_INVALID_PARAMETER);
    for (ULONG command : {22u, 23u, 24u}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(cmd(command, &unit, sizeof unit, nullptr, &len, net_, &mine), STATUS_SUCCESS);
        EXPECT_EQ(cmd(command, &unit, sizeof unit, nullptr, &len, net_, &other), STATUS_INVALID_PARAMETER);
    }
    const ULONG bogus = 0x12345678;
    EXPECT_EQ(cmd(19, &bogus, sizeof bogus, nullptr, &len, net_, &mine), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cmd(19, &unit, sizeof unit, nullptr, &len, net_, &mine), STATUS_SUCCESS);
    // The owner's own handle value stops working once the unit has been released by command 19.
    EXPECT_EQ(cmd(23, &unit, sizeof unit, nullptr, &len, net_, &mine), STATUS_INVALID_PARAMETER) << "freed";
}

TEST_F(CtrlIoctlTest, IoPortCommandsReachTheUnit) {
    CanIoPort port{};
    port.port = 2;
    port.attr = CAN_IO_ATTR_LEVEL;
    port.level = 1;
    ULONG len = 0;
    EXPECT_EQ(cmd(42, &port, sizeof port, nullptr, &len), STATUS_SUCCESS);

    CanIoPort in{}, out;
    in.port = 2;
    std::memset(&out, 0xAA, sizeof out);
    len = sizeof out;
    ASSERT_EQ(cmd(43, &in, sizeof in, &out, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 24u);
    EXPECT_EQ(out.port, 2);
    // The write named just the level attribute, but the read reports all attributes.
    EXPECT_EQ(out.attr, CAN_IO_ATTR_ALL);
    EXPECT_EQ(out.level, 1);

    // Ports count from zero, so the number of ports is the first value out of range.
    in.port = rig_->board.config().io.ports;  // beyond the last port
    len = sizeof out;
    EXPECT_EQ(cmd(43, &in, sizeof in, &out, &len), STATUS_INVALID_PARAMETER);
    // Port 0 is valid, so the refusal that follows comes from the net and not from the port
    // number; the different status shows it.
    in.port = 0;
    len = sizeof out;
    EXPECT_EQ(cmd(43, &in, sizeof in, &out, &len, rig_->net(1)), STATUS_NOT_SUPPORTED) << "the first net's unit";
    EXPECT_EQ(cmd(42, &port, sizeof port, nullptr, &len, rig_->net(1)), STATUS_NOT_SUPPORTED);
}

TEST_F(CtrlIoctlTest, ShortRecordsAreRefused) {
    ULONG len = 0;
    EXPECT_EQ(cmd(NUC_CMD_SET_BAUD, nullptr, 0, nullptr, &len), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cmd(NUC_CMD_SET_BAUD_X, "ab", 2, nullptr, &len), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cmd(NUC_CMD_DEBUG, "ab", 2, nullptr, &len), STATUS_INVALID_PARAMETER);
    ULONG small = 0;
    // The time needs eight bytes. The call is refused with two, and the length is set to zero so
    // that no part of the output counts as valid.
    len = 2;
    EXPECT_EQ(cmd(NUC_CMD_GET_TIMESTAMP, nullptr, 0, &small, &len), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 0u);
    // A net without a controller node.
    PCTRL_NODE ctrl = net_->ctrl;
    // The controller node is detached for this one call and put back straight after it, so the rig
    // is not torn down without it.
    net_->ctrl = nullptr;
    len = 4;
    EXPECT_EQ(cmd(NUC_CMD_GET_CTRL_STATE, nullptr, 0, &small, &len), STATUS_INVALID_DEVICE_STATE);
    net_->ctrl = ctrl;
    EXPECT_EQ(len, 0u);
}

}  // namespace
}  // namespace qelacc_test
