// Event records: the payloads the driver builds, the commands' payloads as the board's units read
// them, and events sent through a net whose units answer (the controller double's units).
#include <cstring>

#include "nucleus_fixture.h"

namespace nuctest {
namespace {

// Builds an event message on top of frame(). The length is the raw field, so a test can add flags
// such as CAN_LEN_FD or give a length that disagrees with the bytes listed; bytes not listed keep
// what frame() set. The copy has no bound of its own, so the list must fit the data array.
NUC_MSG command(ULONG id, UCHAR len, std::initializer_list<UCHAR> bytes = {}) {
    NUC_MSG m = frame(id, len);
    std::copy(bytes.begin(), bytes.end(), m.data);
    return m;
}

TEST(EventRecords, IdentifiersFallIntoTheirClasses) {
    struct Case {
        ULONG id;
        NucEventClass cls;
        bool timeslice, gpio;
    };
    // Limits are probed from both sides: 0x40000003 is the last driver event and 0x40000004 the
    // first reserved one, 0x4000007F and 0x40000080 part reserved from user. The timeslice and
    // GPIO commands are subranges of the user class, A2 to A7 and E0 to E4.
    const Case cases[] = {
        {0x3FFFFFFF, NucEventClass::none, false, false},    {0x40000000, NucEventClass::driver, false, false},
        {0x40000003, NucEventClass::driver, false, false},  {0x40000004, NucEventClass::reserved, false, false},
        {0x4000007F, NucEventClass::reserved, false, false}, {0x40000080, NucEventClass::user, false, false},
        {0x400000A0, NucEventClass::user, false, false},    {0x400000A1, NucEventClass::user, false, false},
        {0x400000A2, NucEventClass::user, true, false},     {0x400000A7, NucEventClass::user, true, false},
        {0x400000A8, NucEventClass::user, false, false},    {0x400000E0, NucEventClass::user, false, true},
        {0x400000E4, NucEventClass::user, false, true},     {0x400000E5, NucEventClass::user, false, false},
        {0x400000FF, NucEventClass::user, false, false},    {0x40000100, NucEventClass::none, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(nuc_event_class(c.id), c.cls);
        EXPECT_EQ(nuc_event_is_timeslice_command(c.id), c.timeslice);
        EXPECT_EQ(nuc_event_is_gpio_command(c.id), c.gpio);
    }
}

TEST(EventRecords, AControllerStateEventCountsSinceThePreviousOne) {
    NUC_STATE_COUNTS counts{300, 7};
    NUC_MSG m;
    // A non-zero fill makes any field or payload byte that the builder fails to write show up
    // below, where zeros are expected.
    std::memset(&m, 0xEE, sizeof m);
    nuc_event_ctrl_state(&m, CAN_EV_BUS_ERROR_PASSIVE, &counts, 42);
    EXPECT_EQ(m.id, CAN_EVENT_CTRL_STATE);
    EXPECT_EQ(m.len, CAN_EVENT_CTRL_STATE_LEN);
    EXPECT_EQ(m.lost, 0);
    EXPECT_EQ(m.timestamp, 42u);
    // Byte 1 carries the bus state in its top bits, 0x80 for error passive. The counts have one
    // byte each, so 300 is capped at 255 instead of wrapping to 44, while 7 passes unchanged.
    const UCHAR expect[8] = {0, 0x80, 255, 7, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(m.data, expect, sizeof expect), 0);
    EXPECT_EQ(counts.dma_stalls, 0u);

    // Building the first event reset the counts, so the same structure now gives zeros and only
    // the state byte differs. Each event thus tells what happened since the one before it.
    nuc_event_ctrl_state(&m, CAN_EV_BUS_OFF, &counts, 43);
    const UCHAR again[8] = {0, 0xC0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(m.data, again, sizeof again), 0);
}

TEST(EventRecords, AnErrorCaptureCarriesTheStatusWordAndTheCounters) {
    NUC_MSG m;
    nuc_event_error_capture(&m, 0xA1B2C3D4, 0x65, 96, 128, 5);
    EXPECT_EQ(m.id, CAN_EVENT_ERROR_CAPTURE);
    EXPECT_EQ(m.len, CAN_EVENT_ERROR_CAPTURE_LEN);
    // Of the status word 0xA1B2C3D4 only the upper half is carried: 0xB2 in byte 0 and 0xA1 in
    // byte 4. The capture byte and the two counters sit between them. 0x65 then splits into 0x40
    // for a form error, 0x20 for the receive direction and 5 for the position.
    const UCHAR expect[8] = {0xB2, 0x65, 96, 128, 0xA1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(m.data, expect, sizeof expect), 0);
    EXPECT_EQ(CAN_EV_CAPTURE_ERROR_TYPE(m.data[1]), CAN_EV_CAPTURE_FORM);
    EXPECT_NE(m.data[1] & CAN_EV_CAPTURE_RX, 0);
    EXPECT_EQ(CAN_EV_CAPTURE_POSITION(m.data[1]), 5u);
}

TEST(EventRecords, GpioCommandsReadTheirPayloadByItsDataLength) {
    struct Case {
        const char *name;
        NUC_MSG msg;
        bool changes;
        ULONG value, mask;
    };
    // The two layouts have opposite orders: the long one has the value first, the short one the
    // mask first. The bytes 1, 2, 3, 4 read as 0x04030201 show that words are little-endian. Bytes
    // beyond the layout in use, such as 0x77, have no effect.
    const Case cases[] = {
        {"8 bytes: 32-bit value and mask", command(0x400000E1, 8, {0x0F, 0, 0, 0, 0x05, 0, 0, 0}), true, 0x0F, 0x05},
        {"3 bytes: 8-bit mask, then value", command(0x400000E1, 3, {0x05, 0x0F, 0x77}), true, 0x0F, 0x05},
        {"4 bytes: byte 0 mask, byte 1 value", command(0x400000E2, 4, {0x03, 0x01, 0xFF, 0xFF}), true, 0x01, 0x03},
        {"1 byte: nothing", command(0x400000E1, 1, {0xFF}), false, 0, 0},
        {"classic DLC 12 counts 8 bytes", command(0x400000E1, 12, {1, 2, 3, 4, 5, 6, 7, 8}), true, 0x04030201,
         0x08070605},
        {"CAN FD DLC 9 counts 12 bytes", command(0x400000E1, CAN_LEN_FD | 9, {1, 0, 0, 0, 1, 0, 0, 0}), true, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ULONG value = 0, mask = 0;
        EXPECT_EQ(nuc_event_gpio_set(&c.msg, &value, &mask) != FALSE, c.changes);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(mask, c.mask);
    }
    // Bits inside the mask come from the new value and the others stay: 0xF0 without 0x05 is 0xF0,
    // and 0x0F within 0x05 adds 0x05.
    EXPECT_EQ(nuc_event_masked(0xF0, 0x0F, 0x05), 0xF5u);

    ULONG config = 0;
    const NUC_MSG short_config = command(0x400000E0, 2, {0x1, 0x2});
    EXPECT_EQ(nuc_event_gpio_config(&short_config, &config), FALSE);
    const NUC_MSG full = command(0x400000E0, 4, {0xF1, 0x22, 0x33, 0x44});
    ASSERT_NE(nuc_event_gpio_config(&full, &config), FALSE);
    // Each byte gives four bits and the F of 0xF1 is dropped. The first three land side by side as
    // 0x321, the fourth goes to bits 16 to 19, so bits 12 to 15 stay zero.
    EXPECT_EQ(config, 0x40321u);

    const NUC_MSG interval = command(0x400000A2, 0, {0x10, 0, 0, 0, 1, 0, 0, 0});
    EXPECT_EQ(nuc_event_value64(&interval), 0x100000010ull);  // taken whatever the length
}

// Sends events through a net whose units answer. The clock stands at 777 so that timestamps can be
// compared, local echo makes every write leave a record, and the enabled event range lets the
// answers reach the same handle.
class EventUnits : public NucleusTest {
protected:
    void SetUp() override {
        NucleusTest::SetUp();
        ctrl().event_units = true;
        ctrl().now = 777;
        t_ = open(CAN_MODE_LOCAL_ECHO, 16, 16);
        enable(t_, CAN_EVENT_ID_FIRST, 0x100);
    }
    // Sends one event and returns what the handle received after it (echo and answer).
    std::vector<NUC_MSG> send(const NUC_MSG &m) {
        // Reading the FIFO leaves its records in place, so the earlier ones are skipped by count.
        // The records of all sends in a test therefore add up and have to fit the FIFO.
        const size_t before = fifo_of(t_).size();
        EXPECT_EQ(write(t_, {m}).count, 1u);
        auto all = fifo_of(t_);
        return std::vector<NUC_MSG>(all.begin() + static_cast<long>(before), all.end());
    }
    TestHandle *t_ = nullptr;
};

TEST_F(EventUnits, TimesliceCommandsAreTakenAndAnswered) {
    auto got = send(command(0x400000A2, 0, {0x10, 0, 0, 0, 1, 0, 0, 0}));
    ASSERT_EQ(got.size(), 1u);  // the echo, completed with status 0
    EXPECT_EQ(got[0].id, 0x400000A2u);
    EXPECT_EQ(got[0].len, CAN_LEN_ECHO);
    EXPECT_EQ(got[0].timestamp, 777u);
    EXPECT_EQ(ctrl().timeslice_interval, 0x100000010ull);

    // This command reads the interval back. The echo comes first and the answer second, with the
    // eight bytes that were sent before, although that command had a length of 0.
    got = send(command(0x400000A3, 0));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].id, 0x400000A3u);
    EXPECT_EQ(got[1].len, CAN_EVENT_TIMESLICE_ANSWER_LEN);
    const UCHAR expect[8] = {0x10, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(got[1].data, expect, sizeof expect), 0);
    EXPECT_EQ(got[1].timestamp, 777u);
}

TEST_F(EventUnits, GpioCommandsAreServedOnlyOnTheGpioNet) {
    ctrl().gpio_in = 0xFF;
    // Not the GPIO net: refused, no answer.
    auto got = send(command(0x400000E3, 0));
    ASSERT_EQ(got.size(), 1u);
    // A refused event comes back as a status record: its identifier field holds the status instead
    // of the event's identifier, and the length field carries the marker. The write completes with
    // the same status.
    EXPECT_EQ(got[0].id, static_cast<ULONG>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(got[0].len & NUC_LEN_STATUS_RECORD, NUC_LEN_STATUS_RECORD);
    EXPECT_EQ(t_->writes_done.back().first, STATUS_INVALID_PARAMETER);

    ctrl().gpio_net = true;
    got = send(command(0x400000E3, 0));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].len, CAN_EVENT_GPIO_ANSWER_LEN);
    CanEvGpioValue answer;
    std::memcpy(&answer, got[1].data, sizeof answer);
    EXPECT_EQ(answer.value, 0xFu);  // masked with the board's pins
    EXPECT_EQ(got[1].data[4], 0);

    // In the short layout 0x05 is the mask and 0x0F the value, so only pins 0 and 2 are set. The
    // two-byte configuration after it is too short and must leave the configuration at 0.
    send(command(0x400000E1, 4, {0x05, 0x0F}));
    EXPECT_EQ(ctrl().gpio_out, 0x05u);
    send(command(0x400000E0, 2, {0x1, 0x2}));
    EXPECT_EQ(ctrl().gpio_config, 0u);
}

TEST_F(EventUnits, EventsNoUnitTakesAreRefused) {
    // With the GPIO net on, a refusal can't come from the net check. The identifiers include the
    // direct neighbours of both command ranges: A1 and A8, and E5.
    ctrl().gpio_net = true;
    for (ULONG id : {0x40000080u, 0x400000A0u, 0x400000A1u, 0x400000A8u, 0x400000E5u, 0x400000FFu}) {
        SCOPED_TRACE(id);
        auto got = send(command(id, 0));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].id, static_cast<ULONG>(STATUS_INVALID_PARAMETER));
    }
}

TEST_F(EventUnits, AStateEventRightAfterAnotherCountsOnlyWhatTheFifoLost) {
    // This handle shares the events with t_ but has room for one record, so it loses records that
    // t_ keeps. FIFO losses are counted for each handle, controller overruns for the net.
    TestHandle *small = open(0, 16, 1);
    enable(small, CAN_EVENT_ID_FIRST, 0x100);
    enable(small, 0x100, 1);
    // The overrun precedes both state events, so the first reports 1 and the second 0.
    ctrl_double::post_overrun(node_.get());
    ASSERT_EQ(ctrl_double::post_ctrl_state(node_.get(), CAN_EV_BUS_WARNING), STATUS_SUCCESS);
    ASSERT_EQ(ctrl_double::post_ctrl_state(node_.get(), CAN_EV_BUS_WARNING), STATUS_SUCCESS);
    auto events = fifo_of(t_);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].data[offsetof(CanEvCtrlState, ctrl_overruns)], 1);
    EXPECT_EQ(events[1].data[offsetof(CanEvCtrlState, ctrl_overruns)], 0);
    EXPECT_EQ(events[1].data[offsetof(CanEvCtrlState, fifo_overruns)], 0);
    EXPECT_EQ(CAN_EV_BUS_STATE(events[1].data[1]), CAN_EV_BUS_WARNING);

    // The one-entry FIFO of the other handle dropped records: its state event says how many.
    post(frame(0x100));
    post(frame(0x100));
    ASSERT_EQ(ctrl_double::post_ctrl_state(node_.get(), CAN_EV_BUS_OK), STATUS_SUCCESS);
    auto last = fifo_of(small);
    // The newest record replaces the old one in a full FIFO, so the state event is what remains,
    // and it carries the loss count of this handle. No further controller overrun was posted,
    // hence the 0 there.
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].id, CAN_EVENT_CTRL_STATE);
    EXPECT_EQ(last[0].data[offsetof(CanEvCtrlState, ctrl_overruns)], 0);
    EXPECT_GT(last[0].data[offsetof(CanEvCtrlState, fifo_overruns)], 0);
}

}  // namespace
}  // namespace nuctest
