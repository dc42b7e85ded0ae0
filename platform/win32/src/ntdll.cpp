// The platform's own libraries that programs look up by name at run time: "ntdll.dll" (the
// system version and the system timer resolution) and "dwmapi.dll" (desktop composition).
#include <atomic>
#include <cstring>

#include "failures.h"
#include "modules.h"
#include "os_version.h"
#include "k719sim/mutex.h"

namespace sim::win32 {
namespace {

sim::Mutex g_lock;
uint32_t g_coarsest K719_GUARDED_BY(g_lock) = 156250;
uint32_t g_finest K719_GUARDED_BY(g_lock) = 5000;
uint32_t g_current K719_GUARDED_BY(g_lock) = 156250;
std::atomic<bool> g_composition{true};

constexpr LONG kStatusSuccess = 0;
constexpr LONG kStatusInvalidParameter = static_cast<LONG>(0xC000000Du);

// NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW): the basic or the extended record by its size.
LONG WINAPI RtlGetVersion(PRTL_OSVERSIONINFOW info) {
    DWORD error = 0;
    if (take_failure("RtlGetVersion", &error)) return static_cast<LONG>(error);
    if (!info) return kStatusInvalidParameter;
    const DWORD size = info->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) return kStatusInvalidParameter;
    const Version v = current();
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
    info->dwPlatformId = v.platform;
    std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    if (size == sizeof(OSVERSIONINFOEXW)) {
        auto *ex = reinterpret_cast<POSVERSIONINFOEXW>(info);
        ex->wServicePackMajor = ex->wServicePackMinor = ex->wSuiteMask = 0;
        ex->wProductType = 1;  // workstation
        ex->wReserved = 0;
    }
    return kStatusSuccess;
}

// NTSTATUS NtQueryTimerResolution(PULONG MaximumTime, PULONG MinimumTime, PULONG CurrentTime):
// the coarsest, the finest and the current interval in 100 ns units.
LONG WINAPI NtQueryTimerResolution(PULONG coarsest, PULONG finest, PULONG current_time) {
    if (!coarsest || !finest || !current_time) return kStatusInvalidParameter;
    sim::LockGuard<sim::Mutex> guard(g_lock);
    *coarsest = g_coarsest;
    *finest = g_finest;
    *current_time = g_current;
    return kStatusSuccess;
}

// HRESULT DwmIsCompositionEnabled(BOOL *pfEnabled).
LONG WINAPI DwmIsCompositionEnabled(BOOL *enabled) {
    if (!enabled) return static_cast<LONG>(0x80070057u);  // E_INVALIDARG
    *enabled = g_composition.load() ? TRUE : FALSE;
    return 0;
}

template <typename F>
ProcAddress address(F *f) {
    return reinterpret_cast<ProcAddress>(f);
}

}  // namespace

void set_timer_resolution(uint32_t coarsest, uint32_t finest, uint32_t current_time) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    g_coarsest = coarsest;
    g_finest = finest;
    g_current = current_time;
}

void set_composition_enabled(bool enabled) { g_composition = enabled; }

const std::vector<PlatformModule> &platform_modules() {
    static const auto *list = new std::vector<PlatformModule>{
        {"ntdll.dll",
         {{"RtlGetVersion", address(&RtlGetVersion)}, {"NtQueryTimerResolution", address(&NtQueryTimerResolution)}}},
        {"dwmapi.dll", {{"DwmIsCompositionEnabled", address(&DwmIsCompositionEnabled)}}},
    };
    return *list;
}

}  // namespace sim::win32
