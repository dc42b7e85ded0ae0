#include "host_background.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace sim::host {
namespace {

// What the background process writes to its stderr once it listens; its words never hold it.
constexpr char kReady = '\0';
// A machine that has not come up in this time is reported as such (it may still come up later).
constexpr auto kReadyBound = std::chrono::seconds(60);

bool g_waited_for = false;  // a first process waits for ready()

// The first process: passes on what the host says and ends with its outcome.
[[noreturn]] void wait_for(int words, pid_t host, const std::filesystem::path &state_dir) {
    const auto deadline = std::chrono::steady_clock::now() + kReadyBound;
    bool said = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd input{words, POLLIN, 0};
        const int polled = left.count() > 0 ? ::poll(&input, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
            std::fprintf(stderr, "k719-machine: the machine of %s did not start within %lld s\n", state_dir.c_str(),
                         static_cast<long long>(kReadyBound.count()));
            ::_exit(1);
        }
        char text[4096];
        const ssize_t n = ::read(words, text, sizeof text);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const char *end = static_cast<const char *>(std::memchr(text, kReady, static_cast<size_t>(n)));
        const size_t length = end ? static_cast<size_t>(end - text) : static_cast<size_t>(n);
        if (length) {
            said = true;
            [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, length);
        }
        if (end) ::_exit(0);
    }
    // The host ended before it listened.
    if (!said) {
        int status = 0;
        while (::waitpid(host, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status))
            std::fprintf(stderr, "k719-machine: the host of %s ended by signal %d before it listened\n", state_dir.c_str(),
                         WTERMSIG(status));
        else
            std::fprintf(stderr, "k719-machine: the host of %s ended before it listened\n", state_dir.c_str());
    }
    ::_exit(1);
}

}  // namespace

void go_to_background(const std::filesystem::path &state_dir) {
    int words[2];
    if (::pipe2(words, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "k719-machine: cannot go to the background: %s\n", std::strerror(errno));
        ::_exit(1);
    }
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "k719-machine: cannot go to the background: %s\n", std::strerror(errno));
        ::_exit(1);
    }
    if (child > 0) {
        ::close(words[1]);
        wait_for(words[0], child, state_dir);
    }
    ::close(words[0]);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ::dup2(words[1], STDERR_FILENO);
    ::close(words[1]);
    g_waited_for = true;
}

void ready() {
    if (!g_waited_for) return;
    g_waited_for = false;
    std::fflush(stderr);
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, &kReady, 1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
}

}  // namespace sim::host
