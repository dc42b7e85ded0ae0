// Handles of libpraven.so after their close: a closed handle stays closed for the rest of the
// process, also when later opens would get the memory its record had.
#include <set>

#include "app_peer.h"

namespace praven_app {
namespace {

class ClosedHandles : public Nodes {};

int32_t rx_timeout_of(CalHandle *h) {
    int32_t timeout = -1;
    EXPECT_EQ(canIoctl(h->net, CANCMD_GET_RX_TIMEOUT, &timeout), TELVO_SUCCESS);
    return timeout;
}

TEST_F(ClosedHandles, AClosedSdoHandleNeverActsOnALaterOpen) {
    std::set<CalHandle *> given;
    for (int round = 0; round < 20; ++round) {
        CalHandle *closed = canCalOpen(kLibraryNet, 0x601, 0x581, CAL_FLAG_SDO, 1000, 1000);
        ASSERT_NE(closed, nullptr);
        EXPECT_TRUE(given.insert(closed).second) << "round " << round << ": an address given before";
        ASSERT_EQ(canCalClose(closed), CAL_SUCCESS);
        CalHandle *later = canCalOpen(kLibraryNet, 0x602, 0x582, CAL_FLAG_SDO, 1000, 1000);
        ASSERT_NE(later, nullptr);
        EXPECT_TRUE(given.insert(later).second) << "round " << round << ": an address given before";

        EXPECT_EQ(closed->tag, 0u) << "the record stays readable";
        EXPECT_EQ(canCalChgHndParams(closed, 0x603, 0x583, 200, 300), CAL_INVALID_HANDLE);
        uint8_t data[8] = {};
        EXPECT_EQ(canCalWrite(closed, data, 8), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalClose(closed), CAL_INVALID_HANDLE);

        EXPECT_EQ(later->tx_id, 0x602) << "the later handle is left alone";
        EXPECT_EQ(later->rx_id, 0x582);
        EXPECT_EQ(rx_timeout_of(later), 1000);
        EXPECT_EQ(canCalClose(later), CAL_SUCCESS);
    }
}

TEST_F(ClosedHandles, AClosedMultiHandleNeverActsOnALaterOpen) {
    std::set<CalMultiHandle *> given;
    for (int round = 0; round < 20; ++round) {
        CalMultiHandle *closed = canCalMultiOpen(kLibraryNet, 0, 8, 100);
        ASSERT_NE(closed, nullptr);
        EXPECT_TRUE(given.insert(closed).second) << "round " << round << ": an address given before";
        ASSERT_EQ(canCalMultiClose(closed), CAL_SUCCESS);
        CalMultiHandle *later = canCalMultiOpen(kLibraryNet, 0, 8, 100);
        ASSERT_NE(later, nullptr);
        EXPECT_TRUE(given.insert(later).second) << "round " << round << ": an address given before";

        EXPECT_EQ(closed->tag, 0u) << "the record stays readable";
        EXPECT_EQ(canCalMultiAdd(closed, 0x123), CAL_INVALID_HANDLE);
        EXPECT_EQ(canCalMultiClose(closed), CAL_INVALID_HANDLE);

        EXPECT_EQ(later->count, 0) << "the later handle is left alone";
        ASSERT_EQ(canCalMultiAdd(later, 0x123), CAL_SUCCESS);
        EXPECT_EQ(canCalMultiClose(later), CAL_ERROR) << "an identifier is still added";
        ASSERT_EQ(canCalMultiDelete(later, 0x123), CAL_SUCCESS);
        EXPECT_EQ(canCalMultiClose(later), CAL_SUCCESS);
    }
}

// Handles opened and closed by the thousand neither get an address twice nor keep memory: the
// records of closed handles read as zero.
TEST_F(ClosedHandles, ManyOpensGetAddressesOfTheirOwn) {
    std::set<CalHandle *> given;
    std::vector<CalHandle *> closed;
    for (int i = 0; i < 1000; ++i) {
        CalHandle *h = canCalOpen(kLibraryNet, 0x601, -1, 0, 100, 100);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(given.insert(h).second) << "open " << i << ": an address given before";
        ASSERT_EQ(canCalClose(h), CAL_SUCCESS);
        closed.push_back(h);
    }
    for (CalHandle *h : closed) ASSERT_EQ(h->tag, 0u);
}

}  // namespace
}  // namespace praven_app
