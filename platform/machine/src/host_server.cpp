#include "host_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "host_outbox.h"
#include "host_registry.h"
#include "k719sim/host_socket.h"
#include "k719sim/io_bridge.h"
#include "k719sim/kernel_control.h"
#include "ntddk.h"
#include "k719sim/mutex.h"

namespace sim::host {

namespace {
// A program that does not take its answers for this long is taken for dead: its connection ends.
constexpr timeval kSendLimit{10, 0};
// Completions that may wait for a connection's thread to send them; a program that lets more
// pile up is taken for dead as well. Far more than the requests a program has pending at once.
constexpr size_t kQueuedCompletions = 4096;
// A request's output buffer above this size goes back to the heap with the request instead of
// staying with its connection for the next request of its size.
constexpr uint32_t kKeptBuffer = 64 * 1024;
constexpr int32_t kStatusInvalidHandle = static_cast<int32_t>(0xC0000008);
constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr int32_t kStatusInsufficientResources = static_cast<int32_t>(0xC000009A);
constexpr int32_t kStatusCancelled = static_cast<int32_t>(0xC0000120);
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

bool nt_error(int32_t status) { return (static_cast<uint32_t>(status) >> 30) == 3; }

// Whether the message behind the request, already read, cancels it.
bool cancel_follows(const MessageReader &reader, const ControlRequest &request) {
    Header header;
    const uint8_t *payload;
    if (!reader.peek(&header, &payload) || header.kind != static_cast<uint16_t>(Kind::cancel) ||
        header.length < sizeof(CancelRequest))
        return false;
    CancelRequest cancel;
    std::memcpy(&cancel, payload, sizeof cancel);
    return cancel.file == request.file && ((cancel.flags & kCancelAnyTag) || cancel.tag == request.tag);
}
}  // namespace

// A program: the files it has open, by the host's numbers. It ends with its process connection.
struct Server::Process {
    pid_t pid = 0;
    uint64_t key = 0;
    // Guards the fields below. Never held while the machine is called; a completion takes it
    // inside the driver's locks, before a connection's box.
    sim::Mutex lock;
    std::unordered_map<uint64_t, sim::io::File *> files K719_GUARDED_BY(lock);
    uint64_t next_file K719_GUARDED_BY(lock) = 1;
    bool ended K719_GUARDED_BY(lock) = false;
    std::shared_ptr<Connection> connection;  // the process connection, where completions go

    // Cancels the requests that the calling thread sent, on every file of the program.
    void cancel_sent() {
        std::vector<sim::io::File *> open;
        {
            sim::LockGuard<sim::Mutex> guard(lock);
            for (auto &[number, file] : files) {
                sim::io::file_reference(file);
                open.push_back(file);
            }
        }
        for (sim::io::File *file : open) {
            sim::io::cancel(file, nullptr, true);
            sim::io::file_dereference(file);
        }
    }

    // The file with a reference for the call, or null.
    sim::io::File *file(uint64_t number) {
        sim::LockGuard<sim::Mutex> guard(lock);
        auto it = files.find(number);
        if (it == files.end()) return nullptr;
        sim::io::file_reference(it->second);
        return it->second;
    }
};

// A request in the machine: the buffer its output comes back in, and where its answer goes.
// Slots are kept by their connection and used again, so a request allocates nothing once the
// connection has seen requests of its size.
struct Slot : Queued {
    std::shared_ptr<Server::Connection> owner;  // while the request is in the machine
    uint64_t id = 0;
    // Not cleared: the machine writes the returned bytes, and only those are sent.
    std::unique_ptr<uint8_t[]> output;
    uint32_t capacity = 0;
    uint32_t output_length = 0;
    int32_t status = 0;
    uint64_t information = 0;
};

struct Server::Connection {
    int fd = -1;
    pid_t pid = 0;
    // Completions for this connection's thread to send; only that thread writes to the socket.
    Outbox outbox{kQueuedCompletions};
    // Set (before the socket is shut down) when the program took no answers: the requests this
    // connection sent are cancelled when it ends.
    std::atomic<bool> cut{false};
    std::shared_ptr<Process> process;  // set by the greeting, before any request
    bool process_connection = false;
    sim::Mutex slot_lock;  // guards slots and free_slots; taken alone
    std::vector<std::unique_ptr<Slot>> slots K719_GUARDED_BY(slot_lock);
    std::vector<Slot *> free_slots K719_GUARDED_BY(slot_lock);
    // The data of a registry answer, kept from one request to the next; only the connection's
    // thread uses it.
    std::vector<uint8_t> registry_data;
    // Requests ended by the cancel that the next message is; only the connection's thread uses it.
    uint64_t cancelled_ahead = 0;

    ~Connection() {
        if (fd >= 0) ::close(fd);
    }

    // The program is done with: what it still gets is given back unsent. Any thread may cut
    // a connection off; its own thread ends it.
    void cut_off() {
        cut.store(true);
        ::shutdown(fd, SHUT_RDWR);
    }

    bool send(Kind kind, uint64_t id, const void *fixed, size_t fixed_length, const void *data = nullptr,
              size_t data_length = 0) {
        if (send_message(fd, kind, id, fixed, fixed_length, data, data_length)) return true;
        cut_off();  // a program that takes no answers is done with
        return false;
    }

    bool send_done(uint64_t id, int32_t status, uint64_t information, const uint8_t *output, uint32_t output_length) {
        const uint32_t bytes = nt_error(status) ? 0 : static_cast<uint32_t>(std::min<uint64_t>(information, output_length));
        const Done done{status, bytes, information};
        return send(Kind::done, id, &done, sizeof done, output, bytes);
    }

    // Gives back completions that are not to be sent.
    static void give_back_all(Queued *queued) {
        while (queued) {
            Slot *slot = static_cast<Slot *>(queued);
            queued = queued->next;
            give_back(slot);
        }
    }

    // Sends the completions that waited (or gives them back unsent once the connection is cut off).
    void send_queued(Queued *queued) {
        while (queued) {
            Slot *slot = static_cast<Slot *>(queued);
            queued = queued->next;
            if (!cut.load(std::memory_order_relaxed))
                send_done(slot->id, slot->status, slot->information, slot->output.get(), slot->output_length);
            give_back(slot);
        }
    }

    // The connection leaves: what completes later goes to the process connection. Every
    // completion that came before goes out before the answer.
    void leave(uint64_t id) {
        send_queued(outbox.leave());
        send(Kind::leave, id, nullptr, 0);
    }

    Slot *take_slot(const std::shared_ptr<Connection> &self, uint32_t output_length) {
        Slot *slot;
        {
            sim::LockGuard<sim::Mutex> guard(slot_lock);
            if (free_slots.empty()) {
                slots.push_back(std::make_unique<Slot>());
                free_slots.push_back(slots.back().get());
            }
            slot = free_slots.back();
            free_slots.pop_back();
        }
        if (slot->capacity < output_length) {
            slot->output.reset(new (std::nothrow) uint8_t[output_length]);
            slot->capacity = slot->output ? output_length : 0;
            if (!slot->output) {
                sim::LockGuard<sim::Mutex> guard(slot_lock);
                free_slots.push_back(slot);
                return nullptr;
            }
        }
        slot->owner = self;
        slot->output_length = output_length;
        return slot;
    }

    static void give_back(Slot *slot) {
        // A large buffer goes back to the heap instead of waiting for a request of its size.
        if (slot->capacity > kKeptBuffer) {
            slot->output.reset();
            slot->capacity = 0;
        }
        std::shared_ptr<Connection> owner = std::move(slot->owner);
        sim::LockGuard<sim::Mutex> guard(owner->slot_lock);
        owner->free_slots.push_back(slot);
    }

    // The driver's completion of a request that was pending, in whatever thread completes it:
    // it goes into a box and never waits for the program.
    static void complete(void *context, int32_t status, uint64_t information) {
        auto *slot = static_cast<Slot *>(context);
        slot->status = status;
        slot->information = information;
        Connection &owner = *slot->owner;
        Outbox::Put put = owner.outbox.put(slot);
        if (put == Outbox::Put::left) {
            // The thread connection has gone: the process connection takes the completion.
            std::shared_ptr<Connection> target;
            {
                sim::LockGuard<sim::Mutex> guard(owner.process->lock);
                target = owner.process->connection;
            }
            put = target && target.get() != &owner ? target->outbox.put(slot) : Outbox::Put::refused;
            if (put == Outbox::Put::overflow) target->cut_off();
        } else if (put == Outbox::Put::overflow) {
            owner.cut_off();
        }
        if (put != Outbox::Put::queued) give_back(slot);
    }
};

Server::Server(const std::filesystem::path &state_dir, size_t max_connections)
    : state_dir_(state_dir), max_connections_(max_connections), idle_since_(std::chrono::steady_clock::now()) {}

size_t Server::connections_within(uint64_t files) {
    return static_cast<size_t>(std::min<uint64_t>(kMostConnections, files > kOwnFiles ? (files - kOwnFiles) / 2 : 1));
}

Server::~Server() { stop(); }

bool Server::start() {
    listen_fd_ = listen_host(state_dir_);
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
    ::unlink(socket_file(state_dir_).c_str());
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

namespace {

using Connection = Server::Connection;

// The messages of a greeted connection, a function for each kind: each carries its message out
// and answers it, in the connection's thread; false when it is no message of its kind (its
// lengths do not add up), and the connection then ends.

bool serve_open(Connection &c, uint64_t id, const uint8_t *payload, uint32_t length) {
    OpenRequest request;
    if (length < sizeof request) return false;
    std::memcpy(&request, payload, sizeof request);
    if (request.path_units > (length - sizeof request) / 2) return false;
    std::u16string path(request.path_units, u'\0');
    std::memcpy(path.data(), payload + sizeof request, request.path_units * 2);
    Server::Process &process = *c.process;
    OpenReply reply{kStatusInvalidHandle, 0, 0};
    sim::io::File *file = nullptr;
    reply.status = sim::io::open_file(path, request.access, &file);
    if (reply.status >= 0) {
        sim::UniqueLock<sim::Mutex> guard(process.lock);
        if (process.ended) {
            guard.unlock();
            sim::io::close_handle(file);
            reply.status = kStatusInvalidHandle;
        } else {
            reply.file = process.next_file++;
            process.files.emplace(reply.file, file);
        }
    }
    c.send(Kind::open, id, &reply, sizeof reply);
    return true;
}

bool serve_close(Connection &c, uint64_t id, const uint8_t *payload, uint32_t length) {
    FileRequest request;
    if (length < sizeof request) return false;
    std::memcpy(&request, payload, sizeof request);
    Server::Process &process = *c.process;
    sim::io::File *file = nullptr;
    {
        sim::LockGuard<sim::Mutex> guard(process.lock);
        auto it = process.files.find(request.file);
        if (it != process.files.end()) {
            file = it->second;
            process.files.erase(it);
        }
    }
    if (file) sim::io::close_handle(file);
    const StatusReply reply{file ? 0 : kStatusInvalidHandle, 0};
    c.send(Kind::close, id, &reply, sizeof reply);
    return true;
}

// `reader` holds what the program sent behind the request.
bool serve_control(const std::shared_ptr<Connection> &c, const MessageReader &reader, uint64_t id,
                   const uint8_t *payload, uint32_t length) {
    ControlRequest request;
    if (length < sizeof request) return false;
    std::memcpy(&request, payload, sizeof request);
    if (request.input_length != length - sizeof request || request.output_length > kMaxBuffer) return false;
    const bool overlapped = (request.mode & kControlOverlapped) != 0;
    // Its cancel right behind it: the program gave the request up before it was served
    // (while this host was stopped, say). It ends cancelled without reaching the driver,
    // so that it takes no frame and sends none; the cancel counts it as found.
    if (overlapped && cancel_follows(reader, request)) {
        ++c->cancelled_ahead;
        c->send_done(id, kStatusCancelled, 0, nullptr, 0);
        return true;
    }
    sim::io::File *file = c->process->file(request.file);
    if (!file) {
        c->send_done(id, kStatusInvalidHandle, 0, nullptr, 0);
        return true;
    }
    Slot *slot = c->take_slot(c, request.output_length);
    if (!slot) {
        sim::io::file_dereference(file);
        c->send_done(id, kStatusInsufficientResources, 0, nullptr, 0);
        return true;
    }
    slot->id = id;
    sim::io::DeviceRequest control;
    control.code = request.code;
    control.input = payload + sizeof request;
    control.input_length = request.input_length;
    control.output = slot->output.get();
    control.output_length = request.output_length;
    control.tag = reinterpret_cast<const void *>(static_cast<uintptr_t>(request.tag));
    control.completion = &Connection::complete;
    control.context = slot;
    uint64_t information = 0;
    const int32_t status = sim::io::device_control(file, control, &information);
    sim::io::file_dereference(file);
    // A pending request is answered by its completion, which this thread sends after "pending".
    if (status == sim::io::kStatusPending) {
        if (overlapped) c->send(Kind::pending, id, nullptr, 0);
        return true;
    }
    c->send_done(id, status, information, slot->output.get(), slot->output_length);
    Connection::give_back(slot);
    return true;
}

bool serve_cancel(Connection &c, uint64_t id, const uint8_t *payload, uint32_t length) {
    CancelRequest request;
    if (length < sizeof request) return false;
    std::memcpy(&request, payload, sizeof request);
    CancelReply reply{c.cancelled_ahead};
    c.cancelled_ahead = 0;
    if (sim::io::File *file = c.process->file(request.file)) {
        const void *tag = (request.flags & kCancelAnyTag) ? nullptr
                                                          : reinterpret_cast<const void *>(static_cast<uintptr_t>(request.tag));
        reply.found += sim::io::cancel(file, tag, (request.flags & kCancelThreadOnly) != 0);
        sim::io::file_dereference(file);
    }
    c.send(Kind::cancel, id, &reply, sizeof reply);
    return true;
}

// The registry request is carried out in host_registry.cpp.
bool answer_registry(Connection &c, uint64_t id, const uint8_t *payload, uint32_t length) {
    RegistryReply reply;
    if (!serve_registry(payload, length, &reply, &c.registry_data)) return false;
    c.send(Kind::registry, id, &reply, sizeof reply, c.registry_data.data(), c.registry_data.size());
    return true;
}

// A message of a greeted connection (hello is the first one's kind only), read by `reader`.
bool serve_message(const std::shared_ptr<Connection> &c, const MessageReader &reader, const Header &header,
                   const uint8_t *payload) {
    switch (static_cast<Kind>(header.kind)) {
    case Kind::open: return serve_open(*c, header.id, payload, header.length);
    case Kind::close: return serve_close(*c, header.id, payload, header.length);
    case Kind::control: return serve_control(c, reader, header.id, payload, header.length);
    case Kind::cancel: return serve_cancel(*c, header.id, payload, header.length);
    case Kind::registry: return answer_registry(*c, header.id, payload, header.length);
    case Kind::leave: c->leave(header.id); return true;
    default: return false;
    }
}

}  // namespace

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
        c->send_queued(c->outbox.take());
        Header header;
        const uint8_t *payload;
        const int got = reader.next(c->fd, c->outbox.wake_fd(), kNoDeadline, &header, &payload);
        if (got < 0) break;
        if (got == 0) continue;  // completions to send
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
    Connection::give_back_all(greeted && !cut && !c->process_connection ? c->outbox.leave() : c->outbox.close());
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
