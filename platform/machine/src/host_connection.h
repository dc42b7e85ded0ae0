// A program served by the machine host, and its connections: the files the program has open, by
// the host's numbers, and the requests of a connection in the machine with their answers on the
// way back (host_server.h accepts the connections, host_requests.h carries out what they ask).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "host_outbox.h"
#include "host_server.h"
#include "k719sim/host_protocol.h"
#include "k719sim/io_bridge.h"
#include "k719sim/mutex.h"

namespace sim::host {

constexpr int32_t kStatusInvalidHandle = static_cast<int32_t>(0xC0000008);
constexpr int32_t kStatusInsufficientResources = static_cast<int32_t>(0xC000009A);
// Completions that may wait for a connection's thread to send them; a program that lets more
// pile up is taken for dead as well. Far more than the requests a program has pending at once.
constexpr size_t kQueuedCompletions = 4096;
// An answer's buffer above this size goes back to the heap once the answer is sent, instead of
// staying with its connection for the next answer of its size: a connection that sits idle
// holds no more than this for each request it may have in the machine.
constexpr uint32_t kKeptBuffer = 64 * 1024;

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
    void cancel_sent();
    // The file with a reference for the call, or null.
    sim::io::File *file(uint64_t number);
};

// A request in the machine: the buffer its output comes back in, and where its answer goes.
// Slots are kept by their connection and used again, so a request allocates nothing once the
// connection has seen requests of its size.
struct Slot : Queued {
    std::shared_ptr<Server::Connection> owner;  // while the request is in the machine
    uint64_t id = 0;
    // The program's thread waits for the completion on the connection (a request without
    // OVERLAPPED): it goes there also when the connection has left meanwhile.
    bool waited_for = false;
    // Not cleared: the machine writes the returned bytes, and only those are sent.
    std::unique_ptr<uint8_t[]> output;
    uint32_t capacity = 0;
    uint32_t output_length = 0;
    // The completion as it goes out, made as the request completes, and its bytes that went out
    // already (a send that a full socket cut short).
    Header header{};
    Done done{};
    size_t sent = 0;

    void seal(int32_t status, uint64_t information);
    // The completion's parts (at most 3) without the bytes sent already: their count.
    size_t parts(iovec *out);
};

struct Server::Connection {
    int fd = -1;
    pid_t pid = 0;
    // Completions for this connection's thread to send.
    Outbox outbox{kQueuedCompletions};
    // Guards the socket's sending, so that messages go out whole and in order: held by the
    // connection's thread (also across a send that waits for the program; it holds no other lock
    // then), or by a thread that completes a request, inside the driver's locks, which only tries
    // it, for one send that never waits. Before the box's lock and slot_lock in the lock order.
    sim::Mutex send_lock K719_ACQUIRED_BEFORE(slot_lock);
    // Set (before the socket is shut down) when the program took no answers: the requests this
    // connection sent are cancelled when it ends.
    std::atomic<bool> cut{false};
    std::shared_ptr<Process> process;  // set by the greeting, before any request
    bool process_connection = false;
    sim::Mutex slot_lock;  // guards slots and free_slots; last in the lock order
    std::vector<std::unique_ptr<Slot>> slots K719_GUARDED_BY(slot_lock);
    std::vector<Slot *> free_slots K719_GUARDED_BY(slot_lock);
    // The data of a registry answer, kept from one request to the next up to kKeptBuffer; only the
    // connection's thread uses it.
    std::vector<uint8_t> registry_data;
    // Requests ended by the cancel that the next message is; only the connection's thread uses it.
    uint64_t cancelled_ahead = 0;

    ~Connection();

    // The program is done with: what it still gets is given back unsent. Any thread may cut
    // a connection off; its own thread ends it.
    void cut_off();
    // Sends the answer, then the completions that wait (the answer of a request that went on
    // comes before its completion).
    bool send(Kind kind, uint64_t id, const void *fixed, size_t fixed_length, const void *data = nullptr,
              size_t data_length = 0);
    bool send_done(uint64_t id, int32_t status, uint64_t information, const uint8_t *output, uint32_t output_length);
    // Gives back completions that are not to be sent.
    static void give_back_all(Queued *queued);
    // Sends the completions that wait before the thread waits for the program.
    void send_waiting();
    // The connection leaves: what completes later goes to the process connection. Every
    // completion that came before goes out before the answer.
    void leave(uint64_t id);
    // The connection's thread ends: the box answers `left` (or `refused` when `close`) from now
    // on; what waited is given back unsent.
    void end(bool close);
    Slot *take_slot(const std::shared_ptr<Connection> &self, uint32_t output_length);
    static void give_back(Slot *slot);
    // The driver's completion of a request that was pending, in whatever thread completes it:
    // it goes out at once when the socket takes it whole without waiting, else into a box; it
    // never waits for the program.
    static void complete(void *context, int32_t status, uint64_t information);

private:
    // Sends `message` (a whole message's parts) and the completions in `queued`, the message first
    // or last; the completions are given back. False (and the connection is cut off) when the
    // program takes no answers.
    bool send_locked(iovec *message, size_t message_parts, Queued *queued, bool message_last)
        K719_REQUIRES(send_lock);
    // A completion sent by the thread that completed it, when the socket takes it now; what the
    // socket did not take goes first in the box. `send` when it went out whole.
    Outbox::Put send_at_once(Slot *slot) K719_REQUIRES(send_lock);
};

}  // namespace sim::host
