// What the platform's controls do with the messages sent to them: texts and fonts of every
// window, check state and images of buttons, icons of statics, list-view columns and items,
// up-down ranges and positions with their buddy, and tooltips with their tools.
#include <algorithm>
#include <cstring>

#include "ui_state.h"

namespace sim::ui {
namespace {

// Cuts the text to fit and always terminates it: "Hello" into 4 bytes gives "Hel". The size check
// comes first because size - 1 would wrap around for 0.
void copy_text(const std::string &text, char *out, size_t size) {
    if (!out || size == 0) return;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Writes the position into the buddy as decimal text. This happens only with UDS_SETBUDDYINT and
// while the buddy is still a known window.
void set_buddy_pos(Window *w) {
    if ((w->style & UDS_SETBUDDYINT) && get(w->buddy)) SetWindowTextA(w->buddy, std::to_string(w->pos).c_str());
}

// Keeps check state and image in the window record. Messages common to all windows never get here,
// as control_proc answers them first.
LRESULT button(Window *w, UINT message, WPARAM wp, LPARAM lp) {
    switch (message) {
        case BM_GETCHECK: return w->check;
        case BM_SETCHECK: w->check = static_cast<int>(wp); return 0;
        case BM_GETIMAGE: return reinterpret_cast<LRESULT>(w->image);
        case BM_SETIMAGE: {
            // The former image goes back to the caller, who may have to free it; nothing is freed
            // here.
            HANDLE old = w->image;
            w->image = reinterpret_cast<HANDLE>(lp);
            return reinterpret_cast<LRESULT>(old);
        }
        // The click is passed on with the parent and the control's id, so the check state is not
        // changed at this point.
        case BM_CLICK: click(w->parent, w->id); return 0;
        default: return 0;
    }
}

// Items live in w->items and columns in w->columns. An item either holds its own cells or is
// marked as callback, and then every one of its columns is asked from the owner.
LRESULT list_view(Window *w, UINT message, WPARAM wp, LPARAM lp) {
    switch (message) {
        case LVM_GETITEMCOUNT: return static_cast<LRESULT>(w->items.size());
        case LVM_DELETEALLITEMS: w->items.clear(); return TRUE;
        case LVM_SETEXTENDEDLISTVIEWSTYLE: return 0;
        case LVM_INSERTCOLUMNA: {
            const auto *c = reinterpret_cast<const LVCOLUMNA *>(lp);
            if (!c) return -1;
            ListColumn col;
            // A field of the record counts only when its mask bit is set; otherwise the default of
            // ListColumn stays.
            if ((c->mask & LVCF_TEXT) && c->pszText) col.text = c->pszText;
            if (c->mask & LVCF_WIDTH) col.width = c->cx;
            if (c->mask & LVCF_FMT) col.fmt = c->fmt;
            // A position past the end appends, and the caller learns the real index from the
            // result: 9 in a list of 2 columns gives 2.
            const size_t at = std::min(static_cast<size_t>(wp), w->columns.size());
            w->columns.insert(w->columns.begin() + static_cast<ptrdiff_t>(at), col);
            return static_cast<LRESULT>(at);
        }
        case LVM_INSERTITEMA: {
            const auto *i = reinterpret_cast<const LVITEMA *>(lp);
            // An insert makes a whole row, so a record that names a subitem is refused.
            if (!i || i->iItem < 0 || i->iSubItem != 0) return -1;
            ListItem item;
            if (i->mask & LVIF_TEXT) {
                // LPSTR_TEXTCALLBACKA is a marker and not a string, so it must be compared before
                // the pointer is read as text.
                if (i->pszText == LPSTR_TEXTCALLBACKA)
                    item.callback = true;
                else
                    item.cells.push_back(i->pszText ? i->pszText : "");
            }
            if (i->mask & LVIF_PARAM) item.lparam = i->lParam;
            // Bits outside stateMask are not taken over, so a new item starts without them.
            if (i->mask & LVIF_STATE) item.state = i->state & i->stateMask;
            const size_t at = std::min(static_cast<size_t>(i->iItem), w->items.size());
            w->items.insert(w->items.begin() + static_cast<ptrdiff_t>(at), item);
            return static_cast<LRESULT>(at);
        }
        case LVM_SETITEMSTATE: {
            // Item -1 sets the state of every item.
            const auto *i = reinterpret_cast<const LVITEMA *>(lp);
            if (!i) return FALSE;
            const auto index = static_cast<int>(wp);
            if (index < -1 || index >= static_cast<int>(w->items.size())) return FALSE;
            for (size_t n = 0; n < w->items.size(); ++n) {
                if (index != -1 && static_cast<int>(n) != index) continue;
                ListItem &item = w->items[n];
                // Changes only the bits in stateMask and keeps the rest: state 3 with mask 2 and
                // new state 0 becomes 1.
                item.state = (item.state & ~i->stateMask) | (i->state & i->stateMask);
            }
            return TRUE;
        }
        case LVM_GETITEMSTATE:
            return wp < w->items.size() ? static_cast<LRESULT>(w->items[wp].state & static_cast<UINT>(lp)) : 0;
        case LVM_GETITEMTEXTA: {
            auto *i = reinterpret_cast<LVITEMA *>(lp);
            // wp is unsigned, so an index of -1 arrives as a huge value and fails the same test as
            // one past the end.
            if (!i || wp >= w->items.size() || !i->pszText || i->cchTextMax <= 0) return 0;
            const ListItem &item = w->items[wp];
            std::string text;
            if (item.callback) {
                // The owner gives the text on demand.
                std::vector<char> buffer(static_cast<size_t>(i->cchTextMax), '\0');
                NMLVDISPINFOA info{};
                info.hdr.hwndFrom = w->handle;
                info.hdr.idFrom = static_cast<UINT_PTR>(w->id);
                info.hdr.code = LVN_GETDISPINFOA;
                info.item.mask = LVIF_TEXT;
                info.item.iItem = static_cast<int>(wp);
                info.item.iSubItem = i->iSubItem;
                info.item.pszText = buffer.data();
                info.item.cchTextMax = i->cchTextMax;
                // The owner gets back the value it stored with the item, so it can find its data
                // without relying on the row number.
                info.item.lParam = item.lparam;
                send(w->parent, WM_NOTIFY, static_cast<WPARAM>(w->id), reinterpret_cast<LPARAM>(&info));
                // The owner may fill the buffer or point pszText at a string of its own, so the
                // text is read through the record after the call and copied at once. If the marker
                // is still there, the cell stays empty.
                if (info.item.pszText && info.item.pszText != LPSTR_TEXTCALLBACKA) text = info.item.pszText;
            } else if (static_cast<size_t>(i->iSubItem) < item.cells.size()) {
                text = item.cells[static_cast<size_t>(i->iSubItem)];
            }
            copy_text(text, i->pszText, static_cast<size_t>(i->cchTextMax));
            // The length of what was copied, which is less than the full text when the caller's
            // buffer was short.
            return static_cast<LRESULT>(std::strlen(i->pszText));
        }
        default: return 0;
    }
}

// Each entry is a ListItem with exactly one cell. CB_ADDSTRING is what fills the list, and the
// readers below rely on cells[0] being there.
LRESULT combo_box(Window *w, UINT message, WPARAM wp, LPARAM lp) {
    const auto count = static_cast<int>(w->items.size());
    switch (message) {
        case CB_ADDSTRING: {
            ListItem item;
            item.cells.push_back(lp ? reinterpret_cast<const char *>(lp) : "");
            w->items.push_back(item);
            // count was taken before the insertion, so it is the index of the new entry.
            return count;
        }
        case CB_RESETCONTENT:
            w->items.clear();
            w->selection = -1;
            return TRUE;
        case CB_GETCOUNT: return count;
        case CB_SETCURSEL: {
            const auto index = static_cast<int>(wp);
            // An index outside the list, -1 included, clears the selection. The result is then
            // CB_ERR, also when clearing was what the caller wanted.
            w->selection = index >= 0 && index < count ? index : -1;
            return w->selection >= 0 ? w->selection : CB_ERR;
        }
        case CB_GETCURSEL: return w->selection >= 0 ? w->selection : CB_ERR;
        case CB_GETLBTEXTLEN:
            return wp < w->items.size() ? static_cast<LRESULT>(w->items[wp].cells[0].size()) : CB_ERR;
        case CB_GETLBTEXT: {
            if (wp >= w->items.size() || !lp) return CB_ERR;
            const std::string &t = w->items[wp].cells[0];
            // The message carries no buffer size, so the caller must provide the length from
            // CB_GETLBTEXTLEN plus one byte for the terminator.
            std::memcpy(reinterpret_cast<char *>(lp), t.c_str(), t.size() + 1);
            return static_cast<LRESULT>(t.size());
        }
        default: return 0;
    }
}

// The width an up-down control takes when it is made without one.
constexpr LONG kUpDownWidth = 17;

// An aligned up-down control sits beside the inner edge of its buddy, as high as the buddy, and the
// buddy gives up the width it takes.
void align_to_buddy(Window *w) {
    Window *buddy = get(w->buddy);
    // The two rectangles are worked out from each other, which makes sense only when both windows
    // have the same parent.
    if (!buddy || !(w->style & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT)) || buddy->parent != w->parent) return;
    LONG width = w->rect.right - w->rect.left;
    if (width <= 0) width = kUpDownWidth;
    // Limited to the buddy's width so that the buddy can shrink to nothing but not turn inside
    // out.
    width = std::min(width, buddy->rect.right - buddy->rect.left);
    if (w->style & UDS_ALIGNRIGHT) {
        // The buddy shrinks first and the control then fills the gap. With a buddy from 10 to 60
        // and a width of 17, the buddy ends at 43 and the control spans 43 to 60. With left
        // alignment the control spans 10 to 27 and the buddy 27 to 60.
        buddy->rect.right -= width;
        w->rect = RECT{buddy->rect.right, buddy->rect.top, buddy->rect.right + width, buddy->rect.bottom};
    } else {
        buddy->rect.left += width;
        w->rect = RECT{buddy->rect.left - width, buddy->rect.top, buddy->rect.left, buddy->rect.bottom};
    }
}

LRESULT up_down(Window *w, UINT message, WPARAM wp, LPARAM lp) {
    switch (message) {
        case UDM_SETRANGE:
            // The upper limit is in the low word and the lower one in the high word. Both are read
            // as signed 16-bit numbers, so 0xFFFB means -5; wider limits need UDM_SETRANGE32.
            w->upper = static_cast<SHORT>(LOWORD(lp));
            w->lower = static_cast<SHORT>(HIWORD(lp));
            return 0;
        case UDM_SETRANGE32:
            w->lower = static_cast<int>(wp);
            w->upper = static_cast<int>(lp);
            return 0;
        case UDM_GETRANGE32:
            if (wp) *reinterpret_cast<int *>(wp) = w->lower;
            if (lp) *reinterpret_cast<int *>(lp) = w->upper;
            return 0;
        case UDM_SETPOS:
        case UDM_SETPOS32: {
            const int old = w->pos;
            const int want = message == UDM_SETPOS ? static_cast<SHORT>(LOWORD(lp)) : static_cast<int>(lp);
            // The limits are sorted first because a range may run backwards, with lower above
            // upper, and std::clamp requires them in order. In a range of 1 to 100, a wish for 500
            // gives 100.
            w->pos = std::clamp(want, std::min(w->lower, w->upper), std::max(w->lower, w->upper));
            set_buddy_pos(w);
            return old;
        }
        case UDM_GETPOS:
        case UDM_GETPOS32: return w->pos;
        case UDM_SETBUDDY: {
            HWND old = w->buddy;
            w->buddy = reinterpret_cast<HWND>(wp);
            align_to_buddy(w);
            return reinterpret_cast<LRESULT>(old);
        }
        case UDM_GETBUDDY: return reinterpret_cast<LRESULT>(w->buddy);
        default: return 0;
    }
}

LRESULT tooltip(Window *w, UINT message, WPARAM wp, LPARAM lp) {
    switch (message) {
        case TTM_ADDTOOLA: {
            const auto *t = reinterpret_cast<const TOOLINFOA *>(lp);
            // Callers may pass an older, shorter record, and cbSize tells how far it reaches. It
            // must cover everything before lParam; lParam itself is read only when the size
            // includes it, and is 0 otherwise.
            if (!t || t->cbSize < offsetof(TOOLINFOA, lParam)) return FALSE;
            Tool tool;
            tool.flags = t->uFlags;
            tool.owner = t->hwnd;
            tool.id = t->uId;
            tool.rect = t->rect;
            tool.lparam = t->cbSize >= offsetof(TOOLINFOA, lpReserved) ? t->lParam : 0;
            w->tools.push_back(tool);
            return TRUE;
        }
        case TTM_GETTOOLCOUNT: return static_cast<LRESULT>(w->tools.size());
        case TTM_SETMAXTIPWIDTH: {
            const int old = w->max_width;
            w->max_width = static_cast<int>(lp);
            return old;
        }
        case TTM_GETMAXTIPWIDTH: return w->max_width;
        case TTM_SETTITLEA:
            w->title_icon = static_cast<int>(wp);
            w->title = lp ? reinterpret_cast<const char *>(lp) : "";
            return TRUE;
        case TTM_SETDELAYTIME:
            if (wp == TTDT_AUTOPOP || wp == TTDT_AUTOMATIC) {
                const int v = static_cast<SHORT>(LOWORD(lp));
                // Any negative time is stored as -1, which stands for the default. Only the low
                // word counts, read as signed.
                w->autopop = v < 0 ? -1 : v;
            }
            return 0;
        case TTM_GETDELAYTIME:
            // The default is ten times the double-click time, worked out on each request: 500 ms
            // gives 5000. Delays of the other kinds are not kept and read as 0.
            return wp == TTDT_AUTOPOP ? (w->autopop < 0 ? 10 * static_cast<LRESULT>(GetDoubleClickTime()) : w->autopop)
                                      : 0;
        case TTM_ACTIVATE: return 0;
        default: return 0;
    }
}

}  // namespace

// Resizes an icon or bitmap static to its image with the top left corner fixed: with left at 10, a
// 32 pixel wide image puts right at 42. SS_CENTERIMAGE or SS_REALSIZECONTROL keeps the size as it
// is, and so does an image without size information.
void fit_to_image(Window *w) {
    const DWORD type = w->style & SS_TYPEMASK;
    if ((type != SS_ICON && type != SS_BITMAP) || (w->style & (SS_CENTERIMAGE | SS_REALSIZECONTROL))) return;
    if (auto info = image_info(w->image)) {
        w->rect.right = w->rect.left + info->cx;
        w->rect.bottom = w->rect.top + info->cy;
    }
}

// Answers text and font messages in the same way for every kind of window, then hands the rest to
// the handler of the kind. A message that the kind does not know gives 0.
LRESULT control_proc(Window *w, UINT message, WPARAM wp, LPARAM lp) {
    switch (message) {
        case WM_SETTEXT: w->text = lp ? reinterpret_cast<const char *>(lp) : ""; return TRUE;
        case WM_GETTEXT: {
            // wp is the buffer's size with room for the terminator, so 0 leaves nothing to write.
            if (!lp || wp == 0) return 0;
            copy_text(w->text, reinterpret_cast<char *>(lp), wp);
            return static_cast<LRESULT>(std::strlen(reinterpret_cast<char *>(lp)));
        }
        case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w->text.size());
        case WM_SETFONT: w->font = reinterpret_cast<HFONT>(wp); return 0;
        case WM_GETFONT: return reinterpret_cast<LRESULT>(w->font);
        default: break;
    }
    switch (w->kind) {
        case Kind::Button: return button(w, message, wp, lp);
        case Kind::Static:
            if (message == STM_SETICON || message == STM_SETIMAGE) {
                HANDLE old = w->image;
                // The two messages carry the handle in different parameters: STM_SETICON in wp,
                // STM_SETIMAGE in lp.
                w->image = reinterpret_cast<HANDLE>(message == STM_SETICON ? wp : static_cast<WPARAM>(lp));
                // Must follow the assignment, since the new size is read from w->image.
                fit_to_image(w);
                return reinterpret_cast<LRESULT>(old);
            }
            if (message == STM_GETICON || message == STM_GETIMAGE) return reinterpret_cast<LRESULT>(w->image);
            return 0;
        case Kind::ListView: return list_view(w, message, wp, lp);
        case Kind::ComboBox: return combo_box(w, message, wp, lp);
        case Kind::UpDown: return up_down(w, message, wp, lp);
        case Kind::Tooltip: return tooltip(w, message, wp, lp);
        default: return 0;
    }
}

}  // namespace sim::ui

using namespace sim::ui;

HWND WINAPI CreateUpDownControl(DWORD dwStyle, int x, int y, int cx, int cy, HWND hParent, int nID, HINSTANCE hInst,
                                HWND hBuddy, int nUpper, int nLower, int nPos) {
    Guard guard(ui_lock());
    HWND h = CreateWindowExA(0, UPDOWN_CLASSA, nullptr, dwStyle, x, y, cx, cy, hParent,
                             reinterpret_cast<HMENU>(static_cast<intptr_t>(nID)), hInst, nullptr);
    if (!h) return nullptr;
    // The order of the three messages matters. The buddy comes first so that setting the position
    // can write into it, and the range comes before the position because the position is clamped
    // to it.
    send(h, UDM_SETBUDDY, reinterpret_cast<WPARAM>(hBuddy), 0);
    send(h, UDM_SETRANGE, 0, MAKELPARAM(nUpper, nLower));
    send(h, UDM_SETPOS, 0, MAKELPARAM(nPos, 0));
    return h;
}

namespace {
size_t g_initialised = 0;
}

void WINAPI InitCommonControls(void) {
    Guard guard(ui_lock());
    ++g_initialised;
}

BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX *picce) {
    // The size must match exactly. A refused call is not counted, and which classes the caller
    // asked for makes no difference.
    if (!picce || picce->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
    // Takes the lock and does the counting, so both ways of initialising add to the same number.
    InitCommonControls();
    return TRUE;
}

namespace sim::ui {
// Gives the number of successful initialisations so far, not just whether there was one.
size_t common_controls_initialised() {
    Guard guard(ui_lock());
    return g_initialised;
}
}  // namespace sim::ui
