#include <cstdio>
#include <deque>
#include <mutex>

#include "k719sim/win32_control.h"
#include "windows.h"

namespace sim::win32 {
namespace {
std::mutex g_lock;
std::vector<MessageBoxRecord> g_boxes;
std::deque<int> g_answers;
}  // namespace

void queue_message_box_answer(int answer) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_answers.push_back(answer);
}

std::vector<MessageBoxRecord> message_boxes() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_boxes;
}

void clear_message_boxes() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_boxes.clear();
}

}  // namespace sim::win32

// A queued answer, else the default button of the set: the first (OK, OK of OK/Cancel, Yes of
// Yes/No), or the second with MB_DEFBUTTON2.
int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    int queued = 0;
    {
        std::lock_guard<std::mutex> guard(sim::win32::g_lock);
        sim::win32::g_boxes.push_back({hWnd, lpText ? lpText : "", lpCaption ? lpCaption : "Error", uType});
        if (!sim::win32::g_answers.empty()) {
            queued = sim::win32::g_answers.front();
            sim::win32::g_answers.pop_front();
        }
    }
    std::fprintf(stderr, "[%s] %s\n", lpCaption ? lpCaption : "Error", lpText ? lpText : "");
    if (queued) return queued;
    const bool second = (uType & 0xF00u) == MB_DEFBUTTON2;
    switch (uType & 0xFu) {
        case MB_YESNO: return second ? IDNO : IDYES;
        case MB_OKCANCEL: return second ? IDCANCEL : IDOK;
        default: return IDOK;
    }
}
