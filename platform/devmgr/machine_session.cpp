#include "machine_session.h"

#include "k719sim/machine.h"

namespace devmgr {

int32_t start_machine() { return sim::machine::boot(); }

std::vector<std::string> board_instances() {
    constexpr std::string_view kEnumKey = "Machine\\System\\CurrentControlSet\\Enum\\";
    std::vector<std::string> out;
    for (size_t slot = 0; slot < sim::machine::board_count(); ++slot) {
        std::string instance = sim::machine::board_instance_key(slot);
        if (instance.rfind(kEnumKey, 0) == 0) instance.erase(0, kEnumKey.size());
        out.push_back(instance);
    }
    return out;
}

void stop_machine() { sim::machine::shutdown(); }

}  // namespace devmgr
