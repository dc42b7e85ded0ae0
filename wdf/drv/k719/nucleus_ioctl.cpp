// The nucleus command switch: commands the nucleus serves itself, commands it serves only when
// the controller does not, and everything else passed to the controller's dispatcher.
#include <cstring>

#include "nucleus.h"
#include "nucleus_commands.h"
#include "qelacc_ctrl.h"

namespace {

struct Command {
    PCAN_OPEN_HANDLE handle;
    PNUC_COMPLETION completion;
    ULONG command;
    PVOID in;
    ULONG in_len;
    PVOID out;
    PULONG out_len;  // never null
    ULONG capacity;  // the output size given

    PCAN_NODE node() const { return handle->net; }
    PNUC_NODE nucleus() const { return handle->net->nucleus; }

    NTSTATUS controller() const {
        return qelacc_ctrl_ioctl(node(), handle, completion, command, in, in_len, out, out_len);
    }

    // The command's 32-bit input; false when it is missing.
    bool input(ULONG &value) const {
        if (!in || in_len < sizeof value) return false;
        std::memcpy(&value, in, sizeof value);
        return true;
    }

    // Returns a value as the command's output.
    NTSTATUS give(const void *value, ULONG size) const {
        if (!out || capacity < size) {
            *out_len = 0;
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(out, value, size);
        *out_len = size;
        return STATUS_SUCCESS;
    }
    template <class T>
    NTSTATUS give(const T &value) const {
        return give(&value, sizeof value);
    }
};

#if defined(__clang__)
#define NUC_COMPILER "clang " __clang_version__
#elif defined(__GNUC__)
#define NUC_COMPILER "gcc " __VERSION__
#else
#define NUC_COMPILER "unknown compiler"
#endif

constexpr SIZE_T kDriverBuildSize = 63;  // at most 62 characters

NTSTATUS set_baud(const Command &c) {
    ULONG code;
    if (!c.input(code)) return STATUS_INVALID_PARAMETER;
    return nuc_set_baudrate(c.handle, c.completion, NUC_CMD_SET_BAUD, &code, sizeof code);
}

NTSTATUS set_baud_x(const Command &c) {
    CanBitrateX desc;
    if (!c.in || c.in_len < sizeof desc) return STATUS_INVALID_PARAMETER;
    std::memcpy(&desc, c.in, sizeof desc);
    const NTSTATUS status = nuc_set_baudrate_x(c.handle, c.completion, NUC_CMD_SET_BAUD_X, &desc, sizeof desc);
    if (status == STATUS_SUCCESS) c.nucleus()->brx = desc;  // flags and compensation fields included
    return status;
}

NTSTATUS set_busload_period(const Command &c) {
    ULONG period;
    if (!c.input(period)) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = c.controller();
    if (status != STATUS_NOT_SUPPORTED) return status;
    PNUC_NODE n = c.nucleus();
    n->busload_period = period;
    if (n->busload_enabled) osif_timer_ops.timer_set(&n->busload_timer, period);
    return STATUS_SUCCESS;
}

NTSTATUS bus_stats(const Command &c) {
    CanBusCounters &counters = c.node()->stats.counters;
    if (!c.out || c.capacity < sizeof counters) {
        *c.out_len = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The controller stamps the current time into the output and leaves the rest to the nucleus.
    const NTSTATUS status = c.controller();
    if (status != STATUS_NOT_SUPPORTED) return status;
    std::memcpy(&counters.timestamp, c.out, sizeof counters.timestamp);
    return c.give(counters);
}

NTSTATUS reset_bus_stats(const Command &c) {
    const NTSTATUS status = c.controller();
    if (status != STATUS_NOT_SUPPORTED) return status;
    RtlZeroMemory(&c.node()->stats, sizeof c.node()->stats);
    return STATUS_SUCCESS;
}

NTSTATUS set_time_offset(const Command &c) {
    ULONG ms;
    if (!c.input(ms)) return STATUS_INVALID_PARAMETER;
    // Frames sent the offset early wait for their time in the timestamped FIFO, which a LIN core
    // does not have.
    if (!nuc_has_ts_fifo(c.node())) return STATUS_NOT_SUPPORTED;
    PNUC_NODE n = c.nucleus();
    n->tx_offset_ms = ms;
    n->tx_offset_ticks = ULONG64{ms} * n->ts_freq / 1000;
    return STATUS_SUCCESS;
}

// The library's version and build text come back as it put them in; the nucleus and the
// controller fill their fields of an otherwise cleared record.
NTSTATUS board_info(const Command &c) {
    CanBoardInfo info;
    if (!c.out || c.capacity < sizeof info) {
        *c.out_len = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlZeroMemory(&info, sizeof info);
    uint16_t lib_version = 0;
    if (c.in && c.in_len >= sizeof info) {
        const auto *given = static_cast<const UCHAR *>(c.in);
        std::memcpy(&lib_version, given + offsetof(CanBoardInfo, lib_version), sizeof lib_version);
        std::memcpy(info.lib_build, given + offsetof(CanBoardInfo, lib_build), sizeof info.lib_build);
    }
    ULONG length = sizeof info;
    qelacc_ctrl_ioctl(c.node(), c.handle, c.completion, NUC_CMD_GET_INFO, nullptr, 0, &info, &length);

    PCAN_NODE node = c.node();
    PNUC_NODE n = c.nucleus();
    info.lib_version = lib_version;
    osif_snprintf(info.drv_build, kDriverBuildSize, "%s %s %s", __DATE__, __TIME__, NUC_COMPILER);
    info.ctrl_clock = node->ctrl_clock;
    info.ctrl_type = node->ctrl_type;
    info.info_byte = node->board_info;
    info.features = node->features;
    info.ts_freq = n->ts_freq;
    info.open_count = static_cast<uint16_t>(n->open_count < 0xFFFF ? n->open_count : 0xFFFF);
    return c.give(info);
}

NTSTATUS serve(const Command &c) {
    PNUC_NODE n = c.nucleus();
    POCB o = c.handle->ocb;
    NTSTATUS status;
    switch (c.command) {
    case NUC_CMD_GET_BAUD:
        status = c.controller();
        return status == STATUS_NOT_IMPLEMENTED ? c.give(n->bitrate.baud_code) : status;
    case NUC_CMD_SET_BAUD:
        return set_baud(c);
    case NUC_CMD_GET_BUSLOAD_PERIOD:
        status = c.controller();
        return status == STATUS_NOT_SUPPORTED ? c.give(n->busload_period) : status;
    case NUC_CMD_SET_BUSLOAD_PERIOD:
        return set_busload_period(c);
    case NUC_CMD_GET_BUS_STATS:
        return bus_stats(c);
    case NUC_CMD_RESET_BUS_STATS:
        return reset_bus_stats(c);
    case NUC_CMD_GET_BITRATE_INFO:
        status = c.controller();
        return status == STATUS_NOT_SUPPORTED ? c.give(n->bitrate) : status;
    case NUC_CMD_SET_TIME_OFFSET:
        return set_time_offset(c);
    case NUC_CMD_GET_TIME_OFFSET:
        return c.give(n->tx_offset_ms);
    case NUC_CMD_GET_BAUD_X:
        status = c.controller();
        return status == STATUS_NOT_IMPLEMENTED ? c.give(n->brx) : status;
    case NUC_CMD_SET_BAUD_X:
        return set_baud_x(c);
    case NUC_CMD_GET_INFO:
        return board_info(c);
    case NUC_CMD_GET_TX_FREE:
        return c.give(ULONG{o->submitted - o->done});
    default:
        return c.controller();
    }
}

}  // namespace

NTSTATUS nuc_ioctl(PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion, ULONG command, PVOID in, ULONG in_len,
                   PVOID out, PULONG out_len) {
    POCB o = handle->ocb;
    if (!o || !handle->net || !handle->net->nucleus) return STATUS_INVALID_HANDLE;
    if (o->closing) return STATUS_CANCELLED;
    ULONG no_output = 0;
    if (!out_len) out_len = &no_output;
    if (completion) {
        completion->next = nullptr;
        completion->pending = FALSE;
    }
    const Command c{handle, completion, command, in, in_len, out, out_len, *out_len};
    // STATUS_DEVICE_BUSY with the record kept (nuc_sync_pending): the command finishes later and
    // the close of the handle waits for it (slot 8). Without it: the controller refused, busy.
    return serve(c);
}
