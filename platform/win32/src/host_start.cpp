#include "host_start.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "host_program.h"
#include "k719sim/host_protocol.h"
#include "k719sim/host_socket.h"
#include "k719sim/private_files.h"
#include "k719sim/state_dir.h"

namespace sim::win32::host_start {
namespace {

using namespace sim::host;

constexpr auto kStartBound = std::chrono::seconds(30);

// Starts the host, which goes to the background once it listens, with none of the program's
// files, so that a pipe the program writes to ends when the program ends. False when it did not
// start: no such program, or it failed, and then its words go to the program's stderr.
bool start_host(const std::filesystem::path &program, const std::filesystem::path &state_dir) {
    const std::string path = program.string(), dir = state_dir.string();
    const char *argv[] = {"k719-machine", "--state-dir", dir.c_str(), nullptr};
    int words[2];
    if (::pipe2(words, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(words[0]);
        ::close(words[1]);
        return false;
    }
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        ::dup2(words[1], 2);
        ::close_range(3, ~0u, 0);
        if (path.find('/') != std::string::npos)
            ::execv(path.c_str(), const_cast<char *const *>(argv));
        else
            ::execvp(path.c_str(), const_cast<char *const *>(argv));
        ::_exit(127);
    }
    ::close(words[1]);
    // The host's first process says what went wrong, if anything, and ends.
    std::string said;
    char text[1024];
    for (ssize_t n; (n = ::read(words[0], text, sizeof text)) != 0;) {
        if (n > 0) said.append(text, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(words[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        host_program::report("k719: cannot run the machine host " + path);
    } else {
        while (!said.empty() && said.back() == '\n') said.pop_back();
        host_program::report("k719: the machine host " + path + " of " + dir + " did not start" +
                             (said.empty() ? "" : ":\n" + said));
    }
    return false;
}

// Says once why the program reaches no host.
void refuse(std::string *refusal, const std::string &why) {
    if (*refusal == why) return;
    *refusal = why;
    std::fprintf(stderr, "k719: %s\n", why.c_str());
}

}  // namespace

int connect_or_start(const sim::files::TrustedDir &dir, const std::filesystem::path &program, std::string *refusal) {
    if (!dir) {
        refuse(refusal, sim::state_dir_refusal(dir));
        return -1;
    }
    const std::filesystem::path &state_dir = dir.path();
    int fd = connect_host(dir.fd());
    if (fd >= 0) return fd;
    if (errno == EPERM) {
        refuse(refusal, "the machine socket " + socket_file(state_dir).string() +
                            " or the process that listens on it belongs to another user");
        return -1;
    }
    const int lock =
        sim::files::open_machine_file(dir.fd(), start_file(state_dir).filename().c_str(), O_RDWR | O_CREAT);
    if (lock < 0) return -1;
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    fd = connect_host(dir.fd());
    if (fd < 0) {
        const auto host = host_program::find(program, state_dir);
        const bool started = !host.empty() && start_host(host, state_dir);
        // A host that started listens; one that found another host of the directory running lets
        // it answer, which it does once its machine runs.
        const auto deadline = std::chrono::steady_clock::now() + (started ? kStartBound : std::chrono::seconds(0));
        auto pause = std::chrono::microseconds(200);
        while (started && (fd = connect_host(dir.fd())) < 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(50'000));
        }
        if (started && fd < 0)
            host_program::report("k719: the machine host " + host.string() + " did not answer for " + state_dir.string());
    }
    ::close(lock);
    return fd;
}

}  // namespace sim::win32::host_start
