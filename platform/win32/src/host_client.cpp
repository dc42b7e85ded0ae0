// Device files in the machine host of the state directory: the program's side of the messages
// in host_protocol.h. Each thread sends its requests on a link of its own (host_links.h), so a
// request is one message each way with no other thread in between, and the completion of a
// request that the thread then waits for comes back on its link to the thread itself.
#include <algorithm>
#include <cstring>
#include <vector>

#include "handle_table.h"
#include "host_connection.h"
#include "host_links.h"
#include "k719sim/win32_control.h"

namespace sim::win32 {
namespace {

using namespace sim::host;
using links::Call;
using links::Link;

constexpr int32_t kStatusInvalidHandle = static_cast<int32_t>(0xC0000008);
constexpr int32_t kStatusDeviceNotConnected = static_cast<int32_t>(0xC000009D);  // the host went away
constexpr int32_t kStatusNoSuchDevice = static_cast<int32_t>(0xC000000E);        // no host could be had
// A file number of the host, tagged with the connection it belongs to: a handle kept across a
// new connection is refused instead of naming another file.
constexpr int kGenerationShift = 40;

bool nt_error(int32_t status) { return (static_cast<uint32_t>(status) >> 30) == 3; }

std::atomic<bool> g_use_host{false};

uint64_t host_file(uint64_t file) { return file & ((uint64_t{1} << kGenerationShift) - 1); }
bool current(const Link &link, uint64_t file) { return file >> kGenerationShift == link.generation; }

int32_t open(std::u16string_view kernel_path, uint32_t access, uint64_t *file) {
    *file = 0;
    const std::shared_ptr<Link> link = links::thread_link(true);
    if (!link) return kStatusNoSuchDevice;
    const OpenRequest request{access, static_cast<uint32_t>(kernel_path.size())};
    Call call(link);
    Header header;
    const uint8_t *payload;
    if (!call.send(Kind::open, 0, &request, sizeof request, kernel_path.data(), kernel_path.size() * sizeof(char16_t)) ||
        !call.answer(Kind::open, 0, sizeof(OpenReply), &header, &payload))
        return kStatusDeviceNotConnected;
    OpenReply reply;
    std::memcpy(&reply, payload, sizeof reply);
    if (reply.status >= 0) *file = link->generation << kGenerationShift | host_file(reply.file);
    return reply.status;
}

void close(uint64_t file) {
    const std::shared_ptr<Link> link = links::thread_link();
    if (!link || !current(*link, file)) return;
    const FileRequest request{host_file(file)};
    Call call(link);
    Header header;
    const uint8_t *payload;
    if (call.send(Kind::close, 0, &request, sizeof request))
        call.answer(Kind::close, 0, sizeof(StatusReply), &header, &payload);
}

// The host keeps a file while its handle is open; a call that races a close is refused there.
void reference(uint64_t) {}
void dereference(uint64_t) {}

int32_t device_control(uint64_t file, const DeviceRequest &request, uint64_t *information) {
    *information = 0;
    const std::shared_ptr<Link> link = links::thread_link();
    if (!link) return kStatusDeviceNotConnected;
    if (!current(*link, file)) return kStatusInvalidHandle;
    // The driver acts on no more of a buffer than kMaxBuffer bytes (a request for more records than
    // a queue holds moves a full queue's): a larger buffer goes to it as its first kMaxBuffer
    // bytes, which is all it would use of the whole.
    const uint32_t input_length = std::min<uint32_t>(request.input_length, kMaxBuffer);
    const uint32_t output_length = std::min<uint32_t>(request.output_length, kMaxBuffer);
    const ControlRequest message{host_file(file), reinterpret_cast<uintptr_t>(request.tag), request.code,
                                 input_length, output_length, request.overlapped ? kControlOverlapped : 0u};
    links::settle(*link, file);
    const uint64_t id = request.overlapped ? links::add_pending(request, file, link) : 0;
    // A request that ends without its answer: an overlapped one that the link's end took has been
    // completed (with STATUS_DEVICE_NOT_CONNECTED), so it is pending for its caller.
    auto broken = [&] { return request.overlapped && !links::take_pending(id) ? kStatusPending : kStatusDeviceNotConnected; };
    Call call(link);
    if (!call.send(Kind::control, id, &message, sizeof message, request.input, input_length)) return broken();
    Header header;
    const uint8_t *payload;
    if (request.overlapped) {
        switch (call.answer_control(id, &header, &payload)) {
        case Call::Answer::broken: return broken();
        case Call::Answer::not_yet: return kStatusPending;  // the answer and the completion follow
        case Call::Answer::done_or_pending: break;
        }
        if (header.kind == static_cast<uint16_t>(Kind::pending)) return kStatusPending;  // its completion follows
        if (!links::take_pending(id)) return kStatusPending;
    } else if (!call.answer(Kind::done, 0, sizeof(Done), &header, &payload)) {
        return kStatusDeviceNotConnected;
    }
    Done done;
    std::memcpy(&done, payload, sizeof done);
    if (!nt_error(done.status)) {
        const size_t bytes = std::min<size_t>({done.output_length, output_length, header.length - sizeof(Done)});
        if (bytes && request.output) std::memcpy(request.output, payload + sizeof(Done), bytes);
    }
    *information = done.information;
    return done.status;
}

size_t cancel(uint64_t file, const void *tag, bool calling_thread_only) {
    const std::shared_ptr<Link> link = links::thread_link();
    if (!link || !current(*link, file)) return 0;
    const CancelRequest request{host_file(file), reinterpret_cast<uintptr_t>(tag),
                                (tag ? 0u : kCancelAnyTag) | (calling_thread_only ? kCancelThreadOnly : 0u), 0};
    const uint64_t id = links::cancel_id();
    {
        Call call(link);
        Header header;
        const uint8_t *payload;
        if (!call.send(Kind::cancel, id, &request, sizeof request)) return 0;
        switch (call.answer_unless_stopped(Kind::cancel, id, sizeof(CancelReply), &header, &payload)) {
        case Call::Answer::broken: return 0;
        case Call::Answer::not_yet: break;
        case Call::Answer::done_or_pending: {
            CancelReply reply;
            std::memcpy(&reply, payload, sizeof reply);
            return static_cast<size_t>(reply.found);
        }
        }
    }
    // The host is stopped (a debugger holds it): the requests end here, as a cancel ends them,
    // and the host's cancel follows them once it goes on.
    return links::give_up(file, tag, calling_thread_only ? link->id : 0);
}

constexpr DeviceTransport kHost{
    .open = open,
    .close = close,
    .reference = reference,
    .dereference = dereference,
    .device_control = device_control,
    .cancel = cancel,
    .await = links::await,
};

}  // namespace

bool host_call(Kind kind, const void *message, size_t length, size_t answer_fixed, std::vector<uint8_t> *answer) {
    const std::shared_ptr<Link> link = links::thread_link();
    if (!link) return false;
    Call call(link);
    Header header;
    const uint8_t *payload;
    if (!call.send(kind, 0, message, length) || !call.answer(kind, 0, answer_fixed, &header, &payload)) return false;
    answer->assign(payload, payload + header.length);
    return true;
}

const DeviceTransport &host_transport() { return kHost; }

void use_machine_host(bool use) { g_use_host.store(use); }
bool machine_host_used() { return g_use_host.load(); }

void set_machine_host_program(const std::filesystem::path &program) { links::set_program(program); }

void disconnect_machine_host() { links::disconnect(); }

}  // namespace sim::win32
