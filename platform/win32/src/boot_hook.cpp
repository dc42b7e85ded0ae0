#include <atomic>

#include "handle_table.h"
#include "k719sim/win32_control.h"
#include "k719sim/mutex.h"

namespace sim::win32 {
namespace {
// Made on first use: a machine installed from another file's static initialiser sets the hook
// before this file's own globals would be constructed (and would then be wiped).
struct Boot {
    sim::Mutex lock;  // held while the hook runs, so that concurrent opens wait for the boot
    BootHook hook K719_GUARDED_BY(lock);
    bool called K719_GUARDED_BY(lock) = false;
    std::atomic<bool> has_hook{false};  // read without the lock, which a boot holds for long
};
Boot &boot() {
    static Boot *b = new Boot;  // never destroyed: threads may open devices during exit
    return *b;
}
thread_local bool t_booting = false;
}  // namespace

void set_boot_hook(BootHook hook) {
    Boot &b = boot();
    sim::LockGuard<sim::Mutex> guard(b.lock);
    b.hook = std::move(hook);
    b.called = false;
    b.has_hook.store(static_cast<bool>(b.hook), std::memory_order_release);
}

bool has_own_machine() { return t_booting || boot().has_hook.load(std::memory_order_acquire); }

bool boot_if_needed() {
    if (t_booting) return true;  // the machine opens devices while it boots
    Boot &b = boot();
    sim::LockGuard<sim::Mutex> guard(b.lock);
    if (!b.hook) return false;
    if (b.called) return true;
    b.called = true;
    t_booting = true;
    b.hook();
    t_booting = false;
    return true;
}

}  // namespace sim::win32
