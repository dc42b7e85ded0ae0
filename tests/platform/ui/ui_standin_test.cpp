// The headless user interface and the platform pieces it leans on: dialog numbers, up-down
// controls and their buddy, list views asking their owner, property-page lifetimes, version
// blocks in files, and modules a program provides.
#include <windows.h>
#include <commctrl.h>
#include <prsht.h>
#include <winuser.h>

#include <gtest/gtest.h>

#include "k719_test/temp_machine.h"
#include "k719sim/registry_store.h"
#include "k719sim/ui_control.h"
#include "k719sim/win32_control.h"

namespace {

// Drives the simulated user interface, version, module and registry calls through their Win32
// names and checks results and error numbers. Tests build bare windows with window(), which
// records those without a parent; TearDown destroys these, and their children go with them. The
// sim::ui functions then stand in for the user, pressing arrows or reading texts and rows. The
// interface state is shared between tests, so it is reset at both ends and must finish with no
// window left.
class Ui : public ::testing::Test {
protected:
    void SetUp() override { sim::ui::reset(); }
    void TearDown() override {
        for (HWND w : made_) DestroyWindow(w);
        sim::ui::reset();
        EXPECT_EQ(sim::ui::windows(), 0u);
    }
    // A child's number travels in the menu parameter, as CreateWindowExA defines it for child
    // windows. Only windows without a parent are recorded, because destroying a parent also
    // destroys its children and a second DestroyWindow would get a dead handle.
    HWND window(const char *cls, DWORD style = WS_CHILD | WS_VISIBLE, HWND parent = nullptr, int id = 0) {
        HWND h = CreateWindowExA(0, cls, "", style, 0, 0, 10, 10, parent,
                                 reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
        if (!parent) made_.push_back(h);
        return h;
    }
    std::vector<HWND> made_;
    k719_test::TempStateDir dir_;
};

// Each case writes a text into edit 7 and reads it back as a number. Surrounding blanks are
// accepted; trailing letters, an empty text and values outside the range are refused. 4294967295
// is the largest unsigned value, and 2147483648 is one above the largest signed one.
TEST_F(Ui, DialogNumbersParseAsThePlatformParsesThem) {
    HWND top = window("#32770", WS_POPUP);
    window("EDIT", WS_CHILD, top, 7);
    struct Case {
        const char *text;
        BOOL is_signed;
        BOOL ok;
        UINT value;
    };
    for (const Case &c : {Case{"42", FALSE, TRUE, 42}, Case{" 7 ", FALSE, TRUE, 7}, Case{"-3", FALSE, FALSE, 0},
                          Case{"-3", TRUE, TRUE, static_cast<UINT>(-3)}, Case{"4294967295", FALSE, TRUE, 0xFFFFFFFF},
                          Case{"4294967296", FALSE, FALSE, 0}, Case{"12a", FALSE, FALSE, 0}, Case{"", FALSE, FALSE, 0},
                          Case{"2147483648", TRUE, FALSE, 0}}) {
        SetDlgItemTextA(top, 7, c.text);
        // 2 is neither TRUE nor FALSE, so a call that leaves the flag unwritten fails the
        // comparison.
        BOOL ok = 2;
        const UINT v = GetDlgItemInt(top, 7, &ok, c.is_signed);
        EXPECT_EQ(ok, c.ok) << c.text;
        // On failure the flag carries the answer, so the returned number is compared only on
        // success. A signed -3 comes back in the unsigned return type and is compared in that
        // form.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // The flag starts as TRUE to show that a missing control really clears it.
    BOOL ok = TRUE;
    EXPECT_EQ(GetDlgItemInt(top, 99, &ok, FALSE), 0u);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(IsDlgButtonChecked(top, 99));
}

// Checks both directions between the control and its buddy: the position is written into the edit,
// and a text typed into the edit is where the next arrow press starts.
TEST_F(Ui, UpDownWritesItsBuddyAndWrapsItsArrows) {
    HWND top = window("#32770", WS_POPUP);
    HWND edit = window("EDIT", WS_CHILD, top, 5);
    // The last three numbers are upper limit 255, lower limit 0 and start position 1, so the edit
    // shows "1" at once.
    HWND updown = CreateUpDownControl(WS_CHILD | UDS_SETBUDDYINT | UDS_WRAP, 0, 0, 0, 0, top, 2000, nullptr, edit, 255, 0, 1);
    ASSERT_TRUE(updown);
    EXPECT_EQ(sim::ui::text(top, 5), "1");
    SetDlgItemTextA(top, 5, "255");
    // Starting from the typed 255, one step up wraps to 0. Had the control kept its own position
    // of 1, the result would be "2".
    sim::ui::press_arrow(updown, +1);
    EXPECT_EQ(sim::ui::text(top, 5), "0");
    sim::ui::press_arrow(updown, -1);
    EXPECT_EQ(sim::ui::text(top, 5), "255");
    // After this, creating a window of the class fails, and CreateUpDownControl must pass the
    // failure on as null.
    sim::ui::fail_create(UPDOWN_CLASSA);
    EXPECT_EQ(CreateUpDownControl(WS_CHILD, 0, 0, 0, 0, top, 2001, nullptr, edit, 1, 0, 0), nullptr);
}

TEST_F(Ui, ListViewKeepsColumnsAndItemData) {
    HWND top = window("#32770", WS_POPUP);
    SetWindowLongPtrA(top, GWLP_USERDATA, 5);
    EXPECT_EQ(GetWindowLongPtrA(top, GWLP_USERDATA), 5);
    HWND list = window(WC_LISTVIEWA, WS_CHILD | LVS_REPORT, top, 3);
    LVCOLUMNA column{LVCF_TEXT | LVCF_WIDTH, 0, 40, const_cast<LPSTR>("A"), 0, 0, 0, 0, 0, 0, 0};
    SendMessageA(list, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column));
    // The same structure serves both columns; only the text changes between the two inserts.
    column.pszText = const_cast<LPSTR>("B");
    SendMessageA(list, LVM_INSERTCOLUMNA, 1, reinterpret_cast<LPARAM>(&column));
    LVITEMA item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    // The item's text is to be asked from the owner, while lParam is stored in the item and read
    // back below as 9.
    item.pszText = LPSTR_TEXTCALLBACKA;
    item.lParam = 9;
    EXPECT_EQ(SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)), 0);
    // Without a dialog procedure the owner gives nothing.
    EXPECT_EQ(sim::ui::list_rows(top, 3), (std::vector<std::vector<std::string>>{{"", ""}}));
    EXPECT_EQ(sim::ui::list_item_data(top, 3), (std::vector<LPARAM>{9}));
    // A dialog whose template no module has is refused.
    EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(1), nullptr, nullptr, 0), -1);
}

// Indexed by the message number: PSPCB_ADDREF is 0, PSPCB_RELEASE 1 and PSPCB_CREATE 2. The
// counters are global because the callback is a plain function without access to the fixture.
UINT g_callbacks[3];
UINT CALLBACK page_callback(HWND, UINT message, LPPROPSHEETPAGEA) {
    ++g_callbacks[message];
    // A nonzero result for PSPCB_CREATE allows the page to be created; zero would prevent it.
    return 1;
}

// Follows one page from its handle through a sheet to its release, with the callback counts as
// evidence for each stage.
TEST_F(Ui, PropertyPagesCallTheirCallbackOnCreationAndRelease) {
    PROPSHEETPAGEA page{};
    page.dwSize = sizeof(page);
    page.dwFlags = PSP_USECALLBACK;
    page.pfnCallback = page_callback;
    // Global counters outlive a test, so they are cleared before the first page is made.
    g_callbacks[0] = g_callbacks[1] = g_callbacks[2] = 0;
    HPROPSHEETPAGE h = CreatePropertySheetPageA(&page);
    ASSERT_TRUE(h);
    EXPECT_EQ(g_callbacks[PSPCB_ADDREF], 1u);
    EXPECT_EQ(sim::ui::property_pages(), 1u);
    {
        // The inner block ends the sheet's life before the release count is checked. The sheet
        // takes over the page handle with add_page, so the test does not destroy the page itself.
        sim::ui::PropertySheet sheet;
        EXPECT_TRUE(sim::ui::PropertySheet::add_page(h, sheet.lparam()));
        // Opening fails for want of a template, yet the create callback has been called and the
        // page must still be released exactly once.
        EXPECT_EQ(sheet.open(0), nullptr);  // no template in any module
        EXPECT_EQ(g_callbacks[PSPCB_CREATE], 1u);
    }
    EXPECT_EQ(g_callbacks[PSPCB_RELEASE], 1u);
    EXPECT_EQ(sim::ui::property_pages(), 0u);
    // The sheet has already released the page, so its handle is no longer accepted.
    EXPECT_FALSE(DestroyPropertySheetPage(h));
    // 8 bytes is too small for the structure, and the declared size is checked before a page is
    // made.
    page.dwSize = 8;
    EXPECT_EQ(CreatePropertySheetPageA(&page), nullptr);
}

// Writes a file with two string tables, reads its version block in the usual order of size, data
// and query, and then tries files without a block.
TEST_F(Ui, VersionBlocksAreFoundInFilesAndQueriedByPath) {
    const auto file = dir_.path() / "x.dll";
    ASSERT_TRUE(sim::win32::write_versioned_file(
        file, {{"040904B0", {{"FileVersion", "3, 2, 1, 0"}, {"Comments", ""}}}, {"080004B0", {{"FileVersion", "9"}}}}));
    // Starts nonzero so that the expected 0 proves the call wrote it.
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(handle, 0u);
    std::vector<uint8_t> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(file.c_str(), 0, size, block.data()));
    void *value = nullptr;
    UINT length = 0;
    // The table name is written in lower case here and in upper case in the file, so names are
    // matched without regard to case. The returned pointer leads into `block`, which has to stay
    // alive while it is used.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\FileVersion", &value, &length));
    EXPECT_STREQ(static_cast<char *>(value), "3, 2, 1, 0");
    // Ten characters and the terminating zero.
    EXPECT_EQ(length, 11u);
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\080004B0\\FileVersion", &value, &length));
    EXPECT_STREQ(static_cast<char *>(value), "9");
    // An entry with an empty value is found with length 0, unlike the missing ProductName, for
    // which the query itself fails.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\Comments", &value, &length));
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\ProductName", &value, &length));
    // The path "\\" alone selects the fixed part of the block, recognised by its signature.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &value, &length));
    EXPECT_EQ(static_cast<VS_FIXEDFILEINFO *>(value)->dwSignature, VS_FFI_SIGNATURE);

    ASSERT_TRUE(sim::win32::write_versioned_file(dir_.path() / "plain.dll", {}));
    // A file without version data and a file that does not exist both give size 0; only the error
    // number tells them apart.
    EXPECT_EQ(GetFileVersionInfoSizeA((dir_.path() / "plain.dll").c_str(), &handle), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_EQ(GetFileVersionInfoSizeA((dir_.path() / "none.dll").c_str(), &handle), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Just its address matters: the test compares it with what GetProcAddress returns and does not
// call it.
void provided_function() {}

// A module is matched by file name regardless of case, directory or a left-out ".dll", and both
// loads give the same handle.
TEST_F(Ui, ProvidedModulesAreFoundByFileNameAndCountTheirLoads) {
    sim::win32::provide_module("extra.dll", {{"Function", &provided_function}});
    HMODULE a = LoadLibraryA("EXTRA");
    HMODULE b = LoadLibraryA("c:\\somewhere\\extra.dll");
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(sim::win32::module_loads("extra.dll"), 2);
    EXPECT_EQ(reinterpret_cast<void (*)()>(GetProcAddress(a, "Function")), &provided_function);
    EXPECT_EQ(GetProcAddress(a, "Missing"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    FreeLibrary(a);
    FreeLibrary(b);
    // Each FreeLibrary takes back one load. At zero the module is still provided; it stops being
    // loadable only after withdraw_module.
    EXPECT_EQ(sim::win32::module_loads("extra.dll"), 0);
    sim::win32::withdraw_module("extra.dll");
    EXPECT_EQ(LoadLibraryA("extra"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // The platform's own modules are there from the start.
    HMODULE ntdll = LoadLibraryA("ntdll");
    EXPECT_NE(GetProcAddress(ntdll, "RtlGetVersion"), nullptr);
    FreeLibrary(ntdll);
}

// The same key is opened twice with different rights, and the right is checked on the handle used,
// not on the key.
TEST_F(Ui, RegistryWritesNeedTheRightToSetValues) {
    sim::registry::machine_store().create_key("Machine\\Software\\Test");
    HKEY read = nullptr, write = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Test", 0, KEY_READ, &read), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Test", 0, KEY_WRITE, &write), ERROR_SUCCESS);
    const DWORD v = 7;
    // KEY_READ does not include KEY_SET_VALUE, so this write is refused; the same call through the
    // KEY_WRITE handle succeeds.
    EXPECT_EQ(RegSetValueExA(read, "V", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExA(write, "V", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), 4), ERROR_SUCCESS);
    // The length 5 counts the terminating zero, so the value read back is a complete string. It is
    // written through one handle and read through the other, which shows that both reach the same
    // key.
    EXPECT_EQ(RegSetValueExA(write, "S", 0, REG_SZ, reinterpret_cast<const BYTE *>("text"), 5), ERROR_SUCCESS);
    char text[16] = {};
    DWORD type = 0, size = sizeof(text);
    ASSERT_EQ(RegQueryValueExA(read, "S", nullptr, &type, reinterpret_cast<BYTE *>(text), &size), ERROR_SUCCESS);
    EXPECT_STREQ(text, "text");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    RegCloseKey(read);
    RegCloseKey(write);
}

}  // namespace
