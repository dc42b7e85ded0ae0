// Windows of the stand-in: creation, destruction, the window longs and the dispatch of messages
// to a dialog procedure, a program's handler or a control's own behaviour (controls.cpp).
#include <algorithm>
#include <cstring>
#include <map>

#include "font_metrics.h"
#include "ui_state.h"

namespace sim::ui {

namespace {

// Owns every window record. A record stays at the same address until it is erased, so a Window
// pointer lasts until its window is destroyed.
std::map<HWND, std::unique_ptr<Window>> &table() {
    static auto *t = new std::map<HWND, std::unique_ptr<Window>>();
    return *t;
}
// Holds handles only; create and destroy keep it in step with the table. The table itself is
// sorted by address and cannot tell which window came first.
std::vector<HWND> &creation_order() {
    static auto *v = new std::vector<HWND>();
    return *v;
}
// Class name to the number of creations that are still to fail.
std::map<std::string, int> &failures() {
    static auto *m = new std::map<std::string, int>();
    return *m;
}

// Class names are compared without regard to case, as the platform does. An unknown name is no
// error; it gives a Generic window.
Kind kind_of(const std::string &cls) {
    std::string c = cls;
    for (char &ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (c == "#32770") return Kind::Dialog;
    if (c == "button") return Kind::Button;
    if (c == "static") return Kind::Static;
    if (c == "edit") return Kind::Edit;
    if (c == "syslistview32") return Kind::ListView;
    if (c == "msctls_updown32") return Kind::UpDown;
    if (c == "tooltips_class32") return Kind::Tooltip;
    if (c == "systreeview32") return Kind::TreeView;
    if (c == "combobox") return Kind::ComboBox;
    return Kind::Generic;
}

// For these messages the dialog procedure's return value is itself the answer, such as the brush
// for a colour message. For others it only says whether the message was handled.
bool direct_result(UINT message) {
    return (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) || message == WM_INITDIALOG;
}

// Takes down the window and everything below it, depth first. Message handlers run on the way and
// may destroy windows themselves, so a handle that is already gone is quietly ignored.
void destroy(HWND handle) {
    Window *w = get(handle);
    if (!w) return;
    // Owned windows (tooltips) and children go first, newest first.
    std::vector<HWND> owned;
    // The handles are gathered first because each nested destroy erases from creation_order, which
    // would invalidate this loop.
    for (HWND h : creation_order())
        if (Window *o = get(h); o && o->owner == handle && !o->parent) owned.push_back(h);
    for (auto it = owned.rbegin(); it != owned.rend(); ++it) destroy(*it);
    // A copy, since every child removes itself from its parent's list as it goes.
    const std::vector<HWND> children = w->children;
    for (auto it = children.rbegin(); it != children.rend(); ++it) destroy(*it);
    // The record is still in the table here, so the handler can read its own window, but its
    // children are already gone.
    send(handle, WM_DESTROY, 0, 0);
    // Looked up again because the WM_DESTROY handler may have removed the record.
    w = get(handle);
    if (!w) return;
    // Deleted only now, after the controls that share the dialog's font have gone.
    if (w->own_font) DeleteObject(w->own_font);
    if (Window *p = get(w->parent)) std::erase(p->children, handle);
    std::erase(creation_order(), handle);
    table().erase(handle);
}

}  // namespace

// Recursive because a procedure called under the lock calls back into functions such as
// SetWindowTextA, which take it again on the same thread.
std::recursive_mutex &ui_lock() {
    static auto *m = new std::recursive_mutex();
    return *m;
}

// Uses up one planned failure for the name. With a count of 2 the next two calls return true, the
// second removes the entry, and the third returns false.
bool take_failure(std::string_view name) {
    auto it = failures().find(std::string(name));
    if (it == failures().end() || it->second <= 0) return false;
    if (--it->second == 0) failures().erase(it);
    return true;
}

// The handle is only a search key and is never dereferenced, so null or a destroyed window's
// handle gives null. No lock is taken here; the pointer is good only while the caller holds
// ui_lock.
Window *get(HWND handle) {
    auto it = table().find(handle);
    return it == table().end() ? nullptr : it->second.get();
}

HWND create(std::unique_ptr<Window> window) {
    // Checked before anything is registered, so a failed creation leaves no trace. The name must
    // be spelled exactly as it was given to fail_create, case included.
    if (take_failure(window->cls)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    window->kind = kind_of(window->cls);
    // The record's address serves as the handle. Moving the unique_ptr into the table below does
    // not move the record, so the handle stays right.
    HWND handle = reinterpret_cast<HWND>(window.get());
    window->handle = handle;
    if (window->style & WS_DISABLED) window->enabled = false;
    window->visible = (window->style & WS_VISIBLE) != 0;
    if (Window *p = get(window->parent)) p->children.push_back(handle);
    table().emplace(handle, std::move(window));
    creation_order().push_back(handle);
    return handle;
}

// Tries the dialog procedure first, then a program's handler, then the control's built-in
// behaviour. A window that no longer exists answers 0.
LRESULT send(HWND handle, UINT message, WPARAM w, LPARAM l) {
    Guard guard(ui_lock());
    Window *win = get(handle);
    if (!win) return 0;
    if (win->dlgproc) {
        const INT_PTR r = win->dlgproc(handle, message, w, l);
        // The procedure may have destroyed its own window, so the old pointer must not be used
        // after the call.
        win = get(handle);
        if (direct_result(message)) return r;
        // Nonzero means handled; the real answer is what the procedure stored through
        // DWLP_MSGRESULT.
        if (r) return win ? win->msg_result : 0;
        if (!win) return 0;
        // A dialog that leaves these unhandled still needs its text and font kept, so they go on
        // to the default behaviour. Other unhandled messages answer 0.
        if (message == WM_SETTEXT || message == WM_GETTEXT || message == WM_GETTEXTLENGTH || message == WM_SETFONT ||
            message == WM_GETFONT)
            return control_proc(win, message, w, l);
        return 0;
    }
    if (win->handler) {
        // Called through a copy, because the handler may destroy the window and with it the
        // function object being run.
        const Handler h = win->handler;
        return h(handle, message, w, l);
    }
    return control_proc(win, message, w, l);
}

// Returns a copy, so callers can create or destroy windows while they walk it.
std::vector<HWND> all_windows() {
    Guard guard(ui_lock());
    return creation_order();
}

// Searches direct children only, in creation order, so the first of several controls with the same
// id wins.
HWND child_by_id(HWND dialog, int id) {
    Window *d = get(dialog);
    if (!d) return nullptr;
    for (HWND c : d->children)
        if (Window *w = get(c); w && w->id == id) return c;
    return nullptr;
}

// Adds the top-left corner of every ancestor. A control at (10, 20) on a page at (7, 7) in a
// dialog at (120, 80) starts at (137, 107). Owners do not count, since an owned window is already
// placed on the screen.
RECT screen_rect(Window *w) {
    RECT r = w->rect;
    for (Window *p = get(w->parent); p; p = get(p->parent)) {
        r.left += p->rect.left;
        r.right += p->rect.left;
        r.top += p->rect.top;
        r.bottom += p->rect.top;
    }
    return r;
}

// Creates the dialog first, then the font its units depend on, then the controls, and sends
// WM_INITDIALOG last. The parent handle becomes the parent of a child dialog but only the owner of
// any other.
HWND create_dialog(HINSTANCE instance, const K719_RC_DIALOG *tmpl, HWND parent, DLGPROC proc, LPARAM init, bool child) {
    Guard guard(ui_lock());
    auto d = std::make_unique<Window>();
    d->cls = "#32770";
    d->text = tmpl->caption ? tmpl->caption : "";
    // The child argument decides WS_CHILD whatever the template says, and the dialog is always
    // made visible.
    d->style = (tmpl->style & ~(child ? 0 : WS_CHILD)) | WS_VISIBLE | (child ? WS_CHILD : 0);
    d->dlgproc = proc;
    d->instance = instance;
    if (child) {
        d->parent = parent;
    } else {
        d->owner = parent;
    }
    HWND dialog = create(std::move(d));
    if (!dialog) return nullptr;
    // The template's font at 96 dots per inch; its dialog base units convert the template's units.
    HFONT font = CreateFontA(font_height_for_points(tmpl->point_size), 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0,
                             0, 0, 0, tmpl->font ? tmpl->font : "MS Shell Dlg");
    get(dialog)->own_font = font;
    get(dialog)->font = font;
    const SIZE base = dialog_base_units(metrics_of(font));
    // A horizontal unit is a quarter of the base width, a vertical one an eighth of the base
    // height. With a base of 6 by 13, 40 units across are 60 pixels and 16 units down are 26.
    const auto to_x = [&](int units) { return mul_div(units, base.cx, 4); };
    const auto to_y = [&](int units) { return mul_div(units, base.cy, 8); };
    // The position is fixed and the template's own is not used; only its size is.
    const LONG ox = child ? 7 : 120, oy = child ? 7 : 80;
    get(dialog)->rect = RECT{ox, oy, ox + to_x(tmpl->cx), oy + to_y(tmpl->cy)};
    for (UINT i = 0; i < tmpl->control_count; ++i) {
        const K719_RC_CONTROL &c = tmpl->controls[i];
        auto w = std::make_unique<Window>();
        w->cls = c.class_name;
        w->style = c.style | WS_CHILD;
        w->exstyle = c.ex_style;
        // 0xFFFF is -1 in 16 bits, the id given to controls that nobody looks up. It is stored as
        // -1 so that a search for -1 finds it.
        w->id = c.id == 0xFFFF ? -1 : c.id;
        w->parent = dialog;
        w->instance = instance;
        w->font = font;
        const LONG x = to_x(c.x), y = to_y(c.y);
        w->rect = RECT{x, y, x + to_x(c.cx), y + to_y(c.cy)};
        // The kind is worked out from the class here because the record's own kind is not set
        // until create runs.
        const bool icon = kind_of(w->cls) == Kind::Static && (c.style & SS_TYPEMASK) == SS_ICON;
        // Text such as "#101" names icon resource 101. The text then stays empty and the
        // rectangle, already set above, is fitted to the image.
        if (icon && c.text && c.text[0] == '#') {
            w->image = LoadImageA(instance, MAKEINTRESOURCEA(std::atoi(c.text + 1)), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE);
            fit_to_image(w.get());
        } else {
            w->text = c.text ? c.text : "";
        }
        // One failed control fails the whole dialog. Destroying it also removes the controls made
        // so far, and the procedure gets WM_DESTROY without having seen WM_INITDIALOG.
        if (!create(std::move(w))) {
            DestroyWindow(dialog);
            return nullptr;
        }
    }
    // Sent only when every control exists, since the procedure usually fills them in here.
    send(dialog, WM_INITDIALOG, 0, init);
    // The procedure may have closed the dialog during WM_INITDIALOG, in which case the handle is
    // no longer valid.
    return get(dialog) ? dialog : nullptr;
}

// Sets the count instead of adding to it; zero or less means no failure.
void fail_create(std::string_view class_name, int count) {
    Guard guard(ui_lock());
    failures()[std::string(class_name)] = count;
}

// Counts controls as well as top-level windows.
size_t windows() {
    Guard guard(ui_lock());
    return table().size();
}

// The caption must match exactly, and the oldest match wins. Child dialogs are searched too.
HWND find_dialog(std::string_view caption) {
    Guard guard(ui_lock());
    for (HWND h : creation_order())
        if (Window *w = get(h); w && w->kind == Kind::Dialog && w->text == caption) return h;
    return nullptr;
}

// Forgets only the planned failures; open windows stay as they are.
void reset_windows() {
    Guard guard(ui_lock());
    failures().clear();
}

}  // namespace sim::ui

using namespace sim::ui;

LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) { return send(hWnd, Msg, wParam, lParam); }

LRESULT WINAPI SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Guard guard(ui_lock());
    HWND c = child_by_id(hDlg, nIDDlgItem);
    // A result of 0 can mean a missing control or simply that the control answered 0.
    return c ? send(c, Msg, wParam, lParam) : 0;
}

BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Guard guard(ui_lock());
    if (!get(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // There is no queue: the message is handled before this returns, and its result is dropped.
    send(hWnd, Msg, wParam, lParam);
    return TRUE;
}

HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID) {
    Guard guard(ui_lock());
    // A class given as an atom instead of a string is refused, because the kind is found by name.
    if (!lpClassName || IS_INTRESOURCE(lpClassName)) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return nullptr;
    }
    if (hWndParent && !get(hWndParent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    auto w = std::make_unique<Window>();
    w->cls = lpClassName;
    w->text = lpWindowName ? lpWindowName : "";
    w->style = dwStyle;
    w->exstyle = dwExStyle;
    w->instance = hInstance;
    const bool child = (dwStyle & WS_CHILD) != 0;
    // For a child window the menu argument carries the control id. For any other window the parent
    // argument means the owner, and the id stays 0.
    if (child) {
        w->parent = hWndParent;
        w->id = static_cast<int>(reinterpret_cast<intptr_t>(hMenu));
    } else {
        w->owner = hWndParent;
    }
    // CW_USEDEFAULT is a large negative marker, not a coordinate, so it must be replaced before
    // the rectangle is worked out.
    const LONG x = X == CW_USEDEFAULT ? 0 : X, y = Y == CW_USEDEFAULT ? 0 : Y;
    const LONG cx = nWidth == CW_USEDEFAULT ? 0 : nWidth, cy = nHeight == CW_USEDEFAULT ? 0 : nHeight;
    w->rect = RECT{x, y, x + cx, y + cy};
    return create(std::move(w));
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
    Guard guard(ui_lock());
    if (!get(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    destroy(hWnd);
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) {
    Guard guard(ui_lock());
    return get(hWnd) ? TRUE : FALSE;
}

HWND WINAPI GetParent(HWND hWnd) {
    Guard guard(ui_lock());
    Window *w = get(hWnd);
    if (!w) return nullptr;
    // A top-level window has no parent and reports its owner instead, or null without one.
    return w->parent ? w->parent : w->owner;
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
    Guard guard(ui_lock());
    HWND c = child_by_id(hDlg, nIDDlgItem);
    if (!c) SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return c;
}

int WINAPI GetDlgCtrlID(HWND hWnd) {
    Guard guard(ui_lock());
    Window *w = get(hWnd);
    return w && w->parent ? w->id : 0;
}

BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString) {
    Guard guard(ui_lock());
    if (!get(hWnd)) return FALSE;
    // Goes through WM_SETTEXT so that a dialog procedure or handler sees the change. Null text is
    // sent as an empty string.
    return send(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString ? lpString : "")) ? TRUE : FALSE;
}

int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
    Guard guard(ui_lock());
    if (!get(hWnd) || !lpString || nMaxCount <= 0) return 0;
    return static_cast<int>(send(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString) {
    Guard guard(ui_lock());
    HWND c = child_by_id(hDlg, nIDDlgItem);
    return c ? SetWindowTextA(c, lpString) : FALSE;
}

UINT WINAPI GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax) {
    Guard guard(ui_lock());
    // Emptied first, so the caller has a valid string even when the control does not exist.
    if (lpString && cchMax > 0) lpString[0] = '\0';
    HWND c = child_by_id(hDlg, nIDDlgItem);
    return c ? static_cast<UINT>(GetWindowTextA(c, lpString, cchMax)) : 0;
}

BOOL WINAPI SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL bSigned) {
    // The same bits read two ways: 0xFFFFFFFF is "-1" when signed and "4294967295" when not.
    const std::string t = bSigned ? std::to_string(static_cast<int32_t>(uValue)) : std::to_string(uValue);
    return SetDlgItemTextA(hDlg, nIDDlgItem, t.c_str());
}

UINT WINAPI GetDlgItemInt(HWND hDlg, int nIDDlgItem, BOOL *lpTranslated, BOOL bSigned) {
    // Failure is reported from the start; only the last step sets TRUE, so each early return needs
    // no more than 0.
    if (lpTranslated) *lpTranslated = FALSE;
    char buffer[64] = {};
    Guard guard(ui_lock());
    if (!child_by_id(hDlg, nIDDlgItem)) return 0;
    GetDlgItemTextA(hDlg, nIDDlgItem, buffer, sizeof(buffer));
    const char *p = buffer;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    // A sign is accepted only for signed values; otherwise "-5" fails at the digit test below.
    if (bSigned && (*p == '-' || *p == '+')) negative = *p++ == '-';
    if (*p < '0' || *p > '9') return 0;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint64_t>(*p++ - '0');
        // Checked after each digit, so v never grows large enough to overflow 64 bits, however
        // long the text is.
        if (v > 0xFFFFFFFFull) return 0;
    }
    while (*p == ' ' || *p == '\t') ++p;
    // Only blanks may follow the digits: "12 " gives 12, "12a" fails.
    if (*p) return 0;
    // The negative range reaches one further: "-2147483648" is accepted, "2147483648" is not.
    if (bSigned && v > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return 0;
    if (lpTranslated) *lpTranslated = TRUE;
    // Negated in 64 bits, since 2147483648 does not fit a positive 32-bit int. For "-5" the result
    // is 0xFFFFFFFB.
    return negative ? static_cast<UINT>(-static_cast<int64_t>(v)) : static_cast<UINT>(v);
}

BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
    Guard guard(ui_lock());
    HWND c = child_by_id(hDlg, nIDButton);
    if (!c) return FALSE;
    send(c, BM_SETCHECK, uCheck, 0);
    return TRUE;
}

UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton) {
    Guard guard(ui_lock());
    HWND c = child_by_id(hDlg, nIDButton);
    return c ? static_cast<UINT>(send(c, BM_GETCHECK, 0, 0)) : 0;
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
    Guard guard(ui_lock());
    Window *w = get(hWnd);
    if (!w) return FALSE;
    // The result tells whether the window was disabled before the call, not whether the call
    // worked. The flag and the WS_DISABLED bit are changed together because callers can read
    // either.
    const bool was_disabled = !w->enabled;
    w->enabled = bEnable != FALSE;
    if (w->enabled)
        w->style &= ~static_cast<DWORD>(WS_DISABLED);
    else
        w->style |= WS_DISABLED;
    return was_disabled ? TRUE : FALSE;
}

BOOL WINAPI IsWindowEnabled(HWND hWnd) {
    Guard guard(ui_lock());
    Window *w = get(hWnd);
    return w && w->enabled ? TRUE : FALSE;
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    Guard guard(ui_lock());
    Window *w = get(hWnd);
    if (!w) return FALSE;
    const bool was = w->visible;
    // Every command other than SW_HIDE just shows the window. The result is the earlier
    // visibility.
    w->visible = nCmdShow != SW_HIDE;
    if (w->visible)
        w->style |= WS_VISIBLE;
    else
        w->style &= ~static_cast<DWORD>(WS_VISIBLE);
    return was ? TRUE : FALSE;
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
    Guard guard(ui_lock());
    Window *w = get(hWnd);
    // Looks at the window's own flag only; a hidden parent does not change the answer.
    return w && w->visible ? TRUE : FALSE;
}

// Returns the old value, so 0 can mean a failure or an old value of 0. Writing GWL_STYLE changes
// the style word alone; the enabled and visible flags keep their state.
LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    Guard guard(ui_lock());
    Window *w = get(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR old = 0;
    switch (nIndex) {
        case GWL_STYLE: old = w->style; w->style = static_cast<DWORD>(dwNewLong); break;
        case GWL_EXSTYLE: old = w->exstyle; w->exstyle = static_cast<DWORD>(dwNewLong); break;
        case GWLP_ID: old = w->id; w->id = static_cast<int>(dwNewLong); break;
        case GWLP_USERDATA: old = w->user_data; w->user_data = dwNewLong; break;
        // A dialog procedure stores its answer here before returning nonzero, and send passes it
        // on. Only dialogs have this slot and DWLP_USER.
        case DWLP_MSGRESULT:
            if (w->kind != Kind::Dialog) return 0;
            old = w->msg_result;
            w->msg_result = dwNewLong;
            break;
        case DWLP_USER:
            if (w->kind != Kind::Dialog) return 0;
            old = w->dlg_user;
            w->dlg_user = dwNewLong;
            break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
    }
    return old;
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex) {
    Guard guard(ui_lock());
    Window *w = get(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (nIndex) {
        case GWL_STYLE: return static_cast<LONG_PTR>(w->style);
        case GWL_EXSTYLE: return static_cast<LONG_PTR>(w->exstyle);
        case GWLP_ID: return w->id;
        case GWLP_USERDATA: return w->user_data;
        case DWLP_MSGRESULT: return w->kind == Kind::Dialog ? w->msg_result : 0;
        case DWLP_USER: return w->kind == Kind::Dialog ? w->dlg_user : 0;
        default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
    }
}

// Keeps the low 32 bits, so a pointer stored in the window needs GetWindowLongPtrA.
LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex) { return static_cast<LONG>(GetWindowLongPtrA(hWnd, nIndex)); }

int WINAPI GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount) {
    Guard guard(ui_lock());
    Window *w = get(hWnd);
    if (!w || !lpClassName || nMaxCount <= 0) return 0;
    // The count includes the terminator: with 4, "Button" is cut to "But" and 3 is returned.
    const size_t n = std::min(w->cls.size(), static_cast<size_t>(nMaxCount - 1));
    std::memcpy(lpClassName, w->cls.data(), n);
    lpClassName[n] = '\0';
    return static_cast<int>(n);
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    Guard guard(ui_lock());
    Window *w = get(hWnd);
    if (!w || !lpRect) return FALSE;
    *lpRect = screen_rect(w);
    return TRUE;
}

// The window's full size moved to the origin; no frame or caption is taken off.
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
    Guard guard(ui_lock());
    Window *w = get(hWnd);
    if (!w || !lpRect) return FALSE;
    *lpRect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

// Goes from the first window to screen coordinates and from there to the second. A null or unknown
// handle adds nothing and so stands for the screen. From a window at (137, 107) to one at (120,
// 80), each point moves by (17, 27).
int WINAPI MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints) {
    Guard guard(ui_lock());
    LONG dx = 0, dy = 0;
    if (Window *f = get(hWndFrom)) {
        const RECT r = screen_rect(f);
        dx += r.left;
        dy += r.top;
    }
    if (Window *t = get(hWndTo)) {
        const RECT r = screen_rect(t);
        dx -= r.left;
        dy -= r.top;
    }
    for (UINT i = 0; lpPoints && i < cPoints; ++i) {
        lpPoints[i].x += dx;
        lpPoints[i].y += dy;
    }
    // The shift is packed with x in the low word and y in the high word, and is returned even
    // without points.
    return MAKELONG(static_cast<WORD>(dx), static_cast<WORD>(dy));
}

BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
    Guard guard(ui_lock());
    Window *w = get(hWnd);
    if (!w) return FALSE;
    if (hWndInsertAfter == HWND_TOPMOST) w->exstyle |= WS_EX_TOPMOST;
    if (!(uFlags & SWP_NOMOVE)) {
        // A move keeps the size. The resize below then works from the new corner, so one call can
        // do both.
        const LONG width = w->rect.right - w->rect.left, height = w->rect.bottom - w->rect.top;
        w->rect = RECT{X, Y, X + width, Y + height};
    }
    if (!(uFlags & SWP_NOSIZE)) {
        w->rect.right = w->rect.left + cx;
        w->rect.bottom = w->rect.top + cy;
    }
    return TRUE;
}

HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
    Guard guard(ui_lock());
    for (HWND h : all_windows()) {
        Window *w = get(h);
        // Only top-level windows are candidates. A null class or title matches anything, and names
        // must match exactly, case included.
        if (!w || w->parent) continue;
        if (lpClassName && w->cls != lpClassName) continue;
        if (lpWindowName && w->text != lpWindowName) continue;
        return h;
    }
    return nullptr;
}

HWND WINAPI FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass, LPCSTR lpszWindow) {
    Guard guard(ui_lock());
    Window *p = get(hWndParent);
    if (!p) return nullptr;
    // Without a starting child the search begins at the first one. Otherwise children are skipped
    // up to and including it, so repeated calls step through all matches; a handle that is not a
    // child here finds nothing.
    bool past = hWndChildAfter == nullptr;
    for (HWND c : p->children) {
        if (!past) {
            past = c == hWndChildAfter;
            continue;
        }
        Window *w = get(c);
        if (lpszClass && w->cls != lpszClass) continue;
        if (lpszWindow && w->text != lpszWindow) continue;
        return c;
    }
    return nullptr;
}

namespace {
// Plain handles that are not cleared when their window is destroyed, which is why GetFocus checks
// before answering.
HWND g_focus = nullptr, g_foreground = nullptr;
}

BOOL WINAPI SetForegroundWindow(HWND hWnd) {
    Guard guard(ui_lock());
    if (!get(hWnd)) return FALSE;
    g_foreground = hWnd;
    return TRUE;
}

BOOL WINAPI BringWindowToTop(HWND hWnd) { return SetForegroundWindow(hWnd); }

HWND WINAPI SetFocus(HWND hWnd) {
    Guard guard(ui_lock());
    HWND old = g_focus;
    // Null is allowed and clears the focus; an unknown handle leaves it unchanged.
    if (hWnd && !get(hWnd)) return nullptr;
    g_focus = hWnd;
    return old;
}

HWND WINAPI GetFocus(void) {
    Guard guard(ui_lock());
    return get(g_focus) ? g_focus : nullptr;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    Guard guard(ui_lock());
    Window *w = get(hWnd);
    if (!w) return 0;
    while (w->parent && get(w->parent)) w = get(w->parent);
    // Read from the topmost ancestor, so a control reports the process of its top-level window.
    // Zero in the record means the current process.
    const DWORD pid = w->process_id ? w->process_id : GetCurrentProcessId();
    if (lpdwProcessId) *lpdwProcessId = pid;
    // All windows report thread 1; nonzero tells the caller that the window exists.
    return 1;
}

// Zero means the program is ready for input, so callers never wait here.
DWORD WINAPI WaitForInputIdle(HANDLE, DWORD) { return 0; }
