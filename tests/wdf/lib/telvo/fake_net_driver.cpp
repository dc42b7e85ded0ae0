#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "fake_net.h"
#include "k719_ioctl.h"
#include "k719sim/machine.h"
#include "k719sim/wdf_control.h"
#include "telvo_result.h"
#include "wdmsec.h"

namespace fake_net {
namespace {

struct Frame {
    uint32_t id = 0;
    uint8_t len = 0;
    uint8_t data[64] = {};
    uint64_t timestamp = 0;
};

struct Pending {
    WDFREQUEST request;
    uint32_t record;  // record size of the request
};

struct FileState {
    uint32_t net = 0;
    bool queues_set = false, mode_set = false;
    uint32_t mode = 0;
    int32_t write_timeout = 0, read_timeout = 0;
    std::deque<Frame> rx;
    std::deque<Pending> reads;
};

struct Reply {
    int32_t status;
    uint32_t information;
    uint8_t fill;
};

struct State {
    std::mutex lock;
    Options options;
    DRIVER_OBJECT wdm{};
    WDFDRIVER driver = nullptr;
    std::map<WDFFILEOBJECT, FileState> files;
    std::deque<Pending> writes;  // with the file in the request
    std::map<uint32_t, Reply> replies;
    std::vector<Logged> log;
};

State &st() {
    static auto *s = new State();
    return *s;
}

bool is_open(const FileState &f) { return f.queues_set && f.mode_set; }

uint32_t record_size(uint32_t code) {
    switch (code) {
        case CAN_IOC_SEND: case CAN_IOC_WRITE: case CAN_IOC_TAKE: case CAN_IOC_READ: return 16;
        case CAN_IOC_SEND_T: case CAN_IOC_WRITE_T: case CAN_IOC_TAKE_T: case CAN_IOC_READ_T: return 24;
        case CAN_IOC_SEND_X: case CAN_IOC_WRITE_X: case CAN_IOC_TAKE_X: case CAN_IOC_READ_X: return 80;
        default: return 0;
    }
}

Frame from_record(const uint8_t *p, uint32_t size) {
    Frame f;
    std::memcpy(&f.id, p, 4);
    f.len = p[4];
    std::memcpy(f.data, p + 8, size == 80 ? 64 : 8);
    if (size == 24) std::memcpy(&f.timestamp, p + 16, 8);
    if (size == 80) std::memcpy(&f.timestamp, p + 72, 8);
    return f;
}

void to_record(const Frame &f, uint8_t *p, uint32_t size) {
    std::memset(p, 0, size);
    std::memcpy(p, &f.id, 4);
    p[4] = f.len;
    std::memcpy(p + 8, f.data, size == 80 ? 64 : 8);
    if (size == 24) std::memcpy(p + 16, &f.timestamp, 8);
    if (size == 80) std::memcpy(p + 72, &f.timestamp, 8);
}

// Moves up to the buffer's records from the file's queue into the buffer; returns the bytes.
size_t fill_from_queue(FileState &file, void *buffer, size_t length, uint32_t size) {
    size_t n = 0;
    auto *out = static_cast<uint8_t *>(buffer);
    while (n < length / size && !file.rx.empty()) {
        to_record(file.rx.front(), out + n * size, size);
        file.rx.pop_front();
        ++n;
    }
    return n * size;
}

void cancel_routine(WDFREQUEST request) {
    {
        std::lock_guard<std::mutex> guard(st().lock);
        auto drop = [&](std::deque<Pending> &q) {
            q.erase(std::remove_if(q.begin(), q.end(), [&](const Pending &p) { return p.request == request; }), q.end());
        };
        drop(st().writes);
        for (auto &[file, state] : st().files) drop(state.reads);
    }
    WdfRequestComplete(request, STATUS_CANCELLED);
}

// Ends a request taken out of a pending list, unless its cancel routine already owns it.
void end_pending(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
    if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) return;
    WdfRequestCompleteWithInformation(request, status, information);
}

// Delivers a frame to every open handle of the net but the sender; completes reads it satisfies.
// Called with the lock held; returns the reads to complete after it is released.
struct Completion {
    WDFREQUEST request;
    size_t bytes;
};
void deliver(uint32_t net, WDFFILEOBJECT sender, const Frame &frame, std::vector<Completion> &done) {
    for (auto &[file, state] : st().files) {
        if (file == sender || state.net != net || !is_open(state)) continue;
        state.rx.push_back(frame);
        while (!state.reads.empty() && !state.rx.empty()) {
            Pending p = state.reads.front();
            state.reads.pop_front();
            PVOID out = nullptr;
            size_t length = 0;
            WdfRequestRetrieveOutputBuffer(p.request, 0, &out, &length);
            done.push_back({p.request, fill_from_queue(state, out, length, p.record)});
        }
    }
}

void complete_all(const std::vector<Completion> &done) {
    for (const Completion &c : done) end_pending(c.request, STATUS_SUCCESS, c.bytes);
}

void status_answer(WDFREQUEST request) {
    PVOID buffer = nullptr;
    NTSTATUS s = WdfRequestRetrieveOutputBuffer(request, sizeof(CanStatusRequest), &buffer, nullptr);
    if (!NT_SUCCESS(s)) return WdfRequestComplete(request, s);
    auto *r = static_cast<CanStatusRequest *>(buffer);
    if (r->sub_code == CAN_STATUS_SUB_STATUS) {
        std::lock_guard<std::mutex> guard(st().lock);
        CanStatusAnswer &a = r->u.status;
        std::memset(&a, 0, sizeof a - sizeof a.unchanged);
        a.drv_version = st().options.driver_version;
        a.fw_version = 0x0102;
        a.hw_version = 0x0301;
        a.board_status = 0;
        std::memcpy(a.board_id, "K719-FAKE-ID1", 14);
        a.features = 0x8123;
        a.ctrl_type = CAN_CTRL_TYPE_CAN_CORE;
    }
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(CanStatusRequest));
}

void evt_ioctl(WDFQUEUE, WDFREQUEST request, size_t output_length, size_t input_length, ULONG code) {
    WDFFILEOBJECT file = WdfRequestGetFileObject(request);
    PVOID in = nullptr;
    if (input_length) WdfRequestRetrieveInputBuffer(request, 0, &in, nullptr);
    std::unique_lock<std::mutex> guard(st().lock);
    auto it = st().files.find(file);
    if (it == st().files.end()) {
        guard.unlock();
        return WdfRequestComplete(request, STATUS_INVALID_HANDLE);
    }
    FileState &f = it->second;
    {
        Logged entry{code, {}, static_cast<uint32_t>(output_length), f.net};
        if (in) entry.input.assign(static_cast<uint8_t *>(in), static_cast<uint8_t *>(in) + input_length);
        st().log.push_back(std::move(entry));
    }
    if (auto r = st().replies.find(code); r != st().replies.end()) {
        const Reply reply = r->second;
        guard.unlock();
        PVOID out = nullptr;
        size_t length = 0;
        if (output_length && NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 0, &out, &length)))
            std::memset(out, reply.fill, length);
        return WdfRequestCompleteWithInformation(request, reply.status, reply.information);
    }
    const k719::IocEntry *entry = k719::ioc_find(code);
    if (!entry || entry->kind != k719::IocKind::Served) {
        guard.unlock();
        return WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    }
    if ((entry->gates & k719::kGateNotOpen) && is_open(f)) {
        guard.unlock();
        return WdfRequestComplete(request, STATUS_INVALID_HANDLE);
    }
    if ((entry->gates & k719::kGateOpen) && !is_open(f)) {
        guard.unlock();
        return WdfRequestComplete(request, STATUS_INVALID_HANDLE);
    }
    if (input_length < entry->in_min || output_length < entry->out_min) {
        guard.unlock();
        return WdfRequestComplete(request, STATUS_BUFFER_TOO_SMALL);
    }
    const uint32_t size = record_size(code);
    switch (code) {
        case CAN_IOC_SET_QUEUES:
            f.queues_set = true;
            break;
        case CAN_IOC_SET_MODE:
            std::memcpy(&f.mode, in, 4);
            if (f.mode == CAN_MODE_UNSET) {
                guard.unlock();
                return WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
            }
            f.mode_set = true;
            break;
        case CAN_IOC_SET_TIMEOUTS:
        case CAN_IOC_SET_TIMEOUTS2: {
            CanTimeouts t;
            std::memcpy(&t, in, sizeof t);
            if (t.write_timeout != CAN_TIMEOUT_KEEP) f.write_timeout = t.write_timeout;
            if (t.read_timeout != CAN_TIMEOUT_KEEP) f.read_timeout = t.read_timeout;
            break;
        }
        case CAN_IOC_GET_RX_TIMEOUT:
        case CAN_IOC_GET_TX_TIMEOUT: {
            const int32_t value = code == CAN_IOC_GET_RX_TIMEOUT ? f.read_timeout : f.write_timeout;
            guard.unlock();
            PVOID out = nullptr;
            WdfRequestRetrieveOutputBuffer(request, 4, &out, nullptr);
            std::memcpy(out, &value, 4);
            return WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 4);
        }
        case CAN_IOC_STATUS:
            guard.unlock();
            return status_answer(request);
        case CAN_IOC_SEND: case CAN_IOC_SEND_T: case CAN_IOC_SEND_X:
        case CAN_IOC_WRITE: case CAN_IOC_WRITE_T: case CAN_IOC_WRITE_X: {
            size_t n = input_length / size;
            if (n == 0) {
                guard.unlock();
                return WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
            }
            const bool write = code == CAN_IOC_WRITE || code == CAN_IOC_WRITE_T || code == CAN_IOC_WRITE_X;
            if (write && st().options.hold_writes) {
                NTSTATUS s = WdfRequestMarkCancelableEx(request, cancel_routine);
                if (NT_SUCCESS(s)) st().writes.push_back({request, size});
                guard.unlock();
                if (!NT_SUCCESS(s)) WdfRequestComplete(request, s);
                return;
            }
            if (st().options.send_accept >= 0) n = std::min<size_t>(n, static_cast<size_t>(st().options.send_accept));
            std::vector<Completion> done;
            for (size_t i = 0; i < n; ++i)
                deliver(f.net, file, from_record(static_cast<uint8_t *>(in) + i * size, size), done);
            guard.unlock();
            complete_all(done);
            return WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, n * size);
        }
        case CAN_IOC_TAKE: case CAN_IOC_TAKE_T: case CAN_IOC_TAKE_X: {
            PVOID out = nullptr;
            size_t length = 0;
            WdfRequestRetrieveOutputBuffer(request, 0, &out, &length);
            const size_t bytes = fill_from_queue(f, out, std::min(length, input_length), size);
            guard.unlock();
            return WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, bytes);
        }
        case CAN_IOC_READ: case CAN_IOC_READ_T: case CAN_IOC_READ_X: {
            if (!f.reads.empty()) {
                guard.unlock();
                return WdfRequestComplete(request, static_cast<NTSTATUS>(TELVO_PENDING_READ));
            }
            PVOID out = nullptr;
            size_t length = 0;
            WdfRequestRetrieveOutputBuffer(request, 0, &out, &length);
            if (length < size || !f.rx.empty()) {
                const size_t bytes = length < size ? 0 : fill_from_queue(f, out, length, size);
                guard.unlock();
                return WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, bytes);
            }
            NTSTATUS s = WdfRequestMarkCancelableEx(request, cancel_routine);
            if (NT_SUCCESS(s)) f.reads.push_back({request, size});
            guard.unlock();
            if (!NT_SUCCESS(s)) WdfRequestComplete(request, s);
            return;
        }
        case CAN_IOC_GET_INFO: {
            guard.unlock();
            PVOID out = nullptr;
            WdfRequestRetrieveOutputBuffer(request, sizeof(CanBoardInfo), &out, nullptr);
            auto *info = static_cast<CanBoardInfo *>(out);
            info->drv_version = CAN_DRIVER_VERSION;
            info->net_count = 2;
            std::strcpy(info->board_id, "K719-FAKE");
            return WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(CanBoardInfo));
        }
        default:
            break;
    }
    guard.unlock();
    // Every other request: the output, if any, is returned whole and marked.
    if (output_length) {
        PVOID out = nullptr;
        size_t length = 0;
        WdfRequestRetrieveOutputBuffer(request, 0, &out, &length);
        if (entry->in_min == 0) std::memset(out, 0x5A, length);
    }
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, output_length);
}

void evt_create(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT file) {
    PUNICODE_STRING name = WdfFileObjectGetFileName(file);
    std::u16string text(reinterpret_cast<const char16_t *>(name->Buffer), name->Length / sizeof(WCHAR));
    uint32_t net;
    if (text.empty() || text == u"\\0")
        net = 0;
    else if (text == u"\\1")
        net = 1;
    else
        return WdfRequestComplete(request, STATUS_NO_SUCH_DEVICE);
    {
        std::lock_guard<std::mutex> guard(st().lock);
        st().files[file] = FileState{};
        st().files[file].net = net;
    }
    WdfRequestComplete(request, STATUS_SUCCESS);
}

void evt_cleanup(WDFFILEOBJECT file) {
    std::vector<WDFREQUEST> mine;
    {
        std::lock_guard<std::mutex> guard(st().lock);
        auto it = st().files.find(file);
        if (it == st().files.end()) return;
        for (const Pending &p : it->second.reads) mine.push_back(p.request);
        st().files.erase(it);
        auto &w = st().writes;
        for (auto i = w.begin(); i != w.end();) {
            if (WdfRequestGetFileObject(i->request) == file) {
                mine.push_back(i->request);
                i = w.erase(i);
            } else {
                ++i;
            }
        }
    }
    for (WDFREQUEST r : mine) end_pending(r, STATUS_CANCELLED, 0);
}

UNICODE_STRING counted(const char16_t *s) {
    UNICODE_STRING u;
    u.Buffer = const_cast<PWSTR>(s);
    u.Length = u.MaximumLength = static_cast<USHORT>(std::char_traits<char16_t>::length(s) * sizeof(WCHAR));
    return u;
}

NTSTATUS no_device_add(WDFDRIVER, PWDFDEVICE_INIT) { return STATUS_SUCCESS; }

NTSTATUS fake_driver_entry(PDRIVER_OBJECT wdm, PUNICODE_STRING path) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, no_device_add);
    return WdfDriverCreate(wdm, path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

void add_card(WDFDRIVER driver) {
    PWDFDEVICE_INIT init = sim::wdf::create_device_init(driver, "Machine\\Enum\\TEST\\FAKENET\\1");
    UNICODE_STRING name = counted(u"\\Device\\CAN0");
    WdfDeviceInitAssignName(init, &name);
    WdfDeviceInitSetDeviceType(init, 0x8000);
    WdfDeviceInitSetExclusive(init, FALSE);
    WdfDeviceInitAssignSDDLString(init, &SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_RW_RES_R);
    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, evt_create, WDF_NO_EVENT_CALLBACK, evt_cleanup);
    WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);
    WDFDEVICE device = nullptr;
    if (!NT_SUCCESS(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device))) {
        sim::wdf::free_device_init(init);
        return;
    }
    WDF_IO_QUEUE_CONFIG queue_config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue_config, WdfIoQueueDispatchParallel);
    queue_config.EvtIoDeviceControl = evt_ioctl;
    WDFQUEUE queue = nullptr;
    WdfIoQueueCreate(device, &queue_config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    for (const char16_t *link : {u"\\DosDevices\\CAN0", u"\\DosDevices\\CAN1"}) {
        UNICODE_STRING l = counted(link);
        IoCreateSymbolicLink(&l, &name);
    }
    sim::machine::adopt_device(device);
}

void remove_links() {
    for (const char16_t *link : {u"\\DosDevices\\CAN0", u"\\DosDevices\\CAN1"}) {
        UNICODE_STRING l = counted(link);
        IoDeleteSymbolicLink(&l);
    }
}

}  // namespace

void install_machine(const Options &options) {
    set_options(options);
    clear_replies();
    clear_log();
    sim::machine::Config config;
    config.driver_entry = fake_driver_entry;
    config.service_path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\fakenet";
    config.add_devices = [](WDFDRIVER driver) {
        if (driver) add_card(driver);
    };
    sim::machine::install(std::move(config));
}

void uninstall_machine() {
    if (sim::machine::running()) remove_links();
    sim::machine::uninstall();
}

void set_options(const Options &options) {
    std::lock_guard<std::mutex> guard(st().lock);
    st().options = options;
}

void set_reply(uint32_t code, int32_t status, uint32_t information, uint8_t fill) {
    std::lock_guard<std::mutex> guard(st().lock);
    st().replies[code] = Reply{status, information, fill};
}

void clear_replies() {
    std::lock_guard<std::mutex> guard(st().lock);
    st().replies.clear();
}

std::vector<Logged> log() {
    std::lock_guard<std::mutex> guard(st().lock);
    return st().log;
}

std::vector<uint32_t> codes() {
    std::lock_guard<std::mutex> guard(st().lock);
    std::vector<uint32_t> out;
    for (const Logged &l : st().log) out.push_back(l.code);
    return out;
}

void clear_log() {
    std::lock_guard<std::mutex> guard(st().lock);
    st().log.clear();
}

size_t open_files() {
    std::lock_guard<std::mutex> guard(st().lock);
    return st().files.size();
}

size_t pending_reads() {
    std::lock_guard<std::mutex> guard(st().lock);
    size_t n = 0;
    for (auto &[file, state] : st().files) n += state.reads.size();
    return n;
}

size_t pending_writes() {
    std::lock_guard<std::mutex> guard(st().lock);
    return st().writes.size();
}

bool complete_write(int32_t status, uint32_t frames) {
    Pending p;
    {
        std::lock_guard<std::mutex> guard(st().lock);
        if (st().writes.empty()) return false;
        p = st().writes.front();
        st().writes.pop_front();
    }
    end_pending(p.request, status, static_cast<ULONG_PTR>(frames) * p.record);
    return true;
}

void receive(uint32_t net, uint32_t id, uint8_t len, uint8_t first_byte) {
    Frame frame;
    frame.id = id;
    frame.len = len;
    frame.data[0] = first_byte;
    std::vector<Completion> done;
    {
        std::lock_guard<std::mutex> guard(st().lock);
        deliver(net, nullptr, frame, done);
    }
    complete_all(done);
}

}  // namespace fake_net
