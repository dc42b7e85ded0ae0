// Every device-control request of the contract with its name and the checks the driver
// makes before it acts (included by k719_ioctl.h in C++). The dispatcher and the tests
// look requests up here instead of keeping lists of their own.
#ifndef K719_IOCTL_TABLE_H
#define K719_IOCTL_TABLE_H

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "k719_ioctl.h"

namespace k719 {

enum class IocKind : uint8_t {
    Served,    // carried out by the driver
    NoEffect,  // accepted, answered with STATUS_NOT_IMPLEMENTED
    NotServed, // issued by the library only; the driver refuses it as an unknown request
};

// Gates, checked in this order unless kGateBufferFirst moves the buffer check first.
inline constexpr uint8_t kGateNotOpen = 0x01;     // N: the handle is not open yet
inline constexpr uint8_t kGateOpen = 0x02;        // O: the handle is open
inline constexpr uint8_t kGateUsable = 0x04;      // S: the net is not marked unusable
inline constexpr uint8_t kGateBufferFirst = 0x08; // the input length is checked before O and S
inline constexpr uint8_t kRecordsIn = 0x10;       // count = input length / record size
inline constexpr uint8_t kRecordsOut = 0x20;      // count = output length / record size

struct IocEntry {
    uint32_t code;
    const char* name;
    IocKind kind;
    uint8_t gates;
    uint16_t in_min;  // input bytes required (0: none)
    uint16_t out_min; // output bytes required (0: none)
    uint16_t record;  // size of each record of a request that carries n records, else 0
};

namespace detail {
inline constexpr uint8_t O = kGateOpen;
inline constexpr uint8_t OS = kGateOpen | kGateUsable;
inline constexpr uint8_t N = kGateNotOpen;
inline constexpr uint8_t BF = kGateBufferFirst | kGateOpen | kGateUsable;
inline constexpr IocKind SV = IocKind::Served;
}  // namespace detail

// clang-format off
inline constexpr IocEntry kIocTable[] = {
    // Open, settings and handle state
    {CAN_IOC_SET_QUEUES,         "CAN_IOC_SET_QUEUES",         detail::SV, detail::N,  8, 0, 0},
    {CAN_IOC_SET_MODE,           "CAN_IOC_SET_MODE",           detail::SV, detail::N,  4, 0, 0},
    {CAN_IOC_SET_TIMEOUTS,       "CAN_IOC_SET_TIMEOUTS",       detail::SV, detail::O,  8, 0, 0},
    {CAN_IOC_SET_TIMEOUTS2,      "CAN_IOC_SET_TIMEOUTS2",      detail::SV, detail::O,  8, 0, 0},
    {CAN_IOC_GET_RX_TIMEOUT,     "CAN_IOC_GET_RX_TIMEOUT",     detail::SV, detail::OS, 0, 4, 0},
    {CAN_IOC_GET_TX_TIMEOUT,     "CAN_IOC_GET_TX_TIMEOUT",     detail::SV, detail::OS, 0, 4, 0},
    {CAN_IOC_NOP,                "CAN_IOC_NOP",                detail::SV, detail::O,  0, 0, 0},
    // Frames
    {CAN_IOC_SEND,               "CAN_IOC_SEND",               detail::SV, detail::OS | kRecordsIn,  0, 0, 16},
    {CAN_IOC_SEND_T,             "CAN_IOC_SEND_T",             detail::SV, detail::OS | kRecordsIn,  0, 0, 24},
    {CAN_IOC_SEND_X,             "CAN_IOC_SEND_X",             detail::SV, detail::OS | kRecordsIn,  0, 0, 80},
    {CAN_IOC_WRITE,              "CAN_IOC_WRITE",              detail::SV, detail::OS | kRecordsIn,  0, 0, 16},
    {CAN_IOC_WRITE_T,            "CAN_IOC_WRITE_T",            detail::SV, detail::OS | kRecordsIn,  0, 0, 24},
    {CAN_IOC_WRITE_X,            "CAN_IOC_WRITE_X",            detail::SV, detail::OS | kRecordsIn,  0, 0, 80},
    {CAN_IOC_TAKE,               "CAN_IOC_TAKE",               detail::SV, detail::OS | kRecordsIn,  0, 0, 16},
    {CAN_IOC_TAKE_T,             "CAN_IOC_TAKE_T",             detail::SV, detail::OS | kRecordsIn,  0, 0, 24},
    {CAN_IOC_TAKE_X,             "CAN_IOC_TAKE_X",             detail::SV, detail::OS | kRecordsIn,  0, 0, 80},
    {CAN_IOC_READ,               "CAN_IOC_READ",               detail::SV, detail::OS | kRecordsOut, 0, 0, 16},
    {CAN_IOC_READ_T,             "CAN_IOC_READ_T",             detail::SV, detail::OS | kRecordsOut, 0, 0, 24},
    {CAN_IOC_READ_X,             "CAN_IOC_READ_X",             detail::SV, detail::OS | kRecordsOut, 0, 0, 80},
    {CAN_IOC_PURGE_RX,           "CAN_IOC_PURGE_RX",           detail::SV, detail::O,  0, 0, 0},
    {CAN_IOC_GET_RX_COUNT,       "CAN_IOC_GET_RX_COUNT",       detail::SV, detail::O,  0, 4, 0},
    {CAN_IOC_GET_TX_FREE,        "CAN_IOC_GET_TX_FREE",        detail::SV, detail::O,  0, 4, 0},
    {CAN_IOC_ABORT_RX,           "CAN_IOC_ABORT_RX",           detail::SV, detail::O,  0, 0, 0},
    {CAN_IOC_ABORT_TX,           "CAN_IOC_ABORT_TX",           detail::SV, detail::O,  0, 0, 0},
    // Identifier filter and acceptance
    {CAN_IOC_ID_RANGE,           "CAN_IOC_ID_RANGE",           detail::SV, detail::OS, 8, 0, 0},
    {CAN_IOC_ID_REGION,          "CAN_IOC_ID_REGION",          detail::SV, detail::OS, 8, 0, 0},
    {CAN_IOC_SET_ACCEPTANCE,     "CAN_IOC_SET_ACCEPTANCE",     detail::SV, detail::OS, 12, 0, 0},
    {CAN_IOC_SET_ACC_MASK29,     "CAN_IOC_SET_ACC_MASK29",     detail::SV, detail::OS, 4, 0, 0},
    // Bit rate, statistics and time
    {CAN_IOC_SET_BAUD,           "CAN_IOC_SET_BAUD",           detail::SV, detail::BF, 4, 0, 0},
    {CAN_IOC_GET_BAUD,           "CAN_IOC_GET_BAUD",           detail::SV, detail::OS, 0, 4, 0},
    {CAN_IOC_SET_BAUD_X,         "CAN_IOC_SET_BAUD_X",         detail::SV, detail::BF, 24, 0, 0},
    {CAN_IOC_GET_BAUD_X,         "CAN_IOC_GET_BAUD_X",         detail::SV, detail::OS, 0, 24, 0},
    {CAN_IOC_GET_BITRATE_INFO,   "CAN_IOC_GET_BITRATE_INFO",   detail::SV, detail::OS, 0, 40, 0},
    {CAN_IOC_SET_BUSLOAD_PERIOD, "CAN_IOC_SET_BUSLOAD_PERIOD", detail::SV, detail::OS, 4, 0, 0},
    {CAN_IOC_GET_BUSLOAD_PERIOD, "CAN_IOC_GET_BUSLOAD_PERIOD", detail::SV, detail::OS, 0, 4, 0},
    {CAN_IOC_GET_BUS_STATS,      "CAN_IOC_GET_BUS_STATS",      detail::SV, detail::OS, 0, 80, 0},
    {CAN_IOC_RESET_BUS_STATS,    "CAN_IOC_RESET_BUS_STATS",    detail::SV, detail::OS, 0, 0, 0},
    {CAN_IOC_SET_TIME_OFFSET,    "CAN_IOC_SET_TIME_OFFSET",    detail::SV, detail::OS, 4, 0, 0},
    {CAN_IOC_GET_TIME_OFFSET,    "CAN_IOC_GET_TIME_OFFSET",    detail::SV, detail::OS, 0, 4, 0},
    {CAN_IOC_GET_TIMESTAMP,      "CAN_IOC_GET_TIMESTAMP",      detail::SV, detail::OS, 0, 8, 0},
    {CAN_IOC_GET_TS_FREQ,        "CAN_IOC_GET_TS_FREQ",        detail::SV, detail::OS, 0, 8, 0},
    {CAN_IOC_TS_CALIB,           "CAN_IOC_TS_CALIB",           detail::SV, detail::OS, 0, 24, 0},
    {CAN_IOC_TS_CALIB2,          "CAN_IOC_TS_CALIB2",          detail::SV, detail::OS, 0, 40, 0},
    // Controller, termination and IO ports
    {CAN_IOC_GET_CTRL_STATE,     "CAN_IOC_GET_CTRL_STATE",     detail::SV, detail::OS, 0, 4, 0},
    {CAN_IOC_CLEAR_ERR_COUNTERS, "CAN_IOC_CLEAR_ERR_COUNTERS", detail::SV, detail::OS, 0, 0, 0},
    {CAN_IOC_SET_TXTS_TIMEOUT,   "CAN_IOC_SET_TXTS_TIMEOUT",   detail::SV, detail::OS, 4, 0, 0},
    {CAN_IOC_GET_TXTS_TIMEOUT,   "CAN_IOC_GET_TXTS_TIMEOUT",   detail::SV, detail::OS, 0, 4, 0},
    {CAN_IOC_SET_TDC,            "CAN_IOC_SET_TDC",            detail::SV, detail::OS, 4, 0, 0},
    {CAN_IOC_GET_TDC,            "CAN_IOC_GET_TDC",            detail::SV, detail::OS, 0, 4, 0},
    {CAN_IOC_SET_CORE_BIT,       "CAN_IOC_SET_CORE_BIT",       detail::SV, detail::OS, 4, 0, 0},
    {CAN_IOC_SET_MODE_BITS,      "CAN_IOC_SET_MODE_BITS",      detail::SV, detail::OS, 4, 0, 0},
    {CAN_IOC_GET_MODE_BITS,      "CAN_IOC_GET_MODE_BITS",      detail::SV, detail::OS, 0, 4, 0},
    {CAN_IOC_SET_TERMINATION,    "CAN_IOC_SET_TERMINATION",    detail::SV, detail::OS, 4, 0, 0},
    {CAN_IOC_GET_TERMINATION,    "CAN_IOC_GET_TERMINATION",    detail::SV, detail::OS, 0, 4, 0},
    {CAN_IOC_SET_IO,             "CAN_IOC_SET_IO",             detail::SV, detail::OS, 24, 0, 0},
    {CAN_IOC_GET_IO,             "CAN_IOC_GET_IO",             detail::SV, detail::OS, 24, 24, 0},
    // Transmit objects
    {CAN_IOC_OBJ_CREATE,         "CAN_IOC_OBJ_CREATE",         detail::SV, detail::OS | kRecordsIn, 0, 0, 16},
    {CAN_IOC_OBJ_AUTOANSWER_ON,  "CAN_IOC_OBJ_AUTOANSWER_ON",  detail::SV, detail::OS | kRecordsIn, 0, 0, 16},
    {CAN_IOC_OBJ_AUTOANSWER_OFF, "CAN_IOC_OBJ_AUTOANSWER_OFF", detail::SV, detail::OS | kRecordsIn, 0, 0, 16},
    {CAN_IOC_OBJ_UPDATE,         "CAN_IOC_OBJ_UPDATE",         detail::SV, detail::OS | kRecordsIn, 0, 0, 16},
    {CAN_IOC_OBJ_DESTROY,        "CAN_IOC_OBJ_DESTROY",        detail::SV, detail::OS | kRecordsIn, 0, 0, 16},
    {CAN_IOC_OBJ_SCHEDULE,       "CAN_IOC_OBJ_SCHEDULE",       detail::SV, detail::OS | kRecordsIn, 0, 0, 32},
    {CAN_IOC_SCHED_START,        "CAN_IOC_SCHED_START",        detail::SV, detail::OS, 0, 0, 0},
    {CAN_IOC_SCHED_STOP,         "CAN_IOC_SCHED_STOP",         detail::SV, detail::OS, 0, 0, 0},
    {CAN_IOC_OBJ_CREATE_X,       "CAN_IOC_OBJ_CREATE_X",       detail::SV, detail::OS | kRecordsIn, 0, 0, 80},
    {CAN_IOC_OBJ_UPDATE_X,       "CAN_IOC_OBJ_UPDATE_X",       detail::SV, detail::OS | kRecordsIn, 0, 0, 80},
    // Status and information: no S gate, so a net marked unusable still answers. Both read
    // the caller's record, so they require it whole as input too.
    {CAN_IOC_STATUS,             "CAN_IOC_STATUS",             detail::SV, detail::O, 40, 40, 0},
    {CAN_IOC_GET_INFO,           "CAN_IOC_GET_INFO",           detail::SV, detail::O, 256, 256, 0},
    {CAN_IOC_GET_FEATURES,       "CAN_IOC_GET_FEATURES",       detail::SV, detail::O, 0, 4, 0},
    {CAN_IOC_GET_SERIAL,         "CAN_IOC_GET_SERIAL",         detail::SV, detail::O, 0, 4, 0},
    // Error injection
    {CAN_IOC_EI_ALLOC,           "CAN_IOC_EI_ALLOC",           detail::SV, detail::OS, 0, 4, 0},
    {CAN_IOC_EI_FREE,            "CAN_IOC_EI_FREE",            detail::SV, detail::OS, 4, 0, 0},
    {CAN_IOC_EI_INFO,            "CAN_IOC_EI_INFO",            detail::SV, detail::OS, 4, 128, 0},
    {CAN_IOC_EI_CONFIGURE,       "CAN_IOC_EI_CONFIGURE",       detail::SV, detail::OS, 232, 0, 0},
    {CAN_IOC_EI_CMD2,            "CAN_IOC_EI_CMD2",            detail::SV, detail::OS, 4, 0, 0},
    {CAN_IOC_EI_CMD1,            "CAN_IOC_EI_CMD1",            detail::SV, detail::OS, 4, 0, 0},
    {CAN_IOC_EI_CMD3,            "CAN_IOC_EI_CMD3",            detail::SV, detail::OS, 4, 0, 0},
    // Accepted without effect; an output below 8 bytes is refused as an invalid parameter
    {CAN_IOC_FN8A1,              "CAN_IOC_FN8A1",              IocKind::NoEffect, detail::OS, 8, 8, 0},
    {CAN_IOC_FN8A2,              "CAN_IOC_FN8A2",              IocKind::NoEffect, detail::OS, 8, 8, 0},
    // Issued by the library, refused by this driver; the sizes are those the library sends
    {CAN_IOC_OBJ_UPDATE_LEGACY,  "CAN_IOC_OBJ_UPDATE_LEGACY",  IocKind::NotServed, 0, 16, 0, 0},
    {CAN_IOC_ID_ADD_ALT,         "CAN_IOC_ID_ADD_ALT",         IocKind::NotServed, 0, 4, 0, 0},
    {CAN_IOC_INFO_EXT,           "CAN_IOC_INFO_EXT",           IocKind::NotServed, 0, 508, 508, 0},
    {CAN_IOC_OBJ_X_895,          "CAN_IOC_OBJ_X_895",          IocKind::NotServed, 0, 80, 0, 0},
};
// clang-format on

inline constexpr std::span<const IocEntry> ioc_table() { return kIocTable; }

// The entry of a request code, or nullptr for a code outside the contract.
constexpr const IocEntry* ioc_find(uint32_t code) {
    for (const IocEntry& e : kIocTable) {
        if (e.code == code) return &e;
    }
    return nullptr;
}

// The name of a request code, or nullptr for a code outside the contract.
constexpr const char* ioc_name(uint32_t code) {
    const IocEntry* e = ioc_find(code);
    return e ? e->name : nullptr;
}

constexpr uint32_t ioc_function(uint32_t code) { return CAN_IOC_FUNCTION(code); }

namespace detail {
constexpr bool ioc_table_sound() {
    for (size_t i = 0; i < std::size(kIocTable); ++i) {
        const uint32_t fn = ioc_function(kIocTable[i].code);
        if (fn < CAN_IOC_FUNCTION_FIRST || fn > CAN_IOC_FUNCTION_LAST) return false;
        if (kIocTable[i].code != CAN_IOC_CODE(fn)) return false;
        for (size_t j = i + 1; j < std::size(kIocTable); ++j) {
            if (kIocTable[i].code == kIocTable[j].code) return false;
        }
    }
    return true;
}
}  // namespace detail

static_assert(detail::ioc_table_sound(), "request codes must be unique buffered codes of the contract");

}  // namespace k719

#endif  // K719_IOCTL_TABLE_H
