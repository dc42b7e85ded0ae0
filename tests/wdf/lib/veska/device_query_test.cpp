// The device query through an API library whose answers the test sets.
#include "fake_telvo.h"
#include "veska_fixture.h"

namespace {

// Runs QueryDeviceInfo against an API library whose answers are preset, and checks the display
// texts, the numeric fields, the library's load count and the message boxes. SetUp resets the
// answers but provides no library, so a test that needs one calls fake_telvo::provide() itself,
// adjusts answers() and then calls query(). The results land in info_ and context_, which texts()
// and the checks read. Parameterised tests cover the ways a query is refused, the forming of the
// texts and the firmware notice.
class Query : public veska_test::Provider {
protected:
    void SetUp() override {
        Provider::SetUp();
        fake_telvo::reset();
    }
    int query(uint32_t net = 8) {
        // Both structures start empty each time, so nothing checked afterwards can stem from an
        // earlier query.
        info_ = DeviceInfoStrings{};
        context_ = DevicePageContext{};
        return QueryDeviceInfo(net, &info_, &context_);
    }
    // The order is driver, hardware, firmware, serial, time stamp frequency, controller; the
    // expected lists must follow it.
    std::vector<std::string> texts() const {
        return {info_.driver_version, info_.hardware_version, info_.firmware_version,
                info_.serial,         info_.ts_frequency,     info_.controller};
    }
    DeviceInfoStrings info_{};
    DevicePageContext context_{};
};

// Six entries, one for each text that texts() returns.
const std::vector<std::string> kAllNa(6, "n/a");

TEST_F(Query, NoLibraryLeavesEveryTextNaAndAsksNobody) {
    EXPECT_EQ(query(), 0);
    EXPECT_EQ(texts(), kAllNa);
    EXPECT_TRUE(sim::win32::message_boxes().empty());
}

TEST_F(Query, AFullAnswerBecomesTheDisplayTexts) {
    fake_telvo::provide();
    // The count before the query is the baseline, because the library may have been loaded earlier
    // in the process.
    const int loads = sim::win32::module_loads("telvo.dll");
    ASSERT_EQ(query(8), 1);
    // In the order the fake records them: net, mode, tx, rx, txt, rxt.
    EXPECT_EQ(fake_telvo::answers().open_args, (std::vector<uint32_t>{8, 0, 2, 2, 1000, 1000}));
    EXPECT_EQ(fake_telvo::answers().commands,
              (std::vector<uint32_t>{CANCMD_GET_SERIAL, CANCMD_GET_TS_FREQ, CANCMD_GET_BITRATE_INFO, CANCMD_GET_INFO}));
    // Versions are packed as two hex digits and a low byte: 0x4201 reads 4.2.1. In the serial
    // 0x010004D2 the top byte's halves 0 and 1 give the letters A and B, and 0x04D2 is 1234,
    // padded to six digits.
    EXPECT_EQ(texts(), (std::vector<std::string>{"4.2.1", "1.0.5", "2.0.3", "AB001234", "80 MHz", "qel ACC @ 80 MHz"}));
    EXPECT_EQ(info_.ts_frequency_hz, 80000000u);
    EXPECT_EQ(info_.features, 0x0000CFFAu);  // the board record's word replaces the status word
    EXPECT_EQ(info_.ports, 2);
    // The context keeps the packed number, not the text.
    EXPECT_EQ(context_.driver_version, 0x4201);
    EXPECT_EQ(fake_telvo::answers().closes, 1);
    EXPECT_EQ(sim::win32::module_loads("telvo.dll"), loads + 1);  // stays loaded for the process
    EXPECT_TRUE(sim::win32::message_boxes().empty());
}

TEST_F(Query, TheSixty4BitNameIsTheFallback) {
    // Only the 64-bit name is provided, so the query succeeds only if it goes on after telvo.dll
    // is not found.
    fake_telvo::provide("telvo64.dll");
    const int loads = sim::win32::module_loads("telvo64.dll");
    EXPECT_EQ(query(), 1);
    EXPECT_EQ(sim::win32::module_loads("telvo64.dll"), loads + 1);
}

// One reason for a query to give up: the exports the library offers, or the result of canOpen.
struct Refusal {
    const char *name;
    std::vector<std::string> exports;
    uint32_t open_result;
};

class Refused : public Query, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, ReleasesTheLibraryAndGivesZero) {
    fake_telvo::provide("telvo.dll", GetParam().exports);
    fake_telvo::answers().open_result = GetParam().open_result;
    const int loads = sim::win32::module_loads("telvo.dll");
    EXPECT_EQ(query(), 0);
    EXPECT_EQ(texts(), kAllNa);
    // An unchanged count means the library was freed again, unlike after a successful query, where
    // it stays loaded.
    EXPECT_EQ(sim::win32::module_loads("telvo.dll"), loads);
    // No handle was obtained, so there is nothing to close.
    EXPECT_EQ(fake_telvo::answers().closes, 0);
}

// The first three cases each lack one required export. canIoctl is present in all of them because
// its absence is no refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(Refusal{"no_canOpen", {"canClose", "canStatus", "canIoctl"}, TELVO_SUCCESS},
                      Refusal{"no_canClose", {"canOpen", "canStatus", "canIoctl"}, TELVO_SUCCESS},
                      Refusal{"no_canStatus", {"canOpen", "canClose", "canIoctl"}, TELVO_SUCCESS},
                      Refusal{"open_fails", {"canOpen", "canClose", "canStatus", "canIoctl"}, TELVO_NET_NOT_FOUND}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Query, WithoutCanIoctlOnlyTheStatusAnswersShow) {
    fake_telvo::provide("telvo.dll", {"canOpen", "canClose", "canStatus"});
    // A firmware version of zero is shown as "n/a", not as 0.0.0.
    fake_telvo::answers().status.fw_version = 0;
    fake_telvo::answers().status.board_status = 0x06000001;
    ASSERT_EQ(query(), 1);
    EXPECT_EQ(texts(), (std::vector<std::string>{"4.2.1", "1.0.5", "n/a", "n/a", "n/a", "n/a"}));
    // With no board record to replace it, the status word 0x8E2 remains.
    EXPECT_EQ(info_.features, 0x8E2u);
    // From 0x06000001 only the 1 is reported; the upper bits are left out.
    EXPECT_EQ(info_.hardware_status, 1);
}

// A failed canStatus does not end the query: the serial is still fetched, and the result is still
// 1.
TEST_F(Query, AFailedStatusLeavesTheVersionsNa) {
    fake_telvo::provide();
    fake_telvo::answers().status_result = TELVO_INVALID_HANDLE;
    ASSERT_EQ(query(), 1);
    EXPECT_EQ(info_.driver_version, std::string("n/a"));
    EXPECT_EQ(context_.driver_version, 0);
    EXPECT_EQ(info_.serial, std::string("AB001234"));
}

// What the library answers and the four texts that must follow. fw and fw2 go into the board
// record; the status keeps its own firmware version, 0x2003.
struct Answer {
    const char *name;
    uint32_t serial;
    uint64_t freq;
    uint8_t ctrl_type;
    uint32_t clock;
    uint16_t fw, fw2;
    std::vector<std::string> expected;  // serial, frequency, controller, firmware
};

class Texts : public Query, public ::testing::WithParamInterface<Answer> {};

TEST_P(Texts, AreFormedFromTheAnswers) {
    const Answer &a = GetParam();
    fake_telvo::provide();
    auto &f = fake_telvo::answers();
    f.serial = a.serial;
    f.freq = a.freq;
    f.bitrate.ctrl_type = a.ctrl_type;
    f.bitrate.clock = a.clock;
    f.info.fw_version = a.fw;
    f.info.fw2_version = a.fw2;
    ASSERT_EQ(query(), 1);
    EXPECT_EQ((std::vector<std::string>{info_.serial, info_.ts_frequency, info_.controller, info_.firmware_version}),
              a.expected);
}

// The board record's firmware versions are shown only when both are non-zero, as "1.0.2 / 0.0.34";
// otherwise the status version 2.0.3 stands. Frequencies are cut to whole MHz, so 999999 gives "0
// MHz". Controller type 18 has no name, which makes the whole text "n/a" despite a valid clock.
INSTANTIATE_TEST_SUITE_P(
    Cases, Texts,
    ::testing::Values(
        Answer{"two_firmwares", 0x12000042, 80000000, 6, 80000000, 0x1002, 0x0034,
               {"BC000066", "80 MHz", "qel ACC @ 80 MHz", "1.0.2 / 0.0.34"}},
        Answer{"one_firmware", 0x12000042, 80000000, 6, 80000000, 0x1002, 0, {"BC000066", "80 MHz", "qel ACC @ 80 MHz", "2.0.3"}},
        Answer{"serial_zero", 0, 1000000, 16, 24000000, 0, 0x0034, {"n/a", "1 MHz", "qel LIN @ 24 MHz", "2.0.3"}},
        Answer{"serial_high", 0xFF999999, 999999, 17, 300000000, 0, 0, {"PP10066329", "0 MHz", "SAM E70 @ 300 MHz", "2.0.3"}},
        Answer{"unknown_controller", 0x010004D2, 40000000, 18, 80000000, 0, 0, {"AB001234", "40 MHz", "n/a", "2.0.3"}},
        Answer{"first_controller", 0x010004D2, 40000000, 0, 16000000, 0, 0, {"AB001234", "40 MHz", "SJA1000 @ 16 MHz", "2.0.3"}}),
    [](const auto &info) { return std::string(info.param.name); });

struct FirmwareCase {
    const char *name;
    int refusing;  // which command answers TELVO_INVALID_FIRMWARE: 0 serial, 1 frequency, 2 bit rate, 3 info
    bool flagged;
};

class FirmwareUpdate : public Query, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(FirmwareUpdate, IsToldWithOneMessageBoxPerQuery) {
    fake_telvo::provide();
    auto &f = fake_telvo::answers();
    // The order must match the numbering of FirmwareCase::refusing, which indexes this array.
    uint32_t *results[] = {&f.serial_result, &f.freq_result, &f.bitrate_result, &f.info_result};
    *results[GetParam().refusing] = TELVO_INVALID_FIRMWARE;
    ASSERT_EQ(query(), 1);
    // The second query shows that the notice comes once per query and not once per process: two
    // boxes in the flagged cases.
    ASSERT_EQ(query(), 1);
    EXPECT_EQ(info_.firmware_update, GetParam().flagged ? 1u : 0u);
    const auto boxes = sim::win32::message_boxes();
    ASSERT_EQ(boxes.size(), GetParam().flagged ? 2u : 0u);
    // The case without a flag has no box, so boxes[0] must not be touched.
    if (!boxes.empty()) {
        EXPECT_EQ(boxes[0].owner, nullptr);
        EXPECT_EQ(boxes[0].caption, "Important Notice");
        EXPECT_EQ(boxes[0].type, static_cast<uint32_t>(MB_ICONWARNING));
        EXPECT_EQ(boxes[0].text,
                  "Your CAN hardware requires a firmware update\nand is not operable until this is performed !!\n\n"
                  "Please refer to the TELVO Installation Manual for\ninformation how to update the firmware.");
    }
}

// A refusal by the board info command alone neither sets the flag nor shows a box.
INSTANTIATE_TEST_SUITE_P(Cases, FirmwareUpdate,
                         ::testing::Values(FirmwareCase{"serial", 0, true}, FirmwareCase{"frequency", 1, true},
                                           FirmwareCase{"bitrate", 2, true}, FirmwareCase{"board_info", 3, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
