// The registry of the machine the program uses, under the registry API, the device installation
// API and the registry editor: the machine host's, reached over its socket, when the program uses
// the machine host; else the store of the state directory, which the machine booted in this
// process reads too. Every operation gives a Win32 error code; a host that cannot be reached gives
// ERROR_DEVICE_NOT_CONNECTED; a change that could not be saved, ERROR_REGISTRY_IO_FAILED.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "k719sim/registry_store.h"
#include "windows.h"

namespace sim::win32 {

struct RegistryAccess {
    LSTATUS (*key_exists)(std::string_view path);
    // Creates the key with its parents.
    LSTATUS (*create_key)(std::string_view path);
    // The names of the direct subkeys, in the order of their names (none for a missing key).
    LSTATUS (*subkeys)(std::string_view path, std::vector<std::string> *names);
    LSTATUS (*get_value)(std::string_view path, std::string_view name, sim::registry::Value *value);
    // ERROR_KEY_DELETED when the key does not exist.
    LSTATUS (*set_value)(std::string_view path, std::string_view name, const sim::registry::Value &value);
    LSTATUS (*delete_value)(std::string_view path, std::string_view name);
};

const RegistryAccess &registry_access();
const RegistryAccess &host_registry();

}  // namespace sim::win32
