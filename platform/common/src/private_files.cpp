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
    if (const std::string why = distrust(fd); why.empty()) {
        fd_ = fd;
    } else {
        problem_ = dir.string() + ": " + why;
        distrusted_ = true;
        ::close(fd);
    }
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
