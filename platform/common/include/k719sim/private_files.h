// Files of a machine's state, which other users of the computer must neither plant nor redirect:
// a directory is trusted only when the user owns it, nobody else may write it, and nobody else
// may move it (rename it, or a directory above it, and put one of theirs in its place): no
// directory above it is another user's, and none that others may write lacks the sticky bit.
// Its files are opened through the directory's descriptor without following a symbolic link. A
// directory that is not trusted is refused, never changed to make it pass.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sim::files {

// A directory opened for its files, when it can be trusted.
class TrustedDir {
public:
    // Opens the directory (a symbolic link to one is followed) and checks the directory itself.
    // With `create`, a directory that does not exist is made, with its missing parents, mode 0700.
    explicit TrustedDir(const std::filesystem::path &dir, bool create = false);
    // The subdirectory `name` of a trusted directory, opened through it (not through a symbolic
    // link) and checked as a directory itself is; the parent's check stands for those above.
    TrustedDir(const TrustedDir &parent, const char *name);
    ~TrustedDir();
    TrustedDir(TrustedDir &&other) noexcept;
    TrustedDir &operator=(TrustedDir &&other) noexcept;
    TrustedDir(const TrustedDir &) = delete;
    TrustedDir &operator=(const TrustedDir &) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    // The descriptor while the object lives; -1 when the directory was refused.
    int fd() const { return fd_; }
    const std::filesystem::path &path() const { return path_; }
    // Why the directory was refused, naming it ("/tmp/x: it may be written by other users (mode
    // 1777)", "/srv/x/k719: the directory /srv/x above it may be written by other users (mode
    // 0777)"); empty when it was not.
    const std::string &problem() const { return problem_; }
    // Whether the directory was looked at and found open to others (or not the user's); false
    // also when it could not be opened at all (it is not there, or no descriptor was left).
    bool distrusted() const { return distrusted_; }

private:
    // Keeps the open directory, or refuses it (and closes it) for the reason given.
    void adopt(int fd, const std::string &why);

    int fd_ = -1;
    bool distrusted_ = false;
    std::filesystem::path path_;
    std::string problem_;
};

// Makes the directory and its missing parents with mode 0700; what exists is left as it is.
// False with errno when a part could not be made.
bool make_directories(const std::filesystem::path &dir);

// Opens the file `name` of the directory without following a symbolic link (O_NOFOLLOW and
// O_CLOEXEC are added); a file it creates gets mode 0600. -1 with errno.
int open_file(int dir_fd, const char *name, int flags);

// As open_file, for a file that only the machine makes (a lock file, the host's instance file):
// a symbolic link found in its place is removed and the file made anew.
int open_machine_file(int dir_fd, const char *name, int flags);

// Creates the temporary file `name` of the directory for writing, exclusively: whatever stood
// under the name (a file left by a crash, a link someone planted) is removed first, never written
// through. -1 with errno (a directory in its place stays and fails the call).
int create_temporary(int dir_fd, const char *name);

// Writes the text into a new temporary file `temporary` and puts that in place of `name` once it
// is on the disk, so that a reader sees the old file or the new one, never a part. False with
// errno; the temporary file is then gone.
bool replace_file(int dir_fd, const char *name, const char *temporary, std::string_view text);

// The whole text of the file `name` of the directory (not through a symbolic link); false with
// errno when it cannot be read.
bool read_file(int dir_fd, const char *name, std::string *text);

}  // namespace sim::files
