// The I/O side of a device object: what the device-init set, and the state that the device's
// queues, requests and file objects share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <string>
#include <vector>

#include "wdf.h"
#include "k719sim/mutex.h"

namespace sim::io {

struct Queue;
struct File;
struct Request;

struct DeviceSettings {
    std::u16string name;  // empty: the device has no name
    DEVICE_TYPE type = FILE_DEVICE_UNKNOWN;
    bool exclusive = false;
    ULONG characteristics = FILE_DEVICE_SECURE_OPEN;
    std::u16string sddl;
    WDF_FILEOBJECT_CONFIG file_config{};  // Size 0: no file-object callbacks
    bool has_file_attributes = false;
    WDF_OBJECT_ATTRIBUTES file_attributes{};
    bool has_request_attributes = false;
    WDF_OBJECT_ATTRIBUTES request_attributes{};
};

struct DeviceIo {
    // Guards the fields below and the state of every queue, request and file of the device.
    // No driver callback runs while it is held.
    sim::Mutex lock;
    std::condition_variable changed;  // a request left the driver or a stop was acknowledged
    // Completions detached from their queue whose caller is not told yet; raised under the lock.
    // A completion that ends the last one tells `changed` only when a synchronous stop waits.
    std::atomic<int> finishing{0};
    std::atomic<int> finish_waiters{0};
    bool working K719_GUARDED_BY(lock) = false;
    bool removed K719_GUARDED_BY(lock) = false;
    Queue *default_queue K719_GUARDED_BY(lock) = nullptr;
    std::vector<Queue *> queues K719_GUARDED_BY(lock);
    std::vector<File *> files K719_GUARDED_BY(lock);  // created and not closed

    // Device-control requests given back, oldest first. One is used again only once more than
    // kRequestReuseDelay others were given back after it, so that a stale handle finds a
    // completed request for a while; more than kRequestPoolSize go back to the heap.
    static constexpr size_t kRequestReuseDelay = 32;
    static constexpr size_t kRequestPoolSize = 256;
    // The first request of the device fills the pool with this many more than the delay, so that
    // as many requests in flight at once take no heap block later.
    static constexpr size_t kRequestsAhead = 32;
    // Guards the pool and the buffers below; a leaf.
    sim::Mutex pool_lock;
    std::atomic<bool> pool_filled{false};
    Request *pool_oldest K719_GUARDED_BY(pool_lock) = nullptr;
    Request *pool_newest K719_GUARDED_BY(pool_lock) = nullptr;
    size_t pool_size K719_GUARDED_BY(pool_lock) = 0;
    Request *take_request() K719_EXCLUDES(pool_lock);               // a request to use again, or null
    Request *give_back(Request *request) K719_EXCLUDES(pool_lock);  // returns one to free when the pool is full
    // System buffers of the heap given back by requests, newest last: a request holds one only
    // while it is in use, so that they number the requests in flight at once, not those of the
    // pool.
    struct HeapBuffer {
        uint8_t *bytes = nullptr;
        size_t capacity = 0;
    };
    static constexpr size_t kBuffersKept = 16;
    // The smallest buffer of the heap, of which the pool's fill makes kBuffersAhead: a frame
    // request of up to about a hundred frames fits.
    static constexpr size_t kSmallestBuffer = 8192;
    static constexpr size_t kBuffersAhead = 4;
    HeapBuffer buffers[kBuffersKept] K719_GUARDED_BY(pool_lock);
    size_t buffer_count K719_GUARDED_BY(pool_lock) = 0;
    HeapBuffer take_buffer(size_t length) K719_EXCLUDES(pool_lock);  // the newest that holds `length`, or none
    void give_buffer(HeapBuffer buffer) K719_EXCLUDES(pool_lock);    // frees the smallest when all places are taken
    ~DeviceIo();
};

}  // namespace sim::io
