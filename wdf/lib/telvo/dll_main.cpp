// The library's entry point, called by the platform's loader at load and unload and when a
// thread ends.
#include "library.h"
#include "thread_overlapped.h"

namespace telvo {
std::atomic<DWORD> g_tls_index{TLS_OUT_OF_INDEXES};
}  // namespace telvo

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD fdwReason, LPVOID) {
    using telvo::g_tls_index;
    switch (fdwReason) {
        case DLL_PROCESS_ATTACH: {
            const DWORD index = TlsAlloc();
            if (index == TLS_OUT_OF_INDEXES) return FALSE;
            g_tls_index.store(index, std::memory_order_release);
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
            return TRUE;
        }
        default:
            return TRUE;
    }
}
