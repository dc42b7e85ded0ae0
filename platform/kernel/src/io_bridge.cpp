// What the user-mode stand-in calls: opening files, device-control requests, cancellation and
// the close of handles.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>

#include "io_internal.h"
#include "k719sim/handed_work.h"
#include "k719sim/io_control.h"
#include "k719sim/mutex.h"
#include "lock_check.h"

namespace sim::io {
namespace {

constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u, kGenericAll = 0x10000000u;
constexpr uint32_t kFileReadData = 0x0001u, kFileWriteData = 0x0002u;
// Bytes of the system buffer that the input does not fill, so that a driver that returns
// bytes it never wrote shows it.
constexpr uint8_t kUnwrittenByte = 0xCD;

struct Waiter {
    sim::Mutex lock;
    std::condition_variable done_cv;
    bool done K719_GUARDED_BY(lock) = false;
    int32_t status K719_GUARDED_BY(lock) = 0;

    static void complete(void *context, int32_t status, uint64_t) {
        auto *w = static_cast<Waiter *>(context);
        sim::LockGuard<sim::Mutex> guard(w->lock);
        w->status = status;
        w->done = true;
        w->done_cv.notify_all();
    }
    int32_t wait() {
        sim::UniqueLock<sim::Mutex> guard(lock);
        done_cv.wait(guard.native(), [this]() K719_REQUIRES(lock) { return done; });
        return status;
    }
};

PWDF_OBJECT_ATTRIBUTES without_parent(bool present, const WDF_OBJECT_ATTRIBUTES &source, WDF_OBJECT_ATTRIBUTES &copy) {
    if (!present) return nullptr;
    copy = source;
    copy.ParentObject = nullptr;
    return &copy;
}

bool access_allows(uint32_t access, ULONG code) {
    ULONG needed = (code >> 14) & 3;
    bool read = access & (kGenericRead | kGenericAll | kFileReadData);
    bool write = access & (kGenericWrite | kGenericAll | kFileWriteData);
    return (!(needed & FILE_READ_ACCESS) || read) && (!(needed & FILE_WRITE_ACCESS) || write);
}

// Runs the driver's create callback for the new file; returns the create's status.
NTSTATUS run_create(DeviceObject *d, File *f) {
    auto create = d->settings.file_config.EvtDeviceFileCreate;
    if (!create) return STATUS_SUCCESS;
    auto *r = new Request();
    WDF_OBJECT_ATTRIBUTES attributes;
    NTSTATUS s = wdf::init_object(r, without_parent(d->settings.has_request_attributes, d->settings.request_attributes, attributes), nullptr);
    if (!NT_SUCCESS(s)) {
        wdf::discard(r);
        return s;
    }
    r->type = RequestType::Create;
    r->file = f;
    wdf::reference(f);
    r->state = RequestState::Owned;
    r->issuer = std::this_thread::get_id();
    Waiter waiter;
    r->completion = &Waiter::complete;
    r->completion_context = &waiter;
    wdf::publish(r);
    wdf::reference(r);  // the sender's
    create(reinterpret_cast<WDFDEVICE>(d->handle()), r->request_handle(), f->file_handle());
    int expected = Request::kSenderInside;
    NTSTATUS status = r->handoff.compare_exchange_strong(expected, Request::kSenderLeft) ? waiter.wait() : r->final_status;
    wdf::dereference(r);
    return status;
}

// The device's first request fills its pool (DeviceIo::kRequestsAhead).
void fill_pool(DeviceIo &io, PWDF_OBJECT_ATTRIBUTES attributes) {
    if (io.pool_filled.load(std::memory_order_acquire)) return;
    {
        sim::LockGuard<sim::Mutex> guard(io.pool_lock);
        if (io.pool_filled.load(std::memory_order_relaxed)) return;
        io.pool_filled.store(true, std::memory_order_release);
    }
    for (size_t i = 0; i < DeviceIo::kRequestReuseDelay + DeviceIo::kRequestsAhead; ++i) {
        auto *r = new Request();
        if (!NT_SUCCESS(wdf::init_object(r, attributes, nullptr))) {
            wdf::discard(r);
            return;
        }
        r->pooled = true;
        r->given_back.store(true);
        delete io.give_back(r);
    }
    for (size_t i = 0; i < DeviceIo::kBuffersAhead; ++i) {
        auto *bytes = static_cast<uint8_t *>(std::malloc(DeviceIo::kSmallestBuffer));
        if (!bytes) return;
        io.give_buffer({bytes, DeviceIo::kSmallestBuffer});
    }
}

}  // namespace

int32_t open_file(std::u16string_view path, uint32_t access, File **file) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "open_file");
    const sim::kernel::lock_check::CallbackScope callbacks(sim::kernel::lock_check::kFileCall);
    DeviceObject *d = nullptr;
    std::u16string name;
    NTSTATUS s = resolve_path(path, &d, &name);
    if (!NT_SUCCESS(s)) return s;
    auto *f = new File();
    f->device = d;  // takes the reference of resolve_path
    WDF_OBJECT_ATTRIBUTES attributes;
    s = wdf::init_object(f, without_parent(d->settings.has_file_attributes, d->settings.file_attributes, attributes), nullptr);
    if (!NT_SUCCESS(s)) {
        wdf::discard(f);
        return s;
    }
    if (!name.empty()) {
        // Exactly the name's bytes: a driver must not look for a terminator.
        f->name_buffer = std::make_unique<WCHAR[]>(name.size());
        std::copy(name.begin(), name.end(), f->name_buffer.get());
        f->name.Length = f->name.MaximumLength = static_cast<USHORT>(name.size() * sizeof(WCHAR));
        f->name.Buffer = f->name_buffer.get();
    }
    f->access = access;
    {
        sim::LockGuard<sim::Mutex> guard(d->io.lock);
        // As the platform's I/O manager: a device whose removal is pending (its last files are
        // still open) is no device to open any more.
        if (d->io.removed)
            s = STATUS_NO_SUCH_DEVICE;
        else if (d->settings.exclusive && !d->io.files.empty())
            s = STATUS_ACCESS_DENIED;
        else
            d->io.files.push_back(f);
    }
    if (!NT_SUCCESS(s)) {
        wdf::discard(f);
        return s;
    }
    wdf::publish(f);
    s = run_create(d, f);
    {
        sim::LockGuard<sim::Mutex> guard(d->io.lock);
        if (NT_SUCCESS(s)) {
            f->created = true;
        } else {
            f->closed = true;
            auto &files = d->io.files;
            files.erase(std::remove(files.begin(), files.end(), f), files.end());
        }
    }
    if (!NT_SUCCESS(s)) {
        wdf::delete_object(f);
        return s;
    }
    *file = f;
    return STATUS_SUCCESS;
}

void close_handle(File *file) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "close_handle");
    const sim::kernel::lock_check::CallbackScope callbacks(sim::kernel::lock_check::kFileCall);
    file_cleanup(file);
    file_release(file);
}

void file_reference(File *file) { file->io_refs.fetch_add(1); }
void file_dereference(File *file) { file_release(file); }

int32_t device_control(File *file, const DeviceRequest &request, uint64_t *information) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "device_control");
    const sim::kernel::lock_check::CallbackScope callbacks(sim::kernel::lock_check::kFileCall);
    // The hardware's work that the request causes (a frame it commits) runs in this thread as
    // the call returns, instead of waking a thread of the hardware for it.
    sim::TakesHandedWork takes;
    *information = 0;
    // Only buffered requests are carried; the driver's contract uses nothing else.
    if ((request.code & 3) != METHOD_BUFFERED) return STATUS_NOT_SUPPORTED;
    if (!access_allows(file->access, request.code)) return STATUS_ACCESS_DENIED;
    if ((request.input_length && !request.input) || (request.output_length && !request.output))
        return STATUS_ACCESS_VIOLATION;
    DeviceObject *d = file->device;
    WDF_OBJECT_ATTRIBUTES attributes;
    PWDF_OBJECT_ATTRIBUTES request_attributes =
        without_parent(d->settings.has_request_attributes, d->settings.request_attributes, attributes);
    fill_pool(d->io, request_attributes);
    Request *r = d->io.take_request();
    if (r) {
        wdf::renew_object(r, request_attributes);
        r->information.store(0);
        r->state = RequestState::Waiting;
        r->cancel_requested = r->cancel_claimed = r->stopping = false;
        r->handoff.store(Request::kSenderInside);
        r->final_status = STATUS_SUCCESS;
        r->final_information = 0;
        r->given_back.store(false);
    } else {
        r = new Request();
        NTSTATUS s = wdf::init_object(r, request_attributes, nullptr);
        if (!NT_SUCCESS(s)) {
            wdf::discard(r);
            return s;
        }
        r->pooled = true;
    }
    const size_t length = std::max(request.input_length, request.output_length);
    if (!r->make_buffer(length, d->io)) {
        wdf::discard(r);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (length) {
        std::memset(r->buffer, kUnwrittenByte, length);
        if (request.input_length) std::memcpy(r->buffer, request.input, request.input_length);
    }
    r->type = RequestType::DeviceControl;
    r->file = file;
    wdf::reference(file);
    file->io_refs.fetch_add(1);
    r->code = request.code;
    r->input_length = request.input_length;
    r->output_length = request.output_length;
    r->user_output = request.output;
    r->tag = request.tag;
    r->issuer = std::this_thread::get_id();
    r->completion = request.completion;
    r->completion_context = request.context;
    wdf::publish(r);
    wdf::reference(r);  // the sender's
    note_request_sent();
    submit_device_control(r);
    int expected = Request::kSenderInside;
    if (r->handoff.compare_exchange_strong(expected, Request::kSenderLeft)) {
        wdf::dereference(r);
        return kStatusPending;
    }
    const NTSTATUS status = r->final_status;
    *information = r->final_information;
    wdf::dereference(r);
    return status;
}

size_t cancel(File *file, const void *tag, bool calling_thread_only) {
    sim::kernel::require_irql_at_most(PASSIVE_LEVEL, "cancel");
    const sim::kernel::lock_check::CallbackScope callbacks(sim::kernel::lock_check::kFileCall);
    DeviceObject *d = file->device;
    const auto me = std::this_thread::get_id();
    CancelWork work;
    size_t found = 0;
    {
        sim::LockGuard<sim::Mutex> guard(d->io.lock);
        std::vector<Request *> requests = file->requests;
        for (Request *r : requests) {
            if ((tag && r->tag != tag) || (calling_thread_only && r->issuer != me)) continue;
            ++found;
            cancel_request_locked(r, work);
        }
    }
    work.run();
    return found;
}

}  // namespace sim::io
