#include "host_requests.h"

#include <cstring>
#include <string>
#include <vector>

#include "host_connection.h"
#include "host_registry.h"
#include "k719sim/io_bridge.h"

namespace sim::host {
namespace {

using Connection = Server::Connection;

constexpr int32_t kStatusCancelled = static_cast<int32_t>(0xC0000120);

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
    slot->waited_for = !overlapped;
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
    if (c.registry_data.capacity() > kKeptBuffer) std::vector<uint8_t>().swap(c.registry_data);
    return true;
}

}  // namespace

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

}  // namespace sim::host
