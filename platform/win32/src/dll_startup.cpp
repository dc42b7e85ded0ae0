// The startup object of a shared library with an entry point, in place of the platform's
// library startup: the library's DllMain is attached when the library is loaded and detached
// when it is unloaded, and it sees the thread detach of every ending thread in between.
#include <dlfcn.h>

#include "k719sim/win32_control.h"
#include "windows.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

namespace {

HINSTANCE this_library() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&this_library), &info) == 0) return nullptr;
    return static_cast<HINSTANCE>(info.dli_fbase);
}

// DllMain takes the platform's types; the loader's list keeps entry points by their plain shape.
sim::win32::ModuleEntry entry_point() { return reinterpret_cast<sim::win32::ModuleEntry>(&DllMain); }

__attribute__((constructor)) void library_loaded() { sim::win32::attach_module(this_library(), entry_point()); }

__attribute__((destructor)) void library_unloaded() { sim::win32::detach_module(this_library()); }

}  // namespace
