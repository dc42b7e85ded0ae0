// What the driver package's installation leaves in the registry for a board it serves: the
// device's description and service, its bus type, and the service key with the driver's image
// and its framework parameters. The device manager and the property pages read them; values
// already there are kept, so a changed or removed value stays as its owner left it.
#include <cstdio>

#include "k719sim/registry_store.h"
#include "machine_internal.h"

namespace sim::machine {
namespace {

constexpr uint32_t kBusPcie = 4;  // BusTypeID of a PCI Express board

// The store path of a service key given as a kernel registry path.
std::string store_path(std::u16string_view kernel_path) {
    std::string path = sim::registry::narrow(kernel_path);
    const std::string prefix = "\\Registry\\";
    if (path.rfind(prefix, 0) == 0) path.erase(0, prefix.size());
    return path;
}

void set_missing(sim::registry::Store &store, const std::string &key, const char *name,
                 const sim::registry::Value &value) {
    if (!store.get_value(key, name)) store.set_value(key, name, value);
}

}  // namespace

void install_board(const BoardSlot &slot, const std::string &instance_key, std::u16string_view service_path) {
    auto &store = sim::registry::machine_store();
    const std::string service = store_path(service_path);
    const size_t slash = service.find_last_of('\\');
    const std::string service_name = slash == std::string::npos ? service : service.substr(slash + 1);

    char description[64];
    std::snprintf(description, sizeof description, "K%X CAN Interface", slot.board.pci.device);
    store.create_key(instance_key);
    set_missing(store, instance_key, "DeviceDesc", sim::registry::Value::sz(sim::registry::widen(description)));
    set_missing(store, instance_key, "Service", sim::registry::Value::sz(sim::registry::widen(service_name)));
    const std::string device_key = instance_key + "\\Device Parameters";
    store.create_key(device_key);
    set_missing(store, device_key, "BusTypeID", sim::registry::Value::dword(kBusPcie));

    store.create_key(service + "\\Parameters\\Wdf");
    sim::registry::Value image =
        sim::registry::Value::sz(sim::registry::widen("System32\\drivers\\" + service_name + ".sys"));
    image.type = sim::registry::kExpandSz;
    set_missing(store, service, "ImagePath", image);
}

}  // namespace sim::machine
