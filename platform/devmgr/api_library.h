// The API library in the device manager's process: telvo's objects over the program's platform,
// loaded from beside the program (or, installed, from the library directory's k719/) and given to the process as "telvo.dll", where the provider
// looks for it by name.
#pragma once

#include <string>

namespace devmgr {

// An error text when the library could not be loaded; the pages then show what they show without it.
std::string provide_api_library();

}  // namespace devmgr
