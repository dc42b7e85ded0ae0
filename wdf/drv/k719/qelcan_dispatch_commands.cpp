// Requests carried out by a nucleus command, and the status and information requests, which
// the interface layer completes with the card's own fields.
#include <cstring>

#include "qelcan_dispatch_internal.h"
#include "qelcan_entry.h"

namespace qelcan {
namespace {

// How a command's answer completes its request. set: status, 0 bytes. get: the produced length
// on success, 0 bytes on failure. query: the produced length whatever the status.
enum class Form : UCHAR { set, get, query };

struct NucCommand {
    ULONG code;
    ULONG command;
    Form form;
};

// clang-format off
constexpr NucCommand kCommands[] = {
    {CAN_IOC_GET_TIMESTAMP,      1,  Form::query},
    {CAN_IOC_GET_TS_FREQ,        2,  Form::query},
    {CAN_IOC_GET_BAUD,           3,  Form::query},
    {CAN_IOC_SET_BAUD,           4,  Form::set},
    {CAN_IOC_GET_BUSLOAD_PERIOD, 8,  Form::get},
    {CAN_IOC_SET_BUSLOAD_PERIOD, 9,  Form::set},
    {CAN_IOC_RESET_BUS_STATS,    12, Form::set},
    {CAN_IOC_GET_CTRL_STATE,     13, Form::get},
    {CAN_IOC_GET_BITRATE_INFO,   14, Form::get},
    {CAN_IOC_FN8A2,              15, Form::query},
    {CAN_IOC_FN8A1,              16, Form::query},
    {CAN_IOC_CLEAR_ERR_COUNTERS, 17, Form::set},
    {CAN_IOC_EI_ALLOC,           18, Form::get},
    {CAN_IOC_EI_FREE,            19, Form::set},
    {CAN_IOC_EI_INFO,            20, Form::get},
    {CAN_IOC_EI_CONFIGURE,       21, Form::set},
    {CAN_IOC_EI_CMD2,            22, Form::set},
    {CAN_IOC_EI_CMD1,            23, Form::set},
    {CAN_IOC_EI_CMD3,            24, Form::set},
    {CAN_IOC_SET_TIME_OFFSET,    25, Form::set},
    {CAN_IOC_GET_TIME_OFFSET,    26, Form::get},
    {CAN_IOC_SET_TXTS_TIMEOUT,   27, Form::set},
    {CAN_IOC_GET_TXTS_TIMEOUT,   28, Form::get},
    {CAN_IOC_GET_BAUD_X,         29, Form::query},
    {CAN_IOC_SET_BAUD_X,         30, Form::set},
    {CAN_IOC_GET_TDC,            32, Form::get},
    {CAN_IOC_SET_TDC,            33, Form::set},
    {CAN_IOC_SET_CORE_BIT,       34, Form::set},
    {CAN_IOC_TS_CALIB,           35, Form::query},
    {CAN_IOC_TS_CALIB2,          36, Form::query},
    {CAN_IOC_GET_TX_FREE,        37, Form::get},
    {CAN_IOC_SET_MODE_BITS,      40, Form::set},
    {CAN_IOC_GET_MODE_BITS,      41, Form::get},
    {CAN_IOC_SET_IO,             42, Form::set},
    {CAN_IOC_GET_IO,             43, Form::get},
    {CAN_IOC_SET_TERMINATION,    44, Form::set},
    {CAN_IOC_GET_TERMINATION,    45, Form::get},
};
// clang-format on

constexpr ULONG kCmdStatus = 10;
constexpr ULONG kCmdBusStats = 11;
constexpr ULONG kCmdInfo = 31;

const NucCommand *find_command(ULONG code) {
    for (const NucCommand &c : kCommands)
        if (c.code == code) return &c;
    return nullptr;
}

ULONG_PTR bounded(ULONG produced, size_t capacity) { return produced < capacity ? produced : capacity; }

Outcome run_command(const Request &r, const NucCommand &c) {
    PVOID in = nullptr;
    ULONG in_len = 0;
    if (r.entry->in_min) {
        size_t length = 0;
        qelcan_input_record(r.request, r.entry->in_min, &in, &length);  // the gates checked it
        in_len = static_cast<ULONG>(length);
    }
    PVOID out = nullptr;
    ULONG out_len = 0;
    if (c.form != Form::set) {
        size_t length = 0;
        if (c.form == Form::query && r.entry->kind == k719::IocKind::NoEffect) {
            out = in;  // its 8-byte input is its output too
            length = r.out_len;
        } else {
            qelcan_output_record(r.request, r.entry->out_min, &out, &length);
        }
        out_len = static_cast<ULONG>(length);
    }
    const ULONG capacity = out_len;
    NTSTATUS status = qelcan_ioctl_sync(r.handle, c.command, in, in_len, out, c.form == Form::set ? nullptr : &out_len);
    switch (c.form) {
        case Form::set:
            return done(status);
        case Form::get:
            return status == STATUS_SUCCESS ? done(status, bounded(out_len, capacity)) : done(status);
        default:
            return {true, status, bounded(out_len, capacity)};
    }
}

Outcome bus_stats(const Request &r) {
    CanBusCounters counters;
    RtlZeroMemory(&counters, sizeof(counters));
    ULONG length = sizeof(counters);
    const NTSTATUS status = qelcan_ioctl_sync(r.handle, kCmdBusStats, nullptr, 0, &counters, &length);
    if (status != STATUS_SUCCESS) return done(status);
    PVOID out = nullptr;
    qelcan_output_record(r.request, sizeof(counters), &out);
    std::memcpy(out, &counters, sizeof(counters));
    return done(STATUS_SUCCESS, sizeof(counters));
}

void put_board_identifier(PCHAR dst, SIZE_T size, PCAN_CARD card) {
    osif_snprintf(dst, size, "%s", qelcan_board_identifier(card));
}

Outcome status_request(const Request &r) {
    PVOID out = nullptr;
    qelcan_output_record(r.request, sizeof(CanStatusRequest), &out);
    auto *record = static_cast<CanStatusRequest *>(out);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG sub_code;
    std::memcpy(&sub_code, &record->sub_code, sizeof(sub_code));
    if (sub_code == CAN_STATUS_SUB_STATUS) {
        PCAN_CARD card = r.card();
        CanStatusAnswer &a = record->u.status;
        a.drv_version = QELCAN_VERSION_WORD;
        a.fw_version = qelcan_fw_version(card);
        a.hw_version = qelcan_hw_version(card);
        a.board_status = card->compatibility;
        put_board_identifier(a.board_id, sizeof(a.board_id), card);
        a.features = static_cast<uint16_t>(r.net()->features & 0xFFFFu);
        a.ctrl_type = r.net()->ctrl_type;
        std::memset(a.zero, 0, sizeof(a.zero));
        a.zero2 = 0;
    } else if (sub_code == CAN_STATUS_SUB_TRACE_MASK) {
        ULONG mask;
        std::memcpy(&mask, &record->u.trace_mask, sizeof(mask));
        WriteULongNoFence(&osif_trace_mask, mask);  // driver-wide, read without a lock
    } else {
        ULONG length = sizeof(CanStatusRequest);
        status = qelcan_ioctl_sync(r.handle, kCmdStatus, record, sizeof(CanStatusRequest), record, &length);
    }
    // The record comes back whole, also when a debug command fails.
    return {true, status, sizeof(CanStatusRequest)};
}

Outcome info_request(const Request &r) {
    PVOID out = nullptr;
    qelcan_output_record(r.request, sizeof(CanBoardInfo), &out);
    auto *info = static_cast<CanBoardInfo *>(out);
    ULONG length = sizeof(CanBoardInfo);
    const NTSTATUS status = qelcan_ioctl_sync(r.handle, kCmdInfo, info, sizeof(CanBoardInfo), info, &length);
    if (status != STATUS_SUCCESS || length != sizeof(CanBoardInfo)) {
        // The nucleus did not fill the record: start from zero all the same, keeping what the
        // library put in, so that every byte not written below is zero.
        const uint16_t lib_version = info->lib_version;
        char lib_build[sizeof(info->lib_build)];
        std::memcpy(lib_build, info->lib_build, sizeof(lib_build));
        RtlZeroMemory(info, sizeof(*info));
        info->lib_version = lib_version;
        std::memcpy(info->lib_build, lib_build, sizeof(lib_build));
    }
    PCAN_CARD card = r.card();
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    info->base_net = static_cast<uint8_t>(card->base_net & 0xFFu);
    info->net_count = static_cast<uint8_t>(card->node_count);
    info->serial = card->serial;
    info->board_status = card->compatibility;
    info->perf_freq = static_cast<uint64_t>(frequency.QuadPart);
    info->drv_version = QELCAN_VERSION_WORD;
    info->fw_version = qelcan_fw_version(card);
    info->fw2_version = 0;
    info->hw_version = qelcan_hw_version(card);
    put_board_identifier(info->board_id, sizeof(info->board_id), card);
    return done(STATUS_SUCCESS, sizeof(CanBoardInfo));
}

}  // namespace

Outcome serve_commands(const Request &r) {
    switch (r.code) {
        case CAN_IOC_STATUS: return status_request(r);
        case CAN_IOC_GET_INFO: return info_request(r);
        case CAN_IOC_GET_BUS_STATS: return bus_stats(r);
        default: break;
    }
    const NucCommand *c = find_command(r.code);
    if (!c) return done(STATUS_INVALID_DEVICE_REQUEST);
    return run_command(r, *c);
}

}  // namespace qelcan
