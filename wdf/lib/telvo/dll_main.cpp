// The library's entry point, called by the platform's loader at load and unload and when a
// thread ends.
#include "library.h"
#include "plugins.h"
#include "thread_overlapped.h"

namespace telvo {
std::atomic<DWORD> g_tls_index{TLS_OUT_OF_INDEXES};

namespace {
std::atomic<bool> g_platform_checked{false};

// The library runs only on the NT family; elsewhere it says so and refuses to load.
bool platform_supported() {
    if (g_platform_checked.load(std::memory_order_acquire)) return true;
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExA(&version) || version.dwPlatformId != VER_PLATFORM_WIN32_NT) {
        MessageBoxA(nullptr, "This DLL is intended for use with Windows NT/2000/XP/2003/Vista", "TELVO.DLL",
                    MB_ICONWARNING);
        return false;
    }
    g_platform_checked.store(true, std::memory_order_release);
    return true;
}
}  // namespace
}  // namespace telvo

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD fdwReason, LPVOID) {
    using telvo::g_tls_index;
    if (!telvo::platform_supported()) return FALSE;
    switch (fdwReason) {
        case DLL_PROCESS_ATTACH: {
            const DWORD index = TlsAlloc();
            if (index == TLS_OUT_OF_INDEXES) return FALSE;
            g_tls_index.store(index, std::memory_order_release);
            telvo::canPluginScanRegistry();
            return TRUE;
        }
        case DLL_THREAD_DETACH:
            telvo::free_thread_overlapped();
            return TRUE;
        case DLL_PROCESS_DETACH: {
            // Other threads still alive keep their records; the detaching thread frees its own.
            telvo::free_thread_overlapped();
            const DWORD index = g_tls_index.exchange(TLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
            if (index != TLS_OUT_OF_INDEXES) TlsFree(index);
            telvo::unload_plugins();
            return TRUE;
        }
        default:
            return TRUE;
    }
}
