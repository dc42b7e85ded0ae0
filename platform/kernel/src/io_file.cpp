// File objects: cleanup when the handle is closed, close when the last request is done, and
// what happens to open files when their device goes away.
#include <algorithm>

#include "io_internal.h"
#include "k719sim/io_control.h"
#include "k719sim/mutex.h"

namespace sim::io {
namespace {

// Takes the file off its device's list and runs the driver's close callback once, for a file
// whose create succeeded.
void mark_closed(File *f) {
    DeviceObject *d = f->device;
    bool run_close;
    {
        sim::LockGuard<sim::Mutex> guard(d->io.lock);
        run_close = f->created && !f->closed;
        f->closed = true;
        auto &files = d->io.files;
        files.erase(std::remove(files.begin(), files.end(), f), files.end());
    }
    if (run_close && d->settings.file_config.EvtFileClose) d->settings.file_config.EvtFileClose(f->file_handle());
}

void close_file(File *f) {
    mark_closed(f);
    wdf::removal_after_close(f->device);
    wdf::delete_object(f);
}

// The open files of a device, each referenced.
std::vector<File *> referenced_files(DeviceObject *d) {
    sim::LockGuard<sim::Mutex> guard(d->io.lock);
    for (File *f : d->io.files) wdf::reference(f);
    return d->io.files;
}

}  // namespace

File::~File() {
    if (device) wdf::dereference(device);
}

void file_release(File *f) {
    if (f->io_refs.fetch_sub(1) != 1) return;
    // The close callback runs at passive level, also when a completion at dispatch level
    // drops the last reference.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        sim::kernel::passive_worker_queue([f] { close_file(f); });
    else
        close_file(f);
}

void file_cleanup(File *f) {
    DeviceObject *d = f->device;
    CancelWork work;
    bool run_cleanup;
    {
        sim::LockGuard<sim::Mutex> guard(d->io.lock);
        if (f->cleaned_up) return;
        f->cleaned_up = true;
        run_cleanup = f->created && !f->closed;
        std::vector<Request *> requests = f->requests;
        for (Request *r : requests)
            if (r->state == RequestState::Waiting) cancel_request_locked(r, work);
    }
    work.run();
    if (run_cleanup && d->settings.file_config.EvtFileCleanup) d->settings.file_config.EvtFileCleanup(f->file_handle());
}

void close_files_of_removed_device(DeviceObject *d) {
    for (File *f : referenced_files(d)) {
        mark_closed(f);
        wdf::dereference(f);
    }
}

size_t open_files(WDFDEVICE device) {
    DeviceObject *d = wdf::as<DeviceObject>(device, wdf::Kind::Device);
    sim::LockGuard<sim::Mutex> guard(d->io.lock);
    return d->io.files.size();
}

}  // namespace sim::io

namespace sim::wdf {

// A device that goes away while files are open: new opens and requests are refused, the files
// are cleaned up now and, once the queues have cancelled what they hold, closed. Their handles
// stay valid until the client closes them.
void DeviceObject::before_children_delete() {
    sim::io::unregister_device_name(this);
    {
        sim::LockGuard<sim::Mutex> guard(io.lock);
        io.removed = true;
        io.working = false;
    }
    for (sim::io::File *f : sim::io::referenced_files(this)) {
        sim::io::file_cleanup(f);
        dereference(f);
    }
}

void DeviceObject::on_delete() { sim::io::close_files_of_removed_device(this); }

}  // namespace sim::wdf

using namespace sim::io;

PUNICODE_STRING WdfFileObjectGetFileName(WDFFILEOBJECT FileObject) {
    return &sim::wdf::as<File>(FileObject, sim::wdf::Kind::FileObject)->name;
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject) {
    return reinterpret_cast<WDFDEVICE>(sim::wdf::as<File>(FileObject, sim::wdf::Kind::FileObject)->device->handle());
}
