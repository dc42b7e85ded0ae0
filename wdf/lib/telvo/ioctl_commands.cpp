#include "ioctl_commands.h"

#include "k719_ioctl.h"
#include "telvo.h"

namespace telvo {
namespace {

constexpr ArgForm N = ArgForm::None, I = ArgForm::In, O = ArgForm::Out, X = ArgForm::InOut;

// clang-format off
constexpr IoctlCommand kCommands[] = {
    {CANCMD_FLUSH_RX,           CAN_IOC_PURGE_RX,           N, 0, 0, Special::None},
    {CANCMD_GET_RX_COUNT,       CAN_IOC_GET_RX_COUNT,       O, 0, 4, Special::None},
    {CANCMD_GET_RX_TIMEOUT,     CAN_IOC_GET_RX_TIMEOUT,     O, 0, 4, Special::None},
    {CANCMD_GET_TX_TIMEOUT,     CAN_IOC_GET_TX_TIMEOUT,     O, 0, 4, Special::None},
    {CANCMD_SET_ACC_MASK29,     CAN_IOC_SET_ACC_MASK29,     I, 4, 0, Special::None},
    {CANCMD_GET_SERIAL,         CAN_IOC_GET_SERIAL,         O, 0, 4, Special::None},
    {CANCMD_GET_TS_FREQ,        CAN_IOC_GET_TS_FREQ,        O, 0, 8, Special::None},
    {CANCMD_GET_TIMESTAMP,      CAN_IOC_GET_TIMESTAMP,      O, 0, 8, Special::None},
    {CANCMD_ABORT_RX,           CAN_IOC_ABORT_RX,           N, 0, 0, Special::None},
    {CANCMD_ABORT_TX,           CAN_IOC_ABORT_TX,           N, 0, 0, Special::None},
    {CANCMD_SET_RX_TIMEOUT,     CAN_IOC_SET_TIMEOUTS2,      I, 8, 0, Special::ReadTimeout},
    {CANCMD_SET_TX_TIMEOUT,     CAN_IOC_SET_TIMEOUTS2,      I, 8, 0, Special::WriteTimeout},
    {CANCMD_OBJ_CREATE,         CAN_IOC_OBJ_CREATE,         I, 16, 0, Special::None},
    {CANCMD_OBJ_AUTOANSWER_ON,  CAN_IOC_OBJ_AUTOANSWER_ON,  I, 16, 0, Special::None},
    {CANCMD_OBJ_AUTOANSWER_OFF, CAN_IOC_OBJ_AUTOANSWER_OFF, I, 16, 0, Special::None},
    {CANCMD_OBJ_UPDATE,         CAN_IOC_OBJ_UPDATE,         I, 16, 0, Special::None},
    {CANCMD_OBJ_DESTROY,        CAN_IOC_OBJ_DESTROY,        I, 16, 0, Special::None},
    {CANCMD_OBJ_X_18,           CAN_IOC_OBJ_X_895,          I, 80, 0, Special::None},
    {CANCMD_SCHED_START,        CAN_IOC_SCHED_START,        N, 0, 0, Special::None},
    {CANCMD_SCHED_STOP,         CAN_IOC_SCHED_STOP,         N, 0, 0, Special::None},
    {CANCMD_OBJ_SCHEDULE,       CAN_IOC_OBJ_SCHEDULE,       I, 32, 0, Special::None},
    {CANCMD_SET_BUSLOAD_PERIOD, CAN_IOC_SET_BUSLOAD_PERIOD, I, 4, 0, Special::None},
    {CANCMD_GET_BUSLOAD_PERIOD, CAN_IOC_GET_BUSLOAD_PERIOD, O, 0, 4, Special::None},
    {CANCMD_BUS_STATS,          CAN_IOC_GET_BUS_STATS,      O, 0, 80, Special::BusStats},
    {CANCMD_GET_CTRL_STATE,     CAN_IOC_GET_CTRL_STATE,     O, 0, 4, Special::None},
    {CANCMD_GET_BITRATE_INFO,   CAN_IOC_GET_BITRATE_INFO,   O, 0, 40, Special::None},
    {CANCMD_GET_DEVICE_HANDLE,  0,                          O, 0, 0, Special::DeviceHandle},
    {CANCMD_SET_ACCEPTANCE,     CAN_IOC_SET_ACCEPTANCE,     I, 12, 0, Special::None},
    {CANCMD_GET_INFO,           CAN_IOC_GET_INFO,           X, 256, 256, Special::BoardInfo},
    {CANCMD_OBJ_CREATE_X,       CAN_IOC_OBJ_CREATE_X,       I, 80, 0, Special::None},
    {CANCMD_OBJ_UPDATE_X,       CAN_IOC_OBJ_UPDATE_X,       I, 80, 0, Special::None},
    {CANCMD_EI_ALLOC,           CAN_IOC_EI_ALLOC,           O, 0, 4, Special::None},
    {CANCMD_EI_FREE,            CAN_IOC_EI_FREE,            I, 4, 0, Special::None},
    {CANCMD_EI_INFO,            CAN_IOC_EI_INFO,            X, 4, 128, Special::None},
    {CANCMD_EI_CONFIGURE,       CAN_IOC_EI_CONFIGURE,       I, 232, 0, Special::None},
    {CANCMD_EI_CMD2,            CAN_IOC_EI_CMD2,            I, 4, 0, Special::None},
    {CANCMD_EI_CMD1,            CAN_IOC_EI_CMD1,            I, 4, 0, Special::None},
    {CANCMD_EI_CMD3,            CAN_IOC_EI_CMD3,            I, 4, 0, Special::None},
    {CANCMD_SET_TIME_OFFSET,    CAN_IOC_SET_TIME_OFFSET,    I, 4, 0, Special::None},
    {CANCMD_GET_TIME_OFFSET,    CAN_IOC_GET_TIME_OFFSET,    O, 0, 4, Special::None},
    {CANCMD_SET_TXTS_TIMEOUT,   CAN_IOC_SET_TXTS_TIMEOUT,   I, 4, 0, Special::None},
    {CANCMD_GET_TXTS_TIMEOUT,   CAN_IOC_GET_TXTS_TIMEOUT,   O, 0, 4, Special::None},
    {CANCMD_GET_TX_FREE,        CAN_IOC_GET_TX_FREE,        O, 0, 4, Special::None},
    {CANCMD_GET_TDC,            CAN_IOC_GET_TDC,            O, 0, 4, Special::None},
    {CANCMD_SET_TDC,            CAN_IOC_SET_TDC,            I, 4, 0, Special::None},
    {CANCMD_SET_CORE_BIT,       CAN_IOC_SET_CORE_BIT,       I, 4, 0, Special::None},
    {CANCMD_GET_MODE_BITS,      CAN_IOC_GET_MODE_BITS,      O, 0, 4, Special::None},
    {CANCMD_SET_MODE_BITS,      CAN_IOC_SET_MODE_BITS,      I, 4, 0, Special::None},
    {CANCMD_GET_TERMINATION,    CAN_IOC_GET_TERMINATION,    O, 0, 4, Special::None},
    {CANCMD_SET_TERMINATION,    CAN_IOC_SET_TERMINATION,    I, 4, 0, Special::None},
    {CANCMD_GET_IO,             CAN_IOC_GET_IO,             X, 24, 24, Special::None},
    {CANCMD_SET_IO,             CAN_IOC_SET_IO,             I, 24, 0, Special::None},
    {CANCMD_OBJ_UPDATE_LEGACY,  CAN_IOC_OBJ_UPDATE_LEGACY,  I, 16, 0, Special::None},
    {CANCMD_ID_ADD_ALT,         CAN_IOC_ID_ADD_ALT,         I, 4, 0, Special::None},
    {CANCMD_SET_BAUD,           CAN_IOC_SET_BAUD,           I, 4, 0, Special::None},
    {CANCMD_GET_BAUD,           CAN_IOC_GET_BAUD,           O, 0, 4, Special::None},
    {CANCMD_ID_RANGE,           CAN_IOC_ID_RANGE,           I, 8, 0, Special::None},
    {CANCMD_RAW_STATUS,         CAN_IOC_STATUS,             X, 40, 40, Special::None},
    {CANCMD_SET_QUEUES,         CAN_IOC_SET_QUEUES,         I, 8, 0, Special::QueueSizes},
    {CANCMD_SEND_ONE,           CAN_IOC_SEND,               I, 16, 0, Special::None},
    {CANCMD_GET_FEATURES,       CAN_IOC_GET_FEATURES,       O, 0, 4, Special::None},
    {CANCMD_INFO_EXT,           CAN_IOC_INFO_EXT,           X, 508, 508, Special::None},
    {CANCMD_ID_REGION,          CAN_IOC_ID_REGION,          I, 8, 0, Special::None},
    {CANCMD_CLEAR_ERR_COUNTERS, CAN_IOC_CLEAR_ERR_COUNTERS, N, 0, 0, Special::None},
    {CANCMD_SET_BAUD_X,         CAN_IOC_SET_BAUD_X,         I, 24, 0, Special::None},
    {CANCMD_GET_BAUD_X,         CAN_IOC_GET_BAUD_X,         O, 0, 24, Special::None},
    {CANCMD_GET_TX_FREE2,       CAN_IOC_GET_TX_FREE,        O, 0, 4, Special::None},
    {CANCMD_TS_CALIB,           CAN_IOC_TS_CALIB,           O, 0, 24, Special::None},
    {CANCMD_TS_CALIB2,          CAN_IOC_TS_CALIB2,          O, 0, 40, Special::None},
};
// clang-format on

constexpr bool numbers_unique() {
    for (size_t i = 0; i < std::size(kCommands); ++i)
        for (size_t j = i + 1; j < std::size(kCommands); ++j)
            if (kCommands[i].number == kCommands[j].number) return false;
    return true;
}
static_assert(numbers_unique(), "one row per command number");

}  // namespace

std::span<const IoctlCommand> ioctl_commands() { return kCommands; }

const IoctlCommand *find_ioctl_command(uint32_t number) {
    for (const IoctlCommand &c : kCommands)
        if (c.number == number) return &c;
    return nullptr;
}

}  // namespace telvo
