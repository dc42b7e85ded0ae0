#include "k719sim/machine.h"

#include <mutex>
#include <vector>

#include "k719sim/io_control.h"
#include "k719sim/kernel_control.h"
#include "k719sim/wdf_control.h"
#include "k719sim/win32_control.h"

namespace sim::machine {
namespace {

struct State {
    std::recursive_mutex lock;  // boot runs the configuration, which adds devices
    Config config;
    bool installed = false;
    bool running = false;
    DRIVER_OBJECT wdm{};
    std::u16string service_path;
    WDFDRIVER driver = nullptr;
    std::vector<WDFDEVICE> devices;
};

State &st() {
    static auto *s = new State();
    return *s;
}

void enter_working(WDFDEVICE device) {
    if (!sim::io::device_working(device)) sim::io::device_enter_working(device);
}

}  // namespace

void install(Config config) {
    shutdown();
    {
        std::lock_guard<std::recursive_mutex> guard(st().lock);
        st().config = std::move(config);
        st().installed = true;
    }
    sim::win32::set_boot_hook([] { boot(); });
}

NTSTATUS boot() {
    State &s = st();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (s.running) return STATUS_SUCCESS;
    s.running = true;
    NTSTATUS status = STATUS_SUCCESS;
    if (s.config.driver_entry) {
        s.wdm = DRIVER_OBJECT{};
        s.service_path = s.config.service_path;
        UNICODE_STRING path;
        path.Buffer = s.service_path.data();
        path.Length = path.MaximumLength = static_cast<USHORT>(s.service_path.size() * sizeof(WCHAR));
        status = s.config.driver_entry(&s.wdm, &path);
        s.driver = NT_SUCCESS(status) ? WdfGetDriver() : nullptr;
    }
    if (s.config.add_devices) s.config.add_devices(s.driver);
    return status;
}

bool running() {
    std::lock_guard<std::recursive_mutex> guard(st().lock);
    return st().running;
}

WDFDRIVER driver() {
    std::lock_guard<std::recursive_mutex> guard(st().lock);
    return st().driver;
}

NTSTATUS add_device(WDFDRIVER driver, std::string_view instance_key, WDFDEVICE *device) {
    WDFDEVICE created = nullptr;
    NTSTATUS status = sim::wdf::add_device(driver, instance_key, &created);
    if (device) *device = NT_SUCCESS(status) ? created : nullptr;
    if (!NT_SUCCESS(status) || !created) return status;
    adopt_device(created);
    return status;
}

void adopt_device(WDFDEVICE device) {
    {
        std::lock_guard<std::recursive_mutex> guard(st().lock);
        st().devices.push_back(device);
    }
    enter_working(device);
}

void shutdown() {
    State &s = st();
    bool rearm = false;
    {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        if (!s.running) return;
        while (!s.devices.empty()) {
            WDFDEVICE device = s.devices.back();
            s.devices.pop_back();
            if (sim::io::device_working(device)) sim::io::device_leave_working(device);
            WdfObjectDelete(device);
        }
        if (s.driver) sim::wdf::unload_driver(s.driver);
        s.driver = nullptr;
        sim::wdf::drain();
        sim::kernel::join_finished_system_threads();
        s.running = false;
        rearm = s.installed;
    }
    // The next device open boots the machine again. The stand-in's boot lock is taken before the
    // machine's (a boot runs inside it), so never while holding the machine's.
    if (rearm) sim::win32::set_boot_hook([] { boot(); });
}

void uninstall() {
    shutdown();
    {
        std::lock_guard<std::recursive_mutex> guard(st().lock);
        st().installed = false;
        st().config = Config{};
    }
    sim::win32::set_boot_hook(nullptr);
}

}  // namespace sim::machine
