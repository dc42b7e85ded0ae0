// Programs of the machine host's tests, started as a user starts them: each with the state
// directory of the test in its environment, its output read line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "k719_test/eventually.h"

extern char **environ;

namespace host_test {

// Every wait of these tests is bounded by this, far above what any of them needs.
inline constexpr auto kBound = std::chrono::seconds(60);

class Program {
public:
    // Starts `path` with the arguments; `env` adds NAME=VALUE entries to the test's environment.
    // With `pipe_bytes` the program's output goes into a pipe that holds only that much: the
    // program stops at its next output once the test leaves that much unread. With `errors_too`
    // its error output is read as its output (else it goes where the test's goes).
    Program(const std::string &path, const std::vector<std::string> &args, const std::vector<std::string> &env,
            int pipe_bytes = 0, bool errors_too = false) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (pipe_bytes > 0) ::fcntl(out[1], F_SETPIPE_SZ, pipe_bytes);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (errors_too) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> argv_text{path};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = env;
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto &mine : env) replaced |= mine.compare(0, name.size() + 1, name + "=") == 0;
            if (!replaced) env_text.push_back(entry);
        }
        std::vector<char *> envp;
        for (auto &e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (out_ >= 0) ::close(out_);
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of output, without its end; false at the end of the output or after kBound.
    bool line(std::string *text) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                *text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            if (!read_some(deadline)) return false;
        }
    }
    // Reads the output up to and including the text; false at the end of the output or after
    // kBound.
    bool until(const std::string &text) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        for (;;) {
            const size_t at = buffer_.find(text);
            if (at != std::string::npos) {
                buffer_.erase(0, at + text.size());
                return true;
            }
            if (!read_some(deadline)) return false;
        }
    }
    // The rest of the output.
    std::string rest() {
        std::string all, l;
        while (line(&l)) all += l + "\n";
        return all + buffer_;
    }
    // The exit code (-1 for a signal); waits at most kBound.
    int wait() {
        if (pid_ <= 0) return status_;
        int status = 0;
        if (!k719_test::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, kBound)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        wait();
    }
    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }

private:
    // Appends what the program wrote next; false at the end of its output or at the deadline.
    bool read_some(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
            return true;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string buffer_;
};

// Whether a host runs for the state directory: it holds the lock of its instance file.
inline bool host_runs(const std::filesystem::path &dir) {
    const int fd = ::open((dir / "machine.pid").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// The process number of the host of the state directory, from its instance file; 0 when none
// runs.
inline pid_t host_pid(const std::filesystem::path &dir) {
    if (!host_runs(dir)) return 0;
    char text[32] = {};
    const int fd = ::open((dir / "machine.pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 ? static_cast<pid_t>(std::atoi(text)) : 0;
}

// The state letter in a stat file of /proc (R, S, T, ...), '?' when it is gone.
inline char process_state_at(const std::filesystem::path &stat) {
    char text[512] = {};
    const int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return '?';
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    const char *end = n > 0 ? std::strrchr(text, ')') : nullptr;  // the name may hold anything
    return end && end[1] == ' ' ? end[2] : '?';
}

// The state letter of a process (R, S, T, ...), '?' when it is gone.
inline char process_state(pid_t pid) { return process_state_at("/proc/" + std::to_string(pid) + "/stat"); }

// Whether every thread of a process has stopped (SIGSTOP reaches the threads one by one: until
// then one of them may still take a message).
inline bool all_threads_stopped(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    bool any = false;
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        const char state = process_state_at(task.path() / "stat");
        if (state != 'T' && state != 't') return false;
        any = true;
    }
    return any && !error;
}

// Waits until the condition holds, at most kBound.
template <typename Condition>
bool eventually(Condition condition) {
    return k719_test::eventually(condition, kBound);
}

}  // namespace host_test
