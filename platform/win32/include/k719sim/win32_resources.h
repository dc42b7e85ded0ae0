// The resource tables of the modules of the process (k719rc.h), for the parts of the stand-in
// that create windows from them (the user-interface stand-in).
#pragma once

#include "k719rc.h"

namespace sim::win32 {

// The table of the module with that instance handle, or null.
const K719_RC_MODULE *module_resources(const void *instance);
const K719_RC_DIALOG *find_dialog(const void *instance, unsigned id);
const K719_RC_IMAGE *find_image(const void *instance, unsigned id, unsigned type);
// The string with the id, or null.
const char *find_string(const void *instance, unsigned id);

}  // namespace sim::win32
