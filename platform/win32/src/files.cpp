// The machine's disk as the platform names it: backslash-separated paths below the machine's
// directories, the Windows directory and the 32-bit system directory; debugger output.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "failures.h"
#include "k719sim/state_dir.h"
#include "k719sim/win32_control.h"
#include "windows.h"
#include "k719sim/mutex.h"

namespace sim::win32 {
namespace {

// Guards the two directory settings and the debugger lines; the accessors below expect it held.
sim::Mutex g_lock;
// Made on first use: a library's entry point may reach them before this file's initialisers ran.
std::filesystem::path &windows_dir_setting() K719_REQUIRES(g_lock) {
    static auto *p = new std::filesystem::path();
    return *p;
}
std::filesystem::path &wow64_dir_setting() K719_REQUIRES(g_lock) {
    static auto *p = new std::filesystem::path();
    return *p;
}
std::vector<std::string> &debug_lines() K719_REQUIRES(g_lock) {
    static auto *v = new std::vector<std::string>();
    return *v;
}

// Returns the length without the terminator on success, but the size including it when the buffer
// is missing or too small, and then writes nothing. For /a/Windows, a size of 11 returns 10 and a
// size of 10 returns 11.
UINT copy_out(const std::string &text, LPSTR buffer, UINT size) {
    if (!buffer || text.size() + 1 > size) return static_cast<UINT>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<UINT>(text.size());
}

}  // namespace

// An empty path restores the default below the state directory.
void set_windows_directory(const std::filesystem::path &dir) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    windows_dir_setting() = dir;
}

std::filesystem::path windows_directory() {
    {
        sim::LockGuard<sim::Mutex> guard(g_lock);
        // The copy is made while the lock is held, so a concurrent change cannot disturb it. The
        // default is worked out after the lock is released.
        if (!windows_dir_setting().empty()) return windows_dir_setting();
    }
    return sim::state_dir() / "Windows";
}

void set_wow64_directory(const std::filesystem::path &dir) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    wow64_dir_setting() = dir;
}

std::filesystem::path wow64_directory() {
    {
        sim::LockGuard<sim::Mutex> guard(g_lock);
        if (!wow64_dir_setting().empty()) return wow64_dir_setting();
    }
    return sim::state_dir() / "SysWOW64";
}

std::filesystem::path host_path(std::string_view platform_path) {
    std::string p(platform_path);
    for (char &c : p)
        if (c == '\\') c = '/';
    return std::filesystem::path(p);
}

// Returns a copy, so lines written later do not appear in it.
std::vector<std::string> debug_output() {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    return debug_lines();
}

void clear_debug_output() {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    debug_lines().clear();
}

}  // namespace sim::win32

using namespace sim::win32;

DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
    if (!lpFileName || !*lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st {};
    if (::stat(host_path(lpFileName).c_str(), &st) != 0) {
        // Every stat failure, a denied search of a directory included, is reported as a missing
        // file.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    // The owner's write bit alone decides: mode 0444 gives archive and read-only, 0644 archive
    // only. Directories were answered above and never show as read-only.
    return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_ARCHIVE : (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
}

UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
    return copy_out(windows_directory().string(), lpBuffer, uSize);
}

UINT WINAPI GetSystemWow64DirectoryA(LPSTR lpBuffer, UINT uSize) {
    DWORD error = 0;
    // An injected failure returns 0, which copy_out does not return for a path that has text.
    if (take_failure("GetSystemWow64DirectoryA", &error)) {
        SetLastError(error);
        return 0;
    }
    return copy_out(wow64_directory().string(), lpBuffer, uSize);
}

void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    // A null string is recorded as an empty line, so the call still shows in the output.
    debug_lines().emplace_back(lpOutputString ? lpOutputString : "");
}

void WINAPI Sleep(DWORD dwMilliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds)); }

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(::getpid()); }
