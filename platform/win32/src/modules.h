// Library entry points that the loader calls (modules.cpp) and the thread-exit hook that
// calls them for an ending thread.
#pragma once

#include <string>
#include <vector>

#include "k719sim/win32_control.h"
#include "windows.h"

namespace sim::win32 {

// Calls every attached library's entry point with DLL_THREAD_DETACH for the calling thread,
// which is ending (the thread-exit hook of tls.cpp, armed by the thread's first use of
// thread-local storage).
void run_thread_detach();

// While a LoadLibrary call runs in this thread, an entry point that refuses the process attach
// is reported to it instead of ending the process.
void begin_dynamic_load();
// True when an entry point refused its attach since begin_dynamic_load.
bool end_dynamic_load();

// The platform's own libraries that the loader serves without a file (ntdll.cpp).
struct PlatformModule {
    std::string file_name;  // folded
    std::vector<ProvidedExport> exports;
};
const std::vector<PlatformModule> &platform_modules();

}  // namespace sim::win32
