// The person at the machine, for tests of code that shows property sheets and dialogs: opens
// pages, reads what their controls show, clicks, types, holds keys and applies. The code under
// test never includes this header.
#pragma once

#include <windows.h>
#include <commctrl.h>
#include <prsht.h>
#include <wingdi.h>
#include <winuser.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::ui {

// ---- Property sheets ------------------------------------------------------------------------
// The sheet that a device manager shows: providers add pages through add_page with the sheet as
// its lParam.
class PropertySheet {
public:
    PropertySheet();
    ~PropertySheet();  // close()
    PropertySheet(const PropertySheet &) = delete;
    PropertySheet &operator=(const PropertySheet &) = delete;

    static BOOL CALLBACK add_page(HPROPSHEETPAGE page, LPARAM sheet);
    LPARAM lparam() { return reinterpret_cast<LPARAM>(this); }
    // Makes add_page refuse the pages (FALSE), as a sheet that is full does.
    void refuse_pages(bool refuse) { refuse_ = refuse; }

    size_t pages() const { return pages_.size(); }
    // Creates the page's dialog (WM_INITDIALOG) unless it exists; null when it cannot be made.
    HWND open(size_t index = 0);
    // PSN_APPLY to every open page; the DWLP_MSGRESULT of each.
    std::vector<LONG_PTR> apply();
    // Destroys the pages' dialogs and the pages.
    void close();
    HWND window() const { return window_; }
    // The dialog of an open page, null when it is not open.
    HWND page(size_t index) const;
    // The title on the page's tab: the page's own title (PSP_USETITLE), else its dialog's caption.
    std::string title(size_t index) const;

private:
    HWND window_ = nullptr;
    std::vector<HPROPSHEETPAGE> pages_;
    std::vector<HWND> dialogs_;
    bool refuse_ = false;
};

// ---- Reading and acting on a dialog's controls (by id) ------------------------------------------
bool exists(HWND dialog, int id);
std::string text(HWND dialog, int id);
bool checked(HWND dialog, int id);
bool enabled(HWND dialog, int id);
bool visible(HWND dialog, int id);
std::string class_name(HWND dialog, int id);
DWORD style(HWND dialog, int id);
// A click as a person makes it: nothing on a disabled or missing control; an automatic check box
// or radio button changes its state; the parent gets BN_CLICKED (or STN_CLICKED from a
// notifying static).
void click(HWND dialog, int id);
// BN_DOUBLECLICKED or STN_DBLCLK, for controls that notify.
void double_click(HWND dialog, int id);
// Replaces the text of an edit control as typing does (EN_CHANGE to the parent).
void type(HWND dialog, int id, std::string_view text);
// The arrow of an up-down control: +1 up, -1 down, within its range (wrapping with UDS_WRAP).
void press_arrow(HWND updown, int step);

struct UpDownView {
    int lower = 0, upper = 0, pos = 0;
    HWND buddy = nullptr;
    DWORD style = 0;
    int id = 0;
};
// The up-down controls whose buddy is the control.
std::optional<UpDownView> updown_of(HWND dialog, int buddy_id);

struct ListColumn {
    std::string text;
    int width = 0;
    int fmt = 0;
};
std::vector<ListColumn> list_columns(HWND dialog, int id);
// Rows as the list shows them: each cell asked from the owner when it is a callback text.
std::vector<std::vector<std::string>> list_rows(HWND dialog, int id);
std::vector<LPARAM> list_item_data(HWND dialog, int id);

// What a tooltip shows while the mouse rests on the control: none when no tool covers it.
struct TooltipView {
    std::string text, title;
    int icon = 0;
    int max_width = -1;
    int autopop_ms = 0;  // how long it stays up
    UINT flags = 0;      // of the tool
    DWORD tooltip_style = 0;
};
std::optional<TooltipView> hover(HWND dialog, int id);
// Ids of the controls of the dialog that a tool covers.
std::vector<int> tooltip_ids(HWND dialog);

// The colours that the dialog procedure gives the control (WM_CTLCOLORSTATIC to the parent) or
// the dialog (WM_CTLCOLORDLG).
struct Colors {
    COLORREF text = 0, background = 0;
    int bk_mode = OPAQUE;
    bool text_set = false, background_set = false;
    HBRUSH brush = nullptr;
};
Colors control_colors(HWND dialog, int id);
Colors dialog_colors(HWND dialog);

HFONT font(HWND dialog, int id);
HICON icon(HWND dialog, int id);
HANDLE image(HWND dialog, int id);

// ---- Drawing objects ------------------------------------------------------------------------
struct FontView {
    std::string face;
    int height = 0, weight = 0;
    DWORD charset = 0, pitch_family = 0;
};
std::optional<FontView> font_view(HFONT font);
std::optional<COLORREF> brush_color(HBRUSH brush);
bool is_stock(HGDIOBJ object, int stock);
// Objects made and not deleted (fonts, brushes, bitmaps) and icons not destroyed.
size_t gdi_objects();
size_t icons();
// The resource id a bitmap or icon was loaded from.
int resource_id(HANDLE image);
void set_sys_color(int index, COLORREF color);
void reset_sys_colors();
void set_double_click_time(UINT ms);

// ---- Windows ----------------------------------------------------------------------------------
size_t windows();
// Dialog windows now open with the caption; top-level windows first.
HWND find_dialog(std::string_view caption);
// The next window creations of the class fail.
void fail_create(std::string_view class_name, int count = 1);
// Runs while the next modal dialogs are open, in order; each gets the dialog. A dialog that is
// still open afterwards is cancelled.
void on_modal_dialog(std::function<void(HWND dialog)> person);
size_t common_controls_initialised();
// Property-sheet pages made and not destroyed.
size_t property_pages();
void reset();  // forgets failures, answers, keys and launches; closes the registry editor

// ---- Keyboard ---------------------------------------------------------------------------------
void hold_keys(std::vector<int> virtual_keys);

// ---- Programs the shell starts --------------------------------------------------------------
struct Launch {
    std::string verb, file, parameters, directory;
    int show = 0;
};
std::vector<Launch> launches();
void clear_launches();
// The program "regedit.exe": a window "RegEdit_RegEdit" with a tree "SysTreeView32" of the
// machine's registry that opens at its "LastKey" and follows the keyboard.
bool regedit_running();
// Path of the key selected in its tree ("Computer\\HKEY_LOCAL_MACHINE\\...").
std::string regedit_selection();
void close_regedit();
void set_regedit_installed(bool installed);
// Where SHGetSpecialFolderPathA puts a folder; none makes the folder unknown. By default the
// folders lie below the machine's state directory.
void set_special_folder(int csidl, std::optional<std::string> path);

}  // namespace sim::ui
