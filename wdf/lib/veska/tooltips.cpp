// Balloon tooltips over the controls of the pages and dialogs; their texts come from the
// string table when the tooltip asks for them.
#include <cstring>

#include "resource.h"
#include "veska.h"

namespace {

// Gives dialog controls balloon tooltips whose text is fetched only when a balloon is about to
// show. AddControlTooltip stores the control's id in the tool, and OnTooltipGetDispInfo uses that
// id as the string table id. The text handed back points into this shared buffer, so it holds only
// until the next request.
char g_tooltip_text[512];  // shared by all tooltips: one shows at a time
char g_status_text[] = "Double click to open event viewer with error details";

// The button type is a number in the low bits, not a set of flags, so it is masked and compared
// whole.
bool is_group_box(HWND control) { return (GetWindowLongA(control, GWL_STYLE) & BS_TYPEMASK) == BS_GROUPBOX; }

}  // namespace

HWND AddControlTooltip(int control_id, HWND dialog) {
    if (control_id == 0 || !dialog) return nullptr;
    HWND control = GetDlgItem(dialog, control_id);
    if (!control) return nullptr;
    const bool attached = IsWindowEnabled(control) &&
                          !(static_cast<DWORD>(GetWindowLongA(control, GWL_EXSTYLE)) & WS_EX_STATICEDGE) &&
                          !is_group_box(control);

    // The dialog owns the popup, so Windows destroys the tooltip together with it.
    HWND tip = CreateWindowExA(0, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_BALLOON | TTS_ALWAYSTIP, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, dialog, nullptr, g_veska.module, nullptr);
    if (!tip) return nullptr;

    TOOLINFOA tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = dialog;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    tool.lpszText = LPSTR_TEXTCALLBACKA;
    tool.lParam = control_id;
    if (attached) {
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    } else {
        // A disabled control gets no mouse messages: the tool is its area on the dialog.
        tool.uFlags = TTF_SUBCLASS;
        RECT r{};
        GetWindowRect(control, &r);
        // Converts the rectangle's two corners from screen to dialog coordinates. The area is
        // taken once and does not follow a control that moves later.
        MapWindowPoints(nullptr, dialog, reinterpret_cast<LPPOINT>(&r), 2);
        tool.rect = r;
        SetWindowPos(tip, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    SendMessageA(tip, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
    return tip;
}

void OnTooltipGetDispInfo(NMTTDISPINFOA *request) {
    HWND tip = request->hdr.hwndFrom;
    // Setting a maximum width also makes the tooltip honour the line breaks in the strings.
    SendMessageA(tip, TTM_SETMAXTIPWIDTH, 0, 200);
    const int id = static_cast<int>(request->lParam);
    if (id == IDC_STATUS_LINE) {
        request->lpszText = g_status_text;
        SendMessageA(tip, TTM_SETTITLEA, TTI_ERROR, reinterpret_cast<LPARAM>("Error Starting Driver"));
        return;
    }
    const int length = LoadStringA(g_veska.module, static_cast<UINT>(id), g_tooltip_text, sizeof(g_tooltip_text));
    if (length <= 0) {
        g_tooltip_text[0] = '\0';
        request->lpszText = g_tooltip_text;
        return;
    }
    const char *title = "Info";
    char *text = g_tooltip_text;
    // "GPIO" before the tab becomes the title and the rest the text; without a tab the whole
    // string is the text under "Info".
    if (char *tab = std::strchr(g_tooltip_text, '\t')) {
        *tab = '\0';
        title = g_tooltip_text;
        text = tab + 1;
    }
    request->lpszText = text;
    SendMessageA(tip, TTM_SETTITLEA, TTI_INFO, reinterpret_cast<LPARAM>(title));
    const UINT click = GetDoubleClickTime();
    WORD autopop = static_cast<WORD>(-1);  // the platform's default
    if (length > 256)
        autopop = static_cast<WORD>(40 * click);
    else if (length > 128)
        autopop = static_cast<WORD>(20 * click);
    // The length still counts title and tab. With a double-click time of 500 ms, a string over 128
    // characters stays for 10 seconds and one over 256 for 20.
    SendMessageA(tip, TTM_SETDELAYTIME, TTDT_AUTOPOP, MAKELPARAM(autopop, 0));
}
