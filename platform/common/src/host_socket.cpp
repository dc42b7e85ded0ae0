#include "k719sim/host_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace sim::host {
namespace {
constexpr char kSocketName[] = "machine.sock";
}  // namespace

std::filesystem::path socket_file(const std::filesystem::path &state_dir) { return state_dir / kSocketName; }
std::filesystem::path instance_file(const std::filesystem::path &state_dir) { return state_dir / "machine.pid"; }
std::filesystem::path start_file(const std::filesystem::path &state_dir) { return state_dir / "machine.start"; }

namespace {

// The address of the socket in the directory, reached through the directory's descriptor: the
// socket of the directory that was opened and checked, whatever its path names meanwhile.
sockaddr_un address_in(int dir_fd) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dir_fd, kSocketName);
    return address;
}

// Whether the socket file is one the user made: a socket of the user's own. (A socket that
// another user bound in the directory would be a machine of theirs, which sees every request and
// answers what it likes.) EPERM for a file of another user; a file of the user's own that is no
// socket is no host (ECONNREFUSED), which a host to be started finds in its way.
bool own_socket(int dir_fd) {
    struct stat st {};
    if (::fstatat(dir_fd, kSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (st.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        errno = ECONNREFUSED;
        return false;
    }
    return true;
}

// Whether the process at the other end runs as the user: the socket file may have been replaced
// between the look at it and the connection.
bool own_peer(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    if (peer.uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    return true;
}

// Calls `use` with the directory opened (not for reading: only to reach its files).
template <typename Use>
int through_directory(const std::filesystem::path &state_dir, Use use) {
    const int dir_fd = ::open(state_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return -1;
    const int fd = use(dir_fd);
    const int error = errno;
    ::close(dir_fd);
    errno = error;
    return fd;
}

}  // namespace

int connect_host(int dir_fd) {
    if (!own_socket(dir_fd)) return -1;
    const sockaddr_un address = address_in(dir_fd);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) error = errno;
    if (!error && !own_peer(fd)) error = errno;
    if (error) {
        if (fd >= 0) ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int connect_host(const std::filesystem::path &state_dir) {
    return through_directory(state_dir, [](int dir_fd) { return connect_host(dir_fd); });
}

int listen_host(int dir_fd) {
    const sockaddr_un address = address_in(dir_fd);
    ::unlinkat(dir_fd, kSocketName, 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int error = fd < 0 ? errno : 0;
    if (!error) {
        // The socket is made private to its owner (mode 0600) as it is bound: a change of its mode
        // afterwards would go by its name, which may no longer be the socket's.
        const mode_t mask = ::umask(0177);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) error = errno;
        ::umask(mask);
    }
    if (!error && ::listen(fd, 64) != 0) error = errno;
    if (error) {
        if (fd >= 0) ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int listen_host(const std::filesystem::path &state_dir) {
    return through_directory(state_dir, [](int dir_fd) { return listen_host(dir_fd); });
}

bool remove_socket(int dir_fd) { return ::unlinkat(dir_fd, kSocketName, 0) == 0; }

bool send_message(int fd, Kind kind, uint64_t id, const void *fixed, size_t fixed_length, const void *data,
                  size_t data_length) {
    Header header{static_cast<uint32_t>(fixed_length + data_length), static_cast<uint16_t>(kind), 0, id};
    iovec parts[3] = {{&header, sizeof header},
                      {const_cast<void *>(fixed), fixed_length},
                      {const_cast<void *>(data), data_length}};
    return send_parts(fd, parts, 3);
}

iovec *skip_sent(iovec *parts, size_t *count, size_t bytes) {
    while (*count > 0 && bytes >= parts->iov_len) {
        bytes -= parts->iov_len;
        ++parts;
        --*count;
    }
    if (*count > 0) {
        parts->iov_base = static_cast<uint8_t *>(parts->iov_base) + bytes;
        parts->iov_len -= bytes;
    }
    return parts;
}

bool send_parts(int fd, iovec *parts, size_t count) {
    // A sendmsg takes at most IOV_MAX parts; the rest go in the next call.
    constexpr size_t kMostParts = 1024;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = std::min(count, kMostParts);
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        parts = skip_sent(parts, &count, static_cast<size_t>(sent));
    }
    return true;
}

ssize_t send_now(int fd, const iovec *parts, size_t count) {
    msghdr message{};
    message.msg_iov = const_cast<iovec *>(parts);
    message.msg_iovlen = count;
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return sent;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

MessageReader::MessageReader(size_t capacity) : buffer_(capacity), capacity_(capacity) {}

int MessageReader::take(Header *header, const uint8_t **payload, size_t *need) {
    const size_t have = end_ - begin_;
    *need = sizeof(Header);
    if (have < sizeof(Header)) return 0;
    std::memcpy(header, buffer_.data() + begin_, sizeof(Header));
    if (header->length > kMaxMessage) return -1;
    *need = sizeof(Header) + header->length;
    if (have < *need) return 0;
    *payload = buffer_.data() + begin_ + sizeof(Header);
    begin_ += *need;
    return 1;
}

ssize_t MessageReader::fill(int fd, size_t need, int flags) {
    const size_t have = end_ - begin_;
    if (begin_ == end_) {
        begin_ = end_ = 0;
        // A large message has been taken: its room goes back.
        if (buffer_.size() > capacity_ && need <= capacity_) std::vector<uint8_t>(capacity_).swap(buffer_);
    } else if (begin_ > 0 && buffer_.size() - begin_ < need) {
        // Room for the rest of the message at the end of the buffer.
        std::memmove(buffer_.data(), buffer_.data() + begin_, have);
        end_ = have;
        begin_ = 0;
    }
    if (buffer_.size() - begin_ < need) buffer_.resize(begin_ + need);
    for (;;) {
        const size_t room = buffer_.size() - end_;
        const ssize_t n = ::recv(fd, buffer_.data() + end_, room, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) end_ += static_cast<size_t>(n);
        drained_ = n >= 0 && static_cast<size_t>(n) < room;
        return n;
    }
}

bool MessageReader::next(int fd, Header *header, const uint8_t **payload) {
    return next(fd, -1, std::chrono::steady_clock::time_point::max(), header, payload) > 0;
}

int MessageReader::next(int fd, int wake, std::chrono::steady_clock::time_point deadline, Header *header,
                        const uint8_t **payload) {
    for (;;) {
        size_t need;
        const int taken = take(header, payload, &need);
        if (taken != 0) return taken;
        // The wait is a poll for input, not a blocking receive: a receive sleeps on the socket's
        // queue, where the peer's reading of this side's messages wakes it for nothing. When the
        // last receive emptied the socket, the next message is not there yet as a rule (the peer
        // waited for this side's answer): the poll comes first, without a receive that finds
        // nothing.
        if (drained_) {
            int timeout = -1;
            if (deadline != std::chrono::steady_clock::time_point::max()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return 0;
                timeout = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
            }
            pollfd ready[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            const int n = ::poll(ready, wake >= 0 ? 2 : 1, timeout);
            if (n < 0 && errno != EINTR) return -1;
            if (n <= 0) continue;
            if (wake >= 0 && (ready[1].revents & POLLIN)) return 0;
            drained_ = false;
        }
        const ssize_t n = fill(fd, need, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
        drained_ = true;
    }
}

bool MessageReader::peek(Header *header, const uint8_t **payload) const {
    const size_t have = end_ - begin_;
    if (have < sizeof(Header)) return false;
    std::memcpy(header, buffer_.data() + begin_, sizeof(Header));
    if (header->length > kMaxMessage || have < sizeof(Header) + header->length) return false;
    *payload = buffer_.data() + begin_ + sizeof(Header);
    return true;
}

bool MessageReader::buffered(Header *header, const uint8_t **payload) {
    size_t need;
    return take(header, payload, &need) > 0;
}

int MessageReader::try_next(int fd, Header *header, const uint8_t **payload) {
    for (;;) {
        size_t need;
        const int taken = take(header, payload, &need);
        if (taken != 0) return taken;
        const ssize_t n = fill(fd, need, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (n <= 0) return -1;
    }
}

}  // namespace sim::host
