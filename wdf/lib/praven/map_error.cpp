// telvo's results in praven's terms: one table, searched for the code; what it does not list is
// a general failure.
#include <array>
#include <utility>

#include "cal_handle.h"

namespace praven {
namespace {

constexpr std::array<std::pair<uint32_t, int32_t>, 21> kResults = {{
    {TELVO_SUCCESS, CAL_SUCCESS},
    {TELVO_RX_TIMEOUT, CAL_RX_TIMEOUT},
    {TELVO_SOCK_CMD_TIMEOUT, CAL_RX_TIMEOUT},
    {TELVO_TX_TIMEOUT, CAL_TX_TIMEOUT},
    {TELVO_TX_ERROR, CAL_TX_ERROR},
    {TELVO_CONTR_OFF_BUS, CAL_BUS_OFF},
    {TELVO_CONTR_BUSY, CAL_BUSY},
    {TELVO_CONTR_WARN, CAL_ERROR_PASSIVE},
    {TELVO_CONTR_ERR_PASSIVE, CAL_ERROR_PASSIVE},
    {TELVO_NO_ID_ENABLED, CAL_NO_ID_ENABLED},
    {TELVO_ID_ALREADY_ENABLED, CAL_ID_ALREADY_ENABLED},
    {TELVO_ID_NOT_ENABLED, CAL_ID_NOT_ENABLED},
    {TELVO_INVALID_HANDLE, CAL_INVALID_HANDLE},
    {TELVO_INVALID_FIRMWARE, CAL_FIRMWARE_OUTDATED},
    {TELVO_MESSAGE_LOST, CAL_FRAMES_LOST},
    {TELVO_INVALID_HARDWARE, CAL_HARDWARE_PROBLEM},
    {TELVO_OPERATION_ABORTED, CAL_ABORTED},
    {TELVO_WRONG_DEVICE_STATE, CAL_WRONG_DEVICE_STATE},
    {TELVO_INVALID_PARAMETER, CAL_INVALID_PARAMETER},
    {TELVO_NET_NOT_FOUND, CAL_NET_NOT_FOUND},
    {TELVO_INSUFFICIENT_RESOURCES, CAL_INSUFFICIENT_RESOURCES},
}};

}  // namespace

int32_t canCalMapError(uint32_t telvo_result) {
    for (const auto &[code, result] : kResults)
        if (code == telvo_result) return result;
    return CAL_ERROR;
}

}  // namespace praven
