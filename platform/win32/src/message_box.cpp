#include <cstdio>
#include <mutex>

#include "k719sim/win32_control.h"
#include "windows.h"

namespace sim::win32 {
namespace {
std::mutex g_lock;
std::vector<MessageBoxRecord> g_boxes;
}  // namespace

std::vector<MessageBoxRecord> message_boxes() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_boxes;
}

void clear_message_boxes() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_boxes.clear();
}

}  // namespace sim::win32

// The default button of each button set: OK, OK of OK/Cancel, Yes of Yes/No.
int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    {
        std::lock_guard<std::mutex> guard(sim::win32::g_lock);
        sim::win32::g_boxes.push_back({hWnd, lpText ? lpText : "", lpCaption ? lpCaption : "Error", uType});
    }
    std::fprintf(stderr, "[%s] %s\n", lpCaption ? lpCaption : "Error", lpText ? lpText : "");
    return (uType & 0xFu) == MB_YESNO ? IDYES : IDOK;
}
