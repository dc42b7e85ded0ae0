#include "host_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "host_connection.h"
#include "host_requests.h"
#include "k719sim/host_socket.h"
#include "k719sim/io_bridge.h"
#include "k719sim/kernel_control.h"
#include "ntddk.h"
#include "k719sim/mutex.h"

namespace sim::host {

namespace {
// A program that does not take its answers for this long is taken for dead: its connection ends.
constexpr timeval kSendLimit{10, 0};
constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();
// A connection that has not said who it is in this time is closed.
constexpr auto kGreetingLimit = std::chrono::seconds(5);
// The most connections (each with a thread) the host serves at once, and the descriptors it keeps
// for its machine beside the two of each connection (its socket and its wake-up).
constexpr uint64_t kMostConnections = 1024;
constexpr uint64_t kOwnFiles = 32;
// The waits between accepts while no descriptor is to be had: first, and at most.
constexpr std::chrono::milliseconds kFirstPause{10};
constexpr std::chrono::milliseconds kLongestPause{500};
}  // namespace

Server::Server(int dir_fd, size_t max_connections)
    : dir_fd_(dir_fd), max_connections_(max_connections), idle_since_(std::chrono::steady_clock::now()) {}

size_t Server::connections_within(uint64_t files) {
    return static_cast<size_t>(std::min<uint64_t>(kMostConnections, files > kOwnFiles ? (files - kOwnFiles) / 2 : 1));
}

Server::~Server() { stop(); }

bool Server::start() {
    listen_fd_ = listen_host(dir_fd_);
    if (listen_fd_ < 0) return false;
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    acceptor_ = new std::thread([this] { accept_loop(); });
    return true;
}

size_t Server::programs() const {
    sim::LockGuard<sim::Mutex> guard(lock_);
    return processes_.size();
}

std::chrono::steady_clock::time_point Server::idle_since() const {
    sim::LockGuard<sim::Mutex> guard(lock_);
    return idle_since_;
}

bool Server::reached() const {
    sim::LockGuard<sim::Mutex> guard(lock_);
    return reached_;
}

void Server::stop() {
    std::vector<std::shared_ptr<Connection>> open;
    {
        sim::LockGuard<sim::Mutex> guard(lock_);
        if (stopping_ || listen_fd_ < 0) return;
        stopping_ = true;
        woken_.notify_all();
        for (auto &weak : connections_)
            if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_->join();
    delete acceptor_;
    acceptor_ = nullptr;
    ::close(listen_fd_);
    if (spare_fd_ >= 0) ::close(spare_fd_);
    remove_socket(dir_fd_);
    for (auto &c : open) ::shutdown(c->fd, SHUT_RDWR);
    open.clear();
    sim::UniqueLock<sim::Mutex> guard(lock_);
    threads_done_.wait(guard.native(), [this]() K719_REQUIRES(lock_) { return threads_ == 0; });
}

// Says why a connection is not served (the greeting's answer, with the words, which the program
// shows) without waiting for the program, and closes it.
void Server::refuse(int fd, pid_t pid, const std::string &words) {
    DbgPrint("k719-machine: refused a connection of process %d: %s\n", static_cast<int>(pid), words.c_str());
    ::fcntl(fd, F_SETFL, O_NONBLOCK);  // a new socket's buffer is empty: the answer fits
    const HelloReply reply{kStatusInsufficientResources, 0};
    send_message(fd, Kind::hello, 0, &reply, sizeof reply, words.data(), words.size());
    ::close(fd);
}

// Waits before the next accept while no descriptor is to be had; false once the server stops.
bool Server::pause(std::chrono::milliseconds *wait) {
    sim::UniqueLock<sim::Mutex> guard(lock_);
    woken_.wait_for(guard.native(), *wait, [this]() K719_REQUIRES(lock_) { return stopping_; });
    *wait = std::min(*wait * 2, kLongestPause);
    return !stopping_;
}

void Server::accept_loop() {
    auto wait = kFirstPause;
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        int error = fd < 0 ? errno : 0;
        bool spare_taken = false;
        if ((error == EMFILE || error == ENFILE) && spare_fd_ >= 0) {
            // Out of descriptors (an accept then fails at once, whether a connection waits or not):
            // the one kept for this takes the next connection, which is served if a descriptor has
            // come free meanwhile and else refused in words.
            ::close(spare_fd_);
            fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            error = fd < 0 ? errno : 0;
            spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            spare_taken = spare_fd_ < 0;
        }
        if (fd < 0) {
            if (error == EINTR || error == ECONNABORTED) continue;
            {
                sim::LockGuard<sim::Mutex> guard(lock_);
                if (stopping_) return;
            }
            // Without a spare descriptor the connections wait while the loop backs off.
            if (!pause(&wait)) return;
            continue;
        }
        wait = kFirstPause;
        // Only programs of the host's own user get in, whatever the socket's mode says.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
            DbgPrint("k719-machine: refused a connection of user %u (process %d)\n", static_cast<unsigned>(peer.uid),
                     static_cast<int>(peer.pid));
            ::close(fd);
            continue;
        }
        if (spare_taken) {
            refuse(fd, peer.pid, std::string("it has no file descriptor left (") + std::strerror(EMFILE) + ")");
            spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            continue;
        }
        size_t connections;
        {
            sim::LockGuard<sim::Mutex> guard(lock_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            connections = threads_;
        }
        // The user's connections, each with a thread, are bounded; one more is refused in words.
        if (connections >= max_connections_) {
            refuse(fd, peer.pid, "it serves " + std::to_string(max_connections_) + " connections, the most it takes");
            continue;
        }
        auto connection = std::make_shared<Connection>();
        if (!connection->outbox.open()) {
            refuse(fd, peer.pid, std::string("it has no file descriptor left (") + std::strerror(errno) + ")");
            continue;
        }
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendLimit, sizeof kSendLimit);
        connection->fd = fd;
        connection->pid = peer.pid;
        {
            sim::LockGuard<sim::Mutex> guard(lock_);
            ++threads_;
            std::erase_if(connections_, [](const std::weak_ptr<Connection> &w) { return w.expired(); });
            connections_.push_back(connection);
        }
        try {
            std::thread([this, connection]() mutable { serve(std::move(connection)); }).detach();
        } catch (const std::system_error &e) {
            {
                sim::LockGuard<sim::Mutex> guard(lock_);
                std::erase_if(connections_, [&](const std::weak_ptr<Connection> &w) { return w.lock() == connection; });
                if (--threads_ == 0) threads_done_.notify_all();
            }
            connection->fd = -1;
            refuse(fd, peer.pid, std::string("it cannot start a thread for the connection (") + e.what() + ")");
        }
    }
}

void Server::process_ended(const std::shared_ptr<Process> &process) {
    // As the platform does for a process that ended: its requests are cancelled, then its
    // handles closed, each close running the driver's cleanup.
    std::vector<sim::io::File *> files;
    {
        sim::LockGuard<sim::Mutex> guard(process->lock);
        process->ended = true;
        for (auto &[number, file] : process->files) files.push_back(file);
        process->files.clear();
        process->connection.reset();
    }
    for (sim::io::File *file : files) sim::io::cancel(file, nullptr, false);
    for (sim::io::File *file : files) sim::io::close_handle(file);
    sim::LockGuard<sim::Mutex> guard(lock_);
    processes_.erase(process->key);
    if (processes_.empty()) idle_since_ = std::chrono::steady_clock::now();
}

// Hello first, within a few seconds: the role of the connection and the program it belongs to.
// False when the connection is not served (the program was told, if it said hello).
bool Server::greet(const std::shared_ptr<Connection> &c, MessageReader &reader) {
    Header header;
    const uint8_t *payload;
    if (reader.next(c->fd, -1, std::chrono::steady_clock::now() + kGreetingLimit, &header, &payload) <= 0 ||
        header.kind != static_cast<uint16_t>(Kind::hello) || header.length < sizeof(HelloRequest))
        return false;
    HelloRequest hello;
    std::memcpy(&hello, payload, sizeof hello);
    bool greeted = false;
    if (hello.magic == kProtocolMagic && hello.version == kProtocolVersion) {
        sim::LockGuard<sim::Mutex> guard(lock_);
        auto it = processes_.find(hello.process_key);
        if (hello.role == static_cast<uint32_t>(Role::process) && it == processes_.end() && !stopping_) {
            auto process = std::make_shared<Process>();
            process->pid = c->pid;
            process->key = hello.process_key;
            process->connection = c;
            processes_.emplace(hello.process_key, process);
            reached_ = true;
            c->process = process;
            c->process_connection = true;
            greeted = true;
        } else if (hello.role == static_cast<uint32_t>(Role::thread) && it != processes_.end() &&
                   it->second->pid == c->pid) {
            c->process = it->second;
            greeted = true;
        }
    }
    const HelloReply reply{greeted ? 0 : kStatusInvalidParameter, 0};
    c->send(Kind::hello, header.id, &reply, sizeof reply);
    return greeted;
}

void Server::serve(std::shared_ptr<Connection> c) {
    MessageReader reader;
    const bool greeted = greet(c, reader);
    while (greeted) {
        c->send_waiting();
        Header header;
        const uint8_t *payload;
        const int got = reader.next(c->fd, c->outbox.wake_fd(), kNoDeadline, &header, &payload);
        if (got < 0) break;
        if (got == 0) continue;  // completions to send
        c->outbox.serving();
        if (!serve_message(c, reader, header, payload)) {
            DbgPrint("k719-machine: message of kind %u from process %d refused; its connection ends\n",
                     static_cast<unsigned>(header.kind), static_cast<int>(c->pid));
            break;
        }
    }
    const bool cut = c->cut.load();
    ::shutdown(c->fd, SHUT_RDWR);
    // Nothing more goes out here. Completions still to come go to the process connection, unless
    // this is that connection or the program took no answers.
    c->end(!greeted || cut || c->process_connection);
    if (greeted && c->process_connection) {
        process_ended(c->process);
    } else if (greeted && cut) {
        c->process->cancel_sent();  // by this thread
    }
    // The connection keeps its program: a completion still to come looks for the program's
    // process connection there.
    c.reset();
    sim::LockGuard<sim::Mutex> guard(lock_);
    if (--threads_ == 0) threads_done_.notify_all();
}

}  // namespace sim::host
