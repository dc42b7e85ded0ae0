// The checks every request passes before the driver acts, for every request of the contract:
// open or not open, the net usable, and the lengths of its records.
#include "net_client.h"

namespace qelcan_test {
namespace {

constexpr DWORD kInvalidHandle = ERROR_INVALID_HANDLE;
constexpr DWORD kTooSmall = ERROR_INSUFFICIENT_BUFFER;
constexpr DWORD kNotImplemented = ERROR_INVALID_FUNCTION;
constexpr DWORD kUnusable = TELVO_INVALID_FIRMWARE;

class GatesTest : public NetTest {
protected:
    static bool has(const k719::IocEntry &e, uint8_t gate) { return (e.gates & gate) != 0; }

    // A request with buffers large enough for any record.
    static DWORD roomy(HANDLE h, const k719::IocEntry &e) {
        std::vector<uint8_t> in(512, 0), out(512, 0);
        return request(h, e.code, in.data(), static_cast<DWORD>(in.size()), out.data(), static_cast<DWORD>(out.size()));
    }
};

TEST_F(GatesTest, EachRequestNeedsTheOpenStateItsTableNames) {
    HANDLE unopened = open_path(path_of(0));
    ASSERT_NE(unopened, INVALID_HANDLE_VALUE);
    HANDLE opened = open_net(1);
    for (const k719::IocEntry &e : k719::ioc_table()) {
        SCOPED_TRACE(e.name);
        if (e.kind == k719::IocKind::NotServed) {
            EXPECT_EQ(roomy(unopened, e), kNotImplemented);
            EXPECT_EQ(roomy(opened, e), kNotImplemented);
        } else if (has(e, k719::kGateNotOpen)) {
            EXPECT_EQ(roomy(opened, e), kInvalidHandle);
        } else {
            ASSERT_TRUE(has(e, k719::kGateOpen));
            EXPECT_EQ(roomy(unopened, e), kInvalidHandle);
        }
    }
    EXPECT_EQ(qelcan_fixture::nucleus_handles(0), 0u);
}

TEST_F(GatesTest, ANetMarkedUnusableRefusesAllButStatusAndSettings) {
    HANDLE h = open_net(0);
    qelcan_fixture::set_net_state(0, 1);
    for (const k719::IocEntry &e : k719::ioc_table()) {
        if (e.kind == k719::IocKind::NotServed || has(e, k719::kGateNotOpen)) continue;
        SCOPED_TRACE(e.name);
        const DWORD error = roomy(h, e);
        if (has(e, k719::kGateUsable))
            EXPECT_EQ(error, kUnusable);
        else
            EXPECT_NE(error, kUnusable);
    }
    // The state word's second bit marks it too; a clear word lets the requests through.
    qelcan_fixture::set_net_state(0, 2);
    uint32_t code = 0;
    EXPECT_EQ(get(h, CAN_IOC_GET_BAUD, &code), kUnusable);
    qelcan_fixture::set_net_state(0, 0x40000000);  // bus state bits do not gate
    EXPECT_NE(get(h, CAN_IOC_GET_BAUD, &code), kUnusable);
}

TEST_F(GatesTest, ShortRecordsAreRefused) {
    HANDLE h = open_net(0);
    for (const k719::IocEntry &e : k719::ioc_table()) {
        if (e.kind == k719::IocKind::NotServed || has(e, k719::kGateNotOpen)) continue;
        SCOPED_TRACE(e.name);
        std::vector<uint8_t> in(512, 0), out(512, 0);
        if (e.in_min) {
            EXPECT_EQ(request(h, e.code, in.data(), e.in_min - 1u, out.data(), 512), kTooSmall);
            EXPECT_EQ(request(h, e.code, nullptr, 0, out.data(), 512), kTooSmall);
        }
        if (e.out_min) {
            const DWORD expected = e.kind == k719::IocKind::NoEffect ? ERROR_INVALID_PARAMETER : kTooSmall;
            EXPECT_EQ(request(h, e.code, in.data(), 512, out.data(), e.out_min - 1u), expected);
        }
    }
}

TEST_F(GatesTest, FrameRequestsNeedAWholeRecordOrABuffer) {
    HANDLE h = open_net(0);
    qelcan_fixture::set_bitrate(0);
    uint8_t buffer[8] = {};
    struct Case {
        DWORD code;
        DWORD in, out;
        DWORD error;
    };
    const Case cases[] = {
        {CAN_IOC_SEND, 0, 0, kTooSmall},                      // no input buffer at all
        {CAN_IOC_WRITE, 0, 0, ERROR_INVALID_PARAMETER},        // no whole record
        {CAN_IOC_WRITE_X, 8, 0, ERROR_INVALID_PARAMETER},
        {CAN_IOC_TAKE, 8, 0, kTooSmall},                       // no output buffer
        {CAN_IOC_READ, 0, 0, kTooSmall},
        {CAN_IOC_OBJ_CREATE, 8, 0, ERROR_INVALID_PARAMETER},   // less than one record
        {CAN_IOC_OBJ_SCHEDULE, 8, 0, ERROR_INVALID_PARAMETER},
        {CAN_IOC_OBJ_CREATE_X, 0, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(k719::ioc_name(c.code));
        EXPECT_EQ(request(h, c.code, c.in ? buffer : nullptr, c.in, c.out ? buffer : nullptr, c.out), c.error);
    }
    // Less than one record of output: a read and a take finish at once with nothing.
    DWORD bytes = 99;
    EXPECT_EQ(request(h, CAN_IOC_READ, nullptr, 0, buffer, sizeof buffer, &bytes), kOk);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(request(h, CAN_IOC_TAKE, buffer, sizeof buffer, buffer, sizeof buffer, &bytes), kOk);
    EXPECT_EQ(bytes, 0u);
}

TEST_F(GatesTest, CodesOutsideTheContractAreUnknownRequests) {
    HANDLE h = open_net(0);
    const DWORD codes[] = {CAN_IOC_CODE(0x801), CAN_IOC_CODE(0x8B2), CAN_IOC_CODE(0x8FF), 0x00222000u,
                           CAN_IOC_OBJ_UPDATE_LEGACY, CAN_IOC_ID_ADD_ALT, CAN_IOC_INFO_EXT, CAN_IOC_OBJ_X_895};
    for (DWORD code : codes) {
        uint8_t buffer[512] = {};
        EXPECT_EQ(request(h, code, buffer, sizeof buffer, buffer, sizeof buffer), kNotImplemented) << std::hex << code;
    }
}

}  // namespace
}  // namespace qelcan_test
