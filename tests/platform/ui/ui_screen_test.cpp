// The screen of the headless user interface: dialogs laid out in pixels from their dialog units
// and font, drawn as SVG by control kind and state, property sheets with their tabs, and the
// layout faults a person would see.
#include <windows.h>
#include <commctrl.h>
#include <prsht.h>
#include <wingdi.h>
#include <winuser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>

#include "k719_test/temp_machine.h"
#include "k719rc.h"
#include "k719sim/ui_screen.h"
#include "k719sim/win32_control.h"

namespace {

// Shows dialogs from resource tables built into the program and checks the simulated screen in
// three ways: pixel rectangles, reported layout faults and SVG text. The tables are registered as
// one resource module, so dialogs and property pages find their templates by number through
// module(). Popup dialogs are looked at from a callback while they run; child templates are opened
// as pages of a PropertySheet. The dialog procedures add what the templates do not hold, such as
// list rows, a check state or an up-down control. The fixture resets the shared sim::ui state
// before and after a test.
constexpr DWORD kText = SS_LEFT | WS_VISIBLE;
constexpr DWORD kGroup = BS_GROUPBOX | WS_VISIBLE;
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_VISIBLE;
constexpr WORD kStatic = 0xFFFF;

// A character of the pixel string selects its colour here. '.' has no entry and stands for a
// transparent pixel, so the picture holds 4 red, 8 blue and 4 undrawn pixels; the pixel counts in
// the icon test follow from these numbers.
constexpr K719_RC_COLOR kColors[] = {{'r', 0xFF0000}, {'b', 0x0000FF}};
constexpr char kPixels[] =
    "rrbb"
    "rrbb"
    "..bb"
    "..bb";
constexpr K719_RC_PICTURE kPictures[] = {{4, 4, kColors, 2, kPixels}};

// A dialog with one control of each kind the screen draws.
constexpr K719_RC_CONTROL kKinds[] = {
    {10, "STATIC", "Base &Net:", kText, 0, 10, 8, 40, 8},
    {11, "EDIT", "42", ES_LEFT | WS_BORDER | WS_VISIBLE, 0, 52, 6, 30, 12},
    {12, "BUTTON", "Checked", kCheck, 0, 10, 24, 60, 10},
    {13, "BUTTON", "Unchecked", kCheck, 0, 10, 36, 60, 10},
    {14, "BUTTON", "Off", BS_AUTORADIOBUTTON | WS_VISIBLE | WS_DISABLED, 0, 80, 24, 40, 10},
    {15, "BUTTON", "Frame", kGroup, 0, 5, 50, 120, 40},
    {16, "STATIC", "inside", kText, 0, 10, 64, 40, 8},
    {17, "SysListView32", "", LVS_REPORT | WS_BORDER | WS_VISIBLE, 0, 130, 6, 100, 50},
    {18, "ComboBox", "", CBS_DROPDOWNLIST | WS_VISIBLE, 0, 130, 60, 80, 60},
    {19, "STATIC", "#100", SS_ICON | WS_VISIBLE, 0, 130, 76, 20, 20},
    {20, "BUTTON", "Push", BS_PUSHBUTTON | WS_VISIBLE, 0, 180, 100, 50, 14},
    {21, "STATIC", "hidden text", SS_LEFT, 0, 10, 100, 60, 8},
};

// Layout faults, one of each.
constexpr K719_RC_CONTROL kFaults[] = {
    {30, "STATIC", "one", kText, 0, 10, 10, 30, 8},
    {31, "STATIC", "two", kText, 0, 30, 12, 30, 8},                                // overlaps 30
    {32, "STATIC", "A text far too long for its place", kText, 0, 10, 30, 30, 8},  // two lines in one
    {33, "BUTTON", "A check box text too long", kCheck, 0, 10, 44, 40, 10},
    {34, "BUTTON", "Group", kGroup, 0, 80, 10, 60, 40},
    {35, "STATIC", "edge", kText, 0, 70, 30, 20, 8},  // on the group's left frame
    {36, "STATIC", "cap", kText, 0, 84, 15, 20, 8},   // on its caption
    {37, "STATIC", "out", kText, 0, 150, 10, 30, 8},  // past the dialog's right edge
};

// A clean layout: a group box with content, an edit with an up-down beside it inside the edit's
// former width.
constexpr K719_RC_CONTROL kClean[] = {
    {40, "BUTTON", "Settings", kGroup, 0, 5, 5, 120, 40},
    {41, "STATIC", "Priority", kText, 0, 12, 20, 30, 8},
    {42, "EDIT", "16", ES_LEFT | WS_BORDER | WS_VISIBLE, 0, 50, 18, 36, 12},
    {43, "BUTTON", "Sub", kGroup, 0, 90, 16, 30, 24},
};

// Sizes are in dialog units, so a change to a template moves the pixel values the tests expect.
// Dialogs 3 and 4 share their controls and differ in the font size, which isolates the effect of
// the font on the conversion. Both are WS_CHILD because they are opened as property pages, while 1
// and 2 are popups with a caption.
constexpr K719_RC_DIALOG kDialogs[] = {
    {1, "Kinds", "MS Shell Dlg", 8, WS_POPUP | WS_CAPTION | DS_SHELLFONT, 240, 120, kKinds, std::size(kKinds)},
    {2, "Faults", "MS Shell Dlg", 8, WS_POPUP | WS_CAPTION | DS_SHELLFONT, 160, 60, kFaults, std::size(kFaults)},
    {3, "Clean", "MS Shell Dlg", 8, WS_CHILD | DS_SHELLFONT, 130, 50, kClean, std::size(kClean)},
    {4, "Large", "MS Shell Dlg", 12, WS_CHILD | DS_SHELLFONT, 130, 50, kClean, std::size(kClean)},
};
// The number 100 is what control 19 names with its text "#100"; the two must stay equal for the
// icon to be found.
constexpr K719_RC_IMAGE kImages[] = {{100, K719_RC_GROUP_ICON, {4, 0, 0, 0}, kPictures, 1}};
constexpr K719_RC_MODULE kResources{kDialogs, std::size(kDialogs), nullptr, 0, kImages, std::size(kImages), nullptr, 0,
                                    nullptr};
K719_RC_REGISTER(kResources);

// The handle is looked up from the address of the registered table, so the dialogs come from this
// table and not from another module that uses the same numbers.
HINSTANCE module() { return static_cast<HINSTANCE>(sim::win32::module_of(&kResources)); }

// The part of the drawing that belongs to the control.
std::string drawn(const std::string &svg, int id) {
    // The closing quote is part of the search text, so that looking for control 1 does not stop at
    // control 10.
    const std::string start = "<g data-control=\"" + std::to_string(id) + "\"";
    const size_t at = svg.find(start);
    if (at == std::string::npos) return {};
    // The part ends where the next control's group begins, or at the end of the drawing for the
    // last one. A control that was not drawn gives an empty string, which the test of the hidden
    // control relies on.
    const size_t next = svg.find("<g data-control=", at + start.size());
    return svg.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// Gives dialog 1 its run-time state and answers the questions its controls ask while being drawn.
// Returning FALSE leaves a message to the default handling.
INT_PTR CALLBACK kinds_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_INITDIALOG: {
            CheckDlgButton(dialog, 12, BST_CHECKED);
            HWND list = GetDlgItem(dialog, 17);
            // The mask says which fields count: the text and the width of 60 pixels.
            LVCOLUMNA column{LVCF_TEXT | LVCF_WIDTH, 0, 60, const_cast<LPSTR>("Name"), 0, 0, 0, 0, 0, 0, 0};
            SendMessageA(list, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column));
            LVITEMA item{};
            item.mask = LVIF_TEXT;
            // No text is stored in the item. The list asks its parent with LVN_GETDISPINFOA when
            // it needs the text, and the WM_NOTIFY case below supplies it.
            item.pszText = LPSTR_TEXTCALLBACKA;
            SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
            HWND combo = GetDlgItem(dialog, 18);
            SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("first"));
            SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("second"));
            // The index counts from zero and the combo box has no CBS_SORT, so 1 selects "second",
            // the string added last.
            SendMessageA(combo, CB_SETCURSEL, 1, 0);
            return TRUE;
        }
        case WM_NOTIFY: {
            // Notifications begin with an NMHDR, so hdr.code can be read through this type
            // whatever the notification is. The item fields may be touched only after the code has
            // been compared.
            auto *info = reinterpret_cast<NMLVDISPINFOA *>(lparam);
            if (info->hdr.code != LVN_GETDISPINFOA) return FALSE;
            // The text goes into the buffer the list provides, and cchTextMax limits the write
            // including its terminating zero.
            std::snprintf(info->item.pszText, static_cast<size_t>(info->item.cchTextMax), "row text");
            return TRUE;
        }
        case WM_CTLCOLORSTATIC:
            // lparam is the control and wparam its device context. Only control 10 gets its own
            // colour; the other controls keep the default one.
            if (GetDlgCtrlID(reinterpret_cast<HWND>(lparam)) != 10) return FALSE;
            SetTextColor(reinterpret_cast<HDC>(wparam), RGB(0, 0, 255));
            SetBkMode(reinterpret_cast<HDC>(wparam), TRANSPARENT);
            // For the WM_CTLCOLOR messages a dialog procedure returns the brush itself as its
            // result, not TRUE.
            return reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
        default: return FALSE;
    }
}

// Puts an up-down control on the edit, aligned to its right.
INT_PTR CALLBACK clean_proc(HWND dialog, UINT message, WPARAM, LPARAM) {
    // The template's controls exist by the time WM_INITDIALOG arrives, so edit 42 can be handed
    // over as the buddy. Range 0 to 31 and position 16 make UDS_SETBUDDYINT write the same "16"
    // the template already holds.
    if (message == WM_INITDIALOG)
        CreateUpDownControl(WS_CHILD | WS_VISIBLE | UDS_ALIGNRIGHT | UDS_SETBUDDYINT, 0, 0, 0, 0, dialog, 44, nullptr,
                            GetDlgItem(dialog, 42), 31, 0, 16);
    return FALSE;
}

// Both rectangles are in screen coordinates, and the difference is taken from the dialog's outer
// corner. For a page without a frame this equals client coordinates; for a dialog with a caption
// the position includes the frame, while width and height are unaffected.
RECT rect_in(HWND dialog, int id) {
    RECT d{}, c{};
    GetWindowRect(dialog, &d);
    GetWindowRect(GetDlgItem(dialog, id), &c);
    return RECT{c.left - d.left, c.top - d.top, c.right - d.left, c.bottom - d.top};
}

// Holds the steps the tests share: running a modal dialog under observation, and building a
// property sheet from numbered templates.
class Screen : public ::testing::Test {
protected:
    void SetUp() override { sim::ui::reset(); }
    void TearDown() override {
        // The reset comes first, so the count of zero shows that it leaves no window behind.
        sim::ui::reset();
        EXPECT_EQ(sim::ui::windows(), 0u);
    }
    // Runs the dialog with `look` looking at it.
    void show(int id, DLGPROC proc, const std::function<void(HWND)> &look) {
        // The callback has to be set before the call below, because DialogBoxParamA returns only
        // after the dialog has ended. The window handle is valid just during `look`, so tests copy
        // what they need into their own variables.
        sim::ui::on_modal_dialog(look);
        DialogBoxParamA(module(), MAKEINTRESOURCEA(id), nullptr, proc, 0);
    }
    // A sheet with pages of the templates; the page of `open` is open.
    HWND sheet_page(sim::ui::PropertySheet &sheet, std::vector<std::pair<int, const char *>> pages, size_t open) {
        // Tab order is the order of `pages`. A null title leaves PSP_USETITLE off, and the tab
        // then takes the caption of the dialog template.
        for (const auto &[id, title] : pages) {
            PROPSHEETPAGEA page{};
            page.dwSize = sizeof(page);
            page.dwFlags = title ? PSP_USETITLE : 0;
            page.hInstance = module();
            page.pszTemplate = MAKEINTRESOURCEA(id);
            page.pszTitle = title;
            page.pfnDlgProc = clean_proc;
            // add_page has the shape of the platform's callback for adding pages: the page handle
            // together with the LPARAM that identifies the sheet.
            sim::ui::PropertySheet::add_page(CreatePropertySheetPageA(&page), sheet.lparam());
        }
        // The window belongs to the sheet, so the caller keeps the sheet alive while using it.
        // Null means the page could not be opened, which the tests check before going on.
        return sheet.open(open);
    }
    // As a member it is constructed before SetUp and destroyed after TearDown, so it covers the
    // whole test.
    k719_test::TempStateDir dir_;
};

// A horizontal unit is a quarter of the base width and a vertical one an eighth of the base
// height, rounded to the nearest pixel. Edit 42 at 50,18 sized 36 x 12 gives with 6 x 13: left 75,
// top 29.25 to 29, width 54, height 19.5 to 20. Its right edge would be 129; the up-down takes 17
// pixels, leaving 112.
TEST_F(Screen, DialogUnitsAreConvertedWithTheDialogsFont) {
    struct Case {
        int dialog;
        RECT edit, updown, page;
    };
    // 8 points: base units 6 x 13; 12 points: 9 x 19. The up-down takes the right of its edit.
    for (const Case &c : {Case{3, {75, 29, 112, 49}, {112, 29, 129, 49}, {0, 0, 195, 81}},
                          Case{4, {113, 43, 177, 72}, {177, 43, 194, 72}, {0, 0, 293, 119}}}) {
        SCOPED_TRACE(c.dialog);
        sim::ui::PropertySheet sheet;
        HWND page = sheet_page(sheet, {{c.dialog, nullptr}}, 0);
        ASSERT_TRUE(page);
        // RECT has no comparison operator of its own, so the four edges are compared one by one.
        const auto same = [](const RECT &a, const RECT &b) {
            return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
        };
        const RECT edit = rect_in(page, 42), updown = rect_in(page, 44);
        EXPECT_TRUE(same(edit, c.edit)) << edit.left << "," << edit.top << "," << edit.right << "," << edit.bottom;
        EXPECT_TRUE(same(updown, c.updown))
            << updown.left << "," << updown.top << "," << updown.right << "," << updown.bottom;
        // The page size follows the same rounding: 130 x 50 units become 195 x 81 with the small
        // font and 292.5 x 118.75, so 293 x 119, with the large one.
        RECT client{};
        GetClientRect(page, &client);
        EXPECT_TRUE(same(client, c.page)) << client.right << "," << client.bottom;
    }
}

// Compares the reported faults with the planted ones as a set, then checks that a layout without
// faults reports nothing.
TEST_F(Screen, LayoutFaultsNameWhatAPersonSees) {
    std::vector<sim::ui::LayoutFault> faults;
    show(2, nullptr, [&](HWND d) { faults = sim::ui::layout_faults(d); });
    struct Expected {
        int first, second;
        const char *what;
    };
    // `second` is 0 where a fault concerns a single control. For 37 the numbers are 150 + 30 = 180
    // units against a dialog 160 wide; 30 and 31 share the units 30 to 40 across and 12 to 18
    // down.
    const std::vector<Expected> expected = {
        {37, 0, "leaves the dialog"},
        {32, 0, "text does not fit"},
        {33, 0, "text does not fit"},
        {30, 31, "overlap"},
        {35, 34, "lies on the group box's frame"},
        {36, 34, "lies on the group box's caption"},
    };
    std::string all;
    for (const auto &f : faults) all += "\n" + f.text;
    // Equal counts together with finding each expected entry rule out extra faults, while the
    // order of the report stays free. The joined texts show the whole report when this fails.
    ASSERT_EQ(faults.size(), expected.size()) << all;
    for (const Expected &e : expected) {
        const bool found = std::any_of(faults.begin(), faults.end(), [&](const sim::ui::LayoutFault &f) {
            return f.first == e.first && f.second == e.second && f.text.find(e.what) != std::string::npos;
        });
        EXPECT_TRUE(found) << e.first << " " << e.second << " " << e.what << all;
    }

    sim::ui::PropertySheet sheet;
    // Template 3 holds a group box inside another one and controls inside both sizes of box, so
    // containment must not count as overlap. The up-down ends at the edit's old right edge, 86
    // units, short of the inner box at 90.
    HWND clean = sheet_page(sheet, {{3, nullptr}}, 0);
    ASSERT_TRUE(clean);
    EXPECT_TRUE(sim::ui::layout_faults(clean).empty());
    // A control shown later is seen: the text no longer fits once it is longer.
    SetDlgItemTextA(clean, 41, "Priority of the thread");
    // The assertion stops the test before the next line would index an empty list.
    ASSERT_EQ(sim::ui::layout_faults(clean).size(), 1u);
    EXPECT_EQ(sim::ui::layout_faults(clean)[0].first, 41);
}

// Looks at the SVG control by control through drawn(), so a text found in one control cannot
// satisfy the check for another.
TEST_F(Screen, DrawsEachControlByKindInItsState) {
    std::string svg;
    show(1, kinds_proc, [&](HWND d) { svg = sim::ui::render_svg(d); });
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    ASSERT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_NE(svg.find(">Kinds</text>"), std::string::npos);  // the frame's caption
    // The mnemonic mark dropped; the colour the dialog gives.
    EXPECT_NE(drawn(svg, 10).find("fill=\"#0000FF\" xml:space=\"preserve\">Base Net:</text>"), std::string::npos);
    EXPECT_NE(drawn(svg, 11).find(">42</text>"), std::string::npos);
    EXPECT_NE(drawn(svg, 12).find("<polyline"), std::string::npos);  // the check mark
    // The counterpart to control 12: same kind and style, but not checked by kinds_proc, so the
    // mark must depend on the state.
    EXPECT_EQ(drawn(svg, 13).find("<polyline"), std::string::npos);
    EXPECT_NE(drawn(svg, 14).find("data-disabled=\"1\""), std::string::npos);
    EXPECT_NE(drawn(svg, 14).find("fill=\"#6D6D6D\" xml:space=\"preserve\">Off</text>"), std::string::npos);
    EXPECT_NE(drawn(svg, 15).find(">Frame</text>"), std::string::npos);
    EXPECT_NE(drawn(svg, 17).find(">Name</text>"), std::string::npos);
    EXPECT_NE(drawn(svg, 17).find(">row text</text>"), std::string::npos);  // asked from the owner
    EXPECT_NE(drawn(svg, 18).find(">second</text>"), std::string::npos);
    // A closed drop-down list shows its selection and not the other strings it holds.
    EXPECT_EQ(drawn(svg, 18).find(">first</text>"), std::string::npos);
    const std::string icon = drawn(svg, 19);
    EXPECT_NE(icon.find("data-image=\"100\""), std::string::npos);
    EXPECT_NE(icon.find("fill=\"#FF0000\""), std::string::npos);
    EXPECT_NE(icon.find("fill=\"#0000FF\""), std::string::npos);
    EXPECT_NE(drawn(svg, 20).find(">Push</text>"), std::string::npos);
    EXPECT_EQ(drawn(svg, 21), "");  // hidden
}

// Counts drawn pixels by colour, which checks scaling and transparency without fixing how the rows
// are split into rectangles.
TEST_F(Screen, IconsTakeTheirSizeAndShowTheirMask) {
    std::string svg;
    RECT icon{};
    show(1, kinds_proc, [&](HWND d) {
        svg = sim::ui::render_svg(d);
        icon = rect_in(d, 19);
    });
    // Loaded at the system's icon size (32 x 32) from the 4 x 4 picture: each pixel 8 x 8, the
    // transparent quarter left undrawn.
    EXPECT_EQ(icon.right - icon.left, 32);
    EXPECT_EQ(icon.bottom - icon.top, 32);
    const std::string drawing = drawn(svg, 19);
    // The picture is drawn as horizontal runs one pixel high, so a run's width is also its area.
    // Rectangles of another height do not match and stay out of the sums.
    const std::regex run("<rect x=\"[0-9]+\" y=\"[0-9]+\" width=\"([0-9]+)\" height=\"1\" fill=\"(#[0-9A-F]+)\"/>");
    int red = 0, blue = 0;
    // The iterator refers to both the string and the expression, so they have to be named
    // variables that outlive the loop.
    for (auto it = std::sregex_iterator(drawing.begin(), drawing.end(), run); it != std::sregex_iterator(); ++it) {
        const int w = std::stoi((*it)[1]);
        ((*it)[2] == "#FF0000" ? red : blue) += w;
    }
    // Red is 2 x 2 picture pixels, scaled by 8 to 16 x 16. Blue is 2 x 4, so 16 x 32. A run of any
    // colour other than red is added to blue and would break that sum.
    EXPECT_EQ(red, 16 * 16);
    EXPECT_EQ(blue, 16 * 32);
}

// Both pages use template 3, so a wrongly drawn second page would show the same "Priority" text as
// the first.
TEST_F(Screen, SheetShowsItsTabsAndTheSelectedPage) {
    sim::ui::PropertySheet sheet;
    // The first tab has a title of its own; the second has none and takes "Clean" from its
    // template. Only page 0 is opened.
    ASSERT_TRUE(sheet_page(sheet, {{3, "First"}, {3, nullptr}}, 0));
    SetWindowTextA(sheet.window(), "Board Properties");
    const std::string front = sim::ui::render_svg(sheet, 0);
    for (const char *text : {">Board Properties</text>", ">First</text>", ">Clean</text>", ">OK</text>",
                             ">Cancel</text>", ">Apply</text>", ">Priority</text>"})
        EXPECT_NE(front.find(text), std::string::npos) << text;
    // The second page is not open: its tab is there, no page under it.
    const std::string back = sim::ui::render_svg(sheet, 1);
    EXPECT_NE(back.find(">Clean</text>"), std::string::npos);
    EXPECT_EQ(back.find(">Priority</text>"), std::string::npos);
}

}  // namespace
