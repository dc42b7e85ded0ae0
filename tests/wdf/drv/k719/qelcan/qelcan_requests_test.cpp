// Requests answered by the interface layer (status, information, acceptance, identifiers) and
// the three forms in which nucleus commands complete their requests.
#include "net_client.h"

namespace qelcan_test {
namespace {

class RequestsTest : public NetTest {
protected:
    void SetUp() override {
        layout_.cards[0].base_net = 0x10;
        layout_.cards[0].nets = {qelcan_fixture::kFdNet, qelcan_fixture::kClassicNet, qelcan_fixture::kLinNet};
        layout_.cards[0].fw_major = 2;
        layout_.cards[0].fw_minor = 3;
        layout_.cards[0].fw_build = 0x44;
        layout_.cards[0].board_id = "CAN_PCIE719_WITH_A_LONG_NAME";
        NetTest::SetUp();
    }
    static CanStatusRequest status_request(uint32_t sub_code) {
        CanStatusRequest s;
        std::memset(&s, 0x77, sizeof s);
        s.access = 0;
        s.sub_code = sub_code;
        return s;
    }
    static uint32_t rx_count(HANDLE h) {
        uint32_t n = 0;
        EXPECT_EQ(get(h, CAN_IOC_GET_RX_COUNT, &n), kOk);
        return n;
    }
};

TEST_F(RequestsTest, TheStatusRequestDescribesTheBoardAlsoOnAnUnusableNet) {
    HANDLE h = open_net(0x10);
    qelcan_fixture::set_compatibility(0, CAN_BOARD_STATUS_FW_INCOMPATIBLE);
    qelcan_fixture::set_net_state(0x10, 1);
    CanStatusRequest s = status_request(CAN_STATUS_SUB_STATUS);
    DWORD bytes = 0;
    ASSERT_EQ(request(h, CAN_IOC_STATUS, &s, sizeof s, &s, sizeof s, &bytes), kOk);
    EXPECT_EQ(bytes, sizeof s);
    EXPECT_EQ(s.sub_code, CAN_STATUS_SUB_STATUS);
    EXPECT_EQ(s.u.status.drv_version, 0x4201);
    EXPECT_EQ(s.u.status.fw_version, 0x2344);
    EXPECT_EQ(s.u.status.hw_version, 0x100F);
    EXPECT_EQ(s.u.status.board_status, CAN_BOARD_STATUS_FW_INCOMPATIBLE);
    EXPECT_STREQ(s.u.status.board_id, "CAN_PCIE719_W");  // 13 characters and the terminator
    EXPECT_EQ(s.u.status.features, qelcan_fixture::net_features(0x10) & 0xFFFF);
    EXPECT_EQ(s.u.status.ctrl_type, CAN_CTRL_TYPE_CAN_CORE);
    EXPECT_EQ(std::memcmp(s.u.status.zero, "\0\0\0\0", 4), 0);
    EXPECT_EQ(s.u.status.zero2, 0);
    EXPECT_EQ(s.u.status.unchanged[0], 0x77);
    EXPECT_EQ(s.u.status.unchanged[1], 0x77);
    // The bit rate is refused on the unusable net.
    EXPECT_EQ(set(h, CAN_IOC_SET_BAUD, uint32_t{2}), static_cast<DWORD>(TELVO_INVALID_FIRMWARE));
}

TEST_F(RequestsTest, StatusSubCodesSetTheTraceMaskOrRunADebugCommand) {
    HANDLE h = open_net(0x10);
    CanStatusRequest s = status_request(CAN_STATUS_SUB_TRACE_MASK);
    s.u.trace_mask = 0x20;
    DWORD bytes = 0;
    ASSERT_EQ(request(h, CAN_IOC_STATUS, &s, sizeof s, &s, sizeof s, &bytes), kOk);
    EXPECT_EQ(bytes, sizeof s);
    EXPECT_EQ(qelcan_fixture::trace_mask(), 0x20u);

    uint32_t seen_command = 0, seen_in = 0;
    qelcan_fixture::set_controller_commands(0x10, [&](uint32_t command, void *in, uint32_t in_len, void *out,
                                                      uint32_t *out_len) -> int32_t {
        seen_command = command;
        seen_in = in_len;
        static_cast<CanDebugCommand *>(out)->u.words[0] = 0xCAFE;
        *out_len = sizeof(CanDebugCommand);
        (void)in;
        return 0;
    });
    CanDebugCommand debug{};
    debug.command = CAN_DBG_COUNTERS;
    ASSERT_EQ(request(h, CAN_IOC_STATUS, &debug, sizeof debug, &debug, sizeof debug, &bytes), kOk);
    EXPECT_EQ(bytes, sizeof debug);
    EXPECT_EQ(seen_command, 10u);
    EXPECT_EQ(seen_in, sizeof debug);
    EXPECT_EQ(debug.u.words[0], 0xCAFEu);
}

TEST_F(RequestsTest, TheInformationRequestKeepsTheLibrarysFieldsAndZeroesTheRest) {
    HANDLE h = open_net(0x11);
    CanBoardInfo info;
    std::memset(&info, 0xEE, sizeof info);
    info.lib_version = 0x0403;
    std::snprintf(info.lib_build, sizeof info.lib_build, "library build");
    DWORD bytes = 0;
    ASSERT_EQ(request(h, CAN_IOC_GET_INFO, &info, sizeof info, &info, sizeof info, &bytes), kOk);
    EXPECT_EQ(bytes, sizeof info);
    EXPECT_EQ(info.lib_version, 0x0403);
    EXPECT_STREQ(info.lib_build, "library build");
    EXPECT_EQ(info.hw_version, 0x100F);
    EXPECT_EQ(info.fw_version, 0x2344);
    EXPECT_EQ(info.drv_version, 0x4201);
    EXPECT_EQ(info.serial, 0x010004D2u);
    EXPECT_EQ(info.base_net, 0x10);
    EXPECT_EQ(info.net_count, 3);
    EXPECT_EQ(info.board_status, 0);
    EXPECT_EQ(info.fw2_version, 0);
    EXPECT_NE(info.perf_freq, 0u);
    EXPECT_STREQ(info.board_id, "CAN_PCIE719_WITH_A_LONG_NAME");
    for (uint8_t b : info.reserved2) EXPECT_EQ(b, 0);
    EXPECT_EQ(info.reserved1, 0);
}

TEST_F(RequestsTest, SerialNumberAndFeatureWord) {
    HANDLE h = open_net(0x11);
    uint32_t serial = 0, features = 0;
    EXPECT_EQ(get(h, CAN_IOC_GET_SERIAL, &serial), kOk);
    EXPECT_EQ(serial, 0x010004D2u);
    EXPECT_EQ(get(h, CAN_IOC_GET_FEATURES, &features), kOk);
    EXPECT_EQ(features, qelcan_fixture::net_features(0x11));
    EXPECT_EQ(features & CAN_FEATURE_FD, 0u);
    EXPECT_EQ(request(h, CAN_IOC_NOP, nullptr, 0, nullptr, 0), kOk);
}

TEST_F(RequestsTest, CommandsCompleteInTheirForm) {
    HANDLE h = open_net(0x10);
    struct Seen {
        uint32_t command = 0, in_len = 0, value = 0;
    } seen;
    int32_t answer = 0;
    uint32_t produced = 4;
    qelcan_fixture::set_controller_commands(0x10, [&](uint32_t command, void *in, uint32_t in_len, void *out,
                                                      uint32_t *out_len) -> int32_t {
        seen.command = command;
        seen.in_len = in_len;
        if (in && in_len >= 4) std::memcpy(&seen.value, in, 4);
        if (out && *out_len) {
            std::memset(out, 0xA5, *out_len);
            *out_len = std::min(*out_len, produced);
        }
        return answer;
    });
    // Set form: the input goes to the command, no bytes come back.
    DWORD bytes = 99;
    const uint32_t tdc = 0x1234;
    EXPECT_EQ(request(h, CAN_IOC_SET_TDC, &tdc, sizeof tdc, nullptr, 0, &bytes), kOk);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(seen.command, 33u);
    EXPECT_EQ(seen.in_len, 4u);
    EXPECT_EQ(seen.value, 0x1234u);
    // Get form: the length the command produced.
    uint8_t out[8] = {};
    EXPECT_EQ(request(h, CAN_IOC_GET_CTRL_STATE, nullptr, 0, out, sizeof out, &bytes), kOk);
    EXPECT_EQ(seen.command, 13u);
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(out[3], 0xA5);
    EXPECT_EQ(out[4], 0);
    answer = static_cast<int32_t>(0xC00000BBu);
    EXPECT_EQ(request(h, CAN_IOC_GET_TDC, nullptr, 0, out, sizeof out, &bytes), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // The two requests without effect pass their input as output and report the command's answer.
    answer = static_cast<int32_t>(0xC0000002u);
    uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(request(h, CAN_IOC_FN8A1, eight, 8, eight, 8), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(seen.command, 16u);
    EXPECT_EQ(request(h, CAN_IOC_FN8A2, eight, 8, eight, 8), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(seen.command, 15u);
    // Input and output of one record: the port's attributes.
    answer = 0;
    produced = sizeof(CanIoPort);
    CanIoPort port{};
    port.port = 1;
    EXPECT_EQ(request(h, CAN_IOC_GET_IO, &port, sizeof port, &port, sizeof port, &bytes), kOk);
    EXPECT_EQ(seen.command, 43u);
    EXPECT_EQ(seen.in_len, sizeof port);
    EXPECT_EQ(bytes, sizeof port);
}

// A controller that refuses a command busy answers at once; only a command it keeps to finish
// later keeps its caller waiting, and never beyond the close of the handle.
TEST_F(RequestsTest, OnlyACommandTheControllerKeepsWaitsAndTheCloseEndsTheWait) {
    HANDLE h = open_net(0x10);
    qelcan_fixture::set_controller_commands(0x10, [](uint32_t, void *, uint32_t, void *, uint32_t *out_len) -> int32_t {
        *out_len = 0;
        return static_cast<int32_t>(0x80000011u);  // busy: refused
    });
    EXPECT_EQ(request(h, CAN_IOC_CLEAR_ERR_COUNTERS, nullptr, 0, nullptr, 0), static_cast<DWORD>(ERROR_BUSY));
    qelcan_fixture::set_controller_commands(0x10, nullptr);

    // Kept and finished: the caller gets the command's status.
    qelcan_fixture::keep_controller_commands(0x10, {17});
    std::atomic<DWORD> first{~0u};
    std::thread finished([&] { first = request(h, CAN_IOC_CLEAR_ERR_COUNTERS, nullptr, 0, nullptr, 0); });
    ASSERT_TRUE(eventually([] { return qelcan_fixture::kept_commands(0x10) == 1; }));
    EXPECT_EQ(first.load(), ~0u) << "waits for the controller";
    EXPECT_EQ(qelcan_fixture::finish_kept(0x10, static_cast<int32_t>(0xC00000BBu)), 1u);
    finished.join();
    EXPECT_EQ(first.load(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));

    // Kept and never finished: closing the handle ends the wait, and the close itself.
    std::atomic<DWORD> second{~0u};
    std::thread waiting([&] { second = request(h, CAN_IOC_CLEAR_ERR_COUNTERS, nullptr, 0, nullptr, 0); });
    ASSERT_TRUE(eventually([] { return qelcan_fixture::kept_commands(0x10) == 1; }));
    close(h);
    waiting.join();
    EXPECT_EQ(second.load(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(qelcan_fixture::nucleus_handles(0x10), 0u);
    qelcan_fixture::keep_controller_commands(0x10, {});
}

TEST_F(RequestsTest, AcceptanceOfAClassNarrowsWhatTheFifoTakes) {
    HANDLE h = open_net(0x10);
    EXPECT_EQ(set(h, CAN_IOC_SET_ACCEPTANCE, CanAcceptance{0x123, 0x00F, 3}), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(set(h, CAN_IOC_SET_ACCEPTANCE, CanAcceptance{0x123, 0x00F, CAN_ACC_CLASS_STD}), kOk);
    for (uint32_t id : {0x11Fu, 0x120u, 0x12Fu, 0x130u, 0x223u}) qelcan_fixture::put(0x10, frame<CanFrameX>(id));
    EXPECT_EQ(rx_count(h), 2u);
}

TEST_F(RequestsTest, The29BitAcceptanceFollowsTheLastIdentifierAndDontCareWord) {
    HANDLE h = open_net(0x10);
    // Every 29-bit identifier passes after the open.
    const CanIdRange one{0x20000100, 0x20000100};
    EXPECT_EQ(set(h, CAN_IOC_ID_RANGE, one), kOk);
    for (uint32_t id : {0x20000100u, 0x20000101u, 0x3FFFFFFFu}) qelcan_fixture::put(0x10, frame<CanFrameX>(id));
    EXPECT_EQ(rx_count(h), 3u);
    EXPECT_EQ(request(h, CAN_IOC_PURGE_RX, nullptr, 0, nullptr, 0), kOk);
    // No don't-care bits: that identifier alone.
    EXPECT_EQ(set(h, CAN_IOC_SET_ACC_MASK29, uint32_t{0}), kOk);
    for (uint32_t id : {0x20000100u, 0x20000101u, 0x3FFFFFFFu}) qelcan_fixture::put(0x10, frame<CanFrameX>(id));
    EXPECT_EQ(rx_count(h), 1u);
    EXPECT_EQ(request(h, CAN_IOC_PURGE_RX, nullptr, 0, nullptr, 0), kOk);
    // The acceptance request of class 1 writes the same pair: the last one decides.
    EXPECT_EQ(set(h, CAN_IOC_SET_ACCEPTANCE, CanAcceptance{0x20000000, 0x1FFFFFFF, CAN_ACC_CLASS_EXT}), kOk);
    for (uint32_t id : {0x20000100u, 0x20000101u}) qelcan_fixture::put(0x10, frame<CanFrameX>(id));
    EXPECT_EQ(rx_count(h), 2u);
    // 11-bit identifiers are untouched by all of this.
    qelcan_fixture::put(0x10, frame<CanFrameX>(0x7FF));
    EXPECT_EQ(rx_count(h), 3u);
}

TEST_F(RequestsTest, IdentifierRequestsOfAnObjectModeHandleChangeNoFilter) {
    HANDLE h = open_net(0x10, CAN_MODE_OBJECT);
    EXPECT_EQ(set(h, CAN_IOC_ID_RANGE, CanIdRange{0x100, 0x1FF}), kOk);
    CanIdRegion region{0x100, 16};
    DWORD bytes = 99;
    EXPECT_EQ(request(h, CAN_IOC_ID_REGION, &region, sizeof region, &region, sizeof region, &bytes), kOk);
    EXPECT_EQ(bytes, 0u);  // nothing was done, nothing comes back
    EXPECT_EQ(qelcan_fixture::post_rx(0x10, frame<CanFrameX>(0x105)), 0);
    EXPECT_EQ(rx_count(h), 0u);
}

TEST_F(RequestsTest, IdentifierRangesReachTheFilterAndRegionsReportWhatTheyDid) {
    HANDLE h = open_net(0x10);
    EXPECT_EQ(qelcan_fixture::post_rx(0x10, frame<CanFrameX>(0x105)), 0);
    EXPECT_EQ(rx_count(h), 0u);  // nothing enabled yet
    EXPECT_EQ(set(h, CAN_IOC_ID_RANGE, CanIdRange{0x100, 0x10F}), kOk);
    EXPECT_EQ(qelcan_fixture::post_rx(0x10, frame<CanFrameX>(0x105)), 0);
    EXPECT_EQ(qelcan_fixture::post_rx(0x10, frame<CanFrameX>(0x205)), 0);
    EXPECT_EQ(rx_count(h), 1u);
    // The region's count comes back in the caller's record: its 8 bytes, not the whole output.
    struct {
        CanIdRegion region;
        uint32_t after[2];
    } out{{0x200, 16}, {0x11111111, 0x22222222}};
    DWORD bytes = 0;
    ASSERT_EQ(request(h, CAN_IOC_ID_REGION, &out.region, sizeof out.region, &out, sizeof out, &bytes), kOk);
    EXPECT_EQ(bytes, sizeof(CanIdRegion));
    EXPECT_EQ(out.region.count, 16u);
    EXPECT_EQ(out.after[0], 0x11111111u);
    EXPECT_EQ(qelcan_fixture::post_rx(0x10, frame<CanFrameX>(0x205)), 0);
    EXPECT_EQ(rx_count(h), 2u);
    // Disabling: bit 31 of the first word.
    ASSERT_EQ(set(h, CAN_IOC_ID_RANGE, CanIdRange{CAN_ID_DISABLE | 0x100, CAN_ID_DISABLE | 0x10F}), kOk);
    EXPECT_EQ(qelcan_fixture::post_rx(0x10, frame<CanFrameX>(0x105)), 0);
    EXPECT_EQ(rx_count(h), 2u);
    // A range outside every class is the nucleus's parameter error.
    EXPECT_EQ(set(h, CAN_IOC_ID_RANGE, CanIdRange{0x7FF, 0x800}), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace qelcan_test
