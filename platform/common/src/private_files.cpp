#include "k719sim/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim::files {
namespace {

// Why the open directory cannot be trusted; empty when it can.
std::string distrust(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::string("it cannot be examined (") + std::strerror(errno) + ")";
    if (!S_ISDIR(st.st_mode)) return "it is not a directory";
    char text[160];
    if (st.st_uid != ::geteuid()) {
        std::snprintf(text, sizeof text, "it belongs to user %u, not to this user (%u)",
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
        return text;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        std::snprintf(text, sizeof text, "it may be written by other users (mode %04o)",
                      static_cast<unsigned>(st.st_mode & 07777));
        return text;
    }
    return {};
}

// The directory that the descriptor names, for a message.
std::string name_of(int fd) {
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "(unknown)";
}

// Why a directory above the open directory lets another user take the directory's place (rename
// it, or one above it, and put another there); empty when none does. Another user may when they
// own a directory above (root may do anything anyway), or when others may write one that does not
// have the sticky bit (which keeps entries to their owners). The directories are those the open
// directory has now, looked at through their descriptors, up to the root.
std::string exposed_above(int fd) {
    struct stat below {};
    if (::fstat(fd, &below) != 0) return std::string("it cannot be examined (") + std::strerror(errno) + ")";
    int current = fd;
    std::string why;
    for (;;) {
        const int above = ::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int error = errno;
        if (current != fd) ::close(current);
        if (above < 0) return std::string("the directories above it cannot be examined (") + std::strerror(error) + ")";
        struct stat st {};
        if (::fstat(above, &st) != 0) {
            why = std::string("the directories above it cannot be examined (") + std::strerror(errno) + ")";
        } else if (st.st_dev == below.st_dev && st.st_ino == below.st_ino) {
            ::close(above);  // the root
            return {};
        } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
            char text[160];
            std::snprintf(text, sizeof text, " above it belongs to user %u", static_cast<unsigned>(st.st_uid));
            why = "the directory " + name_of(above) + text;
        } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
            char text[160];
            std::snprintf(text, sizeof text, " above it may be written by other users (mode %04o)",
                          static_cast<unsigned>(st.st_mode & 07777));
            why = "the directory " + name_of(above) + text;
        }
        if (!why.empty()) {
            ::close(above);
            return why;
        }
        below = st;
        current = above;
    }
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

TrustedDir::TrustedDir(const std::filesystem::path &dir, bool create) : path_(dir) {
    if (dir.empty()) {
        problem_ = "no directory given";
        return;
    }
    if (create && !make_directories(dir)) {
        problem_ = dir.string() + ": it cannot be made (" + std::strerror(errno) + ")";
        return;
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        problem_ = dir.string() + ": it cannot be opened (" + std::strerror(errno) + ")";
        return;
    }
    std::string why = distrust(fd);
    if (why.empty()) why = exposed_above(fd);
    adopt(fd, why);
}

TrustedDir::TrustedDir(const TrustedDir &parent, const char *name) : path_(parent.path() / name) {
    if (!parent) {
        problem_ = parent.problem();
        distrusted_ = parent.distrusted();
        return;
    }
    const int fd = ::openat(parent.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        problem_ = path_.string() + ": it cannot be opened (" + std::strerror(errno) + ")";
        return;
    }
    adopt(fd, distrust(fd));
}

void TrustedDir::adopt(int fd, const std::string &why) {
    if (why.empty()) {
        fd_ = fd;
        return;
    }
    problem_ = path_.string() + ": " + why;
    distrusted_ = true;
    ::close(fd);
}

TrustedDir::~TrustedDir() {
    if (fd_ >= 0) ::close(fd_);
}

TrustedDir::TrustedDir(TrustedDir &&other) noexcept
    : fd_(other.fd_),
      distrusted_(other.distrusted_),
      path_(std::move(other.path_)),
      problem_(std::move(other.problem_)) {
    other.fd_ = -1;
}

TrustedDir &TrustedDir::operator=(TrustedDir &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        distrusted_ = other.distrusted_;
        path_ = std::move(other.path_);
        problem_ = std::move(other.problem_);
        other.fd_ = -1;
    }
    return *this;
}

bool make_directories(const std::filesystem::path &dir) {
    std::filesystem::path made;
    for (const auto &part : dir) {
        made /= part;
        if (part == made.root_path() || part.empty()) continue;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

int open_file(int dir_fd, const char *name, int flags) {
    return ::openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int open_machine_file(int dir_fd, const char *name, int flags) {
    int fd = open_file(dir_fd, name, flags);
    if (fd < 0 && errno == ELOOP) {
        if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return -1;  // another process removed it first
        fd = open_file(dir_fd, name, flags);
    }
    return fd;
}

int create_temporary(int dir_fd, const char *name) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL;
    int fd = open_file(dir_fd, name, kFlags);
    if (fd < 0 && errno == EEXIST) {
        if (::unlinkat(dir_fd, name, 0) != 0) return -1;
        fd = open_file(dir_fd, name, kFlags);
    }
    return fd;
}

bool replace_file(int dir_fd, const char *name, const char *temporary, std::string_view text) {
    const int fd = create_temporary(dir_fd, temporary);
    if (fd < 0) return false;
    // A full disk may show only when the data reaches it.
    bool written = write_all(fd, text) && ::fsync(fd) == 0;
    int error = written ? 0 : errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::renameat(dir_fd, temporary, dir_fd, name) == 0) return true;
    if (written) error = errno;
    ::unlinkat(dir_fd, temporary, 0);
    errno = error;
    return false;
}

bool read_file(int dir_fd, const char *name, std::string *text) {
    text->clear();
    const int fd = open_file(dir_fd, name, O_RDONLY);
    if (fd < 0) return false;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return n == 0;
        }
        text->append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace sim::files
