#include "host_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "k719sim/host_socket.h"

namespace sim::host {
namespace {
// A request's output buffer above this size goes back to the heap with the request instead of
// staying with its connection for the next request of its size.
constexpr uint32_t kKeptBuffer = 64 * 1024;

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

bool Server::Connection::send(Kind kind, uint64_t id, const void *fixed, size_t fixed_length, const void *data,
                              size_t data_length) {
    if (send_message(fd, kind, id, fixed, fixed_length, data, data_length)) return true;
    cut_off();  // a program that takes no answers is done with
    return false;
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

void Server::Connection::send_queued(Queued *queued) {
    while (queued) {
        Slot *slot = static_cast<Slot *>(queued);
        queued = queued->next;
        if (!cut.load(std::memory_order_relaxed))
            send_done(slot->id, slot->status, slot->information, slot->output.get(), slot->output_length);
        give_back(slot);
    }
}

void Server::Connection::leave(uint64_t id) {
    send_queued(outbox.leave());
    send(Kind::leave, id, nullptr, 0);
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

void Server::Connection::complete(void *context, int32_t status, uint64_t information) {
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

}  // namespace sim::host
