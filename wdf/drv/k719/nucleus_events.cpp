// Event records: building the events of the driver and reading the commands applications send.
#include "nucleus_events.h"

#include <algorithm>
#include <cstring>

namespace {

// Saturates where a plain cast would wrap: 300 becomes 255, not 44.
UCHAR cap(ULONG count) { return static_cast<UCHAR>(std::min<ULONG>(count, 255)); }

}  // namespace

void nuc_event_fill(PNUC_MSG msg, ULONG id, const void *payload, UCHAR len, ULONG64 timestamp) {
    RtlZeroMemory(msg, sizeof *msg);
    msg->id = id;
    // Longer payloads are cut to 8 bytes, and the copy below uses the cut length. With a null
    // payload the length is kept and the data bytes stay zero.
    msg->len = std::min<UCHAR>(len, 8);
    if (payload && msg->len) std::memcpy(msg->data, payload, msg->len);
    msg->timestamp = timestamp;
}

NucEventClass nuc_event_class(ULONG id) {
    // The tests run upwards through the identifier range, so each needs only an upper bound.
    // Reordering them would put driver events into a later class.
    if (id < CAN_EVENT_ID_FIRST || id > CAN_EVENT_ID_LAST) return NucEventClass::none;
    if (id <= CAN_EVENT_DRIVER_LAST) return NucEventClass::driver;
    if (id <= CAN_EVENT_RESERVED_LAST) return NucEventClass::reserved;
    return NucEventClass::user;
}

bool nuc_event_is_timeslice_command(ULONG id) {
    return id >= CAN_EVENT_SET_TIMESLICE && id <= CAN_EVENT_TIMESLICE_OFF;
}

bool nuc_event_is_gpio_command(ULONG id) { return id >= CAN_EVENT_GPIO_CONFIG && id <= CAN_EVENT_GPIO_OUT2_READ; }

void nuc_event_ctrl_state(PNUC_MSG msg, ULONG bus_state, PNUC_STATE_COUNTS counts, ULONG64 timestamp) {
    CanEvCtrlState payload{};
    // Only the low two bits of the state are kept, so a larger value cannot spill into
    // neighbouring bits of the byte.
    payload.bus_state = static_cast<uint8_t>((bus_state & 3u) << CAN_EV_BUS_STATE_SHIFT);
    payload.dma_stalls = cap(counts->dma_stalls);
    payload.ctrl_overruns = cap(counts->ctrl_overruns);
    // Whatever exceeds the cap is dropped with the reset: of 300 stalls the event reports 255 and
    // the other 45 are not carried over. The FIFO overrun byte stays 0 here; a handle's receive
    // FIFO adds to it when it overwrites entries.
    counts->dma_stalls = counts->ctrl_overruns = 0;
    nuc_event_fill(msg, CAN_EVENT_CTRL_STATE, &payload, CAN_EVENT_CTRL_STATE_LEN, timestamp);
}

void nuc_event_error_capture(PNUC_MSG msg, ULONG status_word, UCHAR capture, UCHAR rx_errors, UCHAR tx_errors,
                             ULONG64 timestamp) {
    CanEvErrorCapture payload{};
    // Bits 0..15 of the status word are not reported. A word of 0x12345678 gives 0x34 here and
    // 0x12 in the byte for bits 24..31.
    payload.status_16_23 = static_cast<uint8_t>(status_word >> 16);
    payload.capture = capture;
    payload.rx_errors = rx_errors;
    payload.tx_errors = tx_errors;
    payload.status_24_31 = static_cast<uint8_t>(status_word >> 24);
    nuc_event_fill(msg, CAN_EVENT_ERROR_CAPTURE, &payload, CAN_EVENT_ERROR_CAPTURE_LEN, timestamp);
}

ULONG nuc_event_payload_len(const NUC_MSG *msg) { return can_data_length(msg->len); }

ULONG64 nuc_event_value64(const NUC_MSG *msg) {
    CanEv64 v;
    std::memcpy(&v, msg->data, sizeof v);
    // The high half is widened before the shift, which would otherwise push it out of 32 bits.
    // High 1 and low 2 give 0x100000002.
    return (ULONG64{v.high} << 32) | v.low;
}

BOOLEAN nuc_event_gpio_config(const NUC_MSG *msg, PULONG config) {
    // On FALSE the caller's word is left unwritten, so the result must be checked before it is
    // used.
    if (nuc_event_payload_len(msg) < CAN_EVENT_GPIO_CONFIG_MIN_LEN) return FALSE;
    CanEvGpioConfig c;
    std::memcpy(&c, msg->data, sizeof c);
    *config = (ULONG{c.nibble[0]} & 0xF) | (ULONG{c.nibble[1]} & 0xF) << 4 | (ULONG{c.nibble[2]} & 0xF) << 8 |
              (ULONG{c.nibble[3]} & 0xF) << 16;
    return TRUE;
}

BOOLEAN nuc_event_gpio_set(const NUC_MSG *msg, PULONG value, PULONG mask) {
    const ULONG n = nuc_event_payload_len(msg);
    // The wide form is tested first because its lengths also satisfy the short form's minimum.
    if (n >= CAN_EVENT_GPIO_SET_WIDE_LEN) {
        CanEvGpioSet s;
        std::memcpy(&s, msg->data, sizeof s);
        *value = s.value;
        *mask = s.mask;
        return TRUE;
    }
    // The short mask has no bits above bit 7, so a masked write leaves the rest of the register
    // alone: value 0x05 with mask 0x0F turns 0x123400F0 into 0x123400F5.
    if (n >= CAN_EVENT_GPIO_SET_MIN_LEN) {
        CanEvGpioSetShort s;
        std::memcpy(&s, msg->data, sizeof s);
        *value = s.value;
        *mask = s.mask;
        return TRUE;
    }
    return FALSE;
}

void nuc_event_answer64(PNUC_MSG msg, ULONG id, ULONG64 value, ULONG64 timestamp) {
    // Low half first, the order in which nuc_event_value64 puts a value together again.
    const CanEv64 v{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
    nuc_event_fill(msg, id, &v, CAN_EVENT_TIMESLICE_ANSWER_LEN, timestamp);
}

void nuc_event_answer32(PNUC_MSG msg, ULONG id, ULONG value, ULONG64 timestamp) {
    const CanEvGpioValue v{value};
    nuc_event_fill(msg, id, &v, CAN_EVENT_GPIO_ANSWER_LEN, timestamp);
}
