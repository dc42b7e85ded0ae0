// The registry of the state directory's store, and the choice between it and the machine host's.
#include "k719sim/registry_access.h"

#include "handle_table.h"
#include "k719sim/win32_control.h"

namespace sim::win32 {
namespace {

using sim::registry::machine_store;
using sim::registry::Outcome;

// The refusal code is a parameter because a refusal means something else in each operation:
// ERROR_INVALID_PARAMETER for a key that is not created, ERROR_KEY_DELETED for a value that is not
// set, ERROR_FILE_NOT_FOUND for a value that is not deleted.
LSTATUS error_of(Outcome outcome, LSTATUS refused) {
    return outcome.pick<LSTATUS>(ERROR_SUCCESS, refused, ERROR_REGISTRY_IO_FAILED);
}

LSTATUS key_exists(std::string_view path) {
    return machine_store().key_exists(path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS create_key(std::string_view path) {
    return error_of(machine_store().create_key(path), ERROR_INVALID_PARAMETER);
}

// Reports success whatever the path, so the result alone does not tell a missing key from one
// without subkeys; key_exists answers that.
LSTATUS subkeys(std::string_view path, std::vector<std::string> *names) {
    *names = machine_store().subkeys(path);
    return ERROR_SUCCESS;
}

// *value is written only on success; a missing value leaves it as it was.
LSTATUS get_value(std::string_view path, std::string_view name, sim::registry::Value *value) {
    auto found = machine_store().get_value(path, name);
    if (!found) return ERROR_FILE_NOT_FOUND;
    *value = std::move(*found);
    return ERROR_SUCCESS;
}

LSTATUS set_value(std::string_view path, std::string_view name, const sim::registry::Value &value) {
    return error_of(machine_store().set_value(path, name, value), ERROR_KEY_DELETED);
}

LSTATUS delete_value(std::string_view path, std::string_view name) {
    return error_of(machine_store().delete_value(path, name), ERROR_FILE_NOT_FOUND);
}

constexpr RegistryAccess kLocal{
    .key_exists = key_exists,
    .create_key = create_key,
    .subkeys = subkeys,
    .get_value = get_value,
    .set_value = set_value,
    .delete_value = delete_value,
};

}  // namespace

// The choice is made anew at each call, so a reference kept by a caller does not follow a later
// change of machine.
const RegistryAccess &registry_access() {
    // As for device files: a machine of the process's own wins over the host.
    return machine_host_used() && !has_own_machine() ? host_registry() : kLocal;
}

}  // namespace sim::win32
