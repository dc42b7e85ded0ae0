// Requests: their buffers, completion exactly once, cancellation marks and stop answers.
#include <algorithm>
#include <bit>
#include <cstdlib>

#include "io_internal.h"
#include "k719sim/io_control.h"
#include "k719sim/mutex.h"
#include "lock_check.h"

namespace sim::io {
namespace {

bool nt_error(NTSTATUS s) { return (static_cast<uint32_t>(s) >> 30) == 3; }

std::atomic<long> g_outstanding{0};

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_poison_memory_region(void const volatile *addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
#endif

// The system buffer of a request may be larger than the request's bytes (the request's own bytes,
// a block kept from an earlier use): under the address sanitizer, a driver's access beyond them
// is reported as one past the end of a heap block.
void out_of_bounds([[maybe_unused]] uint8_t *at, [[maybe_unused]] size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    __asan_poison_memory_region(at, bytes);
#endif
}
void in_bounds([[maybe_unused]] uint8_t *at, [[maybe_unused]] size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    __asan_unpoison_memory_region(at, bytes);
#endif
}

template <typename T>
void erase_one(std::vector<T *> &v, T *item) {
    auto it = std::find(v.begin(), v.end(), item);
    if (it != v.end()) v.erase(it);
}

Request *owned_request(WDFREQUEST handle, const char *routine) {
    Request *r = request_of(handle);
    if (r->state != RequestState::Owned)
        sim::kernel::bugcheck(WDF_VIOLATION, routine, reinterpret_cast<ULONG_PTR>(handle), static_cast<ULONG_PTR>(r->state));
    return r;
}

NTSTATUS retrieve_buffer(WDFREQUEST handle, bool input, size_t minimum, PVOID *buffer, size_t *length) {
    sim::kernel::require_irql_at_most(DISPATCH_LEVEL, "WdfRequestRetrieveBuffer");
    Request *r = request_of(handle);
    if (!buffer) return STATUS_INVALID_PARAMETER;
    if (r->type != RequestType::DeviceControl) return STATUS_INVALID_DEVICE_REQUEST;
    size_t n = input ? r->input_length : r->output_length;
    if (n == 0 || n < minimum) return STATUS_BUFFER_TOO_SMALL;
    *buffer = r->buffer;
    if (length) *length = n;
    return STATUS_SUCCESS;
}

NTSTATUS retrieve_memory(WDFREQUEST handle, bool input, WDFMEMORY *memory) {
    sim::kernel::require_irql_at_most(DISPATCH_LEVEL, "WdfRequestRetrieveMemory");
    Request *r = request_of(handle);
    if (!memory) return STATUS_INVALID_PARAMETER;
    if (r->type != RequestType::DeviceControl) return STATUS_INVALID_DEVICE_REQUEST;
    size_t n = input ? r->input_length : r->output_length;
    if (n == 0) return STATUS_BUFFER_TOO_SMALL;
    DeviceObject *d = r->file->device;
    sim::LockGuard<sim::Mutex> guard(d->io.lock);
    const int which = input ? 0 : 1;
    wdf::MemoryObject &m = r->memory[which];
    if (!r->memory_made[which]) {
        m.magic = wdf::Object::kMagic;
        m.buffer = r->buffer;
        m.size = n;
        r->memory_made[which] = true;
    }
    *memory = reinterpret_cast<WDFMEMORY>(m.handle());
    return STATUS_SUCCESS;
}

void complete(WDFREQUEST handle, NTSTATUS status, const ULONG_PTR *information) {
    sim::kernel::require_irql_at_most(DISPATCH_LEVEL, "WdfRequestComplete");
    if (given_back(handle))
        sim::kernel::bugcheck(MULTIPLE_IRP_COMPLETE_REQUESTS, "request completed twice", reinterpret_cast<ULONG_PTR>(handle));
    if (status == STATUS_PENDING)
        sim::kernel::bugcheck(WDF_VIOLATION, "request completed with STATUS_PENDING", reinterpret_cast<ULONG_PTR>(handle));
    Request *r = request_of(handle);
    DeviceObject *d = r->file->device;
    std::vector<std::pair<Queue *, Queue::StateCallback>> due;
    {
        sim::LockGuard<sim::Mutex> guard(d->io.lock);
        if (r->state == RequestState::Completed)
            sim::kernel::bugcheck(MULTIPLE_IRP_COMPLETE_REQUESTS, "request completed twice", reinterpret_cast<ULONG_PTR>(handle));
        if (r->state == RequestState::Waiting)
            sim::kernel::bugcheck(WDF_VIOLATION, "completing a request that waits in its queue", reinterpret_cast<ULONG_PTR>(handle));
        // The cancel routine could still run for it: the driver must unmark the request first.
        if (r->cancel_routine)
            sim::kernel::bugcheck(WDF_VIOLATION, "completing a request that is marked cancellable",
                                  reinterpret_cast<ULONG_PTR>(handle));
        if (information) r->information.store(*information);
        detach_request_locked(r);
        due = take_due_idle_callbacks(d);
        ++d->io.finishing;
    }
    run_idle_callbacks(std::move(due));
    // A synchronous purge returns only once the caller of every request it waited for is told.
    wdf::reference(d);
    finish_request(r, status, r->information.load());
    // The count and the look at the waiters are sequentially consistent, as are the waiter's: either
    // this sees it waiting, or it sees the count.
    if (d->io.finishing.fetch_sub(1) == 1 && d->io.finish_waiters.load() != 0) {
        sim::LockGuard<sim::Mutex> guard(d->io.lock);
        d->io.changed.notify_all();
    }
    wdf::dereference(d);
}

}  // namespace

Request::~Request() {
    std::free(heap_buffer);
    if (queue) wdf::dereference(queue);
    if (file) wdf::dereference(file);
}

bool Request::make_buffer(size_t length, DeviceIo &io) {
    if (length <= kInlineBuffer) {
        buffer = inline_buffer;
        in_bounds(inline_buffer, length);
        out_of_bounds(inline_buffer + length, kInlineBuffer - length);
        return true;
    }
    if (length > heap_capacity) {
        std::free(heap_buffer);
        DeviceIo::HeapBuffer b = io.take_buffer(length);
        if (!b.bytes) {
            // Whole powers of two, so that a buffer serves the requests of about its size.
            b.capacity = std::max(std::bit_ceil(length), DeviceIo::kSmallestBuffer);
            b.bytes = static_cast<uint8_t *>(std::malloc(b.capacity));
        }
        heap_buffer = b.bytes;
        heap_capacity = heap_buffer ? b.capacity : 0;
        if (!heap_buffer) return false;
    }
    buffer = heap_buffer;
    in_bounds(heap_buffer, length);
    out_of_bounds(heap_buffer + length, heap_capacity - length);
    return true;
}

void Request::release_storage() {
    if (!pooled || !file || contexts.size() > 1) {
        delete this;
        return;
    }
    File *f = file;
    Queue *q = queue;
    file = nullptr;
    queue = nullptr;
    memory[0].magic = memory[1].magic = 0;  // a handle kept from this use finds no object
    memory_made[0] = memory_made[1] = false;
    completion = nullptr;
    completion_context = nullptr;
    user_output = nullptr;
    tag = nullptr;
    cancel_routine = nullptr;
    if (heap_buffer) {
        if (heap_capacity > kKeptBuffer)
            std::free(heap_buffer);
        else
            f->device->io.give_buffer({heap_buffer, heap_capacity});
        heap_buffer = buffer = nullptr;
        heap_capacity = 0;
    }
    given_back.store(true);
    Request *evicted = f->device->io.give_back(this);
    if (q) wdf::dereference(q);
    wdf::dereference(f);  // may delete the device, and its pool with this request
    delete evicted;
}

Request *DeviceIo::take_request() {
    sim::LockGuard<sim::Mutex> guard(pool_lock);
    if (pool_size <= kRequestReuseDelay) return nullptr;
    Request *r = pool_oldest;
    pool_oldest = r->next_given_back;
    if (!pool_oldest) pool_newest = nullptr;
    --pool_size;
    r->next_given_back = nullptr;
    return r;
}

Request *DeviceIo::give_back(Request *r) {
    sim::LockGuard<sim::Mutex> guard(pool_lock);
    r->next_given_back = nullptr;
    if (pool_newest)
        pool_newest->next_given_back = r;
    else
        pool_oldest = r;
    pool_newest = r;
    if (++pool_size <= kRequestPoolSize) return nullptr;
    Request *oldest = pool_oldest;
    pool_oldest = oldest->next_given_back;
    --pool_size;
    return oldest;
}

DeviceIo::HeapBuffer DeviceIo::take_buffer(size_t length) {
    sim::LockGuard<sim::Mutex> guard(pool_lock);
    for (size_t i = buffer_count; i-- > 0;) {
        if (buffers[i].capacity < length) continue;
        const HeapBuffer b = buffers[i];
        for (size_t j = i + 1; j < buffer_count; ++j) buffers[j - 1] = buffers[j];
        --buffer_count;
        return b;
    }
    return {};
}

void DeviceIo::give_buffer(HeapBuffer buffer) {
    uint8_t *freed = nullptr;
    {
        sim::LockGuard<sim::Mutex> guard(pool_lock);
        if (buffer_count == kBuffersKept) {
            size_t smallest = 0;
            for (size_t i = 1; i < buffer_count; ++i) {
                if (buffers[i].capacity < buffers[smallest].capacity) smallest = i;
            }
            if (buffers[smallest].capacity >= buffer.capacity) {
                freed = buffer.bytes;
                buffer = {};
            } else {
                freed = buffers[smallest].bytes;
                for (size_t j = smallest + 1; j < buffer_count; ++j) buffers[j - 1] = buffers[j];
                --buffer_count;
            }
        }
        if (buffer.bytes) buffers[buffer_count++] = buffer;
    }
    std::free(freed);
}

DeviceIo::~DeviceIo() {
    while (Request *r = pool_oldest) {
        pool_oldest = r->next_given_back;
        delete r;
    }
    for (size_t i = 0; i < buffer_count; ++i) std::free(buffers[i].bytes);
}

bool given_back(WDFREQUEST handle) {
    auto *o = static_cast<wdf::Object *>(static_cast<WDFOBJECT>(handle));
    return o && o->magic == wdf::Object::kMagic && o->kind == wdf::Kind::Request &&
           static_cast<Request *>(o)->given_back.load();
}

Request *request_of(WDFREQUEST handle) {
    if (given_back(handle))
        sim::kernel::bugcheck(WDF_VIOLATION, "request used after its completion", reinterpret_cast<ULONG_PTR>(handle));
    return wdf::as<Request>(handle, wdf::Kind::Request);
}

void detach_request_locked(Request *r) {
    if (r->state == RequestState::Waiting && r->queue) {
        auto &w = r->queue->waiting;
        auto it = std::find(w.begin(), w.end(), r);
        if (it != w.end()) w.erase(it);
    }
    if (r->state == RequestState::Owned && r->queue) erase_one(r->queue->owned, r);
    erase_one(r->file->requests, r);
    r->state = RequestState::Completed;
    r->cancel_routine = nullptr;
    r->stopping = false;
    r->file->device->io.changed.notify_all();
}

void note_request_sent() { g_outstanding.fetch_add(1); }
size_t outstanding_requests() { return static_cast<size_t>(g_outstanding.load()); }

void finish_request(Request *r, NTSTATUS status, ULONG_PTR information) {
    if (r->type == RequestType::DeviceControl) g_outstanding.fetch_sub(1);
    ULONG_PTR reported = 0;
    if (!nt_error(status) && r->type == RequestType::DeviceControl) {
        // The caller sees the returned-byte count as the driver set it; the data copied back is
        // bounded by the caller's output buffer.
        reported = information;
        size_t copy = std::min<size_t>(information, r->output_length);
        if (copy && r->user_output) std::memcpy(r->user_output, r->buffer, copy);
    }
    r->final_status = status;
    r->final_information = reported;
    int expected = Request::kSenderInside;
    if (!r->handoff.compare_exchange_strong(expected, Request::kDoneInside) && r->completion)
        r->completion(r->completion_context, status, reported);
    File *file = r->type == RequestType::DeviceControl ? r->file : nullptr;
    wdf::delete_object(r);
    if (file) file_release(file);
}

void CancelWork::run() {
    for (Request *r : ended) finish_request(r, STATUS_CANCELLED, 0);
    for (auto &[r, routine] : cancels) {
        {
            const sim::kernel::lock_check::CallbackScope cancel(sim::kernel::lock_check::kRequestCancel);
            routine(r->request_handle());
        }
        wdf::dereference(r);
    }
    ended.clear();
    cancels.clear();
}

void cancel_request_locked(Request *r, CancelWork &work) {
    if (r->state == RequestState::Completed) return;
    r->cancel_requested = true;
    if (r->state == RequestState::Waiting) {
        detach_request_locked(r);
        work.ended.push_back(r);
    } else if (r->cancel_routine && !r->cancel_claimed) {
        work.cancels.emplace_back(r, r->cancel_routine);
        r->cancel_routine = nullptr;
        r->cancel_claimed = true;
        wdf::reference(r);
    }
}

}  // namespace sim::io

using namespace sim::io;

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID *Buffer,
                                       size_t *Length) {
    return retrieve_buffer(Request, true, MinimumRequiredLength, Buffer, Length);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID *Buffer,
                                        size_t *Length) {
    return retrieve_buffer(Request, false, MinimumRequiredSize, Buffer, Length);
}

NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Request, WDFMEMORY *Memory) {
    return retrieve_memory(Request, true, Memory);
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY *Memory) {
    return retrieve_memory(Request, false, Memory);
}

PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t *BufferSize) {
    auto *m = sim::wdf::as<sim::wdf::MemoryObject>(Memory, sim::wdf::Kind::Memory);
    if (BufferSize) *BufferSize = m->size;
    return m->buffer;
}

void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) { complete(Request, Status, nullptr); }

void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information) {
    complete(Request, Status, &Information);
}

void WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information) {
    request_of(Request)->information.store(Information);
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request) { return request_of(Request)->information.load(); }

NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel) {
    sim::kernel::require_irql_at_most(DISPATCH_LEVEL, "WdfRequestMarkCancelableEx");
    if (!EvtRequestCancel) return STATUS_INVALID_PARAMETER;
    sim::io::Request *r = request_of(Request);
    sim::LockGuard<sim::Mutex> guard(r->file->device->io.lock);
    owned_request(Request, "marking a request that the driver does not own");
    if (r->cancel_routine)
        sim::kernel::bugcheck(WDF_VIOLATION, "request marked cancellable twice", reinterpret_cast<ULONG_PTR>(Request));
    if (r->cancel_requested) return STATUS_CANCELLED;
    r->cancel_routine = EvtRequestCancel;
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request) {
    sim::kernel::require_irql_at_most(DISPATCH_LEVEL, "WdfRequestUnmarkCancelable");
    sim::io::Request *r = request_of(Request);
    sim::LockGuard<sim::Mutex> guard(r->file->device->io.lock);
    owned_request(Request, "unmarking a request that the driver does not own");
    if (r->cancel_claimed) return STATUS_CANCELLED;
    r->cancel_routine = nullptr;
    return STATUS_SUCCESS;
}

BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request) {
    sim::io::Request *r = request_of(Request);
    sim::LockGuard<sim::Mutex> guard(r->file->device->io.lock);
    return r->cancel_requested ? TRUE : FALSE;
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request) { return request_of(Request)->file->file_handle(); }

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request) {
    sim::io::Request *r = request_of(Request);
    return r->queue ? r->queue->queue_handle() : nullptr;
}

void WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue) {
    sim::kernel::require_irql_at_most(DISPATCH_LEVEL, "WdfRequestStopAcknowledge");
    sim::io::Request *r = request_of(Request);
    DeviceObject *d = r->file->device;
    std::vector<std::pair<Queue *, Queue::StateCallback>> due;
    {
        sim::LockGuard<sim::Mutex> guard(d->io.lock);
        owned_request(Request, "acknowledging a request that the driver does not own");
        r->stopping = false;
        if (Requeue && r->queue) {
            if (r->cancel_routine)
                sim::kernel::bugcheck(WDF_VIOLATION, "request requeued while marked cancellable",
                                      reinterpret_cast<ULONG_PTR>(Request));
            erase_one(r->queue->owned, r);
            r->state = RequestState::Waiting;
            r->queue->waiting.push_front(r);
            schedule_presentation(r->queue);
            due = take_due_idle_callbacks(d);
        }
        d->io.changed.notify_all();
    }
    run_idle_callbacks(std::move(due));
}
