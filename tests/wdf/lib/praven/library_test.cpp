// The parts of praven that need no net: the result map, the version, the byte copier, the data
// callbacks and the names it answers without doing anything.
#include <gtest/gtest.h>

#include <cstring>

#include "cal_handle.h"

namespace praven_test {
namespace {

TEST(ResultMap, TelvoResultsBecomePravenResults) {
    const struct {
        uint32_t telvo;
        int32_t praven;
    } cases[] = {
        {TELVO_SUCCESS, 0},
        {TELVO_RX_TIMEOUT, 1},
        {TELVO_SOCK_CMD_TIMEOUT, 1},
        {TELVO_TX_TIMEOUT, 2},
        {TELVO_TX_ERROR, 4},
        {TELVO_CONTR_OFF_BUS, 5},
        {TELVO_CONTR_BUSY, 6},
        {TELVO_CONTR_WARN, 7},
        {TELVO_CONTR_ERR_PASSIVE, 7},
        {TELVO_NO_ID_ENABLED, 9},
        {TELVO_ID_ALREADY_ENABLED, 10},
        {TELVO_ID_NOT_ENABLED, 11},
        {TELVO_INVALID_HANDLE, 12},
        {TELVO_INVALID_FIRMWARE, 13},
        {TELVO_MESSAGE_LOST, 14},
        {TELVO_INVALID_HARDWARE, 15},
        {TELVO_OPERATION_ABORTED, 19},
        {TELVO_WRONG_DEVICE_STATE, 99},
        {TELVO_INVALID_PARAMETER, -2},
        {TELVO_NET_NOT_FOUND, -5},
        {TELVO_INSUFFICIENT_RESOURCES, -6},
        // Everything else is a general failure.
        {TELVO_NOT_IMPLEMENTED, -1},
        {TELVO_SOCK_CONN_TIMEOUT, -1},
        {TELVO_ERROR_NO_BAUDRATE, -1},
        {TELVO_PENDING_READ, -1},
        {0xE0000003u, -1},
        {0xFFFFFFFFu, -1},
    };
    for (const auto &c : cases) EXPECT_EQ(praven::canCalMapError(c.telvo), c.praven) << std::hex << c.telvo;
}

TEST(BlockCrc, IsTheCrc16OfPolynomial0x1021WithoutReflection) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(canCalCalcCRC(check, 9, 0), 0x31C3);
    // In pieces, each call starting from the last result.
    EXPECT_EQ(canCalCalcCRC(check + 4, 5, canCalCalcCRC(check, 4, 0)), 0x31C3);
    // Over no bytes: the start value.
    EXPECT_EQ(canCalCalcCRC(check, 0, 0xBEEF), 0xBEEF);
    EXPECT_EQ(canCalCalcCRC(nullptr, 5, 0x1234), 0x1234);
    const uint8_t one[] = {0x01};
    EXPECT_EQ(canCalCalcCRC(one, 1, 0), 0x1021);
}

TEST(Utilities, VersionAndName) {
    uint16_t version = 0;
    char name[8];
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(canCalGetVersion(&version, name), CAL_SUCCESS);
    EXPECT_EQ(version, 0x2705);
    EXPECT_EQ(std::memcmp(name, "CAN CAL", 8), 0) << "with its terminating zero";
    EXPECT_EQ(canCalGetVersion(&version, nullptr), CAL_SUCCESS);
    EXPECT_EQ(canCalGetVersion(nullptr, name), CAL_INVALID_PARAMETER);
}

TEST(Utilities, CopyWalksTheCounts) {
    const uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t destination[8] = {};
    // 2 bytes, a negative count (copies nothing), 3 bytes; the zero ends the walk.
    const char counts[] = {2, static_cast<char>(-4), 3, 0, 2};
    canCalCopy(source, destination, counts);
    const uint8_t expected[8] = {1, 2, 3, 4, 5, 0, 0, 0};
    EXPECT_EQ(std::memcmp(destination, expected, 8), 0);
    canCalCopy(source, destination, nullptr);  // nothing to walk
}

int32_t provide(uint8_t *, uint32_t, void *) { return 0; }
int32_t consume(const uint8_t *, uint32_t, void *) { return 0; }

TEST(Utilities, ACallbackIsNotReplacedWithoutBeingRemovedFirst) {
    CalHandle h{};
    h.tag = CAL_HANDLE_TAG;
    int user = 0;
    EXPECT_EQ(canCalInstallProviderHandler(&h, provide, &user), CAL_SUCCESS);
    EXPECT_EQ(h.provider, &provide);
    EXPECT_EQ(h.provider_user, &user);
    EXPECT_EQ(canCalInstallProviderHandler(&h, provide, nullptr), CAL_INVALID_PARAMETER);
    EXPECT_EQ(h.provider_user, &user);
    EXPECT_EQ(canCalInstallProviderHandler(&h, nullptr, nullptr), CAL_SUCCESS);
    EXPECT_EQ(h.provider, nullptr);
    EXPECT_EQ(canCalInstallProviderHandler(&h, provide, nullptr), CAL_SUCCESS);

    EXPECT_EQ(canCalInstallConsumerHandler(&h, consume, &user), CAL_SUCCESS);
    EXPECT_EQ(canCalInstallConsumerHandler(&h, consume, &user), CAL_INVALID_PARAMETER);
    EXPECT_EQ(canCalInstallConsumerHandler(&h, nullptr, nullptr), CAL_SUCCESS);
    EXPECT_EQ(h.consumer, nullptr);
    EXPECT_EQ(h.provider, &provide) << "the kinds are independent";
}

TEST(Utilities, NamesWithoutAnImplementationAnswerNotAvailable) {
    EXPECT_EQ(canCalFileDownload(), CAL_NOT_AVAILABLE);
    EXPECT_EQ(canCalFileUpload(), CAL_NOT_AVAILABLE);
    EXPECT_EQ(canCalGetError(), CAL_NOT_AVAILABLE);
    EXPECT_EQ(canCalInstallUserHandler(), CAL_NOT_AVAILABLE);
    EXPECT_EQ(canCalMultiWrite(), CAL_NOT_AVAILABLE);
}

}  // namespace
}  // namespace praven_test
