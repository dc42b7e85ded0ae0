#include <cstdlib>

#include "failures.h"

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    DWORD error = 0;
    if (sim::win32::take_failure("LocalAlloc", &error)) {
        SetLastError(error);
        return nullptr;
    }
    void *block = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1) : std::malloc(uBytes ? uBytes : 1);
    if (!block) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}
