// The platform's conversion of a status to the error number a user-mode caller sees.
#include <algorithm>
#include <iterator>

#include "k719sim/io_bridge.h"
#include "ntddk.h"

namespace sim::io {
namespace {

struct Conversion {
    uint32_t status;
    uint32_t error;
};

// Sorted by status.
constexpr Conversion kConversions[] = {
    {0x00000000, 0},     // STATUS_SUCCESS
    {0x00000102, 258},   // STATUS_TIMEOUT: WAIT_TIMEOUT
    {0x00000103, 997},   // STATUS_PENDING: ERROR_IO_PENDING
    {0x80000005, 234},   // STATUS_BUFFER_OVERFLOW: ERROR_MORE_DATA
    {0x80000011, 170},   // STATUS_DEVICE_BUSY: ERROR_BUSY
    {0x8000001A, 259},   // STATUS_NO_MORE_ENTRIES: ERROR_NO_MORE_ITEMS
    {0xC0000001, 31},    // STATUS_UNSUCCESSFUL: ERROR_GEN_FAILURE
    {0xC0000002, 1},     // STATUS_NOT_IMPLEMENTED: ERROR_INVALID_FUNCTION
    {0xC0000004, 24},    // STATUS_INFO_LENGTH_MISMATCH: ERROR_BAD_LENGTH
    {0xC0000005, 998},   // STATUS_ACCESS_VIOLATION: ERROR_NOACCESS
    {0xC0000008, 6},     // STATUS_INVALID_HANDLE: ERROR_INVALID_HANDLE
    {0xC000000D, 87},    // STATUS_INVALID_PARAMETER: ERROR_INVALID_PARAMETER
    {0xC000000E, 2},     // STATUS_NO_SUCH_DEVICE: ERROR_FILE_NOT_FOUND
    {0xC000000F, 2},     // STATUS_NO_SUCH_FILE: ERROR_FILE_NOT_FOUND
    {0xC0000010, 1},     // STATUS_INVALID_DEVICE_REQUEST: ERROR_INVALID_FUNCTION
    {0xC0000011, 38},    // STATUS_END_OF_FILE: ERROR_HANDLE_EOF
    {0xC0000017, 8},     // STATUS_NO_MEMORY: ERROR_NOT_ENOUGH_MEMORY
    {0xC0000022, 5},     // STATUS_ACCESS_DENIED: ERROR_ACCESS_DENIED
    {0xC0000023, 122},   // STATUS_BUFFER_TOO_SMALL: ERROR_INSUFFICIENT_BUFFER
    {0xC0000024, 6},     // STATUS_OBJECT_TYPE_MISMATCH: ERROR_INVALID_HANDLE
    {0xC0000033, 123},   // STATUS_OBJECT_NAME_INVALID: ERROR_INVALID_NAME
    {0xC0000034, 2},     // STATUS_OBJECT_NAME_NOT_FOUND: ERROR_FILE_NOT_FOUND
    {0xC0000035, 183},   // STATUS_OBJECT_NAME_COLLISION: ERROR_ALREADY_EXISTS
    {0xC0000039, 161},   // STATUS_OBJECT_PATH_INVALID: ERROR_BAD_PATHNAME
    {0xC000003A, 3},     // STATUS_OBJECT_PATH_NOT_FOUND: ERROR_PATH_NOT_FOUND
    {0xC000003E, 23},    // STATUS_DATA_ERROR: ERROR_CRC
    {0xC0000043, 32},    // STATUS_SHARING_VIOLATION: ERROR_SHARING_VIOLATION
    {0xC0000056, 5},     // STATUS_DELETE_PENDING: ERROR_ACCESS_DENIED
    {0xC000009A, 1450},  // STATUS_INSUFFICIENT_RESOURCES: ERROR_NO_SYSTEM_RESOURCES
    {0xC000009D, 1167},  // STATUS_DEVICE_NOT_CONNECTED: ERROR_DEVICE_NOT_CONNECTED
    {0xC00000A3, 21},    // STATUS_DEVICE_NOT_READY: ERROR_NOT_READY
    {0xC00000B5, 121},   // STATUS_IO_TIMEOUT: ERROR_SEM_TIMEOUT
    {0xC00000BB, 50},    // STATUS_NOT_SUPPORTED: ERROR_NOT_SUPPORTED
    {0xC00000C0, 55},    // STATUS_DEVICE_DOES_NOT_EXIST: ERROR_DEV_NOT_EXIST
    {0xC00000E5, 1359},  // STATUS_INTERNAL_ERROR: ERROR_INTERNAL_ERROR
    {0xC0000120, 995},   // STATUS_CANCELLED: ERROR_OPERATION_ABORTED
    {0xC000017C, 1018},  // STATUS_KEY_DELETED: ERROR_KEY_DELETED
    {0xC0000184, 22},    // STATUS_INVALID_DEVICE_STATE: ERROR_BAD_COMMAND
    {0xC0000206, 1784},  // STATUS_INVALID_BUFFER_SIZE: ERROR_INVALID_USER_BUFFER
    {0xC0000225, 1168},  // STATUS_NOT_FOUND: ERROR_NOT_FOUND
    {0xC0000240, 1235},  // STATUS_REQUEST_ABORTED: ERROR_REQUEST_ABORTED
    {0xC00002B6, 1617},  // STATUS_DEVICE_REMOVED: ERROR_DEVICE_REMOVED
    {0xC00002D3, 21},    // STATUS_POWER_STATE_INVALID: ERROR_NOT_READY
};

constexpr bool sorted() {
    for (size_t i = 1; i < std::size(kConversions); ++i)
        if (kConversions[i - 1].status >= kConversions[i].status) return false;
    return true;
}
static_assert(sorted());

constexpr uint32_t kCustomerBit = 0x20000000u;
constexpr uint32_t kNoMapping = 317;  // ERROR_MR_MID_NOT_FOUND, as the platform gives for unknown statuses

}  // namespace

uint32_t win32_error_of(int32_t status) {
    const auto s = static_cast<uint32_t>(status);
    if (s & kCustomerBit) return s;
    auto end = std::end(kConversions);
    auto it = std::lower_bound(std::begin(kConversions), end, s,
                               [](const Conversion &c, uint32_t v) { return c.status < v; });
    return (it != end && it->status == s) ? it->error : kNoMapping;
}

}  // namespace sim::io
