// The stand-in's windows, drawing objects and the lock that serialises them: one lock for the
// whole user interface, held while a message is handled, as the platform handles a thread's
// windows one message at a time.
#pragma once

#include <windows.h>
#include <commctrl.h>
#include <prsht.h>
#include <wingdi.h>
#include <winuser.h>

#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "k719rc.h"
#include "k719sim/ui_control.h"

namespace sim::ui {

std::recursive_mutex &ui_lock();
using Guard = std::lock_guard<std::recursive_mutex>;

enum class Kind { Generic, Dialog, Button, Static, Edit, ListView, UpDown, Tooltip, TreeView, ComboBox };

struct Tool {
    UINT flags = 0;
    HWND owner = nullptr;
    UINT_PTR id = 0;
    RECT rect{};
    LPARAM lparam = 0;
};

struct ListItem {
    bool callback = false;
    std::vector<std::string> cells;  // when not a callback text
    LPARAM lparam = 0;
    UINT state = 0;  // LVIS_...
};

using Handler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

struct Window {
    HWND handle = nullptr;
    Kind kind = Kind::Generic;
    std::string cls, text;
    DWORD style = 0, exstyle = 0;
    int id = 0;
    HWND parent = nullptr, owner = nullptr;
    bool enabled = true, visible = true;
    LONG_PTR user_data = 0, msg_result = 0, dlg_user = 0;
    DLGPROC dlgproc = nullptr;
    Handler handler;  // programs of the stand-in (sheet, registry editor)
    HINSTANCE instance = nullptr;
    RECT rect{};  // in the parent's client area, or on the screen for a top-level window
    HFONT font = nullptr;
    HFONT own_font = nullptr;  // the dialog's template font, deleted with it
    HANDLE image = nullptr;
    int check = BST_UNCHECKED;
    std::vector<ListColumn> columns;
    std::vector<ListItem> items;
    int lower = 0, upper = 100, pos = 0;
    int selection = -1;  // a combo box's selected item
    HWND buddy = nullptr;
    std::vector<Tool> tools;
    int max_width = -1, title_icon = 0, autopop = -1;
    std::string title;
    bool modal = false, ended = false;
    INT_PTR result = 0;
    DWORD process_id = 0;
    std::vector<HWND> children;
};

Window *get(HWND handle);
// A window with the given record; its handle is filled in. Null when creation of the class fails.
HWND create(std::unique_ptr<Window> window);
LRESULT send(HWND handle, UINT message, WPARAM w, LPARAM l);
// What a control does with the message by itself (controls.cpp).
LRESULT control_proc(Window *w, UINT message, WPARAM wp, LPARAM lp);
// Top-level windows and all their descendants, in creation order.
std::vector<HWND> all_windows();
HWND child_by_id(HWND dialog, int id);
// Builds the dialog of the template; sends WM_INITDIALOG. Null when it cannot be made.
HWND create_dialog(HINSTANCE instance, const K719_RC_DIALOG *tmpl, HWND parent, DLGPROC proc, LPARAM init, bool child);
bool take_failure(std::string_view name);
// The rectangle of the window on the screen.
RECT screen_rect(Window *w);

// Drawing objects (gdi.cpp).
struct ImageInfo {
    const void *module = nullptr;
    int resource = 0;
    bool icon = false;
    int cx = 0, cy = 0;
    UINT flags = 0;  // LR_... of the load
};
HANDLE make_image(const ImageInfo &info);
std::optional<ImageInfo> image_info(HANDLE image);
// A static that shows an icon takes the icon's size, as the platform sizes it.
void fit_to_image(Window *w);
struct Dc {
    COLORREF text = 0, background = 0xFFFFFF;
    int mode = OPAQUE;
    bool text_set = false, background_set = false;
};

// Programs of the stand-in.
bool launch_regedit();
void reset_regedit();
void reset_shell();
void reset_keys();
void reset_gdi();

}  // namespace sim::ui
