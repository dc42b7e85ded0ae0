// Resource tables of the modules of the process, by instance handle (k719rc.h).
#include <map>

#include "k719sim/win32_control.h"
#include "k719sim/win32_resources.h"
#include "k719sim/mutex.h"

namespace sim::win32 {
namespace {

// Built on first use and never destroyed, like the map below, so a registration may come before
// this file's statics are set up and a lookup may come during process exit.
sim::Mutex &lock() {
    static auto *m = new sim::Mutex();
    return *m;
}
std::map<const void *, const K719_RC_MODULE *> &tables() K719_REQUIRES(lock()) {
    static auto *t = new std::map<const void *, const K719_RC_MODULE *>();
    return *t;
}

}  // namespace

// The lock covers only the map. The table is read after it is released, so a registered table must
// stay in place and unchanged.
const K719_RC_MODULE *module_resources(const void *instance) {
    sim::LockGuard<sim::Mutex> guard(lock());
    auto it = tables().find(instance);
    return it == tables().end() ? nullptr : it->second;
}

// An instance without a table ends the loop at once and gives null, as an unknown id does.
const K719_RC_DIALOG *find_dialog(const void *instance, unsigned id) {
    const K719_RC_MODULE *m = module_resources(instance);
    for (UINT i = 0; m && i < m->dialog_count; ++i)
        if (m->dialogs[i].id == id) return &m->dialogs[i];
    return nullptr;
}

const K719_RC_IMAGE *find_image(const void *instance, unsigned id, unsigned type) {
    const K719_RC_MODULE *m = module_resources(instance);
    for (UINT i = 0; m && i < m->image_count; ++i)
        if (m->images[i].id == id && m->images[i].type == type) return &m->images[i];
    return nullptr;
}

const char *find_string(const void *instance, unsigned id) {
    const K719_RC_MODULE *m = module_resources(instance);
    for (UINT i = 0; m && i < m->string_count; ++i)
        if (m->strings[i].id == id) return m->strings[i].text;
    return nullptr;
}

}  // namespace sim::win32

// Keeps the pointer, not a copy. A second table for the same module replaces the first.
int k719_rc_register(const K719_RC_MODULE *table) {
    void *module = sim::win32::module_of(table);
    sim::LockGuard<sim::Mutex> guard(sim::win32::lock());
    sim::win32::tables()[module] = table;
    return 1;
}
