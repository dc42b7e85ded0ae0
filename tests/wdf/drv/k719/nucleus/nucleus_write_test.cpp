// Checking and queueing the records a handle sends.
#include "nucleus_fixture.h"

namespace nuctest {
namespace {

class Write : public NucleusTest {};

constexpr ULONG kNoBaud = CAN_BAUD_NONE;
constexpr ULONG kLom = 2 | CAN_BAUD_LISTEN_ONLY;
constexpr ULONG kFdData = 0x80010203;  // any data-phase word

struct FrameCase {
    const char *what;
    ULONG flags;     // of the handle
    ULONG baud;      // the net's baud code
    ULONG fd_data;   // the net's data-phase word
    ULONG id;
    UCHAR len;
    NTSTATUS expected;
    UCHAR len_sent;  // length byte the controller gets
};

const FrameCase kCases[] = {
    {"11-bit frame", 0, 2, BAUD_FD_DATA_NONE, 0x123, 8, STATUS_SUCCESS, 8},
    {"highest 11-bit identifier", 0, 2, BAUD_FD_DATA_NONE, 0x7FF, 0, STATUS_SUCCESS, 0},
    {"identifier above 11 bits", 0, 2, BAUD_FD_DATA_NONE, 0x800, 8, STATUS_INVALID_PARAMETER, 0},
    {"lowest 29-bit identifier", 0, 2, BAUD_FD_DATA_NONE, 0x20000000, 8, STATUS_SUCCESS, 8},
    {"highest 29-bit identifier", 0, 2, BAUD_FD_DATA_NONE, 0x3FFFFFFF, 8, STATUS_SUCCESS, 8},
    {"remote frame", 0, 2, BAUD_FD_DATA_NONE, 0x123, 0x14, STATUS_SUCCESS, 0x14},
    {"status event may not be sent", 0, 2, BAUD_FD_DATA_NONE, 0x40000000, 8, STATUS_INVALID_PARAMETER, 0},
    {"event below the sendable ones", 0, 2, BAUD_FD_DATA_NONE, 0x4000007F, 8, STATUS_INVALID_PARAMETER, 0},
    {"first sendable event", 0, 2, BAUD_FD_DATA_NONE, 0x40000080, 8, STATUS_SUCCESS, 8},
    {"last sendable event", 0, 2, BAUD_FD_DATA_NONE, 0x400000FF, 8, STATUS_SUCCESS, 8},
    {"beyond the events", 0, 2, BAUD_FD_DATA_NONE, 0x40000100, 8, STATUS_INVALID_PARAMETER, 0},
    {"status-record bit", 0, 2, BAUD_FD_DATA_NONE, 0x123, 0x48, STATUS_INVALID_PARAMETER, 0},
    {"no bit rate", 0, kNoBaud, BAUD_FD_DATA_NONE, 0x123, 8, NTSTATUS(TELVO_ERROR_NO_BAUDRATE), 0},
    {"event without bit rate", 0, kNoBaud, BAUD_FD_DATA_NONE, 0x40000080, 8, STATUS_SUCCESS, 8},
    {"listen-only", 0, kLom, BAUD_FD_DATA_NONE, 0x123, 8, NTSTATUS(TELVO_ERROR_LOM), 0},
    {"event in listen-only mode", 0, kLom, BAUD_FD_DATA_NONE, 0x400000A6, 0, STATUS_SUCCESS, 0},
    {"identifier decides before the bit rate", 0, kNoBaud, BAUD_FD_DATA_NONE, 0x800, 8, STATUS_INVALID_PARAMETER, 0},
    {"FD frame with data phase", CAN_MODE_FD, 2, kFdData, 0x123, 0x8F, STATUS_SUCCESS, 0x8F},
    {"FD frame without data phase", CAN_MODE_FD, 2, BAUD_FD_DATA_NONE, 0x123, 0x8F, NTSTATUS(TELVO_ERROR_NO_BAUDRATE), 0},
    {"data phase decides before listen-only", CAN_MODE_FD, kLom, BAUD_FD_DATA_NONE, 0x123, 0x88,
     NTSTATUS(TELVO_ERROR_NO_BAUDRATE), 0},
    {"FD event without any bit rate", CAN_MODE_FD, kNoBaud, BAUD_FD_DATA_NONE, 0x40000080, 0x88, STATUS_SUCCESS,
     0x88},
    {"FD frame on a classic handle", 0, 2, BAUD_FD_DATA_NONE, 0x123, 0x8F, STATUS_SUCCESS, 0x0F},
    {"FD frame without rate switch on a classic handle stays a data frame", 0, 2, BAUD_FD_DATA_NONE, 0x123, 0x98,
     STATUS_SUCCESS, 0x08},
};

TEST_F(Write, EachRecordIsCheckedAgainstTheNetAndTheHandle) {
    for (const FrameCase &c : kCases) {
        SCOPED_TRACE(c.what);
        TestHandle *t = open(c.flags);
        set_baud(c.baud, c.fd_data);
        ctrl().sent.clear();
        WriteResult r = write(t, {frame(c.id, c.len)});
        EXPECT_EQ(r.status, c.expected);
        EXPECT_EQ(r.count, c.expected == 0 ? 1u : 0u);
        if (c.expected == 0) {
            ctrl_double::complete_all(node_.get());
            ASSERT_EQ(ctrl().sent.size(), 1u);
            EXPECT_EQ(ctrl().sent[0].len, c.len_sent);
            ASSERT_EQ(t->writes_done.size(), 1u);
            EXPECT_EQ(t->writes_done[0].second, 1u);
        } else {
            EXPECT_EQ(list_size(&t->o()->tx_free), 16u);
            EXPECT_TRUE(t->writes_done.empty());
        }
        EXPECT_EQ(close(t), STATUS_SUCCESS);
    }
}

TEST_F(Write, LinHandlesSendHeadersOnly) {
    auto lin = make_node(CAN_FEATURE_LIN);
    ASSERT_EQ(attach(lin.get()), STATUS_SUCCESS);
    struct Case {
        ULONG id;
        UCHAR len;
        ULONG baud;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {63, 0x10, 2, STATUS_SUCCESS},
        {64, 0x10, 2, STATUS_INVALID_PARAMETER},
        {63, 0x11, 2, STATUS_INVALID_PARAMETER},
        {5, 0x00, 2, STATUS_INVALID_PARAMETER},
        {5, 0x10, kNoBaud, NTSTATUS(TELVO_ERROR_NO_BAUDRATE)},
        {5, 0x10, kLom, NTSTATUS(TELVO_ERROR_LOM)},
    };
    TestHandle *t = open(CAN_MODE_LIN, 16, 16, lin.get());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        {
            OsifMutexGuard lock(&lin->mutex);
            lin->nucleus->bitrate.baud_code = c.baud;
        }
        EXPECT_EQ(write(t, {frame(c.id, c.len)}).status, c.expected);
    }
    ctrl_double::complete_all(lin.get());
    EXPECT_EQ(ctrl(lin.get()).sent.size(), 1u);
    EXPECT_EQ(close(t), STATUS_SUCCESS);
    EXPECT_EQ(detach(lin.get()), STATUS_SUCCESS);
}

TEST_F(Write, TheTransmitLengthMarkGoesOnEveryFrame) {
    TestHandle *t = open();
    set_baud();
    nuc()->tx_len_mark = NUC_LEN_SINGLE_SHOT;
    ASSERT_EQ(write(t, {frame(1, 8), frame(2, 0x14)}).count, 2u);
    ctrl_double::complete_all(node_.get());
    ASSERT_EQ(ctrl().sent.size(), 2u);
    EXPECT_EQ(ctrl().sent[0].len, 0x28);
    EXPECT_EQ(ctrl().sent[1].len, 0x34);
}

TEST_F(Write, AnEmptyRequestArmsNothingAndKicksNothing) {
    TestHandle *t = open();
    set_baud();
    WriteResult r = write(t, {}, 100);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(timers_.armed(&t->o()->tx_timer), 0u);
    EXPECT_EQ(ctrl().count("kick"), 0u);
}

TEST_F(Write, TheFirstRefusalEndsTheRequestAndKeepsWhatWasAccepted) {
    TestHandle *t = open();
    set_baud();
    WriteResult r = write(t, {frame(0x800), frame(1)}, 100);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(timers_.armed(&t->o()->tx_timer), 0u);
    EXPECT_EQ(ctrl().count("kick"), 0u);
    EXPECT_EQ(t->o()->submitted, 0u);

    r = write(t, {frame(1), frame(2), frame(0x800), frame(3)}, 100);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(t->o()->submitted, 2u);
    EXPECT_EQ(t->o()->write_timeout, 100u);
    EXPECT_EQ(timers_.armed(&t->o()->tx_timer), 100u);
    EXPECT_EQ(ctrl().count("kick"), 1u);
    EXPECT_EQ(ctrl_double::complete_all(node_.get()), 2u);
    ASSERT_EQ(t->writes_done.size(), 1u);
    EXPECT_EQ(t->writes_done[0], result(STATUS_SUCCESS, 2));
    EXPECT_EQ(timers_.armed(&t->o()->tx_timer), 0u);
}

TEST_F(Write, AFullQueueAndAFailingFetchStopTheRequest) {
    TestHandle *t = open(0, 2);
    set_baud();
    WriteResult r = write(t, {frame(1), frame(2), frame(3)});
    EXPECT_EQ(ULONG(r.status), TELVO_CONTR_BUSY);
    EXPECT_EQ(r.count, 2u);

    ctrl_double::complete_all(node_.get());
    t->tx_get_result = STATUS_BUFFER_TOO_SMALL;
    r = write(t, {frame(4)});
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.count, 0u);
}

TEST_F(Write, NoKickWhileEntriesAreInFlight) {
    TestHandle *t = open();
    set_baud();
    ctrl().fifo_depth = 1;
    ASSERT_EQ(write(t, {frame(1), frame(2)}).count, 2u);
    EXPECT_EQ(ctrl().count("kick"), 1u);
    ASSERT_EQ(write(t, {frame(3)}).count, 1u);
    EXPECT_EQ(ctrl().count("kick"), 1u);  // the controller pulls more as its FIFO drains
    EXPECT_EQ(ctrl_double::complete_all(node_.get()), 3u);
    ASSERT_EQ(t->writes_done.size(), 1u);
    EXPECT_EQ(t->writes_done[0].second, 3u);
}

}  // namespace
}  // namespace nuctest
