#include "host_links.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host_start.h"
#include "k719sim/state_dir.h"
#include "k719sim/mutex.h"

namespace sim::win32::links {
namespace {

using namespace sim::host;

constexpr int32_t kStatusDeviceNotConnected = static_cast<int32_t>(0xC000009D);  // the host went away
constexpr int32_t kStatusCancelled = static_cast<int32_t>(0xC0000120);
constexpr uint64_t kProcessConnection = 0;  // the watcher's key of the process connection

// An overlapped request whose completion is still to come.
struct PendingSlot {
    CompletionRoutine completion = nullptr;
    void *context = nullptr;
    void *output = nullptr;
    uint32_t output_length = 0;
    const void *tag = nullptr;
    uint64_t file = 0;      // the file it was sent for
    uint64_t link = 0;      // the link it was sent on
    std::weak_ptr<Link> owner;  // that link, while it lasts: counts the request as pending
    uint32_t sequence = 1;  // the upper half of the request's id, so a stale id finds nothing
    bool used = false;
    // Ended here, cancelled, while the host was stopped: the program has its completion and may
    // have reused its buffer. The host's answer is still to come and is dropped; the slot stays
    // until then, so that the file's next request waits for it (see settle).
    bool given_up = false;
};

struct Process {
    sim::Mutex lock;  // everything below
    int fd K719_GUARDED_BY(lock) = -1;
    uint64_t key K719_GUARDED_BY(lock) = 0;
    uint64_t generation K719_GUARDED_BY(lock) = 0;
    std::atomic<uint64_t> live{0};  // the generation while its connection lasts, else 0
    std::shared_ptr<Watch> watch K719_GUARDED_BY(lock);
    std::unordered_map<uint64_t, std::shared_ptr<Link>> links K719_GUARDED_BY(lock);  // by id
    uint64_t next_link K719_GUARDED_BY(lock) = 1;
    std::filesystem::path state_dir K719_GUARDED_BY(lock);
    // The state directory as it was opened for the process connection: the thread links reach
    // the host's socket through it.
    std::shared_ptr<const sim::files::TrustedDir> dir K719_GUARDED_BY(lock);
    std::filesystem::path program K719_GUARDED_BY(lock);
    std::string refusal K719_GUARDED_BY(lock);  // what the program was told of why it reaches no host
    std::vector<PendingSlot> slots K719_GUARDED_BY(lock);
    std::vector<uint32_t> free_slots K719_GUARDED_BY(lock);
    std::condition_variable settled;  // waits with the lock: a given-up request's slot was released
    std::atomic<uint32_t> given_up{0};  // slots given up and not yet released (changed with the lock)
};

// Lives forever: completions and thread exits may come after static destructors ran.
Process &process() {
    static auto *p = new Process();
    return *p;
}

// The calling thread's link; the thread leaves the host when it ends.
struct ThreadLink {
    std::shared_ptr<Link> link;
    ~ThreadLink();
};
thread_local ThreadLink t_link;

}  // namespace

// The watcher's readiness set: the process connection and every link of one generation.
struct Watch {
    int epoll = -1;
    ~Watch() {
        if (epoll >= 0) ::close(epoll);
    }
    // The link is watched for one readiness at a time (or none: `readable` false): whoever reads
    // it gives the watch back when the link still has requests pending.
    void arm(const Link &link, int op, bool readable = true) const {
        epoll_event event{};
        event.events = (readable ? EPOLLIN : 0u) | EPOLLONESHOT;
        event.data.u64 = link.id;
        ::epoll_ctl(epoll, op, link.fd, &event);
    }
    // The watcher is told of the link's next input, unless it is already (a call that ends, or the
    // watcher after reading, when requests of the link are still pending).
    void rearm(Link &link) const {
        if (link.pending.load() > 0 && !link.armed.exchange(true)) arm(link, EPOLL_CTL_MOD);
    }
};

Link::~Link() {
    if (fd >= 0) ::close(fd);
}

namespace {

// How long an overlapped request waits for its answer before it looks whether the host runs.
constexpr int kStoppedLook = 100;  // milliseconds

// Whether the process is stopped (by a signal, or by a debugger): its state in /proc/PID/stat,
// the field after the command name in parentheses.
bool host_stopped(pid_t pid) {
    if (pid <= 0) return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char *end = std::strrchr(text, ')');
    return end && end[1] == ' ' && (end[2] == 'T' || end[2] == 't');
}

// The process at the other end of the connection.
pid_t peer_process(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.pid : 0;
}

// Hello on a new connection; false when the host refused it. A host that cannot serve the
// connection (it serves as many as it takes) says why, and the program says it on its stderr; a
// host that is leaving refuses without a word.
bool greet(int fd, Role role, uint64_t key, const std::filesystem::path &state_dir, bool *said_why = nullptr) {
    const HelloRequest hello{kProtocolMagic, kProtocolVersion, static_cast<uint32_t>(role), 0, key};
    // A host that refuses answers at once and closes: its answer is read also when this send fails.
    send_message(fd, Kind::hello, 0, &hello, sizeof hello);
    MessageReader reader(256);
    Header header;
    const uint8_t *payload;
    if (!reader.next(fd, &header, &payload) || header.kind != static_cast<uint16_t>(Kind::hello) ||
        header.length < sizeof(HelloReply))
        return false;
    HelloReply reply;
    std::memcpy(&reply, payload, sizeof reply);
    if (reply.status == 0) return true;
    if (header.length > sizeof reply) {
        const std::string why(reinterpret_cast<const char *>(payload) + sizeof reply, header.length - sizeof reply);
        std::fprintf(stderr, "k719: the machine host of %s refused the connection: %s\n", state_dir.c_str(), why.c_str());
        if (said_why) *said_why = true;
    }
    return false;
}

// The pending request with the id, null when it has ended (or the id is stale).
PendingSlot *pending_locked(Process &p, uint64_t id) K719_REQUIRES(p.lock) {
    const uint32_t index = static_cast<uint32_t>(id);
    if (index >= p.slots.size() || !p.slots[index].used || p.slots[index].sequence != id >> 32) return nullptr;
    return &p.slots[index];
}

// Ends the pending request's slot: a later id of the slot is another request's.
void release_locked(Process &p, PendingSlot &slot) K719_REQUIRES(p.lock) {
    if (const std::shared_ptr<Link> owner = slot.owner.lock()) owner->pending.fetch_sub(1);
    if (slot.given_up) {
        slot.given_up = false;
        p.given_up.fetch_sub(1);
        p.settled.notify_all();
    }
    slot.owner.reset();
    slot.used = false;
    if (++slot.sequence == 0) slot.sequence = 1;  // an upper half of 0 is a cancel's id
    p.free_slots.push_back(static_cast<uint32_t>(&slot - p.slots.data()));
}

// Takes the pending requests out (those sent on the link, or all for link 0) for an end
// without their completion; those given up had theirs.
void take_pending_locked(Process &p, uint64_t link, std::vector<PendingSlot> *ended) K719_REQUIRES(p.lock) {
    for (uint32_t i = 0; i < p.slots.size(); ++i) {
        PendingSlot &slot = p.slots[i];
        if (!slot.used || (link && slot.link != link)) continue;
        if (!slot.given_up) ended->push_back(slot);
        release_locked(p, slot);
    }
}

void end_requests(const std::vector<PendingSlot> &ended) {
    for (const PendingSlot &slot : ended) slot.completion(slot.context, kStatusDeviceNotConnected, 0);
}

// Takes the link out of the process's links; the watcher no longer finds it.
void forget_locked(Process &p, Link &link) K719_REQUIRES(p.lock) {
    auto it = p.links.find(link.id);
    if (it == p.links.end() || it->second.get() != &link) return;
    if (link.watch) ::epoll_ctl(link.watch->epoll, EPOLL_CTL_DEL, link.fd, nullptr);
    p.links.erase(it);
}

void close_process_connection_locked(Process &p, std::vector<PendingSlot> *ended) K719_REQUIRES(p.lock) {
    if (p.fd < 0) return;
    ::shutdown(p.fd, SHUT_RDWR);  // the watcher ends and closes it
    p.fd = -1;
    p.live.store(0);
    p.watch.reset();
    // A thread that reads its link for a completion wakes up; its next call connects again.
    for (auto &[id, link] : p.links) ::shutdown(link->fd, SHUT_RDWR);
    p.links.clear();
    take_pending_locked(p, 0, ended);
}

// A completion, read on a link or on the process connection: finishes its request (a stale id
// finds nothing).
void finish(const Header &header, const uint8_t *payload) {
    if (header.kind != static_cast<uint16_t>(Kind::done) || header.length < sizeof(Done)) return;
    Done done;
    std::memcpy(&done, payload, sizeof done);
    Process &p = process();
    PendingSlot slot;
    {
        sim::LockGuard<sim::Mutex> guard(p.lock);
        PendingSlot *pending = pending_locked(p, header.id);
        if (!pending) return;
        slot = *pending;
        release_locked(p, *pending);
    }
    if (slot.given_up) return;  // the request was ended here: its buffer is the program's again
    const size_t bytes = std::min<size_t>({done.output_length, slot.output_length, header.length - sizeof(Done)});
    if (bytes && slot.output) std::memcpy(slot.output, payload + sizeof(Done), bytes);
    slot.completion(slot.context, done.status, done.information);
}

// The watcher found the link readable: it finishes the completions there unless the link's
// thread reads it now (that thread gives the watch back when its call ends, if it must).
void watch_link(uint64_t id) {
    std::shared_ptr<Link> link;
    {
        Process &p = process();
        sim::LockGuard<sim::Mutex> guard(p.lock);
        auto it = p.links.find(id);
        if (it == p.links.end()) return;
        link = it->second;
    }
    link->armed.store(false);  // the event disarmed the watch
    // A call that holds the link now gives the watch back as it ends; one that ended meanwhile
    // may have seen the watch still armed, so a second try.
    sim::UniqueLock<sim::Mutex> reading(link->read_lock, std::defer_lock);
    if (!reading.try_lock() && !reading.try_lock()) return;
    Header header;
    const uint8_t *payload;
    int got;
    while ((got = link->reader.try_next(link->fd, &header, &payload)) > 0) finish(header, payload);
    reading.unlock();
    if (got == 0) link->watch->rearm(*link);
}

// The watcher of a process connection: completions that no thread reads.
void watcher(int fd, uint64_t generation, std::shared_ptr<Watch> watch) {
    Process &p = process();
    MessageReader reader;
    Header header;
    const uint8_t *payload;
    epoll_event events[16];
    bool open = true;
    while (open) {
        const int n = ::epoll_wait(watch->epoll, events, 16, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n && open; ++i) {
            if (events[i].data.u64 != kProcessConnection) {
                watch_link(events[i].data.u64);
                continue;
            }
            int got;
            while ((got = reader.try_next(fd, &header, &payload)) > 0) finish(header, payload);
            open = got == 0;
        }
    }
    std::vector<PendingSlot> ended;
    {
        sim::LockGuard<sim::Mutex> guard(p.lock);
        if (p.generation == generation && p.fd >= 0) close_process_connection_locked(p, &ended);
    }
    ::close(fd);
    end_requests(ended);
}

// The process connection, made on first use; the generation of the connection, 0 when no host
// could be reached.
uint64_t process_connection() {
    Process &p = process();
    std::vector<PendingSlot> ended;
    uint64_t generation = 0;
    {
        sim::LockGuard<sim::Mutex> guard(p.lock);
        const std::filesystem::path dir = sim::state_dir();
        if (p.fd >= 0 && p.state_dir != dir) close_process_connection_locked(p, &ended);
        // A host that is leaving (idle) refuses the greeting; the next attempt starts a new one.
        for (int attempt = 0; p.fd < 0 && attempt < 3; ++attempt) {
            p.state_dir = dir;
            p.dir = sim::open_state_dir();
            const int fd = host_start::connect_or_start(*p.dir, p.program, &p.refusal);
            if (fd < 0) break;
            std::random_device random;
            p.key = (uint64_t{random()} << 32) ^ random() ^ static_cast<uint64_t>(::getpid());
            auto watch = std::make_shared<Watch>();
            watch->epoll = ::epoll_create1(EPOLL_CLOEXEC);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = kProcessConnection;
            bool said_why = false;
            if (watch->epoll < 0 || ::epoll_ctl(watch->epoll, EPOLL_CTL_ADD, fd, &event) != 0 ||
                !greet(fd, Role::process, p.key, p.state_dir, &said_why)) {
                ::close(fd);
                if (said_why) break;  // trying again does not help
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            p.fd = fd;
            p.watch = watch;
            ++p.generation;
            p.live.store(p.generation);
            std::thread(watcher, fd, p.generation, std::move(watch)).detach();
        }
        if (p.fd >= 0) generation = p.generation;
    }
    end_requests(ended);
    return generation;
}

// Sends what the link still has to say before it closes: its requests' completions go to the
// process connection from now on, and those sent before are finished here.
void leave(const std::shared_ptr<Link> &link) {
    Process &p = process();
    {
        sim::LockGuard<sim::Mutex> guard(p.lock);
        forget_locked(p, *link);
    }
    sim::LockGuard<sim::Mutex> reading(link->read_lock);
    if (!send_message(link->fd, Kind::leave, 0, nullptr, 0)) return;
    Header header;
    const uint8_t *payload;
    while (link->reader.next(link->fd, &header, &payload) && header.kind != static_cast<uint16_t>(Kind::leave))
        finish(header, payload);
}

ThreadLink::~ThreadLink() {
    if (link) leave(link);
}

}  // namespace

uint64_t live_generation() { return process().live.load(std::memory_order_relaxed); }

std::shared_ptr<Link> thread_link(bool opening) {
    std::shared_ptr<Link> &current = t_link.link;
    if (!opening && current && current->generation == live_generation()) return current;
    const uint64_t generation = process_connection();
    if (generation == 0) return nullptr;
    if (current && current->generation == generation) return current;
    if (current) drop(*current);
    Process &p = process();
    uint64_t key;
    std::filesystem::path dir;
    std::shared_ptr<const sim::files::TrustedDir> opened;
    {
        sim::LockGuard<sim::Mutex> guard(p.lock);
        key = p.key;
        dir = p.state_dir;
        opened = p.dir;
    }
    const int fd = opened ? connect_host(opened->fd()) : -1;
    if (fd < 0) return nullptr;
    if (!greet(fd, Role::thread, key, dir)) {
        ::close(fd);
        return nullptr;
    }
    auto link = std::make_shared<Link>();
    link->fd = fd;
    link->host = peer_process(fd);
    link->generation = generation;
    {
        sim::LockGuard<sim::Mutex> guard(p.lock);
        if (p.generation != generation || !p.watch) return nullptr;  // the connection ended meanwhile
        link->id = p.next_link++;
        link->watch = p.watch;
        p.links.emplace(link->id, link);
        link->watch->arm(*link, EPOLL_CTL_ADD, false);  // nothing pending yet
    }
    current = link;
    return link;
}

Call::Call(std::shared_ptr<Link> link) : link_(std::move(link)), reading_(link_->read_lock) {
    // The call reads what comes: the watcher is not woken for it.
    if (link_->armed.exchange(false)) link_->watch->arm(*link_, EPOLL_CTL_MOD, false);
}

Call::~Call() {
    // Completions that came with the call's answer (a request that the host completed as it
    // answered "pending" sends both at once) are finished here: the watcher sees only what is
    // still in the socket.
    Header header;
    const uint8_t *payload;
    while (reader().buffered(&header, &payload)) finish(header, payload);
    reading_.unlock();
    link_->watch->rearm(*link_);
}

bool Call::send(Kind kind, uint64_t id, const void *fixed, size_t fixed_length, const void *data, size_t data_length) {
    if (send_message(link_->fd, kind, id, fixed, fixed_length, data, data_length)) return true;
    drop(*link_);
    return false;
}

int Call::read(uint64_t id, Header *header, const uint8_t **payload, bool patient) {
    for (;;) {
        int got;
        if (patient) {
            got = reader().next(link_->fd, header, payload) ? 1 : -1;
        } else if (reader().buffered(header, payload)) {
            got = 1;
        } else {
            pollfd readable{link_->fd, POLLIN, 0};
            if (::poll(&readable, 1, link_->host_seen_stopped.load() ? 0 : kStoppedLook) == 0) {
                const bool stopped = host_stopped(link_->host);
                link_->host_seen_stopped.store(stopped);
                if (stopped) return 0;
                continue;
            }
            if ((got = reader().try_next(link_->fd, header, payload)) == 0) continue;
        }
        if (got < 0) return -1;
        // A completion of an earlier request carries that request's id, as does the late answer
        // of an overlapped request that did not wait for it; an answer carries this one.
        if (header->id != id && header->kind == static_cast<uint16_t>(Kind::done)) {
            finish(*header, *payload);
            continue;
        }
        if (header->id != id && header->kind == static_cast<uint16_t>(Kind::pending)) continue;
        // The late answer of a cancel that ended its requests here while the host was stopped.
        if (header->id != id && header->kind == static_cast<uint16_t>(Kind::cancel)) continue;
        return header->id == id ? 1 : -1;
    }
}

bool Call::answer(Kind kind, uint64_t id, size_t fixed, Header *header, const uint8_t **payload) {
    if (read(id, header, payload) > 0 && header->kind == static_cast<uint16_t>(kind) && header->length >= fixed)
        return true;
    drop(*link_);
    return false;
}

Call::Answer Call::answer_unless_stopped(Kind kind, uint64_t id, size_t fixed, Header *header,
                                        const uint8_t **payload) {
    const int got = read(id, header, payload, false);
    if (got == 0) return Answer::not_yet;
    if (got > 0 && header->kind == static_cast<uint16_t>(kind) && header->length >= fixed)
        return Answer::done_or_pending;
    drop(*link_);
    return Answer::broken;
}

Call::Answer Call::answer_control(uint64_t id, Header *header, const uint8_t **payload) {
    const int got = read(id, header, payload, false);
    if (got == 0) return Answer::not_yet;
    if (got > 0 && (header->kind == static_cast<uint16_t>(Kind::pending) ||
                    (header->kind == static_cast<uint16_t>(Kind::done) && header->length >= sizeof(Done))))
        return Answer::done_or_pending;
    drop(*link_);
    return Answer::broken;
}

void drop(Link &link) {
    Process &p = process();
    std::vector<PendingSlot> ended;
    {
        sim::LockGuard<sim::Mutex> guard(p.lock);
        forget_locked(p, link);
        take_pending_locked(p, link.id, &ended);
    }
    ::shutdown(link.fd, SHUT_RDWR);
    if (t_link.link.get() == &link) t_link.link.reset();
    end_requests(ended);
}

uint64_t add_pending(const DeviceRequest &request, uint64_t file, const std::shared_ptr<Link> &link) {
    Process &p = process();
    sim::LockGuard<sim::Mutex> guard(p.lock);
    uint32_t index;
    if (!p.free_slots.empty()) {
        index = p.free_slots.back();
        p.free_slots.pop_back();
    } else {
        index = static_cast<uint32_t>(p.slots.size());
        p.slots.emplace_back();
    }
    PendingSlot &slot = p.slots[index];
    link->pending.fetch_add(1);
    slot.owner = link;
    slot.completion = request.completion;
    slot.context = request.context;
    slot.output = request.output;
    slot.output_length = request.output_length;
    slot.tag = request.tag;
    slot.file = file;
    slot.link = link->id;
    slot.used = true;
    return uint64_t{slot.sequence} << 32 | index;
}

bool take_pending(uint64_t id) {
    Process &p = process();
    sim::LockGuard<sim::Mutex> guard(p.lock);
    PendingSlot *pending = pending_locked(p, id);
    if (!pending) return false;
    const bool given_up = pending->given_up;  // its end came already; this was the host's answer
    release_locked(p, *pending);
    return !given_up;
}

size_t give_up(uint64_t file, const void *tag, uint64_t link) {
    Process &p = process();
    std::vector<PendingSlot> ended;
    {
        sim::LockGuard<sim::Mutex> guard(p.lock);
        for (PendingSlot &slot : p.slots) {
            if (!slot.used || slot.given_up || slot.file != file || (tag && slot.tag != tag) || (link && slot.link != link))
                continue;
            ended.push_back(slot);
            slot.given_up = true;
            slot.completion = nullptr;
            slot.context = nullptr;
            slot.output = nullptr;
            p.given_up.fetch_add(1);
        }
    }
    for (const PendingSlot &slot : ended) slot.completion(slot.context, kStatusCancelled, 0);
    return ended.size();
}

void settle(Link &link, uint64_t file) {
    Process &p = process();
    if (p.given_up.load() == 0) return;
    sim::UniqueLock<sim::Mutex> guard(p.lock);
    auto settled = [&]() K719_REQUIRES(p.lock) {
        return std::none_of(p.slots.begin(), p.slots.end(),
                            [&](const PendingSlot &slot) { return slot.used && slot.given_up && slot.file == file; });
    };
    while (!settled()) {
        if (!link.host_seen_stopped.load() &&
            p.settled.wait_for(guard.native(), std::chrono::milliseconds(kStoppedLook), settled))
            return;
        guard.unlock();
        const bool stopped = host_stopped(link.host);
        link.host_seen_stopped.store(stopped);
        guard.lock();
        if (stopped) return;  // the request goes behind them: the host takes them in order
    }
}

uint64_t cancel_id() {
    // Below the ids of pending requests (whose upper half is at least 1), never 0.
    static std::atomic<uint32_t> next{0};
    uint32_t id;
    while ((id = next.fetch_add(1) + 1) == 0) {
    }
    return id;
}

bool await(const void *tag, std::chrono::steady_clock::time_point deadline) {
    const std::shared_ptr<Link> link = t_link.link;
    if (!tag || !link) return false;
    Process &p = process();
    // A request that another thread gave up (a cancel while the host was stopped) has ended.
    auto still_pending = [&](uint64_t id) {
        sim::LockGuard<sim::Mutex> guard(p.lock);
        const PendingSlot *slot = pending_locked(p, id);
        return slot && !slot->given_up;
    };
    uint64_t id = 0;
    {
        sim::LockGuard<sim::Mutex> guard(p.lock);
        for (uint32_t i = 0; i < p.slots.size() && !id; ++i)
            if (p.slots[i].used && !p.slots[i].given_up && p.slots[i].tag == tag && p.slots[i].link == link->id)
                id = uint64_t{p.slots[i].sequence} << 32 | i;
    }
    if (!id) return false;
    Call call(link);
    Header header;
    const uint8_t *payload;
    while (still_pending(id)) {
        // In steps, so that a cancel of another thread is seen while nothing comes.
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto step = std::min(deadline, now + std::chrono::milliseconds(kStoppedLook));
        const int got = call.reader().next(link->fd, -1, step, &header, &payload);
        if (got < 0) {
            drop(*link);  // ends the request
            break;
        }
        if (got > 0) finish(header, payload);
    }
    return true;
}

void set_program(const std::filesystem::path &program) {
    sim::LockGuard<sim::Mutex> guard(process().lock);
    process().program = program;
}

void disconnect() {
    Process &p = process();
    std::vector<PendingSlot> ended;
    {
        sim::LockGuard<sim::Mutex> guard(p.lock);
        close_process_connection_locked(p, &ended);
    }
    t_link.link.reset();
    end_requests(ended);
}

}  // namespace sim::win32::links
