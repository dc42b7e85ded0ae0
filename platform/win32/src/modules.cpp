// The loader's list of libraries with an entry point, under one loader lock as on the platform:
// attach, detach and the thread detach of an ending thread never run at the same time.
#include "modules.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "k719sim/win32_control.h"
#include "k719sim/mutex.h"

static_assert(sizeof(HINSTANCE) == sizeof(void *));

namespace sim::win32 {
namespace {

struct Module {
    ModuleInstance instance;
    ModuleEntry entry;
};

// Ending threads of the stand-in may run after static destructors: these live forever.
sim::RecursiveMutex &loader_lock() {
    static auto *m = new sim::RecursiveMutex();
    return *m;
}
std::vector<Module> &modules() {
    static auto *v = new std::vector<Module>();
    return *v;
}

thread_local int t_dynamic_loads = 0;
thread_local bool t_refused = false;

}  // namespace

void run_thread_detach() {
    sim::LockGuard<sim::RecursiveMutex> guard(loader_lock());
    const std::vector<Module> now = modules();
    for (const Module &m : now) m.entry(m.instance, DLL_THREAD_DETACH, nullptr);
}

void begin_dynamic_load() {
    ++t_dynamic_loads;
    t_refused = false;
}

bool end_dynamic_load() {
    --t_dynamic_loads;
    bool refused = t_refused;
    t_refused = false;
    return refused;
}

bool attach_module(ModuleInstance instance, ModuleEntry entry) {
    sim::LockGuard<sim::RecursiveMutex> guard(loader_lock());
    if (!entry(instance, DLL_PROCESS_ATTACH, nullptr)) {
        entry(instance, DLL_PROCESS_DETACH, nullptr);
        if (t_dynamic_loads > 0) {
            t_refused = true;
            return false;
        }
        // A library that the program was linked with refused to start: the process cannot run.
        std::fputs("The application was unable to start correctly: a library refused its process attach.\n", stderr);
        std::_Exit(EXIT_FAILURE);
    }
    modules().push_back(Module{instance, entry});
    return true;
}

void detach_module(ModuleInstance instance) {
    sim::LockGuard<sim::RecursiveMutex> guard(loader_lock());
    auto &list = modules();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->instance == instance) {
            ModuleEntry entry = it->entry;
            list.erase(it);
            entry(instance, DLL_PROCESS_DETACH, nullptr);
            return;
        }
    }
}

}  // namespace sim::win32
