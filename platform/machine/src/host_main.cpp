// k719-machine: the simulated computer of one state directory, which every program of that
// directory reaches through the user-mode stand-in. It boots the machine (registry, event log,
// boards and their flash, the driver), serves the programs, and leaves after its last program
// has gone and the idle time has passed, shutting the machine down as a computer does.
//
//   k719-machine [--state-dir DIR] [--idle-seconds N] [--foreground] [--no-wire-time]
//   k719-machine [--state-dir DIR] --stop
//   k719-machine [--state-dir DIR] --event-log
//
// Without --foreground it goes to the background at once; the process that started it ends once
// the host listens (exit code 0), or with the failure's words and exit code 1. --foreground keeps
// it in the terminal with the driver's debug output. --stop shuts down the host of the state directory and waits
// until it has gone. --event-log prints the machine's event log, an entry a line, with the
// driver's message texts. The idle time is also taken from $K719_MACHINE_IDLE_SECONDS (default 5).
// --no-wire-time lets frames cross the buses without their time on the wire, so that benchmarks
// see what the machine itself costs.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host_background.h"
#include "host_event_log.h"
#include "host_server.h"
#include "k719sim/host_socket.h"
#include "k719sim/machine.h"
#include "k719sim/state_dir.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

struct Options {
    std::filesystem::path state_dir;
    double idle_seconds = 5;
    bool foreground = false;
    bool stop = false;
    bool event_log = false;
    bool wire_time = true;
};

int usage() {
    std::fprintf(stderr,
                 "usage: k719-machine [--state-dir DIR] [--idle-seconds N] [--foreground] [--no-wire-time]\n"
                 "       k719-machine [--state-dir DIR] --stop\n"
                 "       k719-machine [--state-dir DIR] --event-log\n");
    return 2;
}

bool parse_seconds(const char *text, double *seconds) {
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (!text[0] || *end || !(v >= 0) || v > 86400) return false;
    *seconds = v;
    return true;
}

const std::string kInstanceName = sim::host::instance_file({}).string();
const std::string kSocketName = sim::host::socket_file({}).string();

// Another host holds the instance lock while it runs; its process number is in the file.
pid_t running_host(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    return n > 0 ? static_cast<pid_t>(std::atoi(text)) : 0;
}

int stop_host(const sim::files::TrustedDir &dir) {
    const int fd = sim::files::open_file(dir.fd(), kInstanceName.c_str(), O_RDWR);
    if (fd < 0) return 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;  // none runs
    const pid_t pid = running_host(fd);
    if (pid > 0) ::kill(pid, SIGTERM);
    // The host lets go of the lock as it exits, after the machine shut down.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "k719-machine: the host of %s (process %d) did not stop\n", dir.path().c_str(), pid);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// The host may open as many files as the user's hard limit lets it: each program's thread is a
// connection. Returns the limit it has.
uint64_t raise_file_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
    if (files.rlim_cur != files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    return files.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(files.rlim_cur);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (const char *idle = std::getenv("K719_MACHINE_IDLE_SECONDS"); idle && *idle && !parse_seconds(idle, &o.idle_seconds))
        return usage();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--foreground") {
            o.foreground = true;
        } else if (a == "--no-wire-time") {
            o.wire_time = false;
        } else if (a == "--stop") {
            o.stop = true;
        } else if (a == "--event-log") {
            o.event_log = true;
        } else if (a == "--state-dir" && i + 1 < argc) {
            o.state_dir = argv[++i];
        } else if (a == "--idle-seconds" && i + 1 < argc) {
            if (!parse_seconds(argv[++i], &o.idle_seconds)) return usage();
        } else {
            return usage();
        }
    }
    ::umask(077);
    if (!o.state_dir.empty()) sim::set_state_dir(o.state_dir);
    // The state directory must be the user's alone: whoever else may write it could plant the
    // registry (the plug-ins programs load), the socket or links where the host writes. One that
    // is not is refused as it is; a new one is made private.
    // It is opened once, and the host keeps it: every file of the machine is reached through it,
    // whatever its path names later.
    const std::shared_ptr<const sim::files::TrustedDir> opened = sim::open_state_dir();
    const sim::files::TrustedDir &trusted = *opened;
    if (!trusted || !sim::keep_state_dir()) {
        std::fprintf(stderr, "k719-machine: %s\n", sim::state_dir_refusal(trusted).c_str());
        return 1;
    }
    const std::filesystem::path dir = trusted.path();
    if (o.stop) return stop_host(trusted);
    if (o.event_log) return sim::host::print_event_log();
    const uint64_t files = raise_file_limit();

    const int instance = sim::files::open_machine_file(trusted.fd(), kInstanceName.c_str(), O_RDWR | O_CREAT);
    if (instance < 0) {
        std::fprintf(stderr, "k719-machine: cannot lock %s: %s\n", sim::host::instance_file(dir).c_str(),
                     std::strerror(errno));
        return 1;
    }
    // A host that still holds the lock but no longer answers is shutting its machine down: this
    // one boots once that machine is saved.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::flock(instance, LOCK_EX | LOCK_NB) != 0) {
        const int probe = sim::host::connect_host(trusted.fd());
        if (probe >= 0 || std::chrono::steady_clock::now() > give_up) {
            if (probe >= 0) ::close(probe);
            std::fprintf(stderr, "k719-machine: a host of %s runs already (process %d)\n", dir.c_str(),
                         running_host(instance));
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (o.foreground) {
        ::setenv("K719_DBGPRINT", "stderr", 0);
    } else {
        sim::host::go_to_background(dir);
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(instance, 0) != 0 || ::pwrite(instance, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        std::fprintf(stderr, "k719-machine: cannot write %s: %s\n", sim::host::instance_file(dir).c_str(),
                     std::strerror(errno));
        return 1;
    }

    // Signals that end the host are taken by the main loop below; no other thread sees them.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    sim::machine::Config config;
    config.driver_entry = DriverEntry;
    config.boards_from_state_dir = true;
    config.wire_time = o.wire_time;
    sim::machine::install(config);
    const NTSTATUS booted = sim::machine::boot();
    if (o.foreground)
        std::fprintf(stderr, "k719-machine: the machine of %s runs with %zu board(s) (driver start 0x%08X)\n",
                     dir.c_str(), sim::machine::board_count(), static_cast<unsigned>(booted));

    sim::host::Server server(trusted.fd(), sim::host::Server::connections_within(files));
    if (!server.start()) {
        std::fprintf(stderr, "k719-machine: cannot listen on %s: %s\n", sim::host::socket_file(dir).c_str(),
                     std::strerror(errno));
        sim::machine::uninstall();
        return 1;
    }
    sim::host::ready();

    const auto idle = std::chrono::duration<double>(o.idle_seconds);
    // The program that started the host connects once it has heard that the host listens: until
    // a program came, a host waits at least this long, so that a short idle time does not end it
    // before its first program is in.
    const auto first_idle = std::max<std::chrono::duration<double>>(idle, std::chrono::seconds(30));
    bool dir_gone = false;
    for (;;) {
        timespec tick{0, 50'000'000};
        const int signal = sigtimedwait(&ending, nullptr, &tick);
        if (signal > 0) break;
        if (server.programs() == 0 &&
            std::chrono::steady_clock::now() - server.idle_since() >= (server.reached() ? idle : first_idle))
            break;
        // A state directory removed under the host (a test's, say) leaves nothing to serve or save.
        struct stat st {};
        if (::fstatat(trusted.fd(), kSocketName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            dir_gone = true;
            break;
        }
        // One that was renamed (or another put in its place) is no longer the machine its path
        // names, where the next program looks for it: the machine shuts down at once, saving into
        // the directory it has open, and that program starts a host of its own.
        if (!sim::named_by_its_path(trusted)) {
            if (o.foreground)
                std::fprintf(stderr, "k719-machine: %s no longer names the machine's directory\n", dir.c_str());
            break;
        }
    }
    if (dir_gone) ::_exit(0);
    if (o.foreground) std::fprintf(stderr, "k719-machine: shutting the machine of %s down\n", dir.c_str());
    server.stop();
    sim::machine::uninstall();  // final power-down, driver unload; the machine's state is saved
    ::close(instance);
    return 0;
}
