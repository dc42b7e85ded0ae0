// Version strings of files, the list of installed libraries, tooltips from the string table
// and the registry-editor opener.
#include <shellapi.h>

#include <filesystem>

#include "resource.h"
#include "veska_fixture.h"

namespace {

using sim::win32::VersionTableText;
namespace fs = std::filesystem;

// Checks the provider's services on a simulated machine: reading version strings, listing
// installed libraries, tooltips and opening the registry editor. Library tests first write
// versioned files into the simulated system directories, then call CollectLibraryVersions, which
// fills the globals g_libraries and g_own_version that the list and the assertions read. Tests
// that need windows run their body inside a modal dialog, whose procedure passes notifications on
// to the provider's handlers. The registry-editor tests add a key tree to the machine's store and
// compare what the simulated editor has selected.
class Services : public veska_test::Provider {
protected:
    void SetUp() override {
        Provider::SetUp();
        fs::create_directories(sim::win32::system_directory());
        fs::create_directories(sim::win32::wow64_directory());
    }
    static VersionTableText table(const char *translation, std::vector<std::pair<std::string, std::string>> strings) {
        return VersionTableText{translation, std::move(strings)};
    }
    static void library(const fs::path &dir, const char *file, const char *description, const char *version) {
        // A failed assertion here returns from this helper only; the test goes on and fails later
        // at the rows it expected. The translation 040904B0 is US English with the Unicode code
        // page.
        ASSERT_TRUE(sim::win32::write_versioned_file(
            dir / file, {table("040904B0", {{"FileDescription", description}, {"FileVersion", version}})}));
    }
    // Runs `body` inside the full device page's dialog made with a procedure that answers the
    // tooltips' and the list's questions.
    static void in_dialog(const std::function<void(HWND)> &body) {
        // The body has to be registered first, because DialogBoxParamA returns only once the
        // dialog has ended. host_proc never ends the dialog, so each body calls EndDialog itself.
        sim::ui::on_modal_dialog(body);
        DialogBoxParamA(g_veska.module, MAKEINTRESOURCEA(IDD_DEVICE_PAGE), nullptr, host_proc, 0);
    }
    // Stands in for the page's own procedure. NMHDR is the first member of both display-info
    // structures, so the same lparam can be read as the header first and, once the code is known,
    // as the full structure.
    static INT_PTR CALLBACK host_proc(HWND, UINT message, WPARAM, LPARAM lparam) {
        if (message != WM_NOTIFY) return FALSE;
        auto *header = reinterpret_cast<NMHDR *>(lparam);
        if (header->code == TTN_GETDISPINFOA) OnTooltipGetDispInfo(reinterpret_cast<NMTTDISPINFOA *>(lparam));
        if (header->code == LVN_GETDISPINFOA) OnLibraryGetDispInfo(reinterpret_cast<NMLVDISPINFOA *>(lparam));
        return TRUE;
    }
};

// Three translations overlap on purpose. FileDescription is in all of them and the last one wins,
// FileVersion survives from the second and CompanyName from the first, so a later table replaces
// only the strings it really has.
TEST_F(Services, LaterTranslationsWinAndMissingStringsStayAsTheCallerLeftThem) {
    const fs::path file = dir_.path() / "lib.dll";
    ASSERT_TRUE(sim::win32::write_versioned_file(
        file, {table("040904E4", {{"FileDescription", "first"}, {"CompanyName", "only here"}}),
               table("040904B0", {{"FileDescription", "second"}, {"FileVersion", "2, 0, 1, 0"}}),
               table("080004B0", {{"FileDescription", "third"}, {"ProductName", ""}})}));
    // Starts at a nonzero value so that the zero expected below proves the handle was written.
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
    ASSERT_GT(size, 0u);
    VersionStrings s;
    // Slot 6 belongs to ProductName, which the third table holds as an empty string. The preset
    // text would be lost if an empty string were copied like a real one.
    s.text[6] = "kept";
    ASSERT_EQ(ReadVersionStrings(file.c_str(), &s, size, &handle), 1);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(s.text[kFileDescription], "third");
    EXPECT_EQ(s.text[kFileVersion], "2, 0, 1, 0");
    EXPECT_EQ(s.text[0], "only here");
    EXPECT_EQ(s.text[6], "kept");  // an empty string counts as missing
    EXPECT_FALSE(s.present[6]);
    EXPECT_FALSE(s.present[3]);
}

// telvo.dll exists in both directories with different versions, so the expected rows show which
// directory each entry was read from. The remaining files are each unsuitable in one way and must
// not appear.
TEST_F(Services, LibrariesAreListedByTheDirectoryOfTheirWidth) {
    const fs::path sys = sim::win32::system_directory(), wow = sim::win32::wow64_directory();
    library(sys, "telvo.dll", "CAN API (x64)", "5, 1, 5, 0");
    library(sys, "telvo64.dll", "CAN API (x64)", "5, 1, 5, 0");
    library(sys, "vrid.dll", "only 64-bit here", "1, 0, 0, 0");  // a 32-bit row: not listed
    library(wow, "telvo.dll", "CAN API (x86)", "5, 1, 4, 0");
    library(wow, "praven64.dll", "in the wrong directory", "1, 0, 0, 0");
    ASSERT_TRUE(sim::win32::write_versioned_file(wow / "praven32.dll",
                                                 {table("040904B0", {{"FileVersion", "1, 2, 0, 0"}})}));  // no description
    ASSERT_TRUE(sim::win32::write_versioned_file(sys / "praven64.dll", {}));  // no version information at all
    // Collecting comes after all files are written and before the dialog opens, since the list
    // view shows what g_libraries holds by then.
    CollectLibraryVersions();

    in_dialog([](HWND dialog) {
        ASSERT_EQ(InitLibraryListView(dialog), 1);
        const auto columns = sim::ui::list_columns(dialog, IDC_LIBRARY_LIST);
        ASSERT_EQ(columns.size(), 3u);
        EXPECT_EQ(columns[0].text, "Filename");
        EXPECT_EQ(columns[0].width, 80);
        EXPECT_EQ(columns[1].text, "Description");
        EXPECT_EQ(columns[1].width, 225);
        EXPECT_EQ(columns[2].text, "Version");
        EXPECT_EQ(columns[2].width, 50);
        // The 32-bit telvo.dll carries 5, 1, 4, 0 from the WOW64 directory and the 64-bit one 5,
        // 1, 5, 0 from the system directory; swapped directories would exchange these two rows.
        EXPECT_EQ(sim::ui::list_rows(dialog, IDC_LIBRARY_LIST),
                  (std::vector<std::vector<std::string>>{{"telvo.dll", "CAN API (x86)", "5, 1, 4, 0"},
                                                         {"telvo.dll", "CAN API (x64)", "5, 1, 5, 0"},
                                                         {"telvo64.dll", "CAN API (x64)", "5, 1, 5, 0"}}));
        // The item data is the entry's index in g_libraries, not its position in the list: entry 1
        // was not found, so the three rows carry 0, 2 and 3. The display-info handler needs this
        // to find the right entry when rows are skipped.
        EXPECT_EQ(sim::ui::list_item_data(dialog, IDC_LIBRARY_LIST), (std::vector<LPARAM>{0, 2, 3}));
        EndDialog(dialog, IDOK);
    });
}

TEST_F(Services, OwnVersionTextComesFromTheProvidersFile) {
    // The provider's own module carries its version block: its file installed as veska64.dll.
    fs::copy_file("/proc/self/exe", sim::win32::system_directory() / "veska64.dll");
    CollectLibraryVersions();
    EXPECT_EQ(g_own_version, "V1.6.9");

    g_own_version.clear();
    library(sim::win32::system_directory(), "veska64.dll", "pages", "1.6.9.0");
    CollectLibraryVersions();
    EXPECT_EQ(g_own_version, "");
}

TEST_F(Services, NoThirtyTwoBitDirectoryListsOnlySixtyFourBitRows) {
    library(sim::win32::wow64_directory(), "telvo.dll", "x86", "1, 0, 0, 0");
    library(sim::win32::system_directory(), "telvo64.dll", "x64", "1, 0, 0, 0");
    // The WOW64 directory and its telvo.dll exist on disk, but the provider cannot learn the path.
    // Entry 0, the 32-bit telvo.dll, therefore stays unfound while entry 3, telvo64.dll in the
    // system directory, is still read.
    sim::win32::inject_failure("GetSystemWow64DirectoryA", ERROR_NOT_SUPPORTED, 6);
    CollectLibraryVersions();
    EXPECT_FALSE(g_libraries[0].found);
    EXPECT_TRUE(g_libraries[3].found);
}

// One control's expected tooltip. The text is compared only by its beginning, so the rest of a
// string may change without touching the table.
struct TipCase {
    int id;
    std::string title;
    int icon;
    int autopop;  // with a double-click time of 400 ms
    std::string text_start;
};

TEST_F(Services, TooltipTextsTitlesAndDisplayTimesComeFromTheStringTable) {
    // The display times depend on the double-click time, so it is fixed here: 4000, 8000 and 16000
    // ms are 10, 20 and 40 times 400 ms.
    sim::ui::set_double_click_time(400);
    const std::vector<TipCase> cases = {
        {1001, "Device Name", TTI_INFO, 4000, "Device name and the instance of the CAN adapter."},
        {1006, "Logical Net Number", TTI_INFO, 16000, "Configuration of the logical net number (0 - 255)"},
        {1016, "Smart Disconnect", TTI_INFO, 16000, "Enable/disable the 'Smart Disconnect' feature"},
        {1015, "Smart Disconnect", TTI_INFO, 8000, "Checked if the 'Smart Disconnect' mode"},
        {1003, "Info", TTI_INFO, 4000, "Displays the revision of libraries"},
        {1049, "Error Starting Driver", TTI_ERROR, 4000, "Double click to open event viewer with error details"},
        {1009, "", 0, 4000, ""},  // no string: empty text
    };
    in_dialog([&](HWND dialog) {
        for (const TipCase &c : cases) {
            // Adds the control id to failure messages, since all cases share the same assertions.
            SCOPED_TRACE(c.id);
            ASSERT_NE(AddControlTooltip(c.id, dialog), nullptr);
            auto tip = sim::ui::hover(dialog, c.id);
            ASSERT_TRUE(tip);
            EXPECT_EQ(tip->title, c.title);
            EXPECT_EQ(tip->icon, c.icon);
            EXPECT_EQ(tip->max_width, 200);
            EXPECT_EQ(tip->autopop_ms, c.autopop);
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // text begins with text_start.
            EXPECT_EQ(tip->text.rfind(c.text_start, 0), 0u) << tip->text;
            EXPECT_EQ(tip->tooltip_style, static_cast<DWORD>(WS_POPUP | TTS_BALLOON | TTS_ALWAYSTIP));
        }
        EndDialog(dialog, IDOK);
    });
}

// Windows sends no mouse input to a disabled control, and a group box lets the mouse through to
// what lies behind it. A tooltip bound to such a window would never show, so these get a rectangle
// in the dialog instead, visible as TTF_IDISHWND missing from the flags.
TEST_F(Services, DisabledControlsAndGroupBoxesGetATooltipOverTheirArea) {
    in_dialog([](HWND dialog) {
        // 1015 is a disabled capability box, 1024 a group box, 1001 a plain enabled text.
        for (int id : {1015, 1024, 1001}) ASSERT_NE(AddControlTooltip(id, dialog), nullptr);
        auto disabled = sim::ui::hover(dialog, 1015);
        ASSERT_TRUE(disabled);
        EXPECT_EQ(disabled->flags, static_cast<UINT>(TTF_SUBCLASS));
        EXPECT_EQ(disabled->title, "Smart Disconnect");
        auto group = sim::ui::hover(dialog, 1024);
        ASSERT_TRUE(group);
        EXPECT_EQ(group->flags, static_cast<UINT>(TTF_SUBCLASS));
        auto attached = sim::ui::hover(dialog, 1001);
        ASSERT_TRUE(attached);
        EXPECT_EQ(attached->flags, static_cast<UINT>(TTF_IDISHWND | TTF_SUBCLASS));

        // Id 0, a null dialog and an id without a control each give null instead of a tooltip.
        EXPECT_EQ(AddControlTooltip(0, dialog), nullptr);
        EXPECT_EQ(AddControlTooltip(1001, nullptr), nullptr);
        EXPECT_EQ(AddControlTooltip(1999, dialog), nullptr);
        // Makes creating the tooltip window fail for a control that would otherwise get one; the
        // call must give null and leave no tip behind.
        sim::ui::fail_create(TOOLTIPS_CLASSA);
        EXPECT_EQ(AddControlTooltip(1051, dialog), nullptr);
        EXPECT_FALSE(sim::ui::hover(dialog, 1051));
        EndDialog(dialog, IDOK);
    });
    EXPECT_EQ(sim::ui::windows(), 0u);  // the tooltips went with their dialog
}

class RegistryEditor : public Services {
protected:
    void SetUp() override {
        Services::SetUp();
        // The tree holds near misses along the path: PCIIDE beside PCI, ControlSet001 beside
        // CurrentControlSet, and two instances below the same device. A walk that matched prefixes
        // or took the first child would end at the wrong key. The Regedit key is where LastKey is
        // stored.
        for (const char *k : {"Machine\\SAM", "Machine\\Software\\Classes", "Machine\\System\\ControlSet001",
                              "Machine\\System\\CurrentControlSet\\Control\\Class",
                              "Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1234&DEV_0719\\0",
                              "Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1234&DEV_0719\\1",
                              "Machine\\System\\CurrentControlSet\\Enum\\PCIIDE",
                              "Machine\\System\\CurrentControlSet\\Services\\morvek",
                              "User\\Software\\Microsoft\\Windows\\CurrentVersion\\Applets\\Regedit"})
            store().create_key(k);
    }
    // Ends in instance 1, the second of the siblings, and starts at the root key without the
    // Computer prefix that the editor's selection shows.
    static constexpr const char *kPath = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1234&DEV_0719\\1";
};

// With no editor open, the path is handed over through the LastKey value, which the registry
// editor reads when it starts and opens at.
TEST_F(RegistryEditor, StartsTheEditorAtTheKeyWhenNoneRuns) {
    EXPECT_EQ(OpenRegEditAtKey(kPath), 0);
    ASSERT_TRUE(sim::ui::regedit_running());
    EXPECT_EQ(sim::ui::regedit_selection(), std::string("Computer\\") + kPath);
    auto last = store().get_value("User\\Software\\Microsoft\\Windows\\CurrentVersion\\Applets\\Regedit", "LastKey");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->type, static_cast<uint32_t>(REG_SZ));
    ASSERT_EQ(sim::ui::launches().size(), 1u);
    EXPECT_EQ(sim::ui::launches()[0].file, "regedit.exe");
    EXPECT_EQ(sim::ui::launches()[0].verb, "open");
    EXPECT_EQ(sim::ui::launches()[0].show, SW_SHOWNORMAL);
}

TEST_F(RegistryEditor, DrivesARunningEditorThroughItsTree) {
    // The test starts this editor itself, so the single launch counted at the end is this one.
    ShellExecuteA(nullptr, "open", "regedit.exe", nullptr, nullptr, SW_SHOWNORMAL);
    ASSERT_TRUE(sim::ui::regedit_running());
    // Taken once the editor is running, so that the count differs afterwards only by what
    // OpenRegEditAtKey leaves open.
    const size_t handles = sim::win32::open_handles();
    EXPECT_EQ(OpenRegEditAtKey("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\morvek"), 0);
    EXPECT_EQ(sim::ui::regedit_selection(),
              "Computer\\HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\morvek");
    // The second call starts from a tree already opened at another key, so moving on from an
    // earlier selection is covered too.
    EXPECT_EQ(OpenRegEditAtKey(kPath), 0);
    EXPECT_EQ(sim::ui::regedit_selection(), std::string("Computer\\") + kPath);
    EXPECT_EQ(sim::win32::open_handles(), handles);  // the process handle was closed
    EXPECT_EQ(sim::ui::launches().size(), 1u);      // no second editor
}

TEST_F(RegistryEditor, AnEditorThatCannotStartGivesMinusOne) {
    sim::ui::set_regedit_installed(false);
    EXPECT_EQ(OpenRegEditAtKey(kPath), -1);
    EXPECT_FALSE(sim::ui::regedit_running());
}

}  // namespace
