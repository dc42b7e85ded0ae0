// Event texts: every event kind against its exact text, the bus load from two events, the
// context the formatter keeps, truncation and bad arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "canevent.h"
#include "telvo.h"

namespace {

using telvo::format_event;

// The struct starts zeroed, so bytes past the given list are 0. The length is set apart from the
// list: a row with len 6 and two data bytes describes a six-byte event whose last four bytes are
// 0. The copy has no bound, so the list must fit the event's data array.
CanEvent event(uint32_t id, uint8_t len, std::vector<uint8_t> data = {}) {
    CanEvent e{};
    e.id = id;
    e.len = len;
    if (!data.empty()) std::memcpy(e.data, data.data(), data.size());
    return e;
}

// Puts the setting code in bytes 0..3 and the rate in bytes 4..7, in the host's byte order. Both
// are written whatever the length says, so a four-byte event with a rate in it checks that the
// formatter goes by the length and not by what lies behind it.
CanEvent baud_event(uint32_t code, uint8_t len, uint32_t rate = 0) {
    CanEvent e = event(CAN_EVENT_BAUD_CHANGE, len);
    std::memcpy(e.data, &code, 4);
    std::memcpy(e.data + 4, &rate, 4);
    return e;
}

// The load event carries one 64-bit bit count in its eight data bytes.
CanEvent busload_event(uint64_t bits) {
    CanEvent e = event(CAN_EVENT_BUSLOAD, 8);
    std::memcpy(e.data, &bits, 8);
    return e;
}

// What one call gave: the returned code and the text up to its terminator.
struct Formatted {
    uint32_t result;
    std::string text;
};

// Formats into a buffer of the given size followed by guard bytes that must stay untouched.
Formatted format(const CanEvent& e, EventFormatContext& context, uint32_t size = 128) {
    // Eight '#' bytes beyond the size passed to the formatter expose a write past the end without
    // leaving the vector.
    std::vector<char> buffer(size + 8, '#');
    Formatted f{format_event(&e, &context, buffer.data(), size), {}};
    for (uint32_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << "wrote past the buffer";
    // The bounded length keeps the read inside the buffer even if no terminator was written; the
    // text is then as long as the size, and the next check fails.
    f.text.assign(buffer.data(), strnlen(buffer.data(), size));
    EXPECT_LT(f.text.size(), size) << "not terminated";
    return f;
}

// One table row. The controller type goes into the context rather than the event, and it decides
// how the error-capture rows are decoded.
struct TextCase {
    CanEvent event;
    uint8_t ctrl_type;
    const char* text;
    uint32_t result;
};

TEST(EventText, EveryEventKindHasItsText) {
    // In the controller-state rows byte 2 counts DMA stalls, byte 3 controller overruns and byte 5
    // FIFO overruns. The overrun part names both counters as soon as one of them is not 0. In the
    // bit-rate rows a length below 4 gives no code at all, and a length from 4 to 7 gives the code
    // without a rate.
    const TextCase cases[] = {
        // Controller state: bus state in bits 6..7 of byte 1, anything in bits 0..5 is unknown.
        {event(CAN_EVENT_CTRL_STATE, 6, {0, 0x00}), 6, "Controller ok", 0},
        {event(CAN_EVENT_CTRL_STATE, 6, {0, 0x40}), 6, "Controller warn", 0},
        {event(CAN_EVENT_CTRL_STATE, 6, {0, 0x80}), 6, "Controller error passive", 0},
        {event(CAN_EVENT_CTRL_STATE, 6, {0, 0xC0}), 6, "Controller bus-off", 0},
        {event(CAN_EVENT_CTRL_STATE, 6, {0, 0xC1}), 6, "Controller unknown state", 0},
        {event(CAN_EVENT_CTRL_STATE, 6, {0, 0x20}), 6, "Controller unknown state", 0},
        {event(CAN_EVENT_CTRL_STATE, 6, {0, 0x00, 0, 2, 0, 7}), 6, "Controller ok; Overruns: Ctrl 2, FIFO 7", 0},
        {event(CAN_EVENT_CTRL_STATE, 6, {0, 0x80, 0, 0, 0, 1}), 6, "Controller error passive; Overruns: Ctrl 0, FIFO 1", 0},
        {event(CAN_EVENT_CTRL_STATE, 6, {0, 0x40, 255, 1}), 6, "Controller warn; DMA stalls 255; Overruns: Ctrl 1, FIFO 0", 0},
        {event(CAN_EVENT_CTRL_STATE, 6, {0, 0x00, 3}), 6, "Controller ok; DMA stalls 3", 0},
        // Bit-rate change.
        {baud_event(3, 3), 6, "Baudrate ?!?", 0},
        {baud_event(CAN_BAUD_NONE, 8), 6, "Baudrate NO_BAUDRATE", 0},
        {baud_event(CAN_BAUD_AUTO, 8), 6, "Baudrate AUTOBAUD", 0},
        {baud_event(CAN_BAUD_AUTO | CAN_BAUD_LISTEN_ONLY, 4), 6, "Baudrate AUTOBAUD LOM", 0},
        {baud_event(0x40000002, 4), 6, "Baudrate 0x40000002 LOM", 0},
        {baud_event(5, 6, 125000), 6, "Baudrate 0x00000005", 0},
        {baud_event(3, 8, 500000), 6, "Baudrate 0x00000003 (500000 baud)", 0},
        {baud_event(0x2003D090, 8, 250000), 6, "Baudrate 0x2003d090 (250000 baud)", 0},
        {baud_event(0x40000003, 8, 500000), 6, "Baudrate 0x40000003 (500000 baud) LOM", 0},
        // Error capture, controller types 0, 3 and 6: type, direction, position, counters.
        {event(CAN_EVENT_ERROR_CAPTURE, 5, {0, 0xAA, 8, 0}), 6, "Stuff Error (Rx) @ Data Field, ErrorCnt Rx:8 Tx:0", 0},
        {event(CAN_EVENT_ERROR_CAPTURE, 5, {0, 0x03, 0, 136}), 0, "Bit Error (Tx) @ Start Of Frame, ErrorCnt Rx:0 Tx:136", 0},
        {event(CAN_EVENT_ERROR_CAPTURE, 5, {0, 0x5B, 1, 2}), 3, "Form Error (Tx) @ Acknowlege Delimiter, ErrorCnt Rx:1 Tx:2", 0},
        {event(CAN_EVENT_ERROR_CAPTURE, 5, {0, 0xE0, 255, 255}), 6, "Other Error (Rx) @ ?!?, ErrorCnt Rx:255 Tx:255", 0},
        {event(CAN_EVENT_ERROR_CAPTURE, 5, {0, 0x1F, 0, 0}), 6, "Bit Error (Tx) @ ESI Bit, ErrorCnt Rx:0 Tx:0", 0},
        // Controller types 13 and 17: arbitration code first, then data code, else unexpected.
        {event(CAN_EVENT_ERROR_CAPTURE, 5, {0, 0x1B, 1, 2}), 17, "ACK Error in arbitration phase (Tx), ErrorCnt Rx:1 Tx:2", 0},
        {event(CAN_EVENT_ERROR_CAPTURE, 5, {0, 0xD4, 1, 2}), 17, "Bit1 Error in arbitration phase (Rx), ErrorCnt Rx:1 Tx:2", 0},
        {event(CAN_EVENT_ERROR_CAPTURE, 5, {0, 0xD0, 3, 4}), 13, "CRC Error in data phase (Rx), ErrorCnt Rx:3 Tx:4", 0},
        {event(CAN_EVENT_ERROR_CAPTURE, 5, {0, 0xA7, 3, 4}), 13, "Bit0 Error in data phase (Sync), ErrorCnt Rx:3 Tx:4", 0},
        {event(CAN_EVENT_ERROR_CAPTURE, 5, {0, 0xEF, 0, 0}), 17, "Unexpected error (Idle), ErrorCnt Rx:0 Tx:0", 0},
        {event(CAN_EVENT_ERROR_CAPTURE, 5, {0, 0x00, 0, 0}), 13, "Unexpected error (Sync), ErrorCnt Rx:0 Tx:0", 0},
        {event(CAN_EVENT_ERROR_CAPTURE, 5, {0, 0x03, 0, 0}), 16, "Unsupported controller type", TELVO_INVALID_PARAMETER},
        {event(CAN_EVENT_ERROR_CAPTURE, 5, {0, 0x03, 0, 0}), 1, "Unsupported controller type", TELVO_INVALID_PARAMETER},
        // Reserved and user identifiers.
        {event(0x40000004, 0), 6, "Unknown event 0x04", 0},
        {event(0x4000007F, 0), 6, "Unknown event 0x7f", 0},
        {event(0x40000080, 0), 6, "User event 0x80", 0},
        {event(CAN_EVENT_TIMESLICE, 0), 6, "User event 0xa0", 0},
        {event(CAN_EVENT_GPIO_IN_READ, 4), 6, "User event 0xe3", 0},
        {event(0x400000FF, 8), 6, "User event 0xff", 0},
        // Not events.
        {event(0x3FFFFFFF, 0), 6, "Not an event id", TELVO_NOT_SUPPORTED},
        {event(0x40000100, 0), 6, "Not an event id", TELVO_NOT_SUPPORTED},
        {event(0x123, 8), 6, "Not an event id", TELVO_NOT_SUPPORTED},
        {event(0xC0000000, 0), 6, "Not an event id", TELVO_NOT_SUPPORTED},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.text);
        // A new context for each row, so that no rate or previous sample from one event reaches
        // the next.
        EventFormatContext context{};
        context.ctrl_type = c.ctrl_type;
        const Formatted f = format(c.event, context);
        EXPECT_EQ(f.result, c.result);
        EXPECT_EQ(f.text, c.text);
    }
}

// One context runs through the whole test, and each check rests on the value the calls before it
// left behind, so the order of the steps matters.
TEST(EventText, BitRateChangeOfEightBytesSetsTheNominalRate) {
    EventFormatContext context{};
    // 1000 matches none of the rates sent below, so an unwanted update would show.
    context.bitrate = 1000;
    // The bytes do hold 250000, but a length of 4 leaves them outside the event.
    format(baud_event(0x40000002, 4, 250000), context);
    EXPECT_EQ(context.bitrate, 1000u) << "a 4-byte event carries no rate";
    format(baud_event(CAN_BAUD_AUTO, 8, 250000), context);
    EXPECT_EQ(context.bitrate, 1000u) << "auto-baud has no rate yet";
    format(baud_event(3, 8, 500000), context);
    EXPECT_EQ(context.bitrate, 500000u);
    // An extended setting: the data-phase rate comes first and is no nominal rate.
    EXPECT_EQ(format(baud_event(CAN_BAUD_EXTENDED, 8, 2000000), context).text, "Baudrate 0x00fffffd (2000000 baud)");
    // The text above shows 2000000 baud, yet the context still holds the 500000 of the earlier
    // event: printing a rate and adopting it are separate decisions.
    EXPECT_EQ(context.bitrate, 500000u);
    // A code with its top bit set that is not the extended marker still delivers a nominal rate.
    format(baud_event(0x80001234, 8, 250000), context);
    EXPECT_EQ(context.bitrate, 250000u);
}

TEST(EventText, LongTextsAreCutToTheBufferAndAlwaysTerminated) {
    // Stalls and overruns are both present, so the text has three parts and the cut falls inside
    // each of them in turn.
    const CanEvent state = event(CAN_EVENT_CTRL_STATE, 6, {0, 0x00, 9, 2, 0, 7});
    const std::string full = "Controller ok; DMA stalls 9; Overruns: Ctrl 2, FIFO 7";
    // The full text has 53 characters. Size 1 leaves room for the terminator alone and gives an
    // empty string, size 53 loses the last character, and 54 is the first size that holds it all.
    for (uint32_t size = 1; size <= full.size() + 2; ++size) {
        SCOPED_TRACE(size);
        EventFormatContext context{};
        const Formatted f = format(state, context, size);
        EXPECT_EQ(f.result, TELVO_SUCCESS);
        // One byte of the size goes to the terminator, hence size - 1 characters. The result stays
        // a success although the text was cut.
        EXPECT_EQ(f.text, full.substr(0, size - 1));
    }
    EventFormatContext context{};
    // Error texts are cut by the same rule, and the code still tells the original reason, not the
    // lack of room.
    const Formatted bad = format(event(0x12345, 0), context, 4);
    EXPECT_EQ(bad.result, TELVO_NOT_SUPPORTED);
    EXPECT_EQ(bad.text, "Not");
}

TEST(EventText, MissingArgumentsWriteNothing) {
    CanEvent e = event(CAN_EVENT_CTRL_STATE, 6);
    EventFormatContext context{};
    char buffer[16];
    std::memset(buffer, '#', sizeof(buffer));
    // The buffer here is usable, but a missing event or context leaves it untouched. This differs
    // from an unsupported controller type, which returns the same code and does write a text.
    EXPECT_EQ(format_event(nullptr, &context, buffer, sizeof(buffer)), TELVO_INVALID_PARAMETER);
    EXPECT_EQ(format_event(&e, nullptr, buffer, sizeof(buffer)), TELVO_INVALID_PARAMETER);
    EXPECT_EQ(format_event(&e, &context, nullptr, sizeof(buffer)), TELVO_INVALID_PARAMETER);
    // With size 0 there is not even room for a terminator.
    EXPECT_EQ(format_event(&e, &context, buffer, 0), TELVO_INVALID_PARAMETER);
    for (char c : buffer) EXPECT_EQ(c, '#');
}

// ---- Bus load -------------------------------------------------------------------------

class BusLoad : public testing::Test {
protected:
    // At 1000000 ticks per second and 250000 bit/s, a step of 1000000 ticks is one second and 2500
    // bits in it are one percent.
    void SetUp() override {
        context.frequency = 1000000;
        context.bitrate = 250000;
        context.ctrl_type = 6;
    }
    // Feeds one sample through the shared context. The bit count is a running total, not the bits
    // since the last call, and each sample is measured against the one the formatter stored
    // before, so calls depend on their order.
    Formatted at(uint64_t timestamp, uint64_t bits) {
        context.timestamp = timestamp;
        return format(busload_event(bits), context);
    }
    // The test framework builds a new fixture for each test, so every test starts without a
    // previous sample.
    EventFormatContext context{};
};

TEST_F(BusLoad, TwoEventsOneSecondApartGiveTheLoadInPercent) {
    const Formatted first = at(5000000, 1000);
    EXPECT_EQ(first.result, TELVO_SUCCESS);
    EXPECT_EQ(first.text, "First Busload event");
    EXPECT_EQ(context.last_timestamp, 5000000u);
    EXPECT_EQ(context.last_bits, 1000u);
    EXPECT_EQ(at(6000000, 1000 + 125000).text, "Busload 50%");
    // 300000 new bits in one second at 250000 bit/s would be 120%.
    EXPECT_EQ(at(7000000, 1000 + 125000 + 300000).text, "Busload 100%") << "120% is capped";
    // An unchanged bit count with a later timestamp is an idle bus, not an error.
    EXPECT_EQ(at(8000000, 1000 + 125000 + 300000).text, "Busload 0%");
}

TEST_F(BusLoad, TheLoadIsRoundedToTheNearestPercent) {
    context.bitrate = 1000000;
    at(1000000, 0);
    // 4999 of 1000000 possible bits are 0.4999% and round down; the 5000 of the next step are
    // exactly 0.5% and round up.
    EXPECT_EQ(at(2000000, 4999).text, "Busload 0%");
    EXPECT_EQ(at(3000000, 4999 + 5000).text, "Busload 1%");
    // Half a second has passed, so 123456 bits count double: 24.69% rounds to 25%.
    EXPECT_EQ(at(3500000, 4999 + 5000 + 123456).text, "Busload 25%") << "246912 bit/s";
}

TEST_F(BusLoad, LongIntervalsAtAHighTimestampFrequencyDoNotOverflow) {
    // 80 MHz ticks, two hours at half of 1 Mbit/s: frequency x bits x 100 exceeds 64 bits.
    context.frequency = 80000000;
    // 80000000 x 3600000000 x 100 is about 2.9e19, while 64 bits end near 1.8e19.
    context.bitrate = 1000000;
    // The first sample stands at tick 1 because a timestamp of 0 is refused as invalid.
    at(1, 0);
    EXPECT_EQ(at(1 + 80000000ull * 7200, 500000ull * 7200).text, "Busload 50%");
}

TEST_F(BusLoad, ATimestampOrBitCountThatDidNotGrowIsReportedAndStillBecomesThePreviousSample) {
    at(1000000, 5000);
    // Equal timestamps would mean a division by an interval of zero. The event is reported in the
    // text while the result stays a success.
    const Formatted same_time = at(1000000, 9000);
    EXPECT_EQ(same_time.result, TELVO_SUCCESS);
    EXPECT_EQ(same_time.text, "Busload-Error! ts_last>=ts");
    EXPECT_EQ(context.last_bits, 9000u);

    // 100 is below the 9000 just stored, which shows that the faulty sample before became the
    // reference.
    const Formatted fewer_bits = at(2000000, 100);
    EXPECT_EQ(fewer_bits.result, TELVO_SUCCESS);
    EXPECT_EQ(fewer_bits.text, "Busload-Error! bits_last>=bits");
    EXPECT_EQ(context.last_timestamp, 2000000u);
    EXPECT_EQ(context.last_bits, 100u);

    // Measured from 100 bits at 2000000: 25000 bits in one second of 250000 are 10%. Had the odd
    // sample been dropped, this would be another error text.
    EXPECT_EQ(at(3000000, 100 + 25000).text, "Busload 10%");
    EXPECT_EQ(at(2500000, 100 + 25000 + 10).text, "Busload-Error! ts_last>=ts") << "an earlier timestamp";
}

TEST_F(BusLoad, AContextWithoutTimestampFrequencyOrRateRefusesAndKeepsThePreviousSample) {
    // Stores the sample that each refused event below must leave in place.
    at(1000000, 5000);
    struct Case {
        uint64_t timestamp, frequency;
        uint32_t bitrate;
        const char* text;
    };
    // The last row has all three values missing and expects the timestamp text, so the timestamp
    // is checked first.
    const Case cases[] = {
        {0, 1000000, 250000, "Invalid timestamp"},
        {2000000, 0, 250000, "Invalid timestamp freq"},
        {2000000, 1000000, 0, "Invalid numerical baudrate"},
        {0, 0, 0, "Invalid timestamp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The context is shared by the rows, so all three inputs are set anew each time.
        context.timestamp = c.timestamp;
        context.frequency = c.frequency;
        context.bitrate = c.bitrate;
        const Formatted f = format(busload_event(99999), context);
        EXPECT_EQ(f.result, TELVO_INVALID_PARAMETER);
        EXPECT_EQ(f.text, c.text);
        // A refused event does not become the previous sample, unlike the events above whose
        // timestamp or count did not grow.
        EXPECT_EQ(context.last_timestamp, 1000000u);
        EXPECT_EQ(context.last_bits, 5000u);
    }
}

TEST_F(BusLoad, TheRateComesFromTheBitRateChangeEvents) {
    // Clears the fixture's rate; without the event below, the load would be refused for want of a
    // rate.
    context.bitrate = 0;
    context.timestamp = 1;
    format(baud_event(CAN_BAUD_NUMERIC | 500000, 8, 500000), context);
    at(1000000, 0);
    // 125000 bits in a second are 25% of 500000 but would be 50% of the fixture's 250000, so the
    // result proves where the rate came from.
    EXPECT_EQ(at(2000000, 125000).text, "Busload 25%");
}

}  // namespace
