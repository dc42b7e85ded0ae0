// The controller command dispatcher: the board-specific commands of a net's core, reached
// through the nucleus's command switch and from the nucleus's own bit-rate, auto-baud, decoding
// and open operations. Runs with the net mutex held.
#include <cstring>

#include "nucleus.h"
#include "qelacc.h"
#include "qelacc_debug.h"
#include "qelacc_units.h"
#include "telvo_result.h"

namespace {

// Commands of the dispatcher that the nucleus does not name itself.
enum : ULONG {
    kClearErrCounters = 17,
    kEiAlloc = 18,
    kEiFree = 19,
    kEiInfo = 20,
    kEiConfigure = 21,
    kEiCmd2 = 22,
    kEiCmd1 = 23,
    kEiCmd3 = 24,
    kSetTsTimeout = 27,
    kGetTsTimeout = 28,
    kGetTdc = 32,
    kSetTdc = 33,
    kSetCoreBit = 34,
    kTsCalib = 35,
    kTsCalib2 = 36,
    kSetModeBits = 40,
    kGetModeBits = 41,
    kSetIo = 42,
    kGetIo = 43,
    kSetTermination = 44,
    kGetTermination = 45,
};

constexpr ULONG kTerminationOn = 0xFFFFFFFFu;
constexpr ULONG kBusStateShift = 22;  // of the controller state word
constexpr ULONG kCtrlTypeShift = 24;

struct Command {
    PCAN_NODE node;
    PCTRL_NODE ctrl;
    PCAN_OPEN_HANDLE handle;
    PVOID in;
    ULONG in_len;
    PVOID out;
    PULONG out_len;  // never null
    ULONG capacity;  // the output size given

    PUCHAR core() const { return ctrl->core_regs; }

    bool input(ULONG &value) const {
        if (!in || in_len < sizeof value) return false;
        std::memcpy(&value, in, sizeof value);
        return true;
    }
    template <class T>
    bool has_input() const {
        return in && in_len >= sizeof(T);
    }
    template <class T>
    bool has_output() const {
        return out && capacity >= sizeof(T);
    }

    template <class T>
    NTSTATUS give(const T &value) const {
        if (!has_output<T>()) {
            *out_len = 0;
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(out, &value, sizeof value);
        *out_len = sizeof value;
        return STATUS_SUCCESS;
    }

    // The optional answer of the bit-rate commands: 1 when the caller gave room for it.
    void answer_one() const {
        if (!has_output<ULONG>()) return;
        const ULONG one = 1;
        std::memcpy(out, &one, sizeof one);
        *out_len = sizeof one;
    }
};

ULONG64 perf_now() { return static_cast<ULONG64>(KeQueryPerformanceCounter(nullptr).QuadPart); }

NTSTATUS not_implemented(const Command &c) {
    *c.out_len = 0;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS set_baud(const Command &c) {
    ULONG code;
    if (!c.input(code)) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = qelacc_set_baud(c.node, code);
    c.answer_one();
    return status;
}

NTSTATUS set_baud_fd(const Command &c) {
    NUC_FD_REGSET regs;
    if (!c.has_input<NUC_FD_REGSET>()) return STATUS_INVALID_PARAMETER;
    std::memcpy(&regs, c.in, sizeof regs);
    const NTSTATUS status = qelacc_set_baud_fd(c.node, &regs);
    c.answer_one();
    return status;
}

// Detection runs until the nucleus's auto-baud steps end it with a zero switch.
NTSTATUS autobaud(const Command &c) {
    ULONG on;
    if (!c.input(on)) return STATUS_INVALID_PARAMETER;
    if (!on) {
        c.ctrl->autobaud_node = nullptr;
        return STATUS_SUCCESS;
    }
    qelacc_modify(c.core(), QELACC_CAN_MODE, 0, QELACC_CAN_MODE_BUS_ERRORS);
    std::memset(c.ctrl->buserr_history, 0, sizeof c.ctrl->buserr_history);
    c.ctrl->buserr_repeats = 0;
    c.ctrl->autobaud_node = c.node;
    return STATUS_DEVICE_BUSY;
}

NTSTATUS debug(const Command &c) {
    CanDebugCommand record;
    if (!c.has_input<CanDebugCommand>() || !c.has_output<CanDebugCommand>()) return STATUS_INVALID_PARAMETER;
    std::memcpy(&record, c.in, sizeof record);
    const NTSTATUS status = cif_debug(c.node, c.handle, &record);
    std::memcpy(c.out, &record, sizeof record);
    return status;
}

NTSTATUS bus_stats(const Command &c) {
    if (c.has_output<ULONG64>()) {
        ULONG64 now = 0;
        qelacc_timestamp_get(c.node, &now);
        std::memcpy(c.out, &now, sizeof now);
    }
    return STATUS_NOT_SUPPORTED;  // the nucleus fills the rest
}

NTSTATUS ctrl_state(const Command &c) {
    ULONG status = 0;
    if (!(c.node->features & CAN_FEATURE_LIN)) {
        const bool statistic = c.node->card && c.node->card->stat_messages_on;
        status = statistic ? c.ctrl->stat_status : qelacc_read(c.core(), QELACC_CAN_STATUS);
    }
    const ULONG word = (status & (BM_STATUS_REC | BM_STATUS_TEC)) |
                       ((c.node->state & CTRL_BUS_STATE_MASK) >> 30) << kBusStateShift |
                       ULONG{c.node->ctrl_type} << kCtrlTypeShift;
    return c.give(word);
}

NTSTATUS clear_err_counters(const Command &c) {
    if (!(qelacc_read(c.core(), QELACC_CAN_MODE) & QELACC_CAN_MODE_RESET)) return static_cast<NTSTATUS>(TELVO_CONTR_BUSY);
    qelacc_write(c.core(), QELACC_CAN_STATUS, 0);
    qelacc_error_state_update(c.node);
    return STATUS_SUCCESS;
}

NTSTATUS ei_alloc(const Command &c) {
    if (!c.has_output<ULONG>()) return STATUS_BUFFER_TOO_SMALL;
    ULONG ei_handle = 0;
    const NTSTATUS status = qelacc_ei_alloc(c.node, c.handle, &ei_handle);
    if (status != STATUS_SUCCESS) {
        *c.out_len = 0;
        return status;
    }
    return c.give(ei_handle);
}

NTSTATUS ei_info(const Command &c) {
    ULONG ei_handle;
    if (!c.input(ei_handle)) return STATUS_INVALID_PARAMETER;
    if (!c.has_output<CanEiInfo>()) {
        *c.out_len = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    CanEiInfo info;
    std::memset(&info, 0, sizeof info);
    const NTSTATUS status = qelacc_ei_info(c.node, c.handle, ei_handle, &info);
    std::memcpy(c.out, &info, sizeof info);
    *c.out_len = sizeof info;
    return status;
}

NTSTATUS ei_configure(const Command &c) {
    CanEiConfig config;
    if (!c.has_input<CanEiConfig>()) return STATUS_INVALID_PARAMETER;
    std::memcpy(&config, c.in, sizeof config);
    return qelacc_ei_configure(c.node, c.handle, &config);
}

NTSTATUS ei_command(const Command &c, ULONG code) {
    ULONG ei_handle;
    if (!c.input(ei_handle)) return STATUS_INVALID_PARAMETER;
    return qelacc_ei_command(c.node, c.handle, ei_handle, code);
}

NTSTATUS ei_free(const Command &c) {
    ULONG ei_handle;
    if (!c.input(ei_handle)) return STATUS_INVALID_PARAMETER;
    return qelacc_ei_free(c.node, c.handle, ei_handle);
}

// The controller's part of the board information; the nucleus fills the rest.
NTSTATUS board_info(const Command &c) {
    if (!c.has_output<CanBoardInfo>()) return STATUS_BUFFER_TOO_SMALL;
    PCAN_CARD card = c.node->card;
    if (!card) return STATUS_SUCCESS;
    auto *info = static_cast<CanBoardInfo *>(c.out);
    static_assert(sizeof info->serial_text == sizeof card->serial_text && sizeof info->order_text == sizeof card->order_text);
    std::memcpy(info->serial_text, card->serial_text, sizeof info->serial_text);
    info->lin_count = static_cast<uint8_t>(card->lin_core_count);
    std::memcpy(info->order_text, card->order_text, sizeof info->order_text);
    const bool first_net = c.node->index == 0;
    info->io_version = first_net ? card->io_version : 0;
    info->io_features = first_net ? card->io_features : 0;
    info->io_count = first_net ? card->io_count : 0;
    return STATUS_SUCCESS;
}

// Calibration samples: performance counter, the core's counter (high word first, which latches
// the low word), performance counter.
CanTsCalib calib_sample(const Command &c) {
    CanTsCalib s;
    s.perf_before = perf_now();
    s.ts_high = qelacc_read(c.core(), QELACC_CAN_TS_HIGH);
    s.ts_low = qelacc_read(c.core(), QELACC_CAN_TS_LOW);
    s.perf_after = perf_now();
    return s;
}

NTSTATUS ts_calib2(const Command &c) {
    if (!c.has_output<CanTsCalib2>()) {
        *c.out_len = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    const CanTsCalib first = calib_sample(c);
    CanTsCalib2 s;
    s.perf_before = first.perf_before;
    s.ts_low = first.ts_low;
    s.ts_high = first.ts_high;
    s.perf_after = first.perf_after;
    qelacc_timestamp_get(c.node, &s.ts_interpolated);
    s.perf_interpolated = perf_now();
    return c.give(s);
}

NTSTATUS set_register(const Command &c, ULONG offset, ULONG mask) {
    ULONG value;
    if (!c.input(value)) return STATUS_INVALID_PARAMETER;
    qelacc_write(c.core(), offset, value & mask);
    return STATUS_SUCCESS;
}

NTSTATUS set_mode_bits(const Command &c) {
    ULONG value;
    if (!c.input(value)) return STATUS_INVALID_PARAMETER;
    qelacc_modify(c.core(), QELACC_CAN_MODE, QELACC_CAN_MODE_BITS, qelacc_field_set<QELACC_CAN_MODE_BITS>(0, value));
    return STATUS_SUCCESS;
}

NTSTATUS set_io(const Command &c) {
    CanIoPort port;
    if (!c.has_input<CanIoPort>()) return STATUS_INVALID_PARAMETER;
    std::memcpy(&port, c.in, sizeof port);
    return qelacc_io_set(c.node, &port);
}

NTSTATUS get_io(const Command &c) {
    if (!c.has_input<CanIoPort>()) return STATUS_INVALID_PARAMETER;
    if (!c.has_output<CanIoPort>()) {
        *c.out_len = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    CanIoPort port;
    std::memset(&port, 0, sizeof port);
    port.port = static_cast<const CanIoPort *>(c.in)->port;
    const NTSTATUS status = qelacc_io_get(c.node, &port);
    std::memcpy(c.out, &port, sizeof port);
    *c.out_len = sizeof port;
    return status;
}

NTSTATUS set_termination(const Command &c) {
    if (!(c.node->features & CAN_FEATURE_TERMINATION)) return STATUS_NOT_SUPPORTED;
    ULONG value;
    if (!c.input(value)) return STATUS_INVALID_PARAMETER;
    if (value != 0 && value != kTerminationOn) return STATUS_INVALID_PARAMETER;
    qelacc_modify(c.core(), QELACC_CAN_MODE, QELACC_CAN_MODE_TERMINATION, value ? QELACC_CAN_MODE_TERMINATION : 0);
    return STATUS_SUCCESS;
}

NTSTATUS get_termination(const Command &c) {
    if (!(c.node->features & CAN_FEATURE_TERMINATION)) {
        *c.out_len = sizeof(ULONG);
        return STATUS_NOT_SUPPORTED;
    }
    const bool on = (qelacc_read(c.core(), QELACC_CAN_MODE) & QELACC_CAN_MODE_TERMINATION) != 0;
    return c.give(on ? kTerminationOn : ULONG{0});
}

// Commands that work on registers only a CAN core has. On a LIN net they would read and write
// the LIN core's registers at those offsets (its data register among them).
bool can_core_only(ULONG command) {
    switch (command) {
    case NUC_CMD_AUTOBAUD:
    case kClearErrCounters:
    case kSetTsTimeout:
    case kGetTsTimeout:
    case NUC_CMD_SET_BAUD_X:
    case kGetTdc:
    case kSetTdc:
    case kTsCalib:
    case kTsCalib2:
    case NUC_CMD_TX_PAUSE:
    case kSetModeBits:
    case kGetModeBits:
        return true;
    default:
        return false;
    }
}

NTSTATUS serve(const Command &c, ULONG command) {
    if ((c.node->features & CAN_FEATURE_LIN) && can_core_only(command)) {
        *c.out_len = 0;
        return STATUS_NOT_SUPPORTED;
    }
    switch (command) {
    case NUC_CMD_GET_TIMESTAMP: {
        ULONG64 now = 0;
        qelacc_timestamp_get(c.node, &now);
        return c.give(now);
    }
    case NUC_CMD_GET_TS_FREQ:
        return c.give(ULONG64{c.node->card ? c.node->card->ts_freq : 0});
    case NUC_CMD_SET_BAUD:
        return set_baud(c);
    case NUC_CMD_AUTOBAUD:
        return autobaud(c);
    case NUC_CMD_CONVERT_BAUD:
    case NUC_CMD_GET_BUSLOAD_PERIOD:
    case NUC_CMD_SET_BUSLOAD_PERIOD:
    case NUC_CMD_GET_BITRATE_INFO:
        return STATUS_NOT_SUPPORTED;  // the nucleus serves these itself
    case NUC_CMD_DEBUG:
        return debug(c);
    case NUC_CMD_GET_BUS_STATS:
        return bus_stats(c);
    case NUC_CMD_RESET_BUS_STATS:
        c.ctrl->bus_bits = 0;
        return STATUS_NOT_SUPPORTED;  // the nucleus clears its statistics
    case NUC_CMD_GET_CTRL_STATE:
        return ctrl_state(c);
    case kClearErrCounters:
        return clear_err_counters(c);
    case kEiAlloc:
        return ei_alloc(c);
    case kEiFree:
        return ei_free(c);
    case kEiInfo:
        return ei_info(c);
    case kEiConfigure:
        return ei_configure(c);
    case kEiCmd2:
        return ei_command(c, 2);
    case kEiCmd1:
        return ei_command(c, 1);
    case kEiCmd3:
        return ei_command(c, 3);
    case kSetTsTimeout:
        return set_register(c, QELACC_CAN_TS_TIMEOUT, 0xFFFFFFFFu);
    case kGetTsTimeout:
        return c.give(qelacc_read(c.core(), QELACC_CAN_TS_TIMEOUT));
    case NUC_CMD_SET_BAUD_X:
        return set_baud_fd(c);
    case NUC_CMD_GET_INFO:
        return board_info(c);
    case kGetTdc:
        return c.give(qelacc_read(c.core(), QELACC_CAN_TDC));
    case kSetTdc:
        return set_register(c, QELACC_CAN_TDC, QELACC_CAN_TDC_MASK);
    case kSetCoreBit: {
        ULONG on;
        if (!c.input(on)) return STATUS_INVALID_PARAMETER;
        return qelacc_core_irq_mask(c.node, on);
    }
    case kTsCalib:
        return c.give(calib_sample(c));
    case kTsCalib2:
        return ts_calib2(c);
    case NUC_CMD_TX_PAUSE:
        // Two nominal bit times in controller clock ticks between transmissions, or none.
        return set_register(c, QELACC_CAN_TX_PAUSE, 0xFFFFu);
    case kSetModeBits:
        return set_mode_bits(c);
    case kGetModeBits:
        return c.give(qelacc_field_get<QELACC_CAN_MODE_BITS>(qelacc_read(c.core(), QELACC_CAN_MODE)));
    case kSetIo:
        return set_io(c);
    case kGetIo:
        return get_io(c);
    case kSetTermination:
        return set_termination(c);
    case kGetTermination:
        return get_termination(c);
    default:
        // 3 and 29 are served by the nucleus; 15, 16 and every unknown number are not implemented.
        return not_implemented(c);
    }
}

}  // namespace

NTSTATUS qelacc_ctrl_ioctl(PCAN_NODE node, PCAN_OPEN_HANDLE handle, PNUC_COMPLETION, ULONG command, PVOID in,
                           ULONG in_len, PVOID out, PULONG out_len) {
    ULONG no_output = 0;
    if (!out_len) out_len = &no_output;
    if (!node->ctrl) {
        *out_len = 0;
        return STATUS_INVALID_DEVICE_STATE;
    }
    const Command c{node, node->ctrl, handle, in, in_len, out, out_len, *out_len};
    return serve(c, command);
}
