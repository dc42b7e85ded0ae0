#include "canevent.h"

#include <cstdarg>
#include <cstring>

#include "canerror.h"
#include "telvo_events.h"
#include "telvo_result.h"

namespace telvo {
namespace {

constexpr const char* kStates[] = {"ok", "warn", "error passive", "bus-off", "unknown state"};

// Capture byte of controller types 0, 3 and 6.
constexpr const char* kErrorTypes[] = {"Bit", "Form", "Stuff", "Other"};
constexpr const char* kErrorPositions[32] = {
    "?!?",               "?!?",               "ID28...ID21",       "Start Of Frame",
    "SRTR Bit",          "IDE Bit",           "ID20...ID18",       "ID17...ID13",
    "CRC Sequence",      "Reserved Bit 0",    "Data Field",        "Data Length Code",
    "RTR Bit",           "Reserved Bit 1",    "ID4...ID0",         "ID12...ID5",
    "?!?",               "Active Error Flag",  "Intermission",      "Tolerate Dom Bits",
    "Stuff Count",       "Error Delimiter",   "?!?",               "?!?",
    "CRC Delimiter",     "Acknowledge Slot",  "End Of Frame",      "Acknowlege Delimiter",
    "Overload Flag",     "Reserved Bit 0 FD", "BRS Bit",           "ESI Bit",
};

// Capture byte of controller types 13 and 17.
constexpr const char* kErrorCodes[8] = {"None", "Stuff", "Form", "ACK", "Bit1", "Bit0", "CRC", "None"};
constexpr const char* kActivities[4] = {"Sync", "Idle", "Rx", "Tx"};

// Code of a bit-rate change event with the data-phase rate of an extended setting: the event
// with the nominal rate follows it.
constexpr uint32_t kBaudDataPhase = CAN_BAUD_EXTENDED;

// Texts written one after another into the caller's buffer, each cut to the space left.
class Text {
public:
    Text(char* buffer, uint32_t size) : buffer_(buffer), size_(size) {}

    [[gnu::format(printf, 2, 3)]] void write(const char* format, ...) {
        va_list args;
        va_start(args, format);
        add(canFmtVPrintf(buffer_, size_, format, args));
        va_end(args);
    }

    // Appends only while the buffer has room for more than the terminator.
    [[gnu::format(printf, 2, 3)]] void append(const char* format, ...) {
        if (used_ + 1 >= size_) return;
        va_list args;
        va_start(args, format);
        add(canFmtVPrintf(buffer_ + used_, size_ - used_, format, args));
        va_end(args);
    }

private:
    void add(int32_t length) {
        const uint32_t space = size_ - used_ - 1;
        used_ += length < 0 ? 0 : (static_cast<uint32_t>(length) < space ? static_cast<uint32_t>(length) : space);
    }

    char* buffer_;
    uint32_t size_;
    uint32_t used_ = 0;
};

uint32_t le32(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

uint64_t le64(const uint8_t* bytes) {
    uint64_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

void controller_state(const CanEvent& event, Text& text) {
    CanEvCtrlState state;
    std::memcpy(&state, event.data, sizeof(state));
    const unsigned index = (state.bus_state & 0x3F) != 0 ? 4 : CAN_EV_BUS_STATE(state.bus_state);
    text.write("Controller %s", kStates[index]);
    if (state.dma_stalls != 0) text.append("; DMA stalls %u", unsigned{state.dma_stalls});
    if (state.ctrl_overruns != 0 || state.fifo_overruns != 0) {
        text.append("; Overruns: Ctrl %u, FIFO %u", unsigned{state.ctrl_overruns}, unsigned{state.fifo_overruns});
    }
}

void bitrate_change(const CanEvent& event, EventFormatContext& context, Text& text) {
    if (event.len < 4) {
        text.write("Baudrate ?!?");
        return;
    }
    const uint32_t code = le32(event.data);
    if (code == CAN_BAUD_NONE) {
        text.write("Baudrate NO_BAUDRATE");
    } else if (code == CAN_BAUD_AUTO) {
        text.write("Baudrate AUTOBAUD");
    } else if (code == (CAN_BAUD_AUTO | CAN_BAUD_LISTEN_ONLY)) {
        text.write("Baudrate AUTOBAUD LOM");
    } else {
        const char* lom = (code & CAN_BAUD_LISTEN_ONLY) ? " LOM" : "";
        if (event.len == 8) {
            const uint32_t rate = le32(event.data + 4);
            // The data-phase rate of an extended setting is no nominal rate for the bus load.
            if (code != kBaudDataPhase) context.bitrate = rate;
            text.write("Baudrate 0x%08x (%u baud)%s", code, rate, lom);
        } else {
            text.write("Baudrate 0x%08x%s", code, lom);
        }
    }
}

uint32_t error_capture(const CanEvent& event, const EventFormatContext& context, Text& text) {
    CanEvErrorCapture capture;
    std::memcpy(&capture, event.data, sizeof(capture));
    const uint8_t b1 = capture.capture;
    const int rx = capture.rx_errors, tx = capture.tx_errors;
    switch (context.ctrl_type) {
        case 0:
        case 3:
        case CAN_CTRL_TYPE_CAN_CORE:
            text.write("%s Error (%cx) @ %s, ErrorCnt Rx:%d Tx:%d", kErrorTypes[CAN_EV_CAPTURE_ERROR_TYPE(b1)],
                       (b1 & CAN_EV_CAPTURE_RX) ? 'R' : 'T', kErrorPositions[CAN_EV_CAPTURE_POSITION(b1)], rx, tx);
            return TELVO_SUCCESS;
        case 13:
        case 17: {
            const unsigned arbitration = CAN_EV_CAPTURE_ARB_CODE(b1);
            const unsigned data = CAN_EV_CAPTURE_DATA_CODE(b1);
            const char* activity = kActivities[CAN_EV_CAPTURE_ACTIVITY(b1)];
            if (arbitration != CAN_EV_CODE_NONE && arbitration != CAN_EV_CODE_NONE2) {
                text.write("%s Error in arbitration phase (%s), ErrorCnt Rx:%d Tx:%d", kErrorCodes[arbitration], activity,
                           rx, tx);
            } else if (data != CAN_EV_CODE_NONE && data != CAN_EV_CODE_NONE2) {
                text.write("%s Error in data phase (%s), ErrorCnt Rx:%d Tx:%d", kErrorCodes[data], activity, rx, tx);
            } else {
                text.write("Unexpected error (%s), ErrorCnt Rx:%d Tx:%d", activity, rx, tx);
            }
            return TELVO_SUCCESS;
        }
        default:
            text.write("Unsupported controller type");
            return TELVO_INVALID_PARAMETER;
    }
}

// An unsigned 128-bit number with the few operations the bus load needs, also where the compiler
// has no 128-bit type (32-bit programs).
struct Wide {
    uint64_t high = 0;
    uint64_t low = 0;

    static Wide product(uint64_t a, uint64_t b) {
        const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
        const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        const uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
        return Wide{p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & 0xFFFFFFFFu)};
    }
    Wide times(uint32_t factor) const {
        Wide w = product(low, factor);
        w.high += high * factor;
        return w;
    }
    Wide plus(uint64_t v) const { return Wide{high + (low + v < low ? 1 : 0), low + v}; }
    // The quotient, bit by bit; a divisor of 0 gives 0.
    Wide over(uint64_t divisor) const {
        if (divisor == 0) return Wide{};
        Wide quotient;
        uint64_t remainder = 0;
        for (int bit = 127; bit >= 0; --bit) {
            const bool carry = (remainder >> 63) != 0;
            remainder = remainder << 1 | ((bit >= 64 ? high >> (bit - 64) : low >> bit) & 1);
            if (carry || remainder >= divisor) {
                remainder -= divisor;
                if (bit >= 64)
                    quotient.high |= uint64_t{1} << (bit - 64);
                else
                    quotient.low |= uint64_t{1} << bit;
            }
        }
        return quotient;
    }
};

uint32_t bus_load(const CanEvent& event, EventFormatContext& context, Text& text) {
    if (context.timestamp == 0) {
        text.write("Invalid timestamp");
        return TELVO_INVALID_PARAMETER;
    }
    if (context.frequency == 0) {
        text.write("Invalid timestamp freq");
        return TELVO_INVALID_PARAMETER;
    }
    if (context.bitrate == 0) {
        text.write("Invalid numerical baudrate");
        return TELVO_INVALID_PARAMETER;
    }
    const uint64_t bits = le64(event.data);
    if (context.last_timestamp == 0) {
        text.write("First Busload event");
    } else {
        const auto dt = static_cast<int64_t>(context.timestamp - context.last_timestamp);
        const auto db = static_cast<int64_t>(bits - context.last_bits);
        if (dt <= 0) {
            text.write("Busload-Error! ts_last>=ts");
        } else if (db < 0) {
            text.write("Busload-Error! bits_last>=bits");
        } else {
            // 128 bits, so that long intervals at a high timestamp frequency do not overflow.
            const Wide per_second_x100 =
                Wide::product(context.frequency, static_cast<uint64_t>(db)).times(100).over(static_cast<uint64_t>(dt));
            const Wide load = per_second_x100.plus(context.bitrate / 2).over(context.bitrate);
            text.write("Busload %u%%", load.high || load.low > 100 ? 100u : static_cast<unsigned>(load.low));
        }
    }
    context.last_timestamp = context.timestamp;
    context.last_bits = bits;
    return TELVO_SUCCESS;
}

}  // namespace

uint32_t format_event(const CanEvent* event, EventFormatContext* context, char* buffer, uint32_t size) {
    if (event == nullptr || context == nullptr || buffer == nullptr || size == 0) return TELVO_INVALID_PARAMETER;
    Text text(buffer, size);
    const uint32_t id = event->id;
    if (id < CAN_EVENT_ID_FIRST || id > CAN_EVENT_ID_LAST) {
        text.write("Not an event id");
        return TELVO_NOT_SUPPORTED;
    }
    switch (id) {
        case CAN_EVENT_CTRL_STATE:
            controller_state(*event, text);
            return TELVO_SUCCESS;
        case CAN_EVENT_BAUD_CHANGE:
            bitrate_change(*event, *context, text);
            return TELVO_SUCCESS;
        case CAN_EVENT_ERROR_CAPTURE:
            return error_capture(*event, *context, text);
        case CAN_EVENT_BUSLOAD:
            return bus_load(*event, *context, text);
        default:
            text.write(id < CAN_EVENT_ID_USER_FIRST ? "Unknown event 0x%02x" : "User event 0x%02x",
                       id - CAN_EVENT_ID_FIRST);
            return TELVO_SUCCESS;
    }
}

}  // namespace telvo
