// The process's handle table: device files and events.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "k719sim/io_bridge.h"
#include "windows.h"

namespace sim::win32 {

class EventObject {
public:
    EventObject(bool manual_reset, bool signalled) : manual_(manual_reset), signalled_(signalled) {}
    void set();
    void reset();
    // False when the time ran out.
    bool wait(DWORD milliseconds);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    const bool manual_;
    bool signalled_;
};

struct HandleEntry {
    std::shared_ptr<EventObject> event;
    sim::io::File *file = nullptr;  // the handle's file object
    bool overlapped = false;        // opened with FILE_FLAG_OVERLAPPED
};

HANDLE insert_handle(HandleEntry entry);
std::shared_ptr<EventObject> event_of(HANDLE handle);
// The handle's file with a reference for the call (sim::io::file_dereference when done), or null.
sim::io::File *file_of(HANDLE handle, bool *overlapped);

// Boots the simulated machine on the first device open (boot_hook.cpp).
void boot_if_needed();

}  // namespace sim::win32
