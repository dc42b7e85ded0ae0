// The system's message texts of the error numbers that the platform gives programs: those that
// the conversion of a driver's status gives (status_conversion.cpp) and those of the stand-in's
// own calls.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "windows.h"
#include "win32/messages.h"

namespace {

struct Message {
    DWORD number;
    const char *text;
};

// Sorted by number.
constexpr Message kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_BAD_COMMAND, "The device does not recognize the command."},
    {ERROR_CRC, "Data error (cyclic redundancy check)."},
    {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_DEV_NOT_EXIST, "The specified network resource or device is no longer available."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_REGISTRY_IO_FAILED,
     "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write out, "
     "or flush, one of the files that contain the system's image of the registry."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_DLL_INIT_FAILED, "A dynamic link library (DLL) initialization routine failed."},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_REQUEST_ABORTED, "The request was aborted."},
    {ERROR_RETRY, "The operation could not be completed. A retry should be performed."},
    {ERROR_INTERNAL_ERROR, "An internal error occurred."},
    {ERROR_NO_SYSTEM_RESOURCES, "Insufficient system resources exist to complete the requested service."},
    {ERROR_DEVICE_REMOVED, "The device has been removed."},
    {ERROR_INVALID_USER_BUFFER, "The supplied user buffer is not valid for the requested operation."},
};

constexpr bool sorted() {
    for (size_t i = 1; i < std::size(kMessages); ++i)
        if (kMessages[i - 1].number >= kMessages[i].number) return false;
    return true;
}
static_assert(sorted());

constexpr DWORD kSources = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM;

}  // namespace

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPSTR lpBuffer, DWORD nSize, va_list *) {
    const DWORD width = dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
    if ((dwFlags & kSources) != FORMAT_MESSAGE_FROM_SYSTEM || (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) ||
        !(dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) || (width != 0 && width != FORMAT_MESSAGE_MAX_WIDTH_MASK) || !lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto end = std::end(kMessages);
    const auto it = std::lower_bound(std::begin(kMessages), end, dwMessageId,
                                     [](const Message &m, DWORD n) { return m.number < n; });
    if (it == end || it->number != dwMessageId) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // The message table ends each text with a line break; without line breaks of its own the
    // text ends with a blank instead.
    const std::string_view text(it->text);
    const std::string_view ending = width ? " " : "\r\n";
    const size_t length = text.size() + ending.size();
    if (length + 1 > nSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, text.data(), text.size());
    std::memcpy(lpBuffer + text.size(), ending.data(), ending.size());
    lpBuffer[length] = '\0';
    return static_cast<DWORD>(length);
}
