// The provider's attach and detach (shared fonts, bitmaps, background) and the two page-adding
// exports with the lifetime of the page's record.
#include "resource.h"
#include "veska_fixture.h"

namespace {

using veska_test::Provider;

// Shared by the requests, so a test can compare its address with the pointer that arrives in the
// page's record.
SP_DEVINFO_DATA g_data{sizeof(SP_DEVINFO_DATA), {}, 1, 0};

// Builds a request for the advanced property pages. Passing a null pointer makes one without
// device data.
SP_PROPSHEETPAGE_REQUEST request(PSP_DEVINFO_DATA data = &g_data) {
    return SP_PROPSHEETPAGE_REQUEST{sizeof(SP_PROPSHEETPAGE_REQUEST), SPPSR_ENUM_ADV_DEVICE_PROPERTIES, nullptr, data};
}

// The provider is already attached when a test begins, so the shared objects exist before the
// first line here. The object count shows that detach gives back all five and also clears the
// handles.
TEST_F(Provider, AttachMakesTheSharedFontsAndBitmapsAndDetachDeletesThem) {
    auto large = sim::ui::font_view(g_veska.large_font);
    auto small = sim::ui::font_view(g_veska.small_font);
    ASSERT_TRUE(large && small);
    EXPECT_EQ(large->face, "Arial");
    EXPECT_EQ(large->height, 16);
    EXPECT_EQ(small->height, 10);
    EXPECT_EQ(large->weight, FW_DONTCARE);
    EXPECT_EQ(large->charset, 0u);
    EXPECT_EQ(large->pitch_family, static_cast<DWORD>(FF_SWISS));
    EXPECT_EQ(sim::ui::resource_id(g_veska.settings_bitmap), IDB_SETTINGS);
    EXPECT_EQ(sim::ui::resource_id(g_veska.config_tool_bitmap), IDB_CONFIG_TOOL);
    EXPECT_EQ(g_veska.module, veska_test::module());
    EXPECT_EQ(sim::ui::gdi_objects(), 5u);  // two fonts, two bitmaps, the brush

    veska_test::detach();
    EXPECT_EQ(sim::ui::gdi_objects(), 0u);
    EXPECT_EQ(g_veska.large_font, nullptr);
    EXPECT_EQ(g_veska.background_brush, nullptr);
    veska_test::detach();  // nothing left to delete
    // Attaches again to leave the provider as the test found it.
    veska_test::attach();
}

// One system setup with the expected background. The colour member is a system colour index such
// as COLOR_MENU, not a colour value.
struct BackgroundCase {
    const char *name;
    uint32_t os_major;
    int dwm;  // 1 composition on, 0 off, -1 library missing, -2 function missing
    bool version_fails;
    int colour;
};

class Background : public Provider, public ::testing::WithParamInterface<BackgroundCase> {};

TEST_P(Background, FollowsTheSystemVersionAndDesktopComposition) {
    const BackgroundCase &c = GetParam();
    // The three candidates get different colours, so that equal defaults can't hide a wrong
    // choice.
    sim::ui::set_sys_color(COLOR_MENU, 0x0000AA);
    sim::ui::set_sys_color(COLOR_WINDOW, 0x00BB00);
    sim::ui::set_sys_color(COLOR_BTNFACE, 0xCC0000);
    // The background is chosen during attach. The provider must therefore be detached first, the
    // system changed in between, and attached last.
    veska_test::detach();
    sim::win32::set_os_version(VER_PLATFORM_WIN32_NT, c.os_major, 0, 1000);
    sim::win32::set_composition_enabled(c.dwm == 1);
    if (c.dwm == -1) sim::win32::withdraw_module("dwmapi.dll");
    // The module is present but exports nothing, so loading works and looking up the function
    // fails.
    if (c.dwm == -2) sim::win32::provide_module("dwmapi.dll", {});
    if (c.version_fails) sim::win32::inject_failure("RtlGetVersion", 0xC0000001u);
    veska_test::attach();

    // A failed version query leaves the major version at 0, which then counts as an old system.
    EXPECT_EQ(g_veska.os_major, c.version_fails ? 0u : c.os_major);
    EXPECT_EQ(g_veska.background, GetSysColor(c.colour));
    EXPECT_EQ(sim::ui::brush_color(g_veska.background_brush), GetSysColor(c.colour));
    // Each module that attach loads for its questions has to be freed again, or the counts would
    // stay above 0.
    EXPECT_EQ(sim::win32::module_loads("dwmapi.dll"), 0);  // released after the question
    EXPECT_EQ(sim::win32::module_loads("ntdll.dll"), 0);
}

// Version 5 and an unknown version give the menu colour without regard to composition. From the
// tested version 6 on, composition decides: window colour when on, button face when it is off or
// can't be asked.
INSTANTIATE_TEST_SUITE_P(
    Cases, Background,
    ::testing::Values(BackgroundCase{"composition", 10, 1, false, COLOR_WINDOW},
                      BackgroundCase{"no_composition", 6, 0, false, COLOR_BTNFACE},
                      BackgroundCase{"no_dwmapi", 10, -1, false, COLOR_BTNFACE},
                      BackgroundCase{"no_function", 10, -2, false, COLOR_BTNFACE},
                      BackgroundCase{"old_system", 5, 1, false, COLOR_MENU},
                      BackgroundCase{"version_unknown", 10, 1, true, COLOR_MENU}),
    [](const auto &info) { return std::string(info.param.name); });

// Here the exports answer FALSE, unlike the failures further down, because a request without a
// device gives them nothing to show. A null request is refused in the same way.
TEST_F(Provider, RequestWithoutDeviceDataAddsNoPage) {
    sim::ui::PropertySheet sheet;
    auto req = request(nullptr);
    EXPECT_FALSE(EnumPropPages(&req, sim::ui::PropertySheet::add_page, sheet.lparam()));
    EXPECT_FALSE(EnumPropPagesTempMon(&req, sim::ui::PropertySheet::add_page, sheet.lparam()));
    EXPECT_FALSE(EnumPropPages(nullptr, sim::ui::PropertySheet::add_page, sheet.lparam()));
    EXPECT_EQ(sheet.pages(), 0u);
    EXPECT_EQ(sim::ui::property_pages(), 0u);
}

TEST_F(Provider, EachExportAddsOnePageWithItsDialog) {
    sim::ui::PropertySheet sheet;
    auto req = request();
    // The counter is compared with its earlier value. Only the full page's export initialises the
    // common controls; the reduced one leaves the count unchanged.
    const size_t init_before = sim::ui::common_controls_initialised();
    ASSERT_TRUE(EnumPropPagesTempMon(&req, sim::ui::PropertySheet::add_page, sheet.lparam()));
    EXPECT_EQ(sim::ui::common_controls_initialised(), init_before);
    ASSERT_TRUE(EnumPropPages(&req, sim::ui::PropertySheet::add_page, sheet.lparam()));
    EXPECT_EQ(sim::ui::common_controls_initialised(), init_before + 1);
    ASSERT_EQ(sheet.pages(), 2u);

    // Pages open by the order in which they were added, so index 0 is the reduced page and 1 the
    // full one.
    HWND reduced = sheet.open(0), full = sheet.open(1);
    ASSERT_TRUE(reduced && full);
    EXPECT_TRUE(sim::ui::exists(reduced, IDC_BUS_TYPE));
    EXPECT_FALSE(sim::ui::exists(reduced, IDC_SETTINGS_BUTTON));
    EXPECT_FALSE(sim::ui::exists(full, IDC_BUS_TYPE));
    EXPECT_TRUE(sim::ui::exists(full, IDC_SETTINGS_BUTTON));
    // The page's record reaches the page procedure with the request's device data.
    auto *context = reinterpret_cast<DevicePageContext *>(GetWindowLongPtrA(full, GWLP_USERDATA));
    ASSERT_NE(context, nullptr);
    // The record holds the caller's pointer itself, not a copy, so the device data must outlive
    // the page.
    EXPECT_EQ(context->device_info_data, &g_data);
    sheet.close();
    EXPECT_EQ(sim::ui::property_pages(), 0u);
}

// A page that the sheet refuses, or that has no callback to take it, is still owned by the export,
// which must destroy it. Destroying it releases the record, so the export must not free that a
// second time.
TEST_F(Provider, RefusedPageIsDestroyedAndItsRecordReleasedOnce) {
    sim::ui::PropertySheet sheet;
    sheet.refuse_pages(true);
    auto req = request();
    EXPECT_TRUE(EnumPropPages(&req, sim::ui::PropertySheet::add_page, sheet.lparam()));
    EXPECT_TRUE(EnumPropPages(&req, nullptr, 0));
    EXPECT_EQ(sheet.pages(), 0u);
    EXPECT_EQ(sim::ui::property_pages(), 0u);  // the record went with the page (a leak or double free shows under ASan)
}

// Tries both points of failure, making the page and allocating memory. The export answers TRUE in
// either case, and no page may be left behind.
TEST_F(Provider, PageThatCannotBeMadeOrHasNoMemoryStillAnswersTrue) {
    sim::ui::PropertySheet sheet;
    auto req = request();
    sim::ui::fail_create("CreatePropertySheetPageA");
    EXPECT_TRUE(EnumPropPages(&req, sim::ui::PropertySheet::add_page, sheet.lparam()));
    sim::win32::inject_failure("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(EnumPropPages(&req, sim::ui::PropertySheet::add_page, sheet.lparam()));
    EXPECT_EQ(sheet.pages(), 0u);
    EXPECT_EQ(sim::ui::property_pages(), 0u);
}

TEST_F(Provider, PageCallbackReleasesOnlyOnRelease) {
    // The record comes from LocalAlloc because the callback frees it on release. From then on the
    // test must neither use nor free it.
    auto *context = static_cast<DevicePageContext *>(LocalAlloc(LPTR, sizeof(DevicePageContext)));
    PROPSHEETPAGEA page{};
    page.lParam = reinterpret_cast<LPARAM>(context);
    EXPECT_EQ(PropPageCallback(nullptr, PSPCB_ADDREF, &page), 1u);
    EXPECT_EQ(PropPageCallback(nullptr, PSPCB_CREATE, &page), 1u);
    EXPECT_EQ(page.lParam, reinterpret_cast<LPARAM>(context));
    EXPECT_EQ(PropPageCallback(nullptr, PSPCB_RELEASE, &page), 1u);
    // The page is reused with an empty lParam, since the old pointer is no longer valid after the
    // release.
    page.lParam = 0;
    EXPECT_EQ(PropPageCallback(nullptr, PSPCB_RELEASE, &page), 1u);  // no record: nothing to free
}

}  // namespace

#include <dlfcn.h>

namespace {

// Loads the built library as a separate module and looks names up by string, so the result depends
// on what it exports and not on what this program links.
TEST(ProviderLibrary, ExportsTheThreeEntriesAndNothingElse) {
    void *library = dlopen(VESKA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char *name : {"EnumPropPages", "EnumPropPagesTempMon", "CreateCanDeviceName"})
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    // These are internal functions and names of the simulated platform. With a handle, dlsym also
    // searches the library's dependencies, so a null result rules them out there too.
    for (const char *name : {"DllMain", "QueryDeviceInfo", "DevicePageDlgProc", "CreateFontA", "LoadLibraryA"})
        EXPECT_EQ(dlsym(library, name), nullptr) << name;
    // Left loaded: the library's own platform keeps its tables for the life of the process.
}

}  // namespace
