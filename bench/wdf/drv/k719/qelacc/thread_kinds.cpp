#include "thread_kinds.h"

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace qelacc_bench {
namespace {

ThreadKinds::Use &kind_of(ThreadKinds &k, const std::string &name) {
    if (name == "k719 can bus") return k.bus;
    if (name == "k719 system") return k.system;
    if (name == "k719 interrupt" || name == "k719 engine") return k.board;
    return k.application;
}

ThreadKinds::Use minus(const ThreadKinds::Use &a, const ThreadKinds::Use &b) {
    return {a.cpu_ns - b.cpu_ns, a.wakeups - b.wakeups};
}

}  // namespace

ThreadKinds ThreadKinds::now() {
    ThreadKinds k;
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return k;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(base + "/comm"), name);
        uint64_t on_cpu_ns = 0;
        std::ifstream(base + "/schedstat") >> on_cpu_ns;
        uint64_t voluntary = 0;
        std::ifstream status(base + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                std::istringstream(line.substr(24)) >> voluntary;
                break;
            }
        }
        Use &use = kind_of(k, name);
        use.cpu_ns += on_cpu_ns;
        use.wakeups += voluntary;
    }
    closedir(dir);
    return k;
}

ThreadKinds ThreadKinds::operator-(const ThreadKinds &earlier) const {
    ThreadKinds d;
    d.bus = minus(bus, earlier.bus);
    d.system = minus(system, earlier.system);
    d.board = minus(board, earlier.board);
    d.application = minus(application, earlier.application);
    return d;
}

std::string ThreadKinds::per_frame(uint64_t frames) const {
    if (frames == 0) return "no frames";
    const double f = static_cast<double>(frames);
    char line[240];
    const auto cpu = [f](const Use &u) { return static_cast<double>(u.cpu_ns) / 1000.0 / f; };
    const auto wakes = [f](const Use &u) { return static_cast<double>(u.wakeups) / f; };
    std::snprintf(line, sizeof line, "buses %.2f / %.3f, system threads %.2f / %.3f, boards %.2f / %.3f, "
                  "application %.2f / %.3f", cpu(bus), wakes(bus), cpu(system), wakes(system), cpu(board),
                  wakes(board), cpu(application), wakes(application));
    return line;
}

}  // namespace qelacc_bench
