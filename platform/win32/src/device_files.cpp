// Opening device files: "\\.\NAME\rest" is the kernel path "\??\NAME\rest".
#include <string>

#include "handle_table.h"
#include "k719sim/status_conversion.h"
#include "k719sim/win32_control.h"

namespace sim::win32 {
namespace {

HANDLE create_file(std::u16string_view path, DWORD access, DWORD disposition, DWORD flags) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!path.starts_with(u"\\\\.\\") && !path.starts_with(u"\\\\?\\")) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    // The machine booted in this process serves the program when it has one (and the devices
    // made in this process when the program reaches no machine host); else the machine host of
    // the state directory does.
    const bool own_machine = boot_if_needed();
    const DeviceTransport *transport =
        !own_machine && machine_host_used() ? &host_transport() : embedded_transport();
    if (!transport) {
        // No device at all: the link is missing, as the I/O manager reports it.
        SetLastError(path.find(u'\\', 4) != std::u16string_view::npos ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string kernel_path = u"\\??\\" + std::u16string(path.substr(4));
    uint64_t file = 0;
    int32_t status = transport->open(kernel_path, access, &file);
    if (status < 0) {
        SetLastError(sim::io::win32_error_of(status));
        return INVALID_HANDLE_VALUE;
    }
    HandleEntry entry;
    entry.transport = transport;
    entry.file = file;
    entry.overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    return insert_handle(std::move(entry));
}

}  // namespace
}  // namespace sim::win32

using namespace sim::win32;

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string path;
    for (const char *c = lpFileName; *c; ++c) path.push_back(static_cast<char16_t>(static_cast<unsigned char>(*c)));
    return create_file(path, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return create_file(std::u16string_view(lpFileName), dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
}
