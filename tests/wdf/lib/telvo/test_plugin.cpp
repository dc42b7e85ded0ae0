// A plug-in library for the library's tests: entries that open a net with the plug-in's own
// operations table, that forget the plug-in record, that refuse and that fault, and one whose
// frame slots answer whatever count and result a test asks for.
#include <atomic>
#include <cstdint>

#include "telvo_plugin.h"
#include "telvo_result.h"

namespace {

// What every frame slot of the answering plug-in gives back: the count it writes and its result.
struct Answer {
    int32_t count = 0;
    uint32_t result = TELVO_SUCCESS;
};
constexpr uint32_t kSetAnswer = 0x7A00;  // its ioctl command: the argument is the Answer

struct PluginRecord {
    uint32_t tag = CAN_PLUGIN_TAG;
    uint32_t net = 0;
    Answer answer;
};

std::atomic<int> g_closes{0};
std::atomic<int> g_opens{0};

uint32_t plugin_close(CanHandleRecord *record) {
    ++g_closes;
    delete static_cast<PluginRecord *>(record->plugin);
    record->plugin = nullptr;
    return TELVO_SUCCESS;
}
uint32_t plugin_take(CanHandleRecord *, CanFrame *frames, int32_t *count) {
    if (*count > 0) {
        frames[0] = CanFrame{};
        frames[0].id = 0x5A5;
        *count = 1;
    }
    return TELVO_SUCCESS;
}
uint32_t plugin_read(CanHandleRecord *r, CanFrame *f, int32_t *c, struct _OVERLAPPED *) { return plugin_take(r, f, c); }
uint32_t plugin_send(CanHandleRecord *, CanFrame *, int32_t *) { return TELVO_SUCCESS; }
uint32_t plugin_write(CanHandleRecord *, CanFrame *, int32_t *, struct _OVERLAPPED *) { return TELVO_SUCCESS; }
uint32_t plugin_status(CanHandleRecord *record, CanStatusInfo *status) {
    *status = CanStatusInfo{};
    status->drv_version = 0x0777;
    status->board_status = static_cast<PluginRecord *>(record->plugin)->net;
    return TELVO_SUCCESS;
}
uint32_t plugin_ioctl(CanHandleRecord *, uint32_t, void *) { return TELVO_NOT_SUPPORTED; }

// The classic frames only: the timestamped and CAN FD slots stay empty.
const CanOpsTable kTable = {
    .close = plugin_close,
    .overlapped_result = nullptr,
    .take = plugin_take,
    .read = plugin_read,
    .send = plugin_send,
    .write = plugin_write,
    .status = plugin_status,
    .ioctl = plugin_ioctl,
    .take_t = nullptr,
    .read_t = nullptr,
    .send_t = nullptr,
    .write_t = nullptr,
    .overlapped_result_t = nullptr,
    .take_x = nullptr,
    .read_x = nullptr,
    .send_x = nullptr,
    .write_x = nullptr,
    .overlapped_result_x = nullptr,
    .reserved = {},
};

Answer answer_of(CanHandleRecord *record) { return static_cast<PluginRecord *>(record->plugin)->answer; }

uint32_t answer(CanHandleRecord *record, int32_t *count) {
    const Answer a = answer_of(record);
    *count = a.count;
    return a.result;
}
template <typename Record>
uint32_t answer_frames(CanHandleRecord *record, Record *, int32_t *count) {
    return answer(record, count);
}
template <typename Record>
uint32_t answer_overlapped(CanHandleRecord *record, Record *, int32_t *count, struct _OVERLAPPED *) {
    return answer(record, count);
}
uint32_t answer_result(CanHandleRecord *record, struct _OVERLAPPED *, int32_t *count, int32_t) {
    return answer(record, count);
}
uint32_t answer_ioctl(CanHandleRecord *record, uint32_t command, void *argument) {
    if (command != kSetAnswer) return TELVO_NOT_SUPPORTED;
    static_cast<PluginRecord *>(record->plugin)->answer = *static_cast<const Answer *>(argument);
    return TELVO_SUCCESS;
}

const CanOpsTable kAnswering = {
    .close = plugin_close,
    .overlapped_result = answer_result,
    .take = answer_frames<CanFrame>,
    .read = answer_overlapped<CanFrame>,
    .send = answer_frames<CanFrame>,
    .write = answer_overlapped<CanFrame>,
    .status = plugin_status,
    .ioctl = answer_ioctl,
    .take_t = answer_frames<CanFrameT>,
    .read_t = answer_overlapped<CanFrameT>,
    .send_t = answer_frames<CanFrameT>,
    .write_t = answer_overlapped<CanFrameT>,
    .overlapped_result_t = answer_result,
    .take_x = answer_frames<CanFrameX>,
    .read_x = answer_overlapped<CanFrameX>,
    .send_x = answer_frames<CanFrameX>,
    .write_x = answer_overlapped<CanFrameX>,
    .overlapped_result_x = answer_result,
    .reserved = {},
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t PluginOpen(uint32_t net, uint32_t, int32_t, int32_t, int32_t, int32_t,
                                                           CanHandleRecord *record) {
    ++g_opens;
    if (record->plugin_mark != CAN_PLUGIN_ENTRY_MARK) return TELVO_INVALID_PARAMETER;
    auto *own = new PluginRecord;
    own->net = net;
    record->ops = &kTable;
    record->plugin = own;
    return TELVO_SUCCESS;
}

__attribute__((visibility("default"))) uint32_t PluginAnswers(uint32_t net, uint32_t, int32_t, int32_t, int32_t,
                                                              int32_t, CanHandleRecord *record) {
    auto *own = new PluginRecord;
    own->net = net;
    record->ops = &kAnswering;
    record->plugin = own;
    return TELVO_SUCCESS;
}

__attribute__((visibility("default"))) uint32_t PluginNoTag(uint32_t, uint32_t, int32_t, int32_t, int32_t, int32_t,
                                                            CanHandleRecord *) {
    return TELVO_SUCCESS;
}

__attribute__((visibility("default"))) uint32_t PluginRefuse(uint32_t, uint32_t, int32_t, int32_t, int32_t, int32_t,
                                                             CanHandleRecord *) {
    return 3;  // path not found
}

__attribute__((visibility("default"))) uint32_t PluginFault(uint32_t, uint32_t, int32_t, int32_t, int32_t, int32_t,
                                                            CanHandleRecord *) {
    *reinterpret_cast<volatile uint32_t *>(uintptr_t{24}) = 1;
    return TELVO_SUCCESS;
}

__attribute__((visibility("default"))) int PluginCloses() { return g_closes.load(); }
__attribute__((visibility("default"))) int PluginOpens() { return g_opens.load(); }

}  // extern "C"
