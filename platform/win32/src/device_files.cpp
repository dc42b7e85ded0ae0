// Opening device files: "\\.\NAME\rest" is the kernel path "\??\NAME\rest".
#include <string>

#include "handle_table.h"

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
    boot_if_needed();
    std::u16string kernel_path = u"\\??\\" + std::u16string(path.substr(4));
    sim::io::File *file = nullptr;
    int32_t status = sim::io::open_file(kernel_path, access, &file);
    if (status < 0) {
        SetLastError(sim::io::win32_error_of(status));
        return INVALID_HANDLE_VALUE;
    }
    HandleEntry entry;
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
