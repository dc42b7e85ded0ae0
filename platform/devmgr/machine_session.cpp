#include "machine_session.h"

#include "k719sim/machine.h"
#include "k719sim/registry_store.h"

namespace devmgr {

std::string driver_service() {
    const std::string path = sim::registry::narrow(sim::machine::kServicePath);
    return path.substr(path.find_last_of('\\') + 1);
}

void stop_machine() { sim::machine::shutdown(); }

}  // namespace devmgr
