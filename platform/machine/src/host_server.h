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
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sim::host {

class Server {
public:
    explicit Server(const std::filesystem::path &state_dir);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Listens on the state directory's socket and serves connections in threads of their own;
    // false with errno when the socket cannot be made.
    bool start();
    // Programs connected now.
    size_t programs() const;
    // The time the last program went (or the start, when none came yet).
    std::chrono::steady_clock::time_point idle_since() const;
    // Stops listening, ends every connection (their files are closed as for ended programs) and
    // waits for the connection threads.
    void stop();

    struct Process;
    struct Connection;

private:
    void accept_loop();
    void serve(std::shared_ptr<Connection> connection);
    void process_ended(const std::shared_ptr<Process> &process);

    const std::filesystem::path state_dir_;
    int listen_fd_ = -1;
    std::thread *acceptor_ = nullptr;

    mutable std::mutex lock_;
    std::condition_variable threads_done_;
    size_t threads_ = 0;
    bool stopping_ = false;
    std::unordered_map<uint64_t, std::shared_ptr<Process>> processes_;  // by key
    std::vector<std::weak_ptr<Connection>> connections_;
    std::chrono::steady_clock::time_point idle_since_;
};

}  // namespace sim::host
