// The machine host's registry: each operation is one request on the calling thread's connection.
#include <algorithm>
#include <cstring>

#include "host_connection.h"
#include "k719sim/registry_access.h"

namespace sim::win32 {
namespace {

using sim::host::RegistryOperation;
using sim::host::RegistryReply;
using sim::host::RegistryRequest;

// The initial error is what a caller gets when the host gives no answer. data points into the
// receive buffer of call() and is not owned here: it is good only until the same thread calls
// again.
struct Answer {
    LSTATUS error = ERROR_DEVICE_NOT_CONNECTED;
    uint32_t type = 0;
    const uint8_t *data = nullptr;
    size_t length = 0;
};

// Sends the header, then path, name and data back to back without separators; the three lengths in
// the header are what tells them apart. A path of 8 bytes, a name of 4 and data of 4 make a
// message of the header plus 16 bytes.
Answer call(RegistryOperation operation, std::string_view path, std::string_view name = {}, uint32_t type = 0,
            const std::vector<uint8_t> *data = nullptr) {
    const size_t data_length = data ? data->size() : 0;
    Answer answer;
    // The limit is on the three variable parts together, without the header. A request beyond it
    // is refused before anything is sent.
    if (path.size() + name.size() + data_length > sim::host::kMaxBuffer) {
        answer.error = ERROR_INVALID_PARAMETER;
        return answer;
    }
    const RegistryRequest request{static_cast<uint32_t>(operation), type, static_cast<uint32_t>(path.size()),
                                  static_cast<uint32_t>(name.size()), static_cast<uint32_t>(data_length), 0};
    // One buffer per thread, so no lock is needed, and its capacity is reused by later requests.
    thread_local std::vector<uint8_t> message;
    message.resize(sizeof request + path.size() + name.size() + data_length);
    uint8_t *at = message.data();
    std::memcpy(at, &request, sizeof request);
    at += sizeof request;
    // An empty view may have a null data(), which memcpy must not be given even for zero bytes.
    if (!path.empty()) std::memcpy(at, path.data(), path.size());
    at += path.size();
    if (!name.empty()) std::memcpy(at, name.data(), name.size());
    at += name.size();
    if (data_length) std::memcpy(at, data->data(), data_length);

    // The answer stays here until the thread's next registry request.
    thread_local std::vector<uint8_t> received;
    // The copy and the subtraction below rely on received holding at least a whole RegistryReply
    // once this succeeds.
    if (!host_call(sim::host::Kind::registry, message.data(), message.size(), sizeof(RegistryReply), &received))
        return answer;
    RegistryReply reply;
    std::memcpy(&reply, received.data(), sizeof reply);
    answer.error = static_cast<LSTATUS>(reply.error);
    answer.type = reply.type;
    answer.data = received.data() + sizeof reply;
    // Cut to the bytes that came: a data_length of 100 with 60 bytes behind the header gives 60.
    answer.length = std::min<size_t>(reply.data_length, received.size() - sizeof reply);
    return answer;
}

LSTATUS key_exists(std::string_view path) { return call(RegistryOperation::key_exists, path).error; }

LSTATUS create_key(std::string_view path) { return call(RegistryOperation::create_key, path).error; }

// The names arrive in one run, each ended by a NUL that the last may lack: "A", NUL, "BC" gives A
// and BC. The list is cleared first, so it is empty after a failure.
LSTATUS subkeys(std::string_view path, std::vector<std::string> *names) {
    names->clear();
    const Answer answer = call(RegistryOperation::subkeys, path);
    if (answer.error != ERROR_SUCCESS) return answer.error;
    const char *text = reinterpret_cast<const char *>(answer.data);
    for (size_t at = 0; at < answer.length;) {
        const void *end = std::memchr(text + at, 0, answer.length - at);
        const size_t size = end ? static_cast<size_t>(static_cast<const char *>(end) - (text + at)) : answer.length - at;
        names->emplace_back(text + at, size);
        // Steps over the NUL too. After a last name without one, this lands past the length and
        // ends the loop.
        at += size + 1;
    }
    return ERROR_SUCCESS;
}

LSTATUS get_value(std::string_view path, std::string_view name, sim::registry::Value *value) {
    const Answer answer = call(RegistryOperation::get_value, path, name);
    if (answer.error != ERROR_SUCCESS) return answer.error;
    value->type = answer.type;
    // Copied out because the next request of this thread overwrites the buffer.
    value->data.assign(answer.data, answer.data + answer.length);
    return ERROR_SUCCESS;
}

LSTATUS set_value(std::string_view path, std::string_view name, const sim::registry::Value &value) {
    return call(RegistryOperation::set_value, path, name, value.type, &value.data).error;
}

LSTATUS delete_value(std::string_view path, std::string_view name) {
    return call(RegistryOperation::delete_value, path, name).error;
}

constexpr RegistryAccess kHost{
    .key_exists = key_exists,
    .create_key = create_key,
    .subkeys = subkeys,
    .get_value = get_value,
    .set_value = set_value,
    .delete_value = delete_value,
};

}  // namespace

const RegistryAccess &host_registry() { return kHost; }

}  // namespace sim::win32
