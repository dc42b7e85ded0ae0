#include "canerror.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace telvo {
namespace {

// The order is the search order of canFormatError; keep TELVO_UNKNOWN last.
constexpr ResultText kResults[] = {
    {TELVO_SUCCESS, "TELVO_SUCCESS", "No error"},
    {TELVO_RX_TIMEOUT, "TELVO_RX_TIMEOUT", "Receive operation timed out"},
    {TELVO_TX_TIMEOUT, "TELVO_TX_TIMEOUT", "Transmit operation timed out"},
    {TELVO_TX_ERROR, "TELVO_TX_ERROR", "Transmit operation returned with error"},
    {TELVO_CONTR_OFF_BUS, "TELVO_CONTR_OFF_BUS", "CAN controller bus-off"},
    {TELVO_CONTR_BUSY, "TELVO_CONTR_BUSY", "Operation aborted because CAN device is busy"},
    {TELVO_CONTR_WARN, "TELVO_CONTR_WARN", "CAN controller in state error passive"},
    {TELVO_NO_ID_ENABLED, "TELVO_NO_ID_ENABLED", "Receive operation with no CAN identifier enabled"},
    {TELVO_ID_ALREADY_ENABLED, "TELVO_ID_ALREADY_ENABLED", "The CAN identifier is already enabled"},
    {TELVO_ID_NOT_ENABLED, "TELVO_ID_NOT_ENABLED", "The CAN identifier is not enabled"},
    {TELVO_INVALID_FIRMWARE, "TELVO_INVALID_FIRMWARE", "Operation not possible because firmware is outdated"},
    {TELVO_MESSAGE_LOST, "TELVO_MESSAGE_LOST", "CAN messages lost because of FIFO overrun"},
    {TELVO_INVALID_PARAMETER, "TELVO_INVALID_PARAMETER", "Parameter is invalid"},
    {TELVO_INVALID_HANDLE, "TELVO_INVALID_HANDLE", "Handle is invalid"},
    {TELVO_NET_NOT_FOUND, "TELVO_NET_NOT_FOUND", "CAN device not present"},
    {TELVO_IO_INCOMPLETE, "TELVO_IO_INCOMPLETE", "Overlapped I/O event is not in a signaled state"},
    {TELVO_IO_PENDING, "TELVO_IO_PENDING", "Overlapped I/O operation is in progress"},
    {TELVO_INVALID_HARDWARE, "TELVO_INVALID_HARDWARE", "Operation not possible because of hardware problems"},
    {TELVO_PENDING_WRITE, "TELVO_PENDING_WRITE", "Another transmit operation is still pending"},
    {TELVO_PENDING_READ, "TELVO_PENDING_READ", "Another receive operation is still pending"},
    {TELVO_INVALID_DRIVER, "TELVO_INVALID_DRIVER", "Operation not possible because driver is outdated"},
    {TELVO_CONTR_ERR_PASSIVE, "TELVO_CONTR_ERR_PASSIVE", "TX aborted on error, while controller is in passive mode"},
    {TELVO_OPERATION_ABORTED, "TELVO_OPERATION_ABORTED", "I/O operation aborted"},
    {TELVO_WRONG_DEVICE_STATE, "TELVO_WRONG_DEVICE_STATE", "I/O operation not possible with current device state"},
    {TELVO_INSUFFICIENT_RESOURCES, "TELVO_INSUFFICIENT_RESOURCES", "Insufficient resources to complete the I/O operation"},
    {TELVO_HANDLE_FORCED_CLOSE, "TELVO_HANDLE_FORCED_CLOSE", "I/O operation aborted because handle is closed"},
    {TELVO_NOT_IMPLEMENTED, "TELVO_NOT_IMPLEMENTED", "I/O operation not implemented by driver"},
    {TELVO_NOT_SUPPORTED, "TELVO_NOT_SUPPORTED", "I/O operation not supported by driver"},
    {TELVO_SOCK_CONN_TIMEOUT, "TELVO_SOCK_CONN_TIMEOUT", "I/O operation not completed because of socket I/O timeout"},
    {TELVO_SOCK_CMD_TIMEOUT, "TELVO_SOCK_CMD_TIMEOUT", "I/O operation not completed because of remote gateway timeout"},
    {TELVO_SOCK_HOST_NOT_FOUND, "TELVO_SOCK_HOST_NOT_FOUND", "Remote gateway not present"},
    {TELVO_ERROR_NO_BAUDRATE, "TELVO_ERROR_NO_BAUDRATE", "No baudrate set"},
    {TELVO_ERROR_LOM, "TELVO_ERROR_LOM", "Attempt to send, while in LOM"},
    {TELVO_NO_CAN_CAPABILITY, "TELVO_NO_CAN_CAPABILITY", "Attempt to open LIN node for CAN"},
    {TELVO_NO_LIN_CAPABILITY, "TELVO_NO_LIN_CAPABILITY", "Attempt to open CAN node for LIN"},
    {TELVO_UNKNOWN, "TELVO_UNKNOWN", "Unknown error"},
};

static_assert(kResults[std::size(kResults) - 1].code == TELVO_UNKNOWN, "the catch-all row must stay last");

// " 0x" and eight digits.
constexpr uint32_t kCodeSuffixLength = 11;

}  // namespace

std::span<const ResultText> result_table() { return kResults; }

const ResultText& find_result(uint32_t code) {
    // The catch-all row is never compared, so 0xFFFFFFFF ends there like any other code.
    for (size_t i = 0; i + 1 < std::size(kResults); ++i) {
        if (kResults[i].code == code) return kResults[i];
    }
    return kResults[std::size(kResults) - 1];
}

uint32_t format_error(uint32_t code, uint32_t type, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return TELVO_INVALID_PARAMETER;
    const ResultText& row = find_result(code);
    const char* text;
    if (type == TELVO_FORMAT_MESSAGE) {
        text = row.message;
    } else if (type == TELVO_FORMAT_NAME) {
        text = row.name;
    } else {
        return TELVO_INVALID_PARAMETER;
    }
    const size_t length = std::strlen(text);
    const size_t kept = length < size - 1 ? length : size - 1;
    std::memcpy(buffer, text, kept);
    std::memset(buffer + kept, 0, size - kept);
    if (row.code == TELVO_UNKNOWN && size >= length + kCodeSuffixLength + 1) {
        std::snprintf(buffer + length, kCodeSuffixLength + 1, " 0x%08X", static_cast<unsigned>(code));
    }
    return TELVO_SUCCESS;
}

int32_t canFmtVPrintf(char* buffer, uint32_t size, const char* format, va_list args) {
    // vsnprintf writes nothing for size 0 and otherwise cuts and terminates; either way it
    // returns the length of the whole text.
    return std::vsnprintf(size != 0 ? buffer : nullptr, size, format, args);
}

int32_t canFmtPrintf(char* buffer, uint32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t length = canFmtVPrintf(buffer, size, format, args);
    va_end(args);
    return length;
}

}  // namespace telvo
