// Objects of the I/O manager: queues, requests and file objects. Their state is guarded by the
// I/O lock of their device (DeviceIo::lock); driver callbacks are called without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "k719sim/io_bridge.h"
#include "wdf_internal.h"

namespace sim::io {

using sim::wdf::DeviceObject;

struct Request;

struct Queue : wdf::Object {
    Queue() : Object(wdf::Kind::Queue) {}
    DeviceObject *device = nullptr;
    WDF_IO_QUEUE_CONFIG config{};
    bool power_managed = true;
    // Under the device's I/O lock:
    bool accepting = true;    // new requests enter the queue; else they are refused
    bool dispatching = true;  // requests are presented; else they wait
    bool presenter_queued = false;
    std::deque<Request *> waiting;  // in the queue, not presented yet
    std::vector<Request *> owned;   // presented to the driver and not completed
    struct StateCallback {
        PFN_WDF_IO_QUEUE_STATE routine;
        WDFCONTEXT context;
    };
    std::vector<StateCallback> idle_callbacks;  // called once the driver owns no request

    WDFQUEUE queue_handle() { return reinterpret_cast<WDFQUEUE>(handle()); }
    // Stops accepting and cancels what the queue holds.
    void on_delete() override;
};

enum class RequestType { Create, DeviceControl };
enum class RequestState { Waiting, Owned, Completed };

struct Request : wdf::Object {
    Request() : Object(wdf::Kind::Request) {}
    ~Request() override;
    // A device-control request goes back to its device's pool of requests (see DeviceIo) instead
    // of the heap; there it is known as given back, so that its use after completion is
    // detected until it is used again.
    void release_storage() override;
    RequestType type = RequestType::DeviceControl;
    File *file = nullptr;    // holds one of the file's I/O references
    Queue *queue = nullptr;  // referenced; none for a create request
    ULONG code = 0;
    size_t input_length = 0, output_length = 0;
    // The system buffer, max(input, output) bytes: the request's own bytes for a small request,
    // else a block of the heap, taken from its device's buffers and given back to them with the
    // request.
    static constexpr size_t kInlineBuffer = 512;
    // A heap block above this size goes back to the heap when the request goes back to its pool:
    // the pool keeps no large buffer after the requests that needed it.
    static constexpr size_t kKeptBuffer = 64 * 1024;
    uint8_t *buffer = nullptr;
    uint8_t *heap_buffer = nullptr;
    size_t heap_capacity = 0;
    void *user_output = nullptr;
    const void *tag = nullptr;
    std::thread::id issuer;
    CompletionRoutine completion = nullptr;
    void *completion_context = nullptr;
    // The framework memory objects over the system buffer, made on first retrieval.
    wdf::MemoryObject memory[2];  // input, output
    bool memory_made[2] = {false, false};
    std::atomic<bool> given_back{false};  // in the pool, completed and not yet used again
    bool pooled = false;                  // goes back to the pool of its file's device
    Request *next_given_back = nullptr;
    std::atomic<ULONG_PTR> information{0};
    // Under the device's I/O lock:
    RequestState state = RequestState::Waiting;
    PFN_WDF_REQUEST_CANCEL cancel_routine = nullptr;
    bool cancel_requested = false;
    bool cancel_claimed = false;  // the cancel routine was taken to be called
    bool stopping = false;        // the stop callback was called and not yet answered
    // Hand-off of the result between the sender and the completing thread.
    enum : int { kSenderInside = 0, kDoneInside = 1, kSenderLeft = 2 };
    std::atomic<int> handoff{kSenderInside};
    NTSTATUS final_status = STATUS_SUCCESS;
    ULONG_PTR final_information = 0;

    // Last, so that a driver that writes past it writes past the object.
    alignas(std::max_align_t) uint8_t inline_buffer[kInlineBuffer];

    WDFREQUEST request_handle() { return reinterpret_cast<WDFREQUEST>(handle()); }
    // Points the system buffer at bytes for `length` (the request's own when they suffice, else
    // a buffer of `io`'s); false when the heap has none.
    bool make_buffer(size_t length, DeviceIo &io);
};

struct File : wdf::Object {
    File() : Object(wdf::Kind::FileObject) {}
    ~File() override;
    DeviceObject *device = nullptr;  // referenced
    std::unique_ptr<WCHAR[]> name_buffer;
    UNICODE_STRING name{};
    uint32_t access = 0;
    // The handle and every outstanding request hold one; the last one closes the file.
    std::atomic<long> io_refs{1};
    // Under the device's I/O lock:
    bool created = false;  // the driver's create succeeded
    bool cleaned_up = false;
    bool closed = false;
    std::vector<Request *> requests;  // outstanding device-control requests

    WDFFILEOBJECT file_handle() { return reinterpret_cast<WDFFILEOBJECT>(handle()); }
};

// Namespace (io_namespace.cpp)
NTSTATUS register_device_name(DeviceObject *device, const std::u16string &name);
void unregister_device_name(DeviceObject *device);
// Finds the device of a path and the file name below it; the device comes back referenced.
NTSTATUS resolve_path(std::u16string_view path, DeviceObject **device, std::u16string *file_name);

// Queues (io_queue.cpp)
// Gives a device-control request to the device's default queue, which presents it in the
// calling thread, holds it, or refuses it.
void submit_device_control(Request *request);
// Presents what waits when the queue can present, in a worker thread. Lock held.
void schedule_presentation(Queue *queue);
// With the device's io.lock held. Not checked: callers reach the device by another path than
// queue->device, which the analysis cannot tie to it.
bool can_present(const Queue *queue) K719_NO_THREAD_SAFETY_ANALYSIS;
// Idle callbacks that became due, taken from the queues of the device. Lock held.
std::vector<std::pair<Queue *, Queue::StateCallback>> take_due_idle_callbacks(DeviceObject *device) K719_REQUIRES(device->io.lock);
void run_idle_callbacks(std::vector<std::pair<Queue *, Queue::StateCallback>> callbacks);
// Ends waiting requests as cancelled and takes the cancel routines of cancellable owned ones.
// Lock held; the caller finishes `ended` and calls `cancels` after releasing it.
struct CancelWork {
    std::vector<Request *> ended;
    std::vector<std::pair<Request *, PFN_WDF_REQUEST_CANCEL>> cancels;  // request referenced
    void run();                                                          // without the lock
};
void cancel_request_locked(Request *request, CancelWork &work);

// Requests (io_request.cpp)
// The request leaves its queue and its file's list and counts as done. Lock held.
void detach_request_locked(Request *request);
void note_request_sent();
// Copies back, reports the result to the sender and deletes the request. Without the lock.
void finish_request(Request *request, NTSTATUS status, ULONG_PTR information);
Request *request_of(WDFREQUEST handle);
// The request went back to its device's pool after its completion.
bool given_back(WDFREQUEST handle);

// Files (io_file.cpp)
void file_release(File *file);
// Cleanup at the close of the handle, also when the device goes away first.
void file_cleanup(File *file);
// Closes the files of a device that goes away while they are open.
void close_files_of_removed_device(DeviceObject *device);

}  // namespace sim::io
