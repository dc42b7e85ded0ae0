// The machine host's server: the connections of the programs of a state directory, their open
// files, and their requests into the machine's I/O manager (host_protocol.h says what travels).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include "k719sim/mutex.h"

namespace sim::host {

class MessageReader;

class Server {
public:
    // Serves at most `max_connections` connections at once (see connections_within), on the socket
    // of the state directory open as `dir_fd` (kept open while the server lives).
    Server(int dir_fd, size_t max_connections);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // The connections a host may serve with `files` descriptors.
    static size_t connections_within(uint64_t files);

    // Listens on the state directory's socket and serves connections in threads of their own;
    // false with errno when the socket cannot be made.
    bool start();
    // Programs connected now.
    size_t programs() const;
    // The time the last program went (or the start, when none came yet).
    std::chrono::steady_clock::time_point idle_since() const;
    // Whether a program has come since the start.
    bool reached() const;
    // Stops listening, ends every connection (their files are closed as for ended programs) and
    // waits for the connection threads.
    void stop();

    // A program and one of its connections (host_connection.h).
    struct Process;
    struct Connection;

private:
    void accept_loop();
    void refuse(int fd, pid_t pid, const std::string &words);
    bool pause(std::chrono::milliseconds *wait);
    bool greet(const std::shared_ptr<Connection> &connection, MessageReader &reader);
    void serve(std::shared_ptr<Connection> connection);
    void process_ended(const std::shared_ptr<Process> &process);

    const int dir_fd_;
    const size_t max_connections_;
    int listen_fd_ = -1;
    int spare_fd_ = -1;  // given up to refuse a connection in words when no descriptor is left
    std::thread *acceptor_ = nullptr;

    // Guards the fields below. Taken alone: a connection's or program's lock is never taken while
    // it is held, nor is it taken under them.
    mutable sim::Mutex lock_;
    std::condition_variable threads_done_;
    std::condition_variable woken_;  // the server stops
    size_t threads_ K719_GUARDED_BY(lock_) = 0;  // connections, each served by a thread of its own
    bool stopping_ K719_GUARDED_BY(lock_) = false;
    std::unordered_map<uint64_t, std::shared_ptr<Process>> processes_ K719_GUARDED_BY(lock_);  // by key
    std::vector<std::weak_ptr<Connection>> connections_ K719_GUARDED_BY(lock_);
    std::chrono::steady_clock::time_point idle_since_ K719_GUARDED_BY(lock_);
    bool reached_ = false;
};

}  // namespace sim::host
