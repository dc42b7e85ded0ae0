#include <cstdio>
#include <deque>

#include "k719sim/win32_control.h"
#include "windows.h"
#include "k719sim/mutex.h"

namespace sim::win32 {
namespace {
sim::Mutex g_lock;
// Made on first use: a library's entry point may show a message before this file's
// initialisers ran.
std::vector<MessageBoxRecord> &boxes() K719_REQUIRES(g_lock) {
    static auto *v = new std::vector<MessageBoxRecord>();
    return *v;
}
std::deque<int> &answers() K719_REQUIRES(g_lock) {
    static auto *d = new std::deque<int>();
    return *d;
}
}  // namespace

void queue_message_box_answer(int answer) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    answers().push_back(answer);
}

std::vector<MessageBoxRecord> message_boxes() {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    return boxes();
}

void clear_message_boxes() {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    boxes().clear();
}

namespace {

// The default button of the set: the first (OK, OK of OK/Cancel, Yes of Yes/No), or the second
// with MB_DEFBUTTON2.
int default_button(UINT type) {
    const bool second = (type & 0xF00u) == MB_DEFBUTTON2;
    switch (type & 0xFu) {
        case MB_YESNO: return second ? IDNO : IDYES;
        case MB_OKCANCEL: return second ? IDCANCEL : IDOK;
        default: return IDOK;
    }
}

const char *button_name(int answer) {
    switch (answer) {
        case IDOK: return "OK";
        case IDCANCEL: return "Cancel";
        case IDYES: return "Yes";
        case IDNO: return "No";
        default: return "another button";
    }
}

}  // namespace
}  // namespace sim::win32

// A queued answer, else the default button. Nobody sees the box: its text goes to the standard
// error with the answer, so that whoever reads it knows what the program was told.
int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    int queued = 0;
    {
        sim::LockGuard<sim::Mutex> guard(sim::win32::g_lock);
        sim::win32::boxes().push_back({hWnd, lpText ? lpText : "", lpCaption ? lpCaption : "Error", uType});
        if (!sim::win32::answers().empty()) {
            queued = sim::win32::answers().front();
            sim::win32::answers().pop_front();
        }
    }
    const int answer = queued ? queued : sim::win32::default_button(uType);
    std::fprintf(stderr, "[%s] %s -> %s%s\n", lpCaption ? lpCaption : "Error", lpText ? lpText : "",
                 sim::win32::button_name(answer), queued ? "" : " (its default button)");
    return answer;
}
