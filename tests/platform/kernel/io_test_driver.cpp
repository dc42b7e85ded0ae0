#include "io_test_driver.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "k719sim/io_control.h"
#include "k719sim/wdf_control.h"
#include "wdmsec.h"

namespace io_test {

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(REQUEST_MARK, get_mark)

namespace {

struct State {
    std::mutex lock;  // taken before the I/O manager's locks, never inside a cancel routine's caller
    Options options;
    DRIVER_OBJECT wdm{};
    WDFDRIVER driver = nullptr;
    WDFDEVICE device = nullptr;
    WDFQUEUE queue = nullptr;
    std::deque<WDFREQUEST> held;
    Counters counters;
    IoctlHook ioctl_hook;
    StopHook stop_hook;
};

// Callbacks may run in the stand-in's threads after static destructors: the state lives forever.
State &st() {
    static auto *s = new State();
    return *s;
}

UNICODE_STRING counted(const std::u16string &s) {
    UNICODE_STRING u;
    u.Buffer = const_cast<PWSTR>(s.c_str());
    u.Length = u.MaximumLength = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    return u;
}

void cancel_held(WDFREQUEST request) {
    {
        std::lock_guard<std::mutex> guard(st().lock);
        auto &h = st().held;
        h.erase(std::remove(h.begin(), h.end(), request), h.end());
        ++st().counters.cancels;
        st().counters.cancel_thread = std::this_thread::get_id();
    }
    WdfRequestComplete(request, STATUS_CANCELLED);
}

void hold(WDFREQUEST request) {
    NTSTATUS s;
    {
        // Marked under the driver's lock, so that complete_held never takes an unmarked request.
        std::lock_guard<std::mutex> guard(st().lock);
        s = WdfRequestMarkCancelableEx(request, cancel_held);
        if (NT_SUCCESS(s)) st().held.push_back(request);
    }
    if (!NT_SUCCESS(s)) WdfRequestComplete(request, s);
}

void reply(WDFREQUEST request, size_t output_length) {
    PVOID in = nullptr;
    NTSTATUS s = WdfRequestRetrieveInputBuffer(request, sizeof(ReplyOrder), &in, nullptr);
    if (!NT_SUCCESS(s)) {
        WdfRequestComplete(request, s);
        return;
    }
    ReplyOrder order;
    std::memcpy(&order, in, sizeof(order));
    if (output_length) {
        PVOID out = nullptr;
        size_t length = 0;
        if (NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 0, &out, &length))) std::memset(out, order.fill, length);
    }
    WdfRequestCompleteWithInformation(request, order.status, order.information);
}

void evt_ioctl(WDFQUEUE queue, WDFREQUEST request, size_t output_length, size_t input_length, ULONG code) {
    ++get_mark(request)->presented;
    IoctlHook hook;
    {
        std::lock_guard<std::mutex> guard(st().lock);
        hook = st().ioctl_hook;
    }
    if (hook && hook(queue, request, output_length, input_length, code)) return;
    switch (code) {
        case kReply:
            reply(request, output_length);
            return;
        case kEcho:
            WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, output_length);
            return;
        case kHold:
            hold(request);
            return;
        case kRecords: {
            PVOID in = nullptr, out = nullptr;
            NTSTATUS s = WdfRequestRetrieveInputBuffer(request, 8, &in, nullptr);
            if (NT_SUCCESS(s)) s = WdfRequestRetrieveOutputBuffer(request, 8, &out, nullptr);
            WdfRequestCompleteWithInformation(request, s, NT_SUCCESS(s) ? 8 : 0);
            return;
        }
        case kWriteAccess:
            WdfRequestComplete(request, STATUS_SUCCESS);
            return;
        default:
            WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Ends a held request as cancelled, unless its cancel routine already owns it.
bool end_held(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
    if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) return false;
    WdfRequestCompleteWithInformation(request, status, information);
    return true;
}

void evt_stop(WDFQUEUE queue, WDFREQUEST request, ULONG flags) {
    StopHook hook;
    bool was_held = false;
    {
        std::lock_guard<std::mutex> guard(st().lock);
        ++st().counters.stops;
        hook = st().stop_hook;
        if (!hook) {
            auto &h = st().held;
            auto it = std::find(h.begin(), h.end(), request);
            was_held = it != h.end();
            if (was_held) h.erase(it);
        }
    }
    if (hook)
        hook(queue, request, flags);
    else if (was_held)
        end_held(request, STATUS_CANCELLED, 0);
    else
        WdfRequestStopAcknowledge(request, FALSE);
}

void evt_create(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT file) {
    PUNICODE_STRING name = WdfFileObjectGetFileName(file);
    std::u16string text(reinterpret_cast<const char16_t *>(name->Buffer), name->Length / sizeof(WCHAR));
    {
        std::lock_guard<std::mutex> guard(st().lock);
        ++st().counters.creates;
        st().counters.file_name = text;
        st().counters.file_name_capacity = name->MaximumLength;
        st().counters.create_thread = std::this_thread::get_id();
    }
    WdfRequestComplete(request, text == u"\\refuse" ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS);
}

void evt_cleanup(WDFFILEOBJECT file) {
    std::vector<WDFREQUEST> mine;
    {
        std::lock_guard<std::mutex> guard(st().lock);
        ++st().counters.cleanups;
        st().counters.cleanup_thread = std::this_thread::get_id();
        if (st().options.complete_held_at_cleanup) {
            auto &h = st().held;
            for (auto it = h.begin(); it != h.end();) {
                if (WdfRequestGetFileObject(*it) == file) {
                    mine.push_back(*it);
                    it = h.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    for (WDFREQUEST r : mine) end_held(r, STATUS_CANCELLED, 0);
}

void evt_close(WDFFILEOBJECT) {
    std::lock_guard<std::mutex> guard(st().lock);
    ++st().counters.closes;
    st().counters.close_thread = std::this_thread::get_id();
}

NTSTATUS no_device_add(WDFDRIVER, PWDFDEVICE_INIT) { return STATUS_SUCCESS; }

}  // namespace

bool load(const Options &options) {
    State &s = st();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.options = options;
        s.counters = Counters{};
        s.held.clear();
        s.ioctl_hook = nullptr;
        s.stop_hook = nullptr;
    }
    UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\iotest");
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, no_device_add);
    if (!NT_SUCCESS(WdfDriverCreate(&s.wdm, &path, WDF_NO_OBJECT_ATTRIBUTES, &config, &s.driver))) return false;

    PWDFDEVICE_INIT init = sim::wdf::create_device_init(s.driver, "Machine\\Enum\\TEST\\IO\\1");
    UNICODE_STRING name = counted(options.device_name);
    WdfDeviceInitAssignName(init, &name);
    WdfDeviceInitSetDeviceType(init, 0x8000);
    WdfDeviceInitSetExclusive(init, options.exclusive ? TRUE : FALSE);
    WdfDeviceInitAssignSDDLString(init, &SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_RW_RES_R);
    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, evt_create, evt_close, evt_cleanup);
    WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);
    WDF_OBJECT_ATTRIBUTES request_attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&request_attributes, REQUEST_MARK);
    WdfDeviceInitSetRequestAttributes(init, &request_attributes);
    if (!NT_SUCCESS(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &s.device))) {
        sim::wdf::free_device_init(init);
        return false;
    }
    WDF_IO_QUEUE_CONFIG queue_config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue_config, WdfIoQueueDispatchParallel);
    queue_config.EvtIoDeviceControl = evt_ioctl;
    queue_config.EvtIoStop = evt_stop;
    if (!NT_SUCCESS(WdfIoQueueCreate(s.device, &queue_config, WDF_NO_OBJECT_ATTRIBUTES, &s.queue))) return false;
    for (const auto &link : options.links) {
        UNICODE_STRING l = counted(link);
        if (!NT_SUCCESS(IoCreateSymbolicLink(&l, &name))) return false;
    }
    if (options.working) sim::io::device_enter_working(s.device);
    return true;
}

void unload() {
    State &s = st();
    if (!s.driver) return;
    for (const auto &link : s.options.links) {
        UNICODE_STRING l = counted(link);
        IoDeleteSymbolicLink(&l);
    }
    if (s.device) WdfObjectDelete(s.device);
    sim::wdf::unload_driver(s.driver);
    sim::wdf::drain();
    set_ioctl_hook(nullptr);
    set_stop_hook(nullptr);
    s.driver = nullptr;
    s.device = nullptr;
    s.queue = nullptr;
}

bool loaded() { return st().driver != nullptr; }

void remove_device() {
    WdfObjectDelete(st().device);
    st().device = nullptr;
    st().queue = nullptr;
}

Counters counters() {
    std::lock_guard<std::mutex> guard(st().lock);
    return st().counters;
}

size_t held() {
    std::lock_guard<std::mutex> guard(st().lock);
    return st().held.size();
}

bool complete_held(int32_t status, uint32_t information, uint8_t fill) {
    WDFREQUEST request;
    {
        std::lock_guard<std::mutex> guard(st().lock);
        if (st().held.empty()) return false;
        request = st().held.front();
        st().held.pop_front();
    }
    if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) return false;  // the cancel routine ends it
    PVOID out = nullptr;
    size_t length = 0;
    if (NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 0, &out, &length))) std::memset(out, fill, length);
    WdfRequestCompleteWithInformation(request, status, information);
    return true;
}

void start_queue() { WdfIoQueueStart(st().queue); }
void stop_queue(bool wait) {
    if (wait)
        WdfIoQueueStopSynchronously(st().queue);
    else
        WdfIoQueueStop(st().queue, WDF_NO_EVENT_CALLBACK, WDF_NO_CONTEXT);
}
void purge_queue(bool wait) {
    if (wait)
        WdfIoQueuePurgeSynchronously(st().queue);
    else
        WdfIoQueuePurge(st().queue, WDF_NO_EVENT_CALLBACK, WDF_NO_CONTEXT);
}
void enter_working() { sim::io::device_enter_working(st().device); }
void leave_working() { sim::io::device_leave_working(st().device); }

WDFDEVICE device() { return st().device; }
WDFQUEUE queue() { return st().queue; }

void set_ioctl_hook(IoctlHook hook) {
    std::lock_guard<std::mutex> guard(st().lock);
    st().ioctl_hook = std::move(hook);
}

void set_stop_hook(StopHook hook) {
    std::lock_guard<std::mutex> guard(st().lock);
    st().stop_hook = std::move(hook);
}

REQUEST_MARK *request_mark(WDFREQUEST request) { return get_mark(request); }

}  // namespace io_test
