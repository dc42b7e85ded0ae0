#include <mutex>

#include "handle_table.h"
#include "k719sim/win32_control.h"

namespace sim::win32 {
namespace {
std::mutex g_lock;  // held while the hook runs, so that concurrent opens wait for the boot
BootHook g_hook;
bool g_called = false;
thread_local bool t_booting = false;
}  // namespace

void set_boot_hook(BootHook hook) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_hook = std::move(hook);
    g_called = false;
}

void boot_if_needed() {
    if (t_booting) return;  // the machine opens devices while it boots
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_called || !g_hook) return;
    g_called = true;
    t_booting = true;
    g_hook();
    t_booting = false;
}

}  // namespace sim::win32
