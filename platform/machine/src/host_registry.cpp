#include "host_registry.h"

#include <cstring>
#include <string_view>

#include "k719sim/registry_store.h"

namespace sim::host {
namespace {
// Win32 error codes of the replies.
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kRegistryIoFailed = 1016;
constexpr uint32_t kKeyDeleted = 1018;

// Names travel ended by a zero byte in a list of subkeys: none may hold one.
bool plain(std::string_view text) { return text.find('\0') == std::string_view::npos; }

uint32_t error_of(sim::registry::Outcome outcome, uint32_t refused) {
    return outcome.pick(kSuccess, refused, kRegistryIoFailed);
}
}  // namespace

bool serve_registry(const uint8_t *payload, uint32_t length, RegistryReply *reply, std::vector<uint8_t> *data) {
    RegistryRequest request;
    if (length < sizeof request) return false;
    std::memcpy(&request, payload, sizeof request);
    const uint64_t variable = uint64_t{request.path_length} + request.name_length + request.data_length;
    if (variable != length - sizeof request) return false;
    const char *text = reinterpret_cast<const char *>(payload + sizeof request);
    const std::string_view path(text, request.path_length);
    const std::string_view name(text + request.path_length, request.name_length);
    const uint8_t *bytes = payload + sizeof request + request.path_length + request.name_length;

    *reply = RegistryReply{kSuccess, 0, 0, 0};
    data->clear();
    if (!plain(path) || !plain(name)) {
        reply->error = kInvalidParameter;
        return true;
    }
    sim::registry::Store &store = sim::registry::machine_store();
    switch (static_cast<RegistryOperation>(request.operation)) {
    case RegistryOperation::key_exists: reply->error = store.key_exists(path) ? kSuccess : kFileNotFound; break;
    case RegistryOperation::create_key: reply->error = error_of(store.create_key(path), kInvalidParameter); break;
    case RegistryOperation::subkeys:
        for (const std::string &subkey : store.subkeys(path)) {
            data->insert(data->end(), subkey.begin(), subkey.end());
            data->push_back(0);
        }
        break;
    case RegistryOperation::get_value:
        if (auto value = store.get_value(path, name)) {
            reply->type = value->type;
            *data = std::move(value->data);
        } else {
            reply->error = kFileNotFound;
        }
        break;
    case RegistryOperation::set_value: {
        sim::registry::Value value;
        value.type = request.type;
        value.data.assign(bytes, bytes + request.data_length);
        reply->error = error_of(store.set_value(path, name, value), kKeyDeleted);
        break;
    }
    case RegistryOperation::delete_value:
        reply->error = error_of(store.delete_value(path, name), kFileNotFound);
        break;
    default: reply->error = kInvalidFunction; break;
    }
    if (data->size() > kMaxMessage - sizeof(RegistryReply)) {
        data->clear();
        reply->error = kMoreData;
    }
    reply->data_length = static_cast<uint32_t>(data->size());
    return true;
}

}  // namespace sim::host
