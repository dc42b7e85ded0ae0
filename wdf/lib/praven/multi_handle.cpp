// Receive-only handles on a set of identifiers, with the net's events when asked for.
#include <cstring>
#include <new>
#include <type_traits>

#include "cal_handle.h"
#include "handle_memory.h"

namespace {

constexpr int32_t kEventId = static_cast<int32_t>(CAN_EVENT_ID_FIRST);

bool multi_valid(const CalMultiHandle *h) { return h != nullptr && h->tag == CAL_MULTI_HANDLE_TAG; }

CalMultiHandle *new_multi() {
    static_assert(sizeof(CalMultiHandle) <= praven::kRecordSize && std::is_trivially_destructible_v<CalMultiHandle>);
    void *record = praven::take_record();
    return record ? new (record) CalMultiHandle{} : nullptr;
}

}  // namespace

using namespace praven;

extern "C" CalMultiHandle *canCalMultiOpen(uint32_t net, uint32_t flags, int32_t rxQueueSize, int32_t rxTimeout) {
    CalMultiHandle *h = new_multi();
    if (!h) return nullptr;
    if (canOpen(net, CAN_MODE_NO_RTR, -1, rxQueueSize, 0, rxTimeout, &h->net) != TELVO_SUCCESS) {
        give_back_record(h);
        return nullptr;
    }
    h->tag = CAL_MULTI_HANDLE_TAG;
    h->flags = flags;
    if ((flags & CAL_MULTI_FLAG_EVENTS) && canCalMultiAdd(h, kEventId) != CAL_SUCCESS) {
        canClose(h->net);
        give_back_record(h);
        return nullptr;
    }
    return h;
}

extern "C" int32_t canCalMultiAdd(CalMultiHandle *handle, int32_t id) {
    if (!multi_valid(handle)) return CAL_INVALID_HANDLE;
    if (id < 0) return CAL_INVALID_PARAMETER;
    const uint32_t r = canIdAdd(handle->net, id);
    if (r == TELVO_SUCCESS) ++handle->count;
    return canCalMapError(r);
}

extern "C" int32_t canCalMultiDelete(CalMultiHandle *handle, int32_t id) {
    if (!multi_valid(handle)) return CAL_INVALID_HANDLE;
    if (id < 0 || handle->count == 0) return CAL_INVALID_PARAMETER;
    const uint32_t r = canIdDelete(handle->net, id);
    if (r == TELVO_SUCCESS) --handle->count;
    return canCalMapError(r);
}

extern "C" int32_t canCalMultiClose(CalMultiHandle *handle) {
    if (!multi_valid(handle)) return CAL_INVALID_HANDLE;
    if (handle->flags & CAL_MULTI_FLAG_EVENTS) {
        const int32_t r = canCalMultiDelete(handle, kEventId);
        if (r != CAL_SUCCESS) return r;
        handle->flags &= ~CAL_MULTI_FLAG_EVENTS;
    }
    if (handle->count != 0) return CAL_ERROR;
    const uint32_t r = canClose(handle->net);
    give_back_record(handle);  // the tag reads 0 from now on
    return canCalMapError(r);
}

extern "C" int32_t canCalMultiRead(CalMultiHandle *handle, int32_t *id, int32_t *length, uint8_t *data) {
    if (!multi_valid(handle)) return CAL_INVALID_HANDLE;
    if (!id || !length || !data) return CAL_INVALID_PARAMETER;
    int32_t n = 1;
    const uint32_t r = canRead(handle->net, &handle->frame, &n, nullptr);
    if (r != TELVO_SUCCESS) return canCalMapError(r);
    const CanFrame &f = handle->frame;
    if (f.id & CAN_EVENT_ID_FIRST) {
        // The controller state event carries the bus state as a number in bits 6-7 of byte 1;
        // other events carry no bus state there.
        if (f.id != static_cast<uint32_t>(kEventId)) return CAL_OTHER_EVENT;
        switch (CAN_EV_BUS_STATE(f.data[1])) {
            case CAN_EV_BUS_OFF: return CAL_BUS_OFF;
            case CAN_EV_BUS_ERROR_PASSIVE:
            case CAN_EV_BUS_WARNING: return CAL_ERROR_PASSIVE;
            default: return CAL_OTHER_EVENT;
        }
    }
    *id = static_cast<int32_t>(f.id);
    *length = f.len & (CAN_LEN_RTR | CAN_LEN_DLC_MASK);
    std::memcpy(data, f.data, sizeof f.data);
    return CAL_SUCCESS;
}
