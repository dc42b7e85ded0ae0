// The driver settings dialog: edits the driver-wide settings and the board's Smart Suspend in
// the page's record; the page writes them when the sheet applies.
#include <cstdio>

#include "resource.h"
#include "veska.h"

namespace {

// Ties one bit of the driver's trace mask to the check box that shows it, so init_dialog and store
// walk the same table and can't disagree.
struct TraceBit {
    uint32_t bit;
    int box;
};
// In the order the dialog walks them.
constexpr TraceBit kTraceBits[] = {
    {0x00000001, 1115}, {0x00000002, 1116}, {0x00000008, 1117}, {0x00000020, 1118}, {0x00020000, 1114},
    {0x00040000, 1113}, {0x00080000, 1112}, {0x00100000, 1111}, {0x00200000, 1110}, {0x00400000, 1109},
    {0x00800000, 1108}, {0x01000000, 1103}, {0x02000000, 1107}, {0x04000000, 1106}, {0x08000000, 1105},
    {0x10000000, 1104}, {0x20000000, 1102}, {0x40000000, 1101}, {0x80000000, 1100},
};

// A COLORREF holds blue in the high byte and red in the low one, so 0xFF0000 is blue, not red.
constexpr COLORREF kGreen = 0x008000;
constexpr COLORREF kBlue = 0xFF0000;

using NtQueryTimerResolutionFn = LONG(WINAPI *)(PULONG, PULONG, PULONG);

void show_timer_resolution(HWND window) {
    HMODULE ntdll = LoadLibraryA("NTDLL.dll");
    bool shown = false;
    if (!ntdll) {
        OutputDebugStringA("Failed to load NTDLL.dll\n");
    } else {
        auto query = proc_as<NtQueryTimerResolutionFn>(GetProcAddress(ntdll, "NtQueryTimerResolution"));
        if (!query) {
            OutputDebugStringA("Failed to get address of 'NtQueryTimerResolution'\n");
        } else {
            ULONG coarsest = 0, finest = 0, current = 0;
            if (query(&coarsest, &finest, &current) == 0) {
                char text[16];
                const ULONG values[3] = {coarsest, finest, current};
                const int ids[3] = {IDC_TIMER_MIN, IDC_TIMER_MAX, IDC_TIMER_ACT};
                for (int i = 0; i < 3; ++i) {
                    // The system counts in units of 100 ns, so dividing by 10 gives microseconds:
                    // 156250 is shown as 15625.
                    std::snprintf(text, sizeof(text), "%d", static_cast<int>(values[i] / 10));
                    SetDlgItemTextA(window, ids[i], text);
                }
                shown = true;
            }
        }
        FreeLibrary(ntdll);
    }
    if (!shown)
        for (int id : {IDC_TIMER_MIN, IDC_TIMER_MAX, IDC_TIMER_ACT}) SetDlgItemTextA(window, id, "???");
}

// Fills the controls from the page's record. The record's address is kept in the window's user
// data, where the dialog procedure finds it for later messages; the record must outlive the
// dialog.
void init_dialog(HWND window, DevicePageContext *c) {
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(c));
    for (const TraceBit &t : kTraceBits) {
        // With a driver version below 0x3000 the boxes are disabled, and store then clears their
        // bits in the mask.
        if (c->driver_version >= 0x3000)
            CheckDlgButton(window, t.box, (c->trace_mask & t.bit) ? BST_CHECKED : BST_UNCHECKED);
        else
            EnableWindow(GetDlgItem(window, t.box), FALSE);
    }

    show_timer_resolution(window);

    if (c->dev_capabilities & kCapLowLatency) {
        EnableWindow(GetDlgItem(window, IDC_LOW_LATENCY), TRUE);
        CheckDlgButton(window, IDC_LOW_LATENCY, c->low_latency_timer ? BST_CHECKED : BST_UNCHECKED);
    }

    bool priority = false;
    if (c->dev_capabilities & kCapThreadPrio) {
        // The spin control has the edit field as its buddy and runs from 0 to 31, wrapping at the
        // ends. If it can't be created, the field is treated as if the capability were absent.
        HWND updown = CreateUpDownControl(WS_CHILD | WS_VISIBLE | WS_BORDER | UDS_WRAP | UDS_SETBUDDYINT |
                                              UDS_ALIGNRIGHT | UDS_ARROWKEYS,
                                          0, 0, 0, 0, window, IDC_PRIORITY_UPDOWN, g_veska.module,
                                          GetDlgItem(window, IDC_THREAD_PRIORITY), 31, 0, 0);
        if (updown) {
            EnableWindow(GetDlgItem(window, IDC_THREAD_PRIORITY), TRUE);
            // Written after the spin control is made, since that starts at position 0 and sets its
            // buddy's number itself.
            SetDlgItemInt(window, IDC_THREAD_PRIORITY, c->system_thread_prio, FALSE);
            priority = true;
        }
    }
    // This text also matters on saving: it isn't a number, so store falls back to priority 16.
    if (!priority) SetDlgItemTextA(window, IDC_THREAD_PRIORITY, "n/a");

    if (c->dev_capabilities & kCapSmartSuspend) {
        EnableWindow(GetDlgItem(window, IDC_SMART_SUSPEND), TRUE);
        EnableWindow(GetDlgItem(window, IDC_IDLE_DETECTION), TRUE);
        if (c->smart_suspend) {
            // Bit 1 is Smart Suspend and bit 2 idle detection; store puts the value together again
            // the same way.
            CheckDlgButton(window, IDC_SMART_SUSPEND, (c->smart_suspend & 1) ? BST_CHECKED : BST_UNCHECKED);
            CheckDlgButton(window, IDC_IDLE_DETECTION, (c->smart_suspend & 2) ? BST_CHECKED : BST_UNCHECKED);
        }
    }

    if (c->dev_capabilities & kCapTxInhibit) {
        char text[16];
        std::snprintf(text, sizeof(text), "%d", static_cast<int>(c->tx_inhibit_time));
        SetDlgItemTextA(window, IDC_TX_INHIBIT, text);
        EnableWindow(GetDlgItem(window, IDC_TX_INHIBIT), TRUE);
    } else {
        SetDlgItemTextA(window, IDC_TX_INHIBIT, "n/a");
    }

    // Only the existence of the string counts, so a tiny buffer will do: LoadStringA cuts the text
    // to fit. A control gets a tooltip when the string table has an entry under the control's own
    // number.
    char probe[4];
    for (int id = 1150; id <= 1198; ++id)
        if (GetDlgItem(window, id) && LoadStringA(g_veska.module, static_cast<UINT>(id), probe, sizeof(probe)) > 0)
            AddControlTooltip(id, window);
}

bool checked(HWND window, int id) { return IsDlgButtonChecked(window, id) == BST_CHECKED; }

// Runs on OK only and changes just the record in memory. Trace bits without a box in the table,
// such as 0x10, pass through unchanged because each step touches a single bit.
void store(HWND window, DevicePageContext *c) {
    for (const TraceBit &t : kTraceBits) {
        // A disabled box counts as not checked.
        if (checked(window, t.box) && IsWindowEnabled(GetDlgItem(window, t.box)))
            c->trace_mask |= t.bit;
        else
            c->trace_mask &= ~t.bit;
    }
    // The box knows only on and off, so any other non-zero value in the record becomes 10000 when
    // the box stays checked.
    c->low_latency_timer = checked(window, IDC_LOW_LATENCY) && IsWindowEnabled(GetDlgItem(window, IDC_LOW_LATENCY)) ? 10000 : 0;
    BOOL number = FALSE;
    const UINT priority = GetDlgItemInt(window, IDC_THREAD_PRIORITY, &number, FALSE);
    // Priorities from 0 to 31 are kept; 32, an empty field or "n/a" gives 16.
    c->system_thread_prio = number && priority <= 31 ? priority : 16;
    c->smart_suspend = (checked(window, IDC_SMART_SUSPEND) && IsWindowEnabled(GetDlgItem(window, IDC_SMART_SUSPEND)) ? 1 : 0) |
                       (checked(window, IDC_IDLE_DETECTION) && IsWindowEnabled(GetDlgItem(window, IDC_IDLE_DETECTION)) ? 2 : 0);
}

// Also serves check boxes and group boxes, which send the same message as plain labels. The hollow
// brush lets the dialog's own background show through; as a stock object it needs no deleting.
INT_PTR color_static(HDC dc, HWND control) {
    const int id = GetDlgCtrlID(control);
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkColor(dc, g_veska.background);
    const DWORD style = static_cast<DWORD>(GetWindowLongA(control, GWL_STYLE));
    HGDIOBJ hollow = GetStockObject(NULL_BRUSH);
    // 7 is the button type of a group box. It returns before the transparent mode can be set, so
    // the caption keeps an opaque background and the frame line doesn't run through it.
    if ((style & 7) == 7) return reinterpret_cast<INT_PTR>(hollow);
    // This bit is set in the check box types 2 and 3, but also in right-aligned labels.
    if (style & 2) SetBkMode(dc, TRANSPARENT);
    // Relies on the trace labels having consecutive numbers in resource.h; a control numbered in
    // between would turn green too.
    if (id >= IDC_TRACE_INIT && id <= IDC_TRACE_DEBUG) SetTextColor(dc, kGreen);
    if (id == IDC_TIMER_MIN || id == IDC_TIMER_MAX || id == IDC_TIMER_ACT) SetTextColor(dc, kBlue);
    return reinterpret_cast<INT_PTR>(hollow);
}

}  // namespace

// The dialog ends with 0 after OK and -1 after Cancel, which is how the caller can tell whether
// the record was updated.
INT_PTR CALLBACK DriverSettingsDlgProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto *c = reinterpret_cast<DevicePageContext *>(GetWindowLongPtrA(window, GWLP_USERDATA));
    switch (message) {
        case WM_INITDIALOG:
            if (lparam) init_dialog(window, reinterpret_cast<DevicePageContext *>(lparam));
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wparam) == IDOK) {
                // The pointer is null if the dialog was started without a record; OK then closes
                // it without storing.
                if (c) store(window, c);
                EndDialog(window, 0);
                return TRUE;
            }
            if (LOWORD(wparam) == IDCANCEL) {
                EndDialog(window, -1);
                return TRUE;
            }
            return FALSE;
        case WM_NOTIFY:
            if (reinterpret_cast<NMHDR *>(lparam)->code == TTN_GETDISPINFOA) {
                OnTooltipGetDispInfo(reinterpret_cast<NMTTDISPINFOA *>(lparam));
                return TRUE;
            }
            return FALSE;
        case WM_CTLCOLORDLG:
            SetBkColor(reinterpret_cast<HDC>(wparam), g_veska.background);
            // For the colour messages a dialog procedure returns the brush itself, not TRUE. The
            // brush remains the library's and is deleted at process detach.
            return reinterpret_cast<INT_PTR>(g_veska.background_brush);
        case WM_CTLCOLORSTATIC: return color_static(reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam));
        default: return FALSE;
    }
}
