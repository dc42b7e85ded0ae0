/*
 * Holds the system version that the process is told it runs on and answers GetVersionExA from it.
 * Setting and resetting replace the whole record under one lock, and the query copies it out under
 * the same lock, so no caller sees the major number of one version with the build of another.
 */
#include <atomic>
#include <cstring>

#include "k719sim/win32_control.h"
#include "windows.h"

#include "os_version.h"
#include "k719sim/mutex.h"

namespace sim::win32 {
namespace {
sim::Mutex g_lock;
Version g_version K719_GUARDED_BY(g_lock);
}  // namespace

void set_os_version(uint32_t platform_id, uint32_t major, uint32_t minor, uint32_t build) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    g_version = Version{platform_id, major, minor, build};
}

void reset_os_version() {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    g_version = Version{};
}

Version current() {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    return g_version;
}

}  // namespace sim::win32

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
    // The size must match exactly, so the larger OSVERSIONINFOEXA is refused too.
    if (!lpVersionInformation || lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const auto v = sim::win32::current();
    lpVersionInformation->dwMajorVersion = v.major;
    lpVersionInformation->dwMinorVersion = v.minor;
    lpVersionInformation->dwBuildNumber = v.build;
    lpVersionInformation->dwPlatformId = v.platform;
    std::memset(lpVersionInformation->szCSDVersion, 0, sizeof(lpVersionInformation->szCSDVersion));
    return TRUE;
}
