// The shared records laid out by C and by C++ alike, and read back field by field from
// the little-endian byte images that cross between the library and the driver.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "k719_ioctl.h"
#include "telvo.h"

extern "C" {
struct CLayoutRow {
    const char* what;
    size_t offset;
    size_t size;
};
extern const CLayoutRow k719_c_layout[];
}

namespace {

#define CXX_ROW(type, member) {#type "." #member, offsetof(type, member), sizeof(type)}

const CLayoutRow kCxxLayout[] = {
    CXX_ROW(CanFrame, data),
    CXX_ROW(CanFrameT, timestamp),
    CXX_ROW(CanFrameX, timestamp),
    CXX_ROW(CanEvent, data),
    CXX_ROW(CanStatusInfo, features),
    CXX_ROW(CanBitrateX, data),
    CXX_ROW(CanQueueSizes, rx_size),
    CXX_ROW(CanTimeouts, read_timeout),
    CXX_ROW(CanIdRange, last),
    CXX_ROW(CanIdRegion, count),
    CXX_ROW(CanAcceptance, id_class),
    CXX_ROW(NUC_BITRATE_INFO, reg),
    CXX_ROW(CanTxSchedule, counter_end),
    CXX_ROW(CanStatusRequest, u.status.unchanged),
    CXX_ROW(CanDebugCommand, u.page.data),
    CXX_ROW(CanBoardInfo, io_count),
    CXX_ROW(CanBusCounters, bit_count),
    CXX_ROW(CanTsCalib, perf_after),
    CXX_ROW(CanTsCalib2, perf_interpolated),
    CXX_ROW(CanIoPort, reserved2),
    CXX_ROW(CanEiInfo, reserved),
    CXX_ROW(CanEiConfig, reserved5),
};

TEST(RecordLayout, CAndCxxAgree) {
    size_t n = 0;
    for (; k719_c_layout[n].what != nullptr; ++n) {
        ASSERT_LT(n, std::size(kCxxLayout));
        const CLayoutRow& c = k719_c_layout[n];
        const CLayoutRow& cxx = kCxxLayout[n];
        SCOPED_TRACE(cxx.what);
        EXPECT_STREQ(c.what, cxx.what);
        EXPECT_EQ(c.offset, cxx.offset);
        EXPECT_EQ(c.size, cxx.size);
    }
    EXPECT_EQ(n, std::size(kCxxLayout));
}

template <typename T, size_t N>
T from_bytes(const unsigned char (&bytes)[N]) {
    static_assert(N == sizeof(T));
    T t;
    std::memcpy(&t, bytes, N);
    return t;
}

TEST(RecordLayout, StatusAnswerReadsFromTheDriversBytes) {
    unsigned char b[40] = {};
    b[4] = 4;                                // sub-code
    b[8] = 0x01; b[9] = 0x42;                // driver version 0x4201
    b[10] = 0x03; b[11] = 0x12;              // firmware 0x1203
    b[12] = 0x00; b[13] = 0x21;              // hardware 0x2100
    b[14] = 1;                               // board status
    std::memcpy(&b[16], "K719-PCIe-4", 12);  // identifier with its NUL
    b[30] = 0x45; b[31] = 0x80;              // feature bits 0x8045
    b[32] = 6;                               // controller type
    b[38] = 0xAA; b[39] = 0xBB;
    const auto r = from_bytes<CanStatusRequest>(b);
    EXPECT_EQ(r.sub_code, CAN_STATUS_SUB_STATUS);
    EXPECT_EQ(r.u.status.drv_version, CAN_DRIVER_VERSION);
    EXPECT_EQ(r.u.status.fw_version, 0x1203);
    EXPECT_EQ(r.u.status.hw_version, 0x2100);
    EXPECT_EQ(r.u.status.board_status, CAN_BOARD_STATUS_FW_INCOMPATIBLE);
    EXPECT_STREQ(r.u.status.board_id, "K719-PCIe-4");
    EXPECT_EQ(r.u.status.features, 0x8045);
    EXPECT_EQ(r.u.status.ctrl_type, CAN_CTRL_TYPE_CAN_CORE);
    EXPECT_EQ(r.u.status.unchanged[0], 0xAA);
    EXPECT_EQ(r.u.trace_mask, 0x12034201u) << "sub-code 9 reads the word at offset 8";
}

TEST(RecordLayout, DebugPageOperationKeepsItsUnalignedAddress) {
    unsigned char b[40] = {};
    b[4] = 132;
    b[8] = 0x10; b[9] = 0x80;                // fill 16 bytes
    b[10] = 0xF0; b[11] = 0x00; b[12] = 0x00; b[13] = 0x00;
    for (int i = 0; i < 26; ++i) b[14 + i] = static_cast<unsigned char>(i + 1);
    auto cmd = from_bytes<CanDebugCommand>(b);
    EXPECT_EQ(cmd.command, CAN_DBG_FLASH_PAGE);
    EXPECT_EQ(cmd.u.page.op & CAN_DBG_PAGE_FILL, CAN_DBG_PAGE_FILL);
    EXPECT_EQ(cmd.u.page.op & CAN_DBG_PAGE_COUNT_MASK, 16u);
    EXPECT_EQ(can_debug_page_address(&cmd), 0xF0u);
    EXPECT_EQ(cmd.u.page.data[0], 1);
    EXPECT_EQ(cmd.u.page.data[25], 26);

    can_debug_set_page_address(&cmd, 0x00010300u);  // a commit rewrites the address in place
    unsigned char out[40];
    std::memcpy(out, &cmd, sizeof out);
    EXPECT_EQ(out[10], 0x00); EXPECT_EQ(out[11], 0x03); EXPECT_EQ(out[12], 0x01); EXPECT_EQ(out[13], 0x00);
    EXPECT_EQ(out[14], 1) << "the data after the address stays";

    unsigned char open[40] = {};
    open[4] = 128; open[9] = 'Q'; open[10] = 'E'; open[11] = 'L'; open[12] = 2;
    const auto o = from_bytes<CanDebugCommand>(open);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.u.open.maker), 3), "QEL");
    EXPECT_EQ(o.u.open.version, 2);
}

TEST(RecordLayout, BitrateXPhasesHoldEachMode) {
    unsigned char b[24] = {};
    b[0] = 3; b[2] = 0x21;                   // mode 3, flags data phase | TDC
    b[4] = 1; b[5] = 7; b[6] = 9; b[7] = 11;
    b[8] = 2; b[10] = 63; b[12] = 16; b[14] = 16;   // nominal: BRP 2, TSEG1 63, TSEG2 16, SJW 16
    b[16] = 0x80; b[17] = 0x84; b[18] = 0x1E;       // data phase as a 32-bit rate 2000000
    const auto x = from_bytes<CanBitrateX>(b);
    EXPECT_EQ(x.mode, CAN_BRX_MODE_TIMING);
    EXPECT_EQ(x.flags, CAN_BRX_FLAG_DATA_PHASE | CAN_BRX_FLAG_TDC);
    EXPECT_EQ(x.tdc_mode, 1); EXPECT_EQ(x.tdc_offset, 7); EXPECT_EQ(x.tdc_value, 9); EXPECT_EQ(x.tdc_filter, 11);
    EXPECT_EQ(x.nominal.timing.brp, 2); EXPECT_EQ(x.nominal.timing.tseg1, 63);
    EXPECT_EQ(x.nominal.timing.tseg2, 16); EXPECT_EQ(x.nominal.timing.sjw, 16);
    EXPECT_EQ(x.nominal.index, 2) << "mode 1 reads the first 16-bit word";
    EXPECT_EQ(x.data.rate, 2000000u);
    EXPECT_EQ(x.data.reg, 2000000u);
}

TEST(RecordLayout, BoardInfoKeepsTheLibrarysFieldsWhereTheDriverLooks) {
    CanBoardInfo info{};
    info.lib_version = 0x5105;
    std::strcpy(info.lib_build, "lib build");
    info.io_count = 4;
    unsigned char b[256];
    std::memcpy(b, &info, sizeof b);
    EXPECT_EQ(b[6], 0x05); EXPECT_EQ(b[7], 0x51);
    EXPECT_STREQ(reinterpret_cast<const char*>(&b[148]), "lib build");
    EXPECT_EQ(b[240], 4);
}

TEST(RecordLayout, VersionWordsAndStateWordsSplitAsDocumented) {
    static_assert(CAN_VERSION_WORD(4, 2, 1) == CAN_DRIVER_VERSION);
    static_assert(CAN_VERSION_WORD(5, 1, 5) == 0x5105);
    EXPECT_EQ(CAN_VERSION_MAJOR(0x4201), 4u);
    EXPECT_EQ(CAN_VERSION_MINOR(0x4201), 2u);
    EXPECT_EQ(CAN_VERSION_PATCH(0x4201), 1u);

    const uint32_t state = (6u << 24) | (3u << 22) | (0x80u << 8) | 0x7Fu;
    EXPECT_EQ(CAN_CTRL_STATE_TYPE(state), 6u);
    EXPECT_EQ(CAN_CTRL_STATE_BUS(state), CAN_BUS_STATE_BUS_OFF);
    EXPECT_EQ(CAN_CTRL_STATE_TEC(state), 0x80u);
    EXPECT_EQ(CAN_CTRL_STATE_REC(state), 0x7Fu);

    const uint32_t board = (16u << 24) | 1u;
    EXPECT_EQ(CAN_STATUS_INFO_CTRL_TYPE(board), CAN_CTRL_TYPE_LIN_CORE);
    EXPECT_EQ(CAN_STATUS_INFO_BOARD_STATUS(board), CAN_BOARD_STATUS_FW_INCOMPATIBLE);
}

}  // namespace
