// Argument and handle checks of every export, made before the back end is reached.
#include <functional>

#include "api_fixture.h"

namespace telvo_test {
namespace {

struct ArgCase {
    const char *what;
    std::function<uint32_t(CAN_HANDLE)> call;
    uint32_t expected;
};

class Arguments : public Api {};

// Each case runs on a live handle and on a made-up one: argument errors win over the handle.
TEST_F(Arguments, ArgumentErrorsComeBeforeTheHandleCheck) {
    CanFrame f[1]{};
    CanFrameT ft[1]{};
    CanFrameX fx[1]{};
    CanEvent ev{};
    int32_t count = 1;
    const std::vector<ArgCase> cases = {
        {"canTake null count", [&](CAN_HANDLE h) { return canTake(h, f, nullptr); }, 87},
        {"canRead null count", [&](CAN_HANDLE h) { return canRead(h, f, nullptr, nullptr); }, 87},
        {"canSend null count", [&](CAN_HANDLE h) { return canSend(h, f, nullptr); }, 87},
        {"canWrite null count", [&](CAN_HANDLE h) { return canWrite(h, f, nullptr, nullptr); }, 87},
        {"canTakeT null count", [&](CAN_HANDLE h) { return canTakeT(h, ft, nullptr); }, 87},
        {"canReadT null count", [&](CAN_HANDLE h) { return canReadT(h, ft, nullptr, nullptr); }, 87},
        {"canSendT null count", [&](CAN_HANDLE h) { return canSendT(h, ft, nullptr); }, 87},
        {"canWriteT null count", [&](CAN_HANDLE h) { return canWriteT(h, ft, nullptr, nullptr); }, 87},
        {"canTakeX null count", [&](CAN_HANDLE h) { return canTakeX(h, fx, nullptr); }, 87},
        {"canReadX null count", [&](CAN_HANDLE h) { return canReadX(h, fx, nullptr, nullptr); }, 87},
        {"canSendX null count", [&](CAN_HANDLE h) { return canSendX(h, fx, nullptr); }, 87},
        {"canWriteX null count", [&](CAN_HANDLE h) { return canWriteX(h, fx, nullptr, nullptr); }, 87},
        {"canGetOverlappedResult null count", [&](CAN_HANDLE h) { return canGetOverlappedResult(h, nullptr, nullptr, 0); }, 87},
        {"canGetOverlappedResultT null count", [&](CAN_HANDLE h) { return canGetOverlappedResultT(h, nullptr, nullptr, 0); }, 87},
        {"canGetOverlappedResultX null count", [&](CAN_HANDLE h) { return canGetOverlappedResultX(h, nullptr, nullptr, 0); }, 87},
        {"canIdAdd -1", [&](CAN_HANDLE h) { return canIdAdd(h, -1); }, 87},
        {"canIdDelete negative", [&](CAN_HANDLE h) { return canIdDelete(h, INT32_MIN); }, 87},
        {"canIdRegionAdd negative", [&](CAN_HANDLE h) { return canIdRegionAdd(h, -5, &count); }, 87},
        {"canIdRegionDelete negative", [&](CAN_HANDLE h) { return canIdRegionDelete(h, -1, &count); }, 87},
        {"canIdRegionAdd null count", [&](CAN_HANDLE h) { return canIdRegionAdd(h, 5, nullptr); }, 87},
        {"canSendEvent null", [&](CAN_HANDLE h) { return canSendEvent(h, nullptr); }, 87},
        {"canSendEvent one above the range", [&](CAN_HANDLE h) { ev.id = 0x40000100; return canSendEvent(h, &ev); }, 87},
        {"canSendEvent one below the range", [&](CAN_HANDLE h) { ev.id = 0x3FFFFFFF; return canSendEvent(h, &ev); }, 87},
        {"canSendEvent bit 31", [&](CAN_HANDLE h) { ev.id = 0xC0000000; return canSendEvent(h, &ev); }, 87},
        {"canReadEvent null", [&](CAN_HANDLE h) { return canReadEvent(h, nullptr, nullptr); }, 87},
        {"canStatus null", [&](CAN_HANDLE h) { return canStatus(h, nullptr); }, 87},
        {"canIoctl unknown command", [&](CAN_HANDLE h) { return canIoctl(h, 39, &count); }, 87},
        {"canGetBaudrate null", [&](CAN_HANDLE h) { return canGetBaudrate(h, nullptr); }, 87},
    };
    CAN_HANDLE live = open();
    CAN_HANDLE made_up = reinterpret_cast<CAN_HANDLE>(0x1234);
    for (const ArgCase &c : cases) {
        EXPECT_EQ(c.call(live), c.expected) << c.what << " on a live handle";
        // A failure on the made-up handle that is not 87 would be the handle check: only the
        // table's own checks come before it.
        if (std::string(c.what).find("canIoctl") == std::string::npos &&
            std::string(c.what).find("canGetBaudrate") == std::string::npos)
            EXPECT_EQ(c.call(made_up), c.expected) << c.what << " on a made-up handle";
        else
            EXPECT_EQ(c.call(made_up), TELVO_INVALID_HANDLE) << c.what << " on a made-up handle";
    }
}

// The count of a refused region says that nothing was processed, also when the refusal is the
// start's own.
TEST_F(Arguments, ARegionRefusedForItsStartCountsNothing) {
    const std::vector<CAN_HANDLE> handles = {open(), reinterpret_cast<CAN_HANDLE>(0x1234)};
    for (CAN_HANDLE h : handles) {
        for (auto region : {canIdRegionAdd, canIdRegionDelete}) {
            for (int32_t start : {-1, -5, INT32_MIN}) {
                int32_t count = 16;
                EXPECT_EQ(region(h, start, &count), TELVO_INVALID_PARAMETER) << start;
                EXPECT_EQ(count, 0) << start;
            }
        }
    }
}

TEST_F(Arguments, EveryExportRefusesHandlesThatAreNotOpen) {
    CanFrame f[1]{};
    CanFrameT ft[1]{};
    CanFrameX fx[1]{};
    CanEvent ev{};
    ev.id = 0x40000080;
    CanStatusInfo info{};
    CanBitrateX brx{};
    uint32_t baud = 0;
    CAN_HANDLE closed = open();
    forget(closed);
    ASSERT_EQ(canClose(closed), TELVO_SUCCESS);
    const std::vector<CAN_HANDLE> bad = {nullptr, CAN_INVALID_HANDLE, reinterpret_cast<CAN_HANDLE>(&info), closed};
    for (CAN_HANDLE h : bad) {
        int32_t n = 1;
        EXPECT_EQ(canClose(h), 6u);
        EXPECT_EQ(canTake(h, f, &n), 6u);
        EXPECT_EQ(canRead(h, f, &n, nullptr), 6u);
        EXPECT_EQ(canSend(h, f, &n), 6u);
        EXPECT_EQ(canWrite(h, f, &n, nullptr), 6u);
        EXPECT_EQ(canTakeT(h, ft, &n), 6u);
        EXPECT_EQ(canReadT(h, ft, &n, nullptr), 6u);
        EXPECT_EQ(canSendT(h, ft, &n), 6u);
        EXPECT_EQ(canWriteT(h, ft, &n, nullptr), 6u);
        EXPECT_EQ(canTakeX(h, fx, &n), 6u);
        EXPECT_EQ(canReadX(h, fx, &n, nullptr), 6u);
        EXPECT_EQ(canSendX(h, fx, &n), 6u);
        EXPECT_EQ(canWriteX(h, fx, &n, nullptr), 6u);
        n = 5;
        EXPECT_EQ(canGetOverlappedResult(h, nullptr, &n, 0), 6u);
        EXPECT_EQ(n, 0) << "the count is cleared before the handle check";
        EXPECT_EQ(canGetOverlappedResultT(h, nullptr, &n, 0), 6u);
        EXPECT_EQ(canGetOverlappedResultX(h, nullptr, &n, 0), 6u);
        EXPECT_EQ(canSendEvent(h, &ev), 6u);
        EXPECT_EQ(canReadEvent(h, &ev, nullptr), 6u);
        info.lib_version = 0;
        EXPECT_EQ(canStatus(h, &info), 6u);
        EXPECT_EQ(info.lib_version, 0u) << "no slot ran";
        EXPECT_EQ(canIoctl(h, CANCMD_FLUSH_RX, nullptr), 6u);
        EXPECT_EQ(canSetBaudrate(h, 0), 6u);
        EXPECT_EQ(canGetBaudrate(h, &baud), 6u);
        EXPECT_EQ(canSetBaudrateX(h, &brx), 6u);
        EXPECT_EQ(canGetBaudrateX(h, &brx), 6u);
        EXPECT_EQ(canIdAdd(h, 1), 6u);
        EXPECT_EQ(canIdDelete(h, 1), 6u);
        n = 4;
        EXPECT_EQ(canIdRegionAdd(h, 1, &n), 6u);
        EXPECT_EQ(n, 0);
        n = 4;
        EXPECT_EQ(canIdRegionDelete(h, 1, &n), 6u);
        // The twins behave alike.
        EXPECT_EQ(_canClose(h), 6u);
        EXPECT_EQ(_canTake(h, f, &n), 6u);
        EXPECT_EQ(_canStatus(h, &info), 6u);
    }
}

TEST_F(Arguments, OpenChecksItsHandlePointerAndNet) {
    CAN_HANDLE h = reinterpret_cast<CAN_HANDLE>(0x77);
    EXPECT_EQ(canOpen(256, 0, 1, 1, 0, 0, &h), TELVO_INVALID_PARAMETER);
    EXPECT_EQ(h, reinterpret_cast<CAN_HANDLE>(0x77)) << "the handle variable is not written";
    EXPECT_EQ(canOpen(0xFFFFFFFFu, 0, 1, 1, 0, 0, &h), TELVO_INVALID_PARAMETER);
    EXPECT_EQ(canOpen(0, 0, 1, 1, 0, 0, nullptr), TELVO_INVALID_PARAMETER);
    EXPECT_EQ(_canOpen(256, 0, 1, 1, 0, 0, &h), TELVO_INVALID_PARAMETER);
    // Net 255 passes the checks and reaches the back end, which finds no link for it.
    EXPECT_EQ(canOpen(255, 0, 1, 1, 0, 0, &h), TELVO_NET_NOT_FOUND);
    EXPECT_EQ(h, CAN_INVALID_HANDLE);
    EXPECT_EQ(fake_net::log().size(), 0u);
}

TEST_F(Arguments, AnOpenThatCannotAllocateItsRecordLeavesTheHandleAlone) {
    CAN_HANDLE h = reinterpret_cast<CAN_HANDLE>(0x77);
    sim::win32::inject_failure("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(canOpen(0, 0, 1, 1, 0, 0, &h), TELVO_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(h, reinterpret_cast<CAN_HANDLE>(0x77));
    EXPECT_EQ(fake_net::open_files(), 0u);
}

}  // namespace
}  // namespace telvo_test
