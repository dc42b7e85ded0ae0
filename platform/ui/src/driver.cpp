// The person at the machine (ui_control.h): reads controls and acts on them through the same
// messages the platform sends.
#include <cstring>

#include "control_look.h"
#include "ui_state.h"

namespace sim::ui {

void reset_windows();  // windows.cpp
void reset_dialogs();  // dialogs.cpp

namespace {

// Null when the dialog has no such control. The pointer is borrowed: a message handler may destroy
// the window, so code that sends messages keeps the handle and looks the window up again.
Window *control(HWND dialog, int id) {
    HWND h = child_by_id(dialog, id);
    return h ? get(h) : nullptr;
}

}  // namespace

bool exists(HWND dialog, int id) {
    Guard guard(ui_lock());
    return control(dialog, id) != nullptr;
}

// Reads the stored text without sending a message. A missing control and an empty one both give an
// empty string; exists() tells them apart.
std::string text(HWND dialog, int id) {
    Guard guard(ui_lock());
    Window *w = control(dialog, id);
    return w ? w->text : std::string();
}

// Only BST_CHECKED counts, so an indeterminate box reads as not checked.
bool checked(HWND dialog, int id) { return IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

// Looks at the control's own flag, not at the dialog's; a missing control counts as disabled.
bool enabled(HWND dialog, int id) {
    Guard guard(ui_lock());
    Window *w = control(dialog, id);
    return w && w->enabled;
}

bool visible(HWND dialog, int id) {
    Guard guard(ui_lock());
    Window *w = control(dialog, id);
    return w && w->visible;
}

std::string class_name(HWND dialog, int id) {
    Guard guard(ui_lock());
    Window *w = control(dialog, id);
    return w ? w->cls : std::string();
}

DWORD style(HWND dialog, int id) {
    Guard guard(ui_lock());
    Window *w = control(dialog, id);
    return w ? w->style : 0;
}

// Does nothing for a missing, disabled or hidden control. Automatic buttons change state before
// WM_COMMAND goes out, so the dialog's handler already reads the new state; for other button types
// only the command is sent.
void click(HWND dialog, int id) {
    Guard guard(ui_lock());
    Window *w = control(dialog, id);
    if (!w || !w->enabled || !w->visible) return;
    HWND h = w->handle;
    if (w->kind == Kind::Button) {
        const DWORD type = w->style & BS_TYPEMASK;
        // Any state other than checked, indeterminate included, becomes checked.
        if (type == BS_AUTOCHECKBOX) w->check = w->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        if (type == BS_AUTORADIOBUTTON) {
            // The dialog's automatic radio buttons are treated as one group: all are cleared, then
            // the clicked one is set.
            for (HWND c : get(dialog)->children)
                if (Window *o = get(c); o && o->kind == Kind::Button && (o->style & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
                    o->check = BST_UNCHECKED;
            w->check = BST_CHECKED;
        }
        send(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(h));
    } else if (w->kind == Kind::Static && (w->style & SS_NOTIFY)) {
        send(dialog, WM_COMMAND, MAKEWPARAM(id, STN_CLICKED), reinterpret_cast<LPARAM>(h));
    }
}

// A static control with SS_NOTIFY reports a click and then a double click. A button gets one full
// click(), so a check box toggles once, and then BN_DOUBLECLICKED if it has BS_NOTIFY.
void double_click(HWND dialog, int id) {
    Guard guard(ui_lock());
    Window *w = control(dialog, id);
    if (!w || !w->enabled || !w->visible) return;
    HWND h = w->handle;
    if (w->kind == Kind::Static && (w->style & SS_NOTIFY)) {
        send(dialog, WM_COMMAND, MAKEWPARAM(id, STN_CLICKED), reinterpret_cast<LPARAM>(h));
        send(dialog, WM_COMMAND, MAKEWPARAM(id, STN_DBLCLK), reinterpret_cast<LPARAM>(h));
    } else if (w->kind == Kind::Button) {
        click(dialog, id);
        // Looked up again because the click's handler may have destroyed the button.
        if (get(h) && (get(h)->style & BS_NOTIFY))
            send(dialog, WM_COMMAND, MAKEWPARAM(id, BN_DOUBLECLICKED), reinterpret_cast<LPARAM>(h));
    }
}

// Replaces the whole text and reports it with a single EN_CHANGE, not one for each character.
void type(HWND dialog, int id, std::string_view t) {
    Guard guard(ui_lock());
    Window *w = control(dialog, id);
    if (!w || !w->enabled) return;
    HWND h = w->handle;
    // One character that is not a digit rejects the entire input: "12a" or "-5" leaves the old
    // text and sends nothing, while an empty string is accepted.
    if ((w->style & ES_NUMBER) && t.find_first_not_of("0123456789") != std::string_view::npos) return;
    w->text = std::string(t);
    send(dialog, WM_COMMAND, MAKEWPARAM(id, EN_CHANGE), reinterpret_cast<LPARAM>(h));
}

// Takes the up-down's own window, not a dialog and an id; updown_of() gives the settings of the
// one attached to a given buddy.
void press_arrow(HWND updown, int step) {
    Guard guard(ui_lock());
    Window *w = get(updown);
    if (!w || w->kind != Kind::UpDown || !w->enabled) return;
    // The range may be given in reverse, so the bounds are sorted for the limit checks while the
    // original order still sets the direction.
    const int lo = std::min(w->lower, w->upper), hi = std::max(w->lower, w->upper);
    int pos = w->pos;
    // The buddy's number is where the arrows start from.
    if ((w->style & UDS_SETBUDDYINT) && get(w->buddy)) {
        BOOL ok = FALSE;
        const int value = static_cast<int>(GetDlgItemInt(w->parent, get(w->buddy)->id, &ok, TRUE));
        // If the buddy's text is not a number, the stored position is the starting point.
        if (ok) pos = value;
    }
    // With lower 10 and upper 0, a step of 1 moves the position down by 1.
    pos += (w->upper >= w->lower ? step : -step);
    // Passing the end wraps to the other end exactly, without carrying the excess: in a wrapping
    // range 0 to 59, 58 plus 5 gives 0. Without UDS_WRAP it stops at 59.
    if (pos > hi) pos = (w->style & UDS_WRAP) ? lo : hi;
    if (pos < lo) pos = (w->style & UDS_WRAP) ? hi : lo;
    send(updown, UDM_SETPOS32, 0, pos);
}

std::optional<UpDownView> updown_of(HWND dialog, int buddy_id) {
    Guard guard(ui_lock());
    HWND buddy = child_by_id(dialog, buddy_id);
    if (!buddy) return std::nullopt;
    // The link is stored on the up-down, which names its buddy, so finding it from the buddy means
    // searching the windows. The first match is returned.
    for (HWND h : all_windows()) {
        Window *w = get(h);
        if (w && w->kind == Kind::UpDown && w->buddy == buddy)
            return UpDownView{w->lower, w->upper, w->pos, w->buddy, w->style, w->id};
    }
    return std::nullopt;
}

std::vector<ListColumn> list_columns(HWND dialog, int id) {
    Guard guard(ui_lock());
    Window *w = control(dialog, id);
    return w ? w->columns : std::vector<ListColumn>{};
}

std::vector<std::vector<std::string>> list_rows(HWND dialog, int id) {
    Guard guard(ui_lock());
    Window *w = control(dialog, id);
    if (!w || w->kind != Kind::ListView) return {};
    return list_cells(*w);
}

std::vector<LPARAM> list_item_data(HWND dialog, int id) {
    Guard guard(ui_lock());
    Window *w = control(dialog, id);
    std::vector<LPARAM> out;
    if (w)
        for (const ListItem &i : w->items) out.push_back(i.lparam);
    return out;
}

namespace {

// The tool that covers the control: its window is the tool, or its area holds the control's
// middle (in the owner's client coordinates).
std::pair<Window *, const Tool *> tool_for(HWND dialog, Window *c) {
    const RECT cr = screen_rect(c);
    const RECT dr = screen_rect(get(dialog));
    // The control's middle relative to the dialog's corner: a control from 110 to 160 on screen in
    // a dialog starting at 100 gives mx = 35.
    const LONG mx = (cr.left + cr.right) / 2 - dr.left, my = (cr.top + cr.bottom) / 2 - dr.top;
    for (HWND h : all_windows()) {
        Window *t = get(h);
        if (!t || t->kind != Kind::Tooltip) continue;
        for (const Tool &tool : t->tools) {
            if (tool.owner != dialog) continue;
            // A tool by window must name this very control. A tool by area includes its left and
            // top edges but not its right and bottom ones.
            if ((tool.flags & TTF_IDISHWND) ? reinterpret_cast<HWND>(tool.id) == c->handle
                                            : (mx >= tool.rect.left && mx < tool.rect.right && my >= tool.rect.top &&
                                               my < tool.rect.bottom))
                return {t, &tool};
        }
    }
    return {nullptr, nullptr};
}

}  // namespace

// Finds the tool for the control, asks its owner for the text with TTN_GETDISPINFOA and returns
// what would show. Nothing comes back if there is no tool or the tooltip window is gone after the
// notification.
std::optional<TooltipView> hover(HWND dialog, int id) {
    Guard guard(ui_lock());
    Window *c = control(dialog, id);
    if (!c) return std::nullopt;
    auto [tip, tool] = tool_for(dialog, c);
    if (!tip) return std::nullopt;
    // A disabled control gets no mouse messages: only a tool by area shows over it.
    if (!c->enabled && (tool->flags & TTF_IDISHWND)) return std::nullopt;
    HWND tip_handle = tip->handle;
    // Copied because the owner's handler may change the tool list, which would leave the pointer
    // dangling.
    const Tool copy = *tool;
    NMTTDISPINFOA info{};
    info.hdr.hwndFrom = tip_handle;
    info.hdr.idFrom = copy.id;
    info.hdr.code = TTN_GETDISPINFOA;
    info.uFlags = copy.flags;
    info.lParam = copy.lparam;
    // Cleared first, so a title or icon in the result was set during this notification and is not
    // left from an earlier hover.
    tip->title.clear();
    tip->title_icon = 0;
    send(copy.owner, WM_NOTIFY, copy.id, reinterpret_cast<LPARAM>(&info));
    tip = get(tip_handle);
    if (!tip) return std::nullopt;
    TooltipView v;
    // The owner may answer with a pointer or by filling szText. LPSTR_TEXTCALLBACKA is a marker
    // value, not an address, and must not be read as a string.
    if (info.lpszText && info.lpszText != LPSTR_TEXTCALLBACKA)
        v.text = info.lpszText;
    else
        v.text = info.szText;
    v.title = tip->title;
    v.icon = tip->title_icon;
    v.max_width = tip->max_width;
    v.autopop_ms = static_cast<int>(send(tip_handle, TTM_GETDELAYTIME, TTDT_AUTOPOP, 0));
    v.flags = copy.flags;
    v.tooltip_style = tip->style;
    return v;
}

// Sends no notifications. A disabled control whose tool is tied to its window is listed here
// although hover() shows nothing for it.
std::vector<int> tooltip_ids(HWND dialog) {
    Guard guard(ui_lock());
    std::vector<int> ids;
    Window *d = get(dialog);
    if (!d) return ids;
    for (HWND h : d->children)
        if (Window *c = get(h); c && c->id > 0 && tool_for(dialog, c).first) ids.push_back(c->id);
    return ids;
}

// Passes a local Dc disguised as the HDC. SetTextColor, SetBkColor and SetBkMode cast it back and
// write into it, and the message's result is the brush. WM_CTLCOLORSTATIC is sent whatever the
// control's class; a missing control gives default Colors.
Colors control_colors(HWND dialog, int id) {
    Guard guard(ui_lock());
    HWND h = child_by_id(dialog, id);
    Colors out;
    if (!h) return out;
    Dc dc;
    const LRESULT r = send(dialog, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(&dc), reinterpret_cast<LPARAM>(h));
    out = Colors{dc.text, dc.background, dc.mode, dc.text_set, dc.background_set, reinterpret_cast<HBRUSH>(r)};
    return out;
}

// The same exchange as control_colors(), with the dialog itself as the window being coloured.
Colors dialog_colors(HWND dialog) {
    Guard guard(ui_lock());
    Dc dc;
    const LRESULT r = send(dialog, WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(&dc), reinterpret_cast<LPARAM>(dialog));
    return Colors{dc.text, dc.background, dc.mode, dc.text_set, dc.background_set, reinterpret_cast<HBRUSH>(r)};
}

HFONT font(HWND dialog, int id) {
    Guard guard(ui_lock());
    Window *w = control(dialog, id);
    return w ? w->font : nullptr;
}

HICON icon(HWND dialog, int id) {
    Guard guard(ui_lock());
    Window *w = control(dialog, id);
    return w && w->kind == Kind::Static ? static_cast<HICON>(w->image) : nullptr;
}

HANDLE image(HWND dialog, int id) {
    Guard guard(ui_lock());
    Window *w = control(dialog, id);
    return w ? w->image : nullptr;
}

// One hold of the lock covers all the steps, so another thread that takes it cannot see a
// half-reset state.
void reset() {
    Guard guard(ui_lock());
    reset_windows();
    reset_dialogs();
    reset_keys();
    reset_shell();
    reset_regedit();
    reset_gdi();
}

}  // namespace sim::ui
