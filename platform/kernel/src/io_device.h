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
    sim::Mutex pool_lock;
    Request *pool_oldest K719_GUARDED_BY(pool_lock) = nullptr;
    Request *pool_newest K719_GUARDED_BY(pool_lock) = nullptr;
    size_t pool_size K719_GUARDED_BY(pool_lock) = 0;
    Request *take_request() K719_EXCLUDES(pool_lock);               // a request to use again, or null
    Request *give_back(Request *request) K719_EXCLUDES(pool_lock);  // returns one to free when the pool is full
    ~DeviceIo();
};

}  // namespace sim::io
