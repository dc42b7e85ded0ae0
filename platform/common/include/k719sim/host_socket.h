// The socket of a machine host and the framing of its messages (host_protocol.h), shared by the
// host and the programs that talk to it.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "k719sim/host_protocol.h"

namespace sim::host {

// A connected stream socket to the host of the state directory open as `dir_fd` (its socket is
// reached through that descriptor), or -1 with errno set. Nothing is sent on it: it is refused
// (EPERM) unless both the socket file and the process that listens on it are the user's.
int connect_host(int dir_fd);
// The same for the directory that the path names now.
int connect_host(const std::filesystem::path &state_dir);
// The host's listening socket in the directory open as `dir_fd`, private to its user (mode
// 0600); a stale socket file is replaced. -1 with errno set on failure.
int listen_host(int dir_fd);
// The same for the directory that the path names now.
int listen_host(const std::filesystem::path &state_dir);
// Removes the socket file from the directory; false with errno when there was none.
bool remove_socket(int dir_fd);

// Sends one message in one call: the header, the fixed part and the variable bytes. False when
// the peer is gone (or the send timed out, when the socket has a time limit).
bool send_message(int fd, Kind kind, uint64_t id, const void *fixed, size_t fixed_length, const void *data = nullptr,
                  size_t data_length = 0);
// Sends the parts in order, as many calls as it takes; the parts are used up on the way. False
// as send_message gives false.
bool send_parts(int fd, iovec *parts, size_t count);
// Sends what of the parts the socket takes now, in one call that never waits: the bytes sent
// (0 when the socket is full), -1 with errno when the peer is gone.
ssize_t send_now(int fd, const iovec *parts, size_t count);
// Drops the first `bytes` of the parts (those sent already): the parts left and their count.
iovec *skip_sent(iovec *parts, size_t *count, size_t bytes);

// Reads whole messages from a stream socket through a buffer that is kept between calls, so that
// one read usually brings a whole message.
class MessageReader {
public:
    // The buffer keeps `capacity` bytes; it grows for a larger message and shrinks back once that
    // message has been taken.
    explicit MessageReader(size_t capacity = 64 * 1024);
    // The next message: false at the end of the stream, on an error, or when the peer sent what
    // is no message (a length beyond kMaxMessage). The payload stays valid until the next call.
    bool next(int fd, Header *header, const uint8_t **payload);
    // The next message, waiting also for input on `wake` (none when -1) and at most until the
    // deadline: 1 with the message, 0 when `wake` became readable or the deadline passed first,
    // -1 as next() gives false.
    int next(int fd, int wake, std::chrono::steady_clock::time_point deadline, Header *header,
             const uint8_t **payload);
    // The next message when it has come whole, without waiting: 1 with the message, 0 when none
    // is there yet (a part that came is kept), -1 as next() gives false.
    int try_next(int fd, Header *header, const uint8_t **payload);
    // The next message when the buffer holds it whole already, without reading the socket.
    bool buffered(Header *header, const uint8_t **payload);
    // The message after the one taken last, when the buffer holds it whole already, without
    // taking it: the next call gives it again. The payload of the one taken stays valid.
    bool peek(Header *header, const uint8_t **payload) const;

private:
    // 1 with a whole message from the buffer, 0 when it holds none (*need: the bytes the next
    // message needs), -1 for what is no message.
    int take(Header *header, const uint8_t **payload, size_t *need);
    // Reads what the socket has into room at the buffer's end for `need` bytes; its bytes, 0 at
    // the end of the stream, -1 on an error (EAGAIN without waiting).
    ssize_t fill(int fd, size_t need, int flags);

    std::vector<uint8_t> buffer_;
    const size_t capacity_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool drained_ = false;  // the last receive left the socket empty
};

}  // namespace sim::host
