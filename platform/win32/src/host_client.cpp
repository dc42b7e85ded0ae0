// Device files in the machine host of the state directory: the program's side of the messages
// in host_protocol.h. Each thread has its own connection, so a synchronous request is one
// message each way with no other thread in between; the process connection carries the
// completions of overlapped requests to a reader thread, which finishes them as the platform's
// I/O completion does.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "handle_table.h"
#include "host_connection.h"
#include "k719sim/host_socket.h"
#include "k719sim/state_dir.h"
#include "k719sim/win32_control.h"

namespace sim::win32 {
namespace {

using namespace sim::host;

constexpr int32_t kStatusInvalidHandle = static_cast<int32_t>(0xC0000008);
constexpr int32_t kStatusInsufficientResources = static_cast<int32_t>(0xC000009A);
constexpr int32_t kStatusDeviceNotConnected = static_cast<int32_t>(0xC000009D);  // the host went away
constexpr int32_t kStatusNoSuchDevice = static_cast<int32_t>(0xC000000E);        // no host could be had
constexpr auto kStartBound = std::chrono::seconds(30);
// A file number of the host, tagged with the connection it belongs to: a handle kept across a
// new connection is refused instead of naming another file.
constexpr int kGenerationShift = 40;

bool nt_error(int32_t status) { return (static_cast<uint32_t>(status) >> 30) == 3; }

std::atomic<bool> g_use_host{false};

// An overlapped request whose completion comes on the process connection.
struct PendingSlot {
    CompletionRoutine completion = nullptr;
    void *context = nullptr;
    void *output = nullptr;
    uint32_t output_length = 0;
    uint32_t sequence = 0;  // the upper half of the request's id, so a stale id finds nothing
    bool used = false;
};

struct Process {
    std::mutex lock;  // the connection and the pending table
    int fd = -1;
    uint64_t key = 0;
    uint64_t generation = 0;
    std::atomic<uint64_t> live{0};  // the generation while its connection lasts, else 0
    std::filesystem::path state_dir;
    std::filesystem::path program;
    std::vector<PendingSlot> slots;
    std::vector<uint32_t> free_slots;
};

// Lives forever: completions and thread exits may come after static destructors ran.
Process &process() {
    static auto *p = new Process();
    return *p;
}

struct ThreadConnection {
    int fd = -1;
    uint64_t generation = 0;
    MessageReader reader{16 * 1024};
    ~ThreadConnection() {
        if (fd >= 0) ::close(fd);
    }
    void drop() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};
thread_local ThreadConnection t_connection;

std::filesystem::path host_program(const Process &p) {
    if (const char *env = std::getenv("K719_MACHINE_PROGRAM"); env && *env) return env;
    if (!p.program.empty()) return p.program;
    std::error_code ec;
    const auto beside = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "k719-machine";
    if (!ec && ::access(beside.c_str(), X_OK) == 0) return beside;
#ifdef K719_MACHINE_PROGRAM
    if (::access(K719_MACHINE_PROGRAM, X_OK) == 0) return K719_MACHINE_PROGRAM;
#endif
    return "k719-machine";
}

// Starts the host, which goes to the background at once, with none of the program's files, so
// that a pipe the program writes to ends when the program ends. False when it could not start
// (no such program, or it found the state directory unusable).
bool start_host(const std::filesystem::path &program, const std::filesystem::path &state_dir) {
    const std::string path = program.string(), dir = state_dir.string();
    const char *argv[] = {"k719-machine", "--state-dir", dir.c_str(), nullptr};
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::close_range(3, ~0u, 0);
        if (path.find('/') != std::string::npos)
            ::execv(path.c_str(), const_cast<char *const *>(argv));
        else
            ::execvp(path.c_str(), const_cast<char *const *>(argv));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A connection to the host of the state directory; the host is started when none answers.
int connect_or_start(Process &p) {
    int fd = connect_host(p.state_dir);
    if (fd >= 0) return fd;
    const int lock = ::open(start_file(p.state_dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return -1;
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    fd = connect_host(p.state_dir);
    if (fd < 0) {
        const auto program = host_program(p);
        const bool started = start_host(program, p.state_dir);
        const auto deadline = std::chrono::steady_clock::now() + (started ? kStartBound : std::chrono::seconds(0));
        auto pause = std::chrono::microseconds(200);
        while ((fd = connect_host(p.state_dir)) < 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(50'000));
        }
        if (fd < 0)
            std::fprintf(stderr, "k719: the machine host %s of %s did not answer\n", program.c_str(),
                         p.state_dir.c_str());
    }
    ::close(lock);
    return fd;
}

// Hello on a new connection; false when the host refused it.
bool greet(int fd, Role role, uint64_t key) {
    const HelloRequest hello{kProtocolMagic, kProtocolVersion, static_cast<uint32_t>(role), 0, key};
    if (!send_message(fd, Kind::hello, 0, &hello, sizeof hello)) return false;
    MessageReader reader(256);
    Header header;
    const uint8_t *payload;
    if (!reader.next(fd, &header, &payload) || header.kind != static_cast<uint16_t>(Kind::hello) ||
        header.length < sizeof(HelloReply))
        return false;
    HelloReply reply;
    std::memcpy(&reply, payload, sizeof reply);
    return reply.status == 0;
}

// Ends every overlapped request still pending on a connection that is gone.
void fail_pending_locked(Process &p, std::vector<PendingSlot> *ended) {
    for (uint32_t i = 0; i < p.slots.size(); ++i) {
        PendingSlot &slot = p.slots[i];
        if (!slot.used) continue;
        ended->push_back(slot);
        slot.used = false;
        ++slot.sequence;
        p.free_slots.push_back(i);
    }
}

void close_process_connection_locked(Process &p, std::vector<PendingSlot> *ended) {
    if (p.fd < 0) return;
    ::shutdown(p.fd, SHUT_RDWR);  // the reader thread ends and closes it
    p.fd = -1;
    p.live.store(0);
    fail_pending_locked(p, ended);
}

void end_requests(const std::vector<PendingSlot> &ended) {
    for (const PendingSlot &slot : ended) slot.completion(slot.context, kStatusDeviceNotConnected, 0);
}

// The reader of the process connection: completions of overlapped requests.
void read_completions(int fd, uint64_t generation) {
    Process &p = process();
    MessageReader reader;
    Header header;
    const uint8_t *payload;
    while (reader.next(fd, &header, &payload)) {
        if (header.kind != static_cast<uint16_t>(Kind::done) || header.length < sizeof(Done)) break;
        Done done;
        std::memcpy(&done, payload, sizeof done);
        const uint32_t index = static_cast<uint32_t>(header.id);
        PendingSlot slot;
        {
            std::lock_guard<std::mutex> guard(p.lock);
            if (index >= p.slots.size() || !p.slots[index].used || p.slots[index].sequence != header.id >> 32) continue;
            slot = p.slots[index];
            p.slots[index].used = false;
            ++p.slots[index].sequence;
            p.free_slots.push_back(index);
        }
        const size_t bytes = std::min<size_t>({done.output_length, slot.output_length, header.length - sizeof(Done)});
        if (bytes && slot.output) std::memcpy(slot.output, payload + sizeof(Done), bytes);
        slot.completion(slot.context, done.status, done.information);
    }
    std::vector<PendingSlot> ended;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        if (p.generation == generation && p.fd >= 0) {
            p.fd = -1;
            p.live.store(0);
            fail_pending_locked(p, &ended);
        }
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
        std::lock_guard<std::mutex> guard(p.lock);
        const std::filesystem::path dir = sim::state_dir();
        if (p.fd >= 0 && p.state_dir != dir) close_process_connection_locked(p, &ended);
        // A host that is leaving (idle) refuses the greeting; the next attempt starts a new one.
        for (int attempt = 0; p.fd < 0 && attempt < 3; ++attempt) {
            p.state_dir = dir;
            const int fd = connect_or_start(p);
            if (fd < 0) break;
            std::random_device random;
            p.key = (uint64_t{random()} << 32) ^ random() ^ static_cast<uint64_t>(::getpid());
            if (!greet(fd, Role::process, p.key)) {
                ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            p.fd = fd;
            ++p.generation;
            p.live.store(p.generation);
            std::thread(read_completions, fd, p.generation).detach();
        }
        if (p.fd >= 0) generation = p.generation;
    }
    end_requests(ended);
    return generation;
}

// The calling thread's connection, made on first use; null when no host could be reached. An
// open also follows a change of the state directory.
ThreadConnection *thread_connection(bool opening = false) {
    ThreadConnection &c = t_connection;
    if (!opening && c.fd >= 0 && c.generation == process().live.load(std::memory_order_relaxed)) return &c;
    const uint64_t generation = process_connection();
    if (generation == 0) return nullptr;
    if (c.fd >= 0 && c.generation == generation) return &c;
    c.drop();
    c.reader = MessageReader(16 * 1024);
    uint64_t key;
    {
        std::lock_guard<std::mutex> guard(process().lock);
        key = process().key;
    }
    const int fd = connect_host(process().state_dir);
    if (fd < 0) return nullptr;
    if (!greet(fd, Role::thread, key)) {
        ::close(fd);
        return nullptr;
    }
    c.fd = fd;
    c.generation = generation;
    return &c;
}

// The answer to a request sent on the thread's connection.
bool answer(ThreadConnection &c, Kind kind, Header *header, const uint8_t **payload, size_t fixed) {
    if (c.reader.next(c.fd, header, payload) && header->kind == static_cast<uint16_t>(kind) && header->length >= fixed)
        return true;
    c.drop();
    return false;
}

uint64_t host_file(uint64_t file) { return file & ((uint64_t{1} << kGenerationShift) - 1); }
bool current(const ThreadConnection &c, uint64_t file) { return file >> kGenerationShift == c.generation; }

int32_t open(std::u16string_view kernel_path, uint32_t access, uint64_t *file) {
    *file = 0;
    ThreadConnection *c = thread_connection(true);
    if (!c) return kStatusNoSuchDevice;
    const OpenRequest request{access, static_cast<uint32_t>(kernel_path.size())};
    if (!send_message(c->fd, Kind::open, 0, &request, sizeof request, kernel_path.data(),
                      kernel_path.size() * sizeof(char16_t))) {
        c->drop();
        return kStatusDeviceNotConnected;
    }
    Header header;
    const uint8_t *payload;
    if (!answer(*c, Kind::open, &header, &payload, sizeof(OpenReply))) return kStatusDeviceNotConnected;
    OpenReply reply;
    std::memcpy(&reply, payload, sizeof reply);
    if (reply.status >= 0) *file = c->generation << kGenerationShift | host_file(reply.file);
    return reply.status;
}

void close(uint64_t file) {
    ThreadConnection *c = thread_connection();
    if (!c || !current(*c, file)) return;
    const FileRequest request{host_file(file)};
    if (!send_message(c->fd, Kind::close, 0, &request, sizeof request)) {
        c->drop();
        return;
    }
    Header header;
    const uint8_t *payload;
    answer(*c, Kind::close, &header, &payload, sizeof(StatusReply));
}

// The host keeps a file while its handle is open; a call that races a close is refused there.
void reference(uint64_t) {}
void dereference(uint64_t) {}

uint64_t add_pending(const DeviceRequest &request) {
    Process &p = process();
    std::lock_guard<std::mutex> guard(p.lock);
    uint32_t index;
    if (!p.free_slots.empty()) {
        index = p.free_slots.back();
        p.free_slots.pop_back();
    } else {
        index = static_cast<uint32_t>(p.slots.size());
        p.slots.emplace_back();
    }
    PendingSlot &slot = p.slots[index];
    slot.completion = request.completion;
    slot.context = request.context;
    slot.output = request.output;
    slot.output_length = request.output_length;
    slot.used = true;
    return uint64_t{slot.sequence} << 32 | index;
}

// Takes the slot back when the request ended without its completion; false when the completion
// took it first (or the connection's end did).
bool take_pending(uint64_t id) {
    Process &p = process();
    std::lock_guard<std::mutex> guard(p.lock);
    const uint32_t index = static_cast<uint32_t>(id);
    if (index >= p.slots.size() || !p.slots[index].used || p.slots[index].sequence != id >> 32) return false;
    p.slots[index].used = false;
    ++p.slots[index].sequence;
    p.free_slots.push_back(index);
    return true;
}

int32_t device_control(uint64_t file, const DeviceRequest &request, uint64_t *information) {
    *information = 0;
    ThreadConnection *c = thread_connection();
    if (!c) return kStatusDeviceNotConnected;
    if (!current(*c, file)) return kStatusInvalidHandle;
    if (request.input_length > kMaxBuffer || request.output_length > kMaxBuffer) return kStatusInsufficientResources;
    const ControlRequest message{host_file(file), reinterpret_cast<uintptr_t>(request.tag), request.code,
                                 request.input_length, request.output_length,
                                 request.overlapped ? kControlOverlapped : 0u};
    const uint64_t id = request.overlapped ? add_pending(request) : 0;
    if (!send_message(c->fd, Kind::control, id, &message, sizeof message, request.input, request.input_length)) {
        if (request.overlapped) take_pending(id);
        c->drop();
        return kStatusDeviceNotConnected;
    }
    Header header;
    const uint8_t *payload;
    if (!c->reader.next(c->fd, &header, &payload)) {
        // The host went away: a pending overlapped request ends through the process connection.
        c->drop();
        if (request.overlapped && !take_pending(id)) return kStatusPending;
        return kStatusDeviceNotConnected;
    }
    if (request.overlapped && header.kind == static_cast<uint16_t>(Kind::pending)) return kStatusPending;
    if (header.kind != static_cast<uint16_t>(Kind::done) || header.length < sizeof(Done)) {
        c->drop();
        if (request.overlapped && !take_pending(id)) return kStatusPending;
        return kStatusDeviceNotConnected;
    }
    if (request.overlapped) take_pending(id);
    Done done;
    std::memcpy(&done, payload, sizeof done);
    if (!nt_error(done.status)) {
        const size_t bytes = std::min<size_t>({done.output_length, request.output_length, header.length - sizeof(Done)});
        if (bytes && request.output) std::memcpy(request.output, payload + sizeof(Done), bytes);
    }
    *information = done.information;
    return done.status;
}

size_t cancel(uint64_t file, const void *tag, bool calling_thread_only) {
    ThreadConnection *c = thread_connection();
    if (!c || !current(*c, file)) return 0;
    const CancelRequest request{host_file(file), reinterpret_cast<uintptr_t>(tag),
                                (tag ? 0u : kCancelAnyTag) | (calling_thread_only ? kCancelThreadOnly : 0u), 0};
    if (!send_message(c->fd, Kind::cancel, 0, &request, sizeof request)) {
        c->drop();
        return 0;
    }
    Header header;
    const uint8_t *payload;
    if (!answer(*c, Kind::cancel, &header, &payload, sizeof(CancelReply))) return 0;
    CancelReply reply;
    std::memcpy(&reply, payload, sizeof reply);
    return static_cast<size_t>(reply.found);
}

constexpr DeviceTransport kHost{open, close, reference, dereference, device_control, cancel};

}  // namespace

bool host_call(Kind kind, const void *message, size_t length, size_t answer_fixed, const uint8_t **payload,
               uint32_t *answer_length) {
    ThreadConnection *c = thread_connection();
    if (!c) return false;
    if (!send_message(c->fd, kind, 0, message, length)) {
        c->drop();
        return false;
    }
    Header header;
    if (!answer(*c, kind, &header, payload, answer_fixed)) return false;
    *answer_length = header.length;
    return true;
}

const DeviceTransport &host_transport() { return kHost; }

void use_machine_host(bool use) { g_use_host.store(use); }
bool machine_host_used() { return g_use_host.load(); }

void set_machine_host_program(const std::filesystem::path &program) {
    std::lock_guard<std::mutex> guard(process().lock);
    process().program = program;
}

void disconnect_machine_host() {
    Process &p = process();
    std::vector<PendingSlot> ended;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        close_process_connection_locked(p, &ended);
    }
    t_connection.drop();
    end_requests(ended);
}

}  // namespace sim::win32
