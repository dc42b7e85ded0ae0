// Object kinds of the framework stand-in.
#pragma once

#include <string>

#include "io_device.h"
#include "k719sim/registry_store.h"
#include "registry_internal.h"
#include "wdf_object.h"
#include "wdf_pnp.h"

struct WDFDEVICE_INIT {
    WDFDRIVER driver;
    std::string instance_key;
    sim::io::DeviceSettings io;
    WDFDEVICE *created = nullptr;  // receives the device created from this init
    WDF_PNPPOWER_EVENT_CALLBACKS pnp_callbacks{};
    std::shared_ptr<sim::bus::Function> bus;
};

namespace sim::wdf {

struct DriverObject : Object {
    DriverObject() : Object(Kind::Driver) {}
    PDRIVER_OBJECT wdm = nullptr;
    WDF_DRIVER_CONFIG config{};
    std::u16string registry_path;
};

struct StringObject : Object {
    StringObject() : Object(Kind::String) {}
    std::u16string text;
};

struct KeyObject : Object {
    KeyObject() : Object(Kind::Key) {}
    HANDLE key = nullptr;
    ~KeyObject() override {
        if (key) ZwClose(key);
    }
};

// The device object with its I/O side (io_*.cpp).
struct DeviceObject : Object {
    DeviceObject() : Object(Kind::Device) {}
    std::string instance_key;
    sim::io::DeviceSettings settings;
    sim::io::DeviceIo io;
    DEVICE_OBJECT wdm{};  // DeviceExtension points back here
    DevicePnp pnp;
    // Leaves the namespace and cleans up its open files before its children (the queues) go.
    void before_children_delete() override;
    // Closes the files that are still open.
    void on_delete() override;
};

// Framework memory over a buffer that another object owns.
struct MemoryObject : Object {
    MemoryObject() : Object(Kind::Memory) {}
    PVOID buffer = nullptr;
    size_t size = 0;
};

DriverObject *current_driver();

// A surprise-removed device whose last file is closed is removed in a worker thread, as the
// plug-and-play manager does once no handle holds the device.
void removal_after_close(DeviceObject *device);

// Opens a key by store path and wraps it in a framework key object.
NTSTATUS open_key(const std::string &path, ACCESS_MASK access, bool create, PWDF_OBJECT_ATTRIBUTES attributes,
                  WDFKEY *key);

}  // namespace sim::wdf
