// The result-code table and the exact texts that canFormatError and canFmtPrintf produce.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "canerror.h"
#include "telvo.h"

namespace {

struct Row {
    uint32_t header_value; // the value telvo_result.h gives the name
    uint32_t code;         // the value applications receive
    const char* name;
    const char* message;
};

#define R(name, code, message) {name, code, #name, message}

// clang-format off
const Row kRows[] = {
    R(TELVO_SUCCESS, 0x00000000, "No error"),
    R(TELVO_RX_TIMEOUT, 0xE0000001, "Receive operation timed out"),
    R(TELVO_TX_TIMEOUT, 0xE0000002, "Transmit operation timed out"),
    R(TELVO_TX_ERROR, 0xE0000004, "Transmit operation returned with error"),
    R(TELVO_CONTR_OFF_BUS, 0xE0000005, "CAN controller bus-off"),
    R(TELVO_CONTR_BUSY, 0xE0000006, "Operation aborted because CAN device is busy"),
    R(TELVO_CONTR_WARN, 0xE0000007, "CAN controller in state error passive"),
    R(TELVO_NO_ID_ENABLED, 0xE0000009, "Receive operation with no CAN identifier enabled"),
    R(TELVO_ID_ALREADY_ENABLED, 0xE000000A, "The CAN identifier is already enabled"),
    R(TELVO_ID_NOT_ENABLED, 0xE000000B, "The CAN identifier is not enabled"),
    R(TELVO_INVALID_FIRMWARE, 0xE000000D, "Operation not possible because firmware is outdated"),
    R(TELVO_MESSAGE_LOST, 0xE000000E, "CAN messages lost because of FIFO overrun"),
    R(TELVO_INVALID_PARAMETER, 87, "Parameter is invalid"),
    R(TELVO_INVALID_HANDLE, 6, "Handle is invalid"),
    R(TELVO_NET_NOT_FOUND, 2, "CAN device not present"),
    R(TELVO_IO_INCOMPLETE, 996, "Overlapped I/O event is not in a signaled state"),
    R(TELVO_IO_PENDING, 997, "Overlapped I/O operation is in progress"),
    R(TELVO_INVALID_HARDWARE, 0xE000000F, "Operation not possible because of hardware problems"),
    R(TELVO_PENDING_WRITE, 0xE0000010, "Another transmit operation is still pending"),
    R(TELVO_PENDING_READ, 0xE0000011, "Another receive operation is still pending"),
    R(TELVO_INVALID_DRIVER, 0xE0000012, "Operation not possible because driver is outdated"),
    R(TELVO_CONTR_ERR_PASSIVE, 0xE0000016, "TX aborted on error, while controller is in passive mode"),
    R(TELVO_OPERATION_ABORTED, 995, "I/O operation aborted"),
    R(TELVO_WRONG_DEVICE_STATE, 21, "I/O operation not possible with current device state"),
    R(TELVO_INSUFFICIENT_RESOURCES, 1450, "Insufficient resources to complete the I/O operation"),
    R(TELVO_HANDLE_FORCED_CLOSE, 38, "I/O operation aborted because handle is closed"),
    R(TELVO_NOT_IMPLEMENTED, 1, "I/O operation not implemented by driver"),
    R(TELVO_NOT_SUPPORTED, 50, "I/O operation not supported by driver"),
    R(TELVO_SOCK_CONN_TIMEOUT, 0xE0000080, "I/O operation not completed because of socket I/O timeout"),
    R(TELVO_SOCK_CMD_TIMEOUT, 0xE0000081, "I/O operation not completed because of remote gateway timeout"),
    R(TELVO_SOCK_HOST_NOT_FOUND, 0xE0000082, "Remote gateway not present"),
    R(TELVO_ERROR_NO_BAUDRATE, 0xE0000017, "No baudrate set"),
    R(TELVO_ERROR_LOM, 0xE0000018, "Attempt to send, while in LOM"),
    R(TELVO_NO_CAN_CAPABILITY, 0xE0000019, "Attempt to open LIN node for CAN"),
    R(TELVO_NO_LIN_CAPABILITY, 0xE000001A, "Attempt to open CAN node for LIN"),
    R(TELVO_UNKNOWN, 0xFFFFFFFF, "Unknown error"),
};
// clang-format on

std::string format(uint32_t code, uint32_t type, uint32_t size) {
    std::vector<char> buf(size + 1, '#');  // one guard byte past the size given
    EXPECT_EQ(telvo::format_error(code, type, buf.data(), size), TELVO_SUCCESS);
    EXPECT_EQ(buf[size], '#') << "wrote past the buffer";
    for (uint32_t i = static_cast<uint32_t>(std::strlen(buf.data())); i < size; ++i) {
        EXPECT_EQ(buf[i], '\0') << "byte " << i << " after the text is not cleared";
    }
    return buf.data();
}

TEST(ResultTable, EveryCodeHasItsValueNameAndMessageInSearchOrder) {
    const auto table = telvo::result_table();
    ASSERT_EQ(table.size(), std::size(kRows));
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(kRows[i].name);
        EXPECT_EQ(kRows[i].header_value, kRows[i].code);
        EXPECT_EQ(table[i].code, kRows[i].code);
        EXPECT_STREQ(table[i].name, kRows[i].name);
        EXPECT_STREQ(table[i].message, kRows[i].message);
    }
}

TEST(ResultTable, FormatterGivesEveryNamedCodesTexts) {
    for (const Row& r : kRows) {
        if (r.code == TELVO_UNKNOWN) continue;  // its text carries the code, below
        SCOPED_TRACE(r.name);
        EXPECT_EQ(format(r.code, TELVO_FORMAT_MESSAGE, 128), r.message);
        EXPECT_EQ(format(r.code, TELVO_FORMAT_NAME, 128), r.name);
    }
}

struct Case {
    uint32_t code;
    uint32_t type;
    uint32_t size;
    const char* text;
};

TEST(FormatError, OutputForms) {
    // clang-format off
    const Case cases[] = {
        {0xE0000001, 0, 64, "Receive operation timed out"},
        {0xE0000001, 1, 64, "TELVO_RX_TIMEOUT"},
        {0xE0000001, 0, 8,  "Receive"},                      // cut to size - 1
        {0xE0000001, 0, 1,  ""},
        {0xE0000001, 0, 28, "Receive operation timed out"},  // exactly fits with its terminator
        {0xE0000001, 0, 27, "Receive operation timed ou"},
        {0x57, 1, 64, "TELVO_INVALID_PARAMETER"},            // platform numbers have names too
        {0, 0, 64, "No error"},
        {3, 0, 64, "Unknown error 0x00000003"},
        {3, 0, 24, "Unknown error"},                         // no room for the code: text alone
        {3, 0, 25, "Unknown error 0x00000003"},
        {3, 0, 10, "Unknown e"},
        {3, 1, 64, "TELVO_UNKNOWN 0x00000003"},
        {0xE000ABCD, 0, 64, "Unknown error 0xE000ABCD"},     // upper-case digits
        {0xFFFFFFFF, 0, 64, "Unknown error 0xFFFFFFFF"},     // the catch-all's own code is not a match
        {0xFFFFFFFF, 1, 25, "TELVO_UNKNOWN 0xFFFFFFFF"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " type " << c.type << " size " << std::dec << c.size);
        EXPECT_EQ(format(c.code, c.type, c.size), c.text);
    }
}

TEST(FormatError, BadArgumentsWriteNothing) {
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(telvo::format_error(0, 2, buf, sizeof buf), TELVO_INVALID_PARAMETER);
    EXPECT_EQ(telvo::format_error(3, 0xFFFFFFFF, buf, sizeof buf), TELVO_INVALID_PARAMETER);
    EXPECT_EQ(telvo::format_error(0, 0, buf, 0), TELVO_INVALID_PARAMETER);
    for (char ch : buf) EXPECT_EQ(ch, '#');
    EXPECT_EQ(telvo::format_error(0, 0, nullptr, 16), TELVO_INVALID_PARAMETER);
}

TEST(FmtPrintf, ReturnsTheWholeLengthAndCutsSafely) {
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(telvo::canFmtPrintf(buf, 4, "%s", "0123456789"), 10);
    EXPECT_STREQ(buf, "012");
    EXPECT_EQ(buf[4], '#');

    EXPECT_EQ(telvo::canFmtPrintf(buf, 11, "%d%s", 12, "34567890"), 10);
    EXPECT_STREQ(buf, "1234567890");

    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(telvo::canFmtPrintf(buf, 0, "%s", "abc"), 3);
    EXPECT_EQ(buf[0], '#') << "size 0 writes nothing";
    EXPECT_EQ(telvo::canFmtPrintf(nullptr, 0, "%08X", 0xABCu), 8);

    EXPECT_EQ(telvo::canFmtPrintf(buf, 1, "%s", "abc"), 3);
    EXPECT_STREQ(buf, "");
}

}  // namespace
