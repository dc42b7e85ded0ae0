// The users of the tests of what one user of a computer may do to another's machine. A test that
// runs as root acts as an unprivileged user: root may write where a user may not, so a planted
// link or a foreign directory shows what it does to a user only when a user meets it.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace k719_test {

struct User {
    uid_t uid;
    gid_t gid;
};

// The user a test acts as: the test's own, or when it runs as root an unprivileged user of the
// user database (the first with a number from 1000 up, below nobody's). Empty when root finds
// none.
inline std::optional<User> acting_user() {
    if (::geteuid() != 0) return User{::geteuid(), ::getegid()};
    std::optional<User> found;
    ::setpwent();
    while (const passwd *entry = ::getpwent()) {
        if (entry->pw_uid >= 1000 && entry->pw_uid < 65534) {
            found = User{entry->pw_uid, entry->pw_gid};
            break;
        }
    }
    ::endpwent();
    return found;
}

// A user other than the acting one, who plants what the acting user meets: nobody. Empty when
// the database has no nobody or the test cannot act for another user (it does not run as root).
inline std::optional<User> stranger() {
    if (::geteuid() != 0) return std::nullopt;
    const passwd *entry = ::getpwnam("nobody");
    if (!entry) return std::nullopt;
    return User{entry->pw_uid, entry->pw_gid};
}

// The program found in the directories of PATH; empty when it is in none.
inline std::string program_in_path(std::string_view name) {
    const char *path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

// The program and its arguments as the user starts them: through setpriv when the user is not
// the test's own. Empty when setpriv is needed and not found.
inline std::vector<std::string> command_as(const User &user, const std::string &program,
                                           const std::vector<std::string> &args = {}) {
    std::vector<std::string> command;
    if (user.uid != ::geteuid()) {
        const std::string setpriv = program_in_path("setpriv");
        if (setpriv.empty()) return {};
        command = {setpriv, "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
                   "--clear-groups"};
    }
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// The same as one shell word list, each word quoted.
inline std::string shell_command_as(const User &user, const std::string &program,
                                    const std::vector<std::string> &args = {}) {
    std::string line;
    for (const std::string &word : command_as(user, program, args)) line += (line.empty() ? "'" : " '") + word + "'";
    return line;
}

// Runs `part` in a child process as the user; its result is the child's exit code (-1 when it
// ended by a signal, 125 when it could not become the user).
template <typename Part>
int run_as(const User &user, Part part) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (user.uid != ::geteuid() &&
            (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0))
            ::_exit(125);
        ::_exit(part());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives the file, directory or link to the user.
inline bool give(const std::filesystem::path &path, const User &user) {
    return ::lchown(path.c_str(), user.uid, user.gid) == 0;
}

}  // namespace k719_test
