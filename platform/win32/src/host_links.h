// The program's connections to the machine host of its state directory (host_protocol.h): the
// process connection, which lives as long as the program uses the host, and a link of each
// thread that calls it, on which the thread's requests go and their answers and completions come
// back. A thread that waits for its own request reads the completion on its link itself; a
// watcher thread finishes what comes while no thread reads (the completions of requests whose
// thread is busy elsewhere or gone, and those the host sends to the process connection). The
// watcher looks at a link only while the link has requests pending and no call reads it, so an
// answer that the calling thread reads wakes no other thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "handle_table.h"
#include "k719sim/host_socket.h"
#include "k719sim/mutex.h"

namespace sim::win32::links {

struct Watch;

struct Link {
    int fd = -1;
    pid_t host = 0;           // the host's process, as the connection names it
    uint64_t generation = 0;  // of the process connection it belongs to
    uint64_t id = 0;          // the watcher's key
    sim::Mutex read_lock;     // held by whoever reads the link: its thread in a call, or the watcher
    sim::host::MessageReader reader K719_GUARDED_BY(read_lock){16 * 1024};
    std::atomic<uint32_t> pending{0};  // overlapped requests sent on it whose completion is to come
    std::atomic<bool> armed{false};    // the watcher is told when the link has something to read
    // The last look found the host stopped: the next look is made at once, without first
    // waiting for an answer, so that while the host stays stopped a request learns it at once.
    std::atomic<bool> host_seen_stopped{false};
    std::shared_ptr<Watch> watch;
    ~Link();
};

// The calling thread's link, made (and the host started) when needed; null when no host could
// be reached. An open also follows a change of the state directory.
std::shared_ptr<Link> thread_link(bool opening = false);
// The generation of the current process connection, 0 when there is none.
uint64_t live_generation();

// A request of the calling thread on its link: holds the link's reading while it lasts. The
// watcher leaves the link alone meanwhile and is given it back when the call ends with requests
// of the link still pending.
class Call {
public:
    explicit Call(std::shared_ptr<Link> link);
    ~Call();
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    bool send(sim::host::Kind kind, uint64_t id, const void *fixed, size_t fixed_length, const void *data = nullptr,
              size_t data_length = 0);
    // The answer to the request with the id (completions of earlier requests that come first are
    // finished on the way): false when the link broke or sent no answer of the kind; the link is
    // then dropped. The payload stays valid while the call lasts.
    bool answer(sim::host::Kind kind, uint64_t id, size_t fixed, sim::host::Header *header, const uint8_t **payload);
    // Either answer of an overlapped request: done or pending. An overlapped request does not
    // wait for a host that is stopped (a debugger holds it, say): it is pending then, and its
    // answer and its completion come to whoever reads the link next, so that a wait of the
    // program with a time limit of its own keeps that limit.
    enum class Answer { done_or_pending, not_yet, broken };
    Answer answer_control(uint64_t id, sim::host::Header *header, const uint8_t **payload);
    // The answer of the kind to the request with the id, as answer() reads it, but not_yet when
    // the host is stopped.
    Answer answer_unless_stopped(sim::host::Kind kind, uint64_t id, size_t fixed, sim::host::Header *header,
                                 const uint8_t **payload);
    // The link's reader, whose lock the call holds from its construction to its end: the
    // analysis follows a lock held by a member only within one function, so the call's own
    // functions and its holder reach the reader through here.
    sim::host::MessageReader &reader() K719_NO_THREAD_SAFETY_ANALYSIS { return link_->reader; }

private:
    // 1 with the answer, 0 when `patient` is false and the host is stopped, -1 when the link
    // broke or answered something else.
    int read(uint64_t id, sim::host::Header *header, const uint8_t **payload, bool patient = true);
    const std::shared_ptr<Link> link_;  // kept while the call reads, also when it drops the link
    sim::UniqueLock<sim::Mutex> reading_;
};

// Drops the link after a fault: its requests still pending end with STATUS_DEVICE_NOT_CONNECTED.
void drop(Link &link);

// Pending overlapped requests, by id (never 0), with the file they were sent for.
uint64_t add_pending(const DeviceRequest &request, uint64_t file, const std::shared_ptr<Link> &link);
// Takes the request back when it ended without its completion; false when the completion (or
// the end of the connection, or a cancel that gave it up) took it first.
bool take_pending(uint64_t id);
// A cancel that the host does not answer because it is stopped ends the file's pending requests
// with the tag (every tag when null; only those sent on the link when it is not 0) here, with
// STATUS_CANCELLED, as the host would once it goes on: the program's wait for them ends, and the
// host's answers to them are dropped when they come. The number ended.
size_t give_up(uint64_t file, const void *tag, uint64_t link);
// A request for the file waits until the host has answered those of its requests that were
// given up, so that it finds them ended there too (a write still pending there would refuse
// the next); it does not wait while the host is stopped.
void settle(Link &link, uint64_t file);
// An id for a cancel, which its answer carries: one that comes after its cancel gave up waiting
// is told from the answer a later call waits for.
uint64_t cancel_id();
// The calling thread waits for the completion of its request with the tag, reading its link, at
// most until the deadline; false when the thread has no such request on its link (the caller
// waits for the signal).
bool await(const void *tag, std::chrono::steady_clock::time_point deadline);

void set_program(const std::filesystem::path &program);
// The process connection ends (its requests end as for a host that went away) and the thread's
// link is dropped; the next call connects again.
void disconnect();

}  // namespace sim::win32::links
