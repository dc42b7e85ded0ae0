#include "host_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "k719sim/host_socket.h"

namespace sim::host {
namespace {
bool nt_error(int32_t status) { return (static_cast<uint32_t>(status) >> 30) == 3; }
}  // namespace

void Server::Process::cancel_sent() {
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

sim::io::File *Server::Process::file(uint64_t number) {
    sim::LockGuard<sim::Mutex> guard(lock);
    auto it = files.find(number);
    if (it == files.end()) return nullptr;
    sim::io::file_reference(it->second);
    return it->second;
}

Server::Connection::~Connection() {
    if (fd >= 0) ::close(fd);
}

void Server::Connection::cut_off() {
    cut.store(true);
    ::shutdown(fd, SHUT_RDWR);
}

void Slot::seal(int32_t status, uint64_t information) {
    const uint32_t bytes =
        nt_error(status) ? 0 : static_cast<uint32_t>(std::min<uint64_t>(information, output_length));
    header = Header{static_cast<uint32_t>(sizeof(Done) + bytes), static_cast<uint16_t>(Kind::done), 0, id};
    done = Done{status, bytes, information};
    sent = 0;
}

size_t Slot::parts(iovec *out) {
    iovec all[3] = {{&header, sizeof header}, {&done, sizeof done}, {output.get(), done.output_length}};
    size_t count = 3;
    const iovec *left = skip_sent(all, &count, sent);
    std::copy(left, left + count, out);
    return count;
}

bool Server::Connection::send_locked(iovec *message, size_t message_parts, Queued *queued, bool message_last) {
    // Completions go out in batches of this many, each batch (with the message) in one call.
    constexpr size_t kBatch = 64;
    iovec parts[3 + 3 * kBatch];
    Slot *batch[kBatch];
    bool ok = !cut.load(std::memory_order_relaxed);
    bool message_due = message_parts > 0;
    while (message_due || queued) {
        size_t count = 0, slots = 0;
        if (message_due && !message_last) {
            std::copy(message, message + message_parts, parts);
            count = message_parts;
            message_due = false;
        }
        for (; queued && slots < kBatch; ++slots) {
            batch[slots] = static_cast<Slot *>(queued);
            queued = queued->next;
            count += batch[slots]->parts(parts + count);
        }
        if (message_due && !queued) {
            std::copy(message, message + message_parts, parts + count);
            count += message_parts;
            message_due = false;
        }
        if (ok && !send_parts(fd, parts, count)) {
            ok = false;
            cut_off();  // a program that takes no answers is done with
        }
        for (size_t i = 0; i < slots; ++i) give_back(batch[i]);
    }
    return ok;
}

bool Server::Connection::send(Kind kind, uint64_t id, const void *fixed, size_t fixed_length, const void *data,
                              size_t data_length) {
    Header header{static_cast<uint32_t>(fixed_length + data_length), static_cast<uint16_t>(kind), 0, id};
    iovec message[3] = {{&header, sizeof header},
                        {const_cast<void *>(fixed), fixed_length},
                        {const_cast<void *>(data), data_length}};
    sim::LockGuard<sim::Mutex> guard(send_lock);
    return send_locked(message, 3, outbox.take(), false);
}

bool Server::Connection::send_done(uint64_t id, int32_t status, uint64_t information, const uint8_t *output,
                                   uint32_t output_length) {
    const uint32_t bytes = nt_error(status) ? 0 : static_cast<uint32_t>(std::min<uint64_t>(information, output_length));
    const Done done{status, bytes, information};
    return send(Kind::done, id, &done, sizeof done, output, bytes);
}

void Server::Connection::give_back_all(Queued *queued) {
    while (queued) {
        Slot *slot = static_cast<Slot *>(queued);
        queued = queued->next;
        give_back(slot);
    }
}

void Server::Connection::send_waiting() {
    sim::LockGuard<sim::Mutex> guard(send_lock);
    send_locked(nullptr, 0, outbox.take_before_wait(), false);
}

void Server::Connection::leave(uint64_t id) {
    Header header{0, static_cast<uint16_t>(Kind::leave), 0, id};
    iovec message{&header, sizeof header};
    sim::LockGuard<sim::Mutex> guard(send_lock);
    send_locked(&message, 1, outbox.leave(), true);
}

void Server::Connection::end(bool close) {
    Queued *waiting;
    {
        // A completing thread that sends at once finishes first: what the socket did not take of
        // it is in the box then.
        sim::LockGuard<sim::Mutex> guard(send_lock);
        waiting = close ? outbox.close() : outbox.leave();
    }
    give_back_all(waiting);
}

Slot *Server::Connection::take_slot(const std::shared_ptr<Connection> &self, uint32_t output_length) {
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

void Server::Connection::give_back(Slot *slot) {
    // A large buffer goes back to the heap instead of waiting for a request of its size.
    if (slot->capacity > kKeptBuffer) {
        slot->output.reset();
        slot->capacity = 0;
    }
    std::shared_ptr<Connection> owner = std::move(slot->owner);
    sim::LockGuard<sim::Mutex> guard(owner->slot_lock);
    owner->free_slots.push_back(slot);
}

Outbox::Put Server::Connection::send_at_once(Slot *slot) {
    iovec parts[3];
    const size_t count = slot->parts(parts);
    size_t whole = 0;
    for (size_t i = 0; i < count; ++i) whole += parts[i].iov_len;
    const ssize_t sent = cut.load(std::memory_order_relaxed) ? -1 : send_now(fd, parts, count);
    if (sent == static_cast<ssize_t>(whole)) return Outbox::Put::send;
    // The socket is full (or the program gone): the connection's thread sends the rest, or finds
    // the program gone, as it does with every completion in the box.
    if (sent > 0) slot->sent += static_cast<size_t>(sent);
    return outbox.put_first(slot, slot->waited_for);
}

void Server::Connection::complete(void *context, int32_t status, uint64_t information) {
    auto *slot = static_cast<Slot *>(context);
    slot->seal(status, information);
    Connection &owner = *slot->owner;
    Outbox::Put put;
    // Only tried: the connection's thread may hold it across a send that waits for the program.
    if (owner.send_lock.try_lock()) {
        put = owner.outbox.put(slot, true, slot->waited_for);
        if (put == Outbox::Put::send) put = owner.send_at_once(slot);
        owner.send_lock.unlock();
    } else {
        put = owner.outbox.put(slot, false, slot->waited_for);
    }
    if (put == Outbox::Put::left) {
        // The thread connection has gone: the process connection takes the completion, whole.
        slot->sent = 0;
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

}  // namespace sim::host
