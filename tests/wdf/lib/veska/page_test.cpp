// The device page over a library with set answers: what it shows, what it edits and what it
// writes when the sheet applies.
#include <cfgmgr32.h>
#include <shlobj.h>

#include <algorithm>
#include <fstream>

#include "fake_telvo.h"
#include "page_fixture.h"
#include "resource.h"

namespace {

using veska_test::kDeviceKey;
using veska_test::kEnumKey;
using veska_test::kParameters;

// Every test starts from the default answers with the fake library in place. The page asks the
// library while it opens, so a test must change answers and registry values before open(), or
// close the page and open it again.
class DevicePage : public veska_test::Page {
protected:
    void SetUp() override {
        Page::SetUp();
        fake_telvo::reset();
        fake_telvo::provide();
    }
};

TEST_F(DevicePage, ShowsTheBoardsIdentityVersionsAndCapabilities) {
    ASSERT_TRUE(open());
    EXPECT_EQ(text(IDC_DEVICE_NAME), "K719 CAN Interface (2)");
    EXPECT_EQ(text(IDC_DRIVER_VERSION), "4.2.1 (WDF)");
    EXPECT_EQ(text(IDC_FIRMWARE_VERSION), "2.0.3");
    EXPECT_EQ(text(IDC_HARDWARE_VERSION), "1.0.5");
    EXPECT_EQ(text(IDC_SERIAL), "AB001234");
    EXPECT_EQ(text(IDC_TS_FREQUENCY), "80 MHz (HW)");
    EXPECT_EQ(text(IDC_CONTROLLER), "qel ACC @ 80 MHz");
    EXPECT_EQ(text(IDC_BASE_NET), "8");
    EXPECT_EQ(text(IDC_PORTS), "(2/0 Ports)");
    EXPECT_TRUE(sim::ui::visible(page_, IDC_PORTS));
    EXPECT_EQ(text(IDC_STATUS_LINE), "Device Info");
    EXPECT_EQ(sim::ui::font(page_, IDC_OWN_VERSION), g_veska.small_font);
    EXPECT_FALSE(sim::ui::visible(page_, IDC_CONFIG_TOOL_BUTTON));
    // The page opens the library on the board's base net, the same 8 that the edit shows.
    EXPECT_EQ(fake_telvo::answers().open_args[0], 8u);
    // Smart Disconnect and the latch position are offered by the driver's capabilities.
    EXPECT_TRUE(sim::ui::enabled(page_, IDC_SMART_DISCONNECT));
    EXPECT_TRUE(sim::ui::enabled(page_, IDC_SMART_DISCONNECT_LABEL));
    EXPECT_FALSE(sim::ui::checked(page_, IDC_SMART_DISCONNECT));
    EXPECT_TRUE(sim::ui::checked(page_, IDC_LATCH_EOF));
    EXPECT_TRUE(sim::ui::enabled(page_, IDC_LATCH_SOF));
    // The up-down control limits the arrows to 0..255.
    auto updown = sim::ui::updown_of(page_, IDC_BASE_NET);
    ASSERT_TRUE(updown);
    EXPECT_EQ(updown->id, IDC_BASE_NET_UPDOWN);
    EXPECT_EQ(updown->lower, 0);
    EXPECT_EQ(updown->upper, 255);
    EXPECT_EQ(updown->style, 0x50800027u);
    EXPECT_EQ(sim::ui::resource_id(sim::ui::image(page_, IDC_SETTINGS_BUTTON)), IDB_SETTINGS);
    EXPECT_EQ(sim::ui::resource_id(sim::ui::image(page_, IDC_CONFIG_TOOL_BUTTON)), IDB_CONFIG_TOOL);
    EXPECT_EQ(context()->instance_number, 2);
    // This is the device's place below the Class key, the device setup GUID followed by its own
    // subkey. The registry editor test below expects the same path.
    EXPECT_STREQ(context()->driver_key_name, "{4D36E972-0000-0000-0000-000000000000}\\0007");
    EXPECT_STREQ(context()->device_instance_id, veska_test::kInstance);
    EXPECT_STREQ(context()->driver_file_version, "4.2.1.0");
    EXPECT_EQ(context()->framework, 1u);
}

// One feature bit with the control ids of the check box it ticks and the label it enables.
struct CapabilityCase {
    uint32_t features;
    int box, label;
};

// Sets one bit at a time and looks at the controls of every case, so a bit that ticks a wrong box
// or leaves a second one ticked is caught. The page is reopened for each bit.
TEST_F(DevicePage, EachFeatureBitChecksItsBoxAndEnablesItsLabel) {
    const std::vector<CapabilityCase> cases = {
        {0x2, 1010, 1025},      {0x8, 1044, 1042},      {0x10, 1011, 1029},     {0x20, 1013, 1030},
        {0x40, 1014, 1031},     {0x80, 1015, 1032},     {0x100, 1041, 1037},    {0x200, 1026, 1034},
        {0x400, 1020, 1033},    {0x800, 1027, 1035},    {0x1000, 1040, 1036},   {0x2000, 1048, 1047},
        {0x4000, 1043, 1039},   {0x8000, 1053, 1052},   {0x10000, 1021, 1057},  {0x20000, 1061, 1056},
        {0x40000, 1063, 1058},  {0x80000, 1064, 1059}, {0x100000, 1064, 1059}, {0x10000000, 1068, 1067},
        {0x20000000, 1066, 1065}};
    for (const CapabilityCase &c : cases) {
        SCOPED_TRACE(c.features);
        fake_telvo::answers().info.features = c.features;
        ASSERT_TRUE(open());
        for (const CapabilityCase &other : cases) {
            // Compares the box and not the bit, because 0x80000 and 0x100000 share box 1064 and
            // label 1059. With either bit set, both rows must count as a match.
            const bool mine = other.box == c.box;
            EXPECT_EQ(sim::ui::checked(page_, other.box), mine) << other.box;
            EXPECT_EQ(sim::ui::enabled(page_, other.label), mine) << other.label;
            // The boxes only display a capability, so they stay disabled even when ticked; just
            // the label changes its enabled state.
            EXPECT_FALSE(sim::ui::enabled(page_, other.box));
        }
        // No feature bit in the table belongs to box 1062. It follows the LIN count, which is
        // tried separately below.
        EXPECT_FALSE(sim::ui::checked(page_, 1062));
        close();
    }
    fake_telvo::answers().info.features = 0;
    fake_telvo::answers().info.lin_count = 1;
    // The net count includes the LIN nets: 3 nets with 1 LIN leave 2 CAN nets, shown as 2/1.
    // Features are 0 here, so the LIN box can't have been ticked by a bit.
    fake_telvo::answers().info.net_count = 3;
    ASSERT_TRUE(open());
    EXPECT_TRUE(sim::ui::checked(page_, 1062));
    EXPECT_TRUE(sim::ui::enabled(page_, 1060));
    EXPECT_EQ(text(IDC_PORTS), "(2/1 Ports)");
}

TEST_F(DevicePage, SoftwareTimestampsAndAMissingFrequency) {
    // The mark after the frequency follows the stored capabilities and not the library's answer:
    // the fake still reports 80 MHz, but HW turns into SW.
    set_dword(kDeviceKey, "DevCapabilities", 0x78000080);
    ASSERT_TRUE(open());
    EXPECT_EQ(text(IDC_TS_FREQUENCY), "80 MHz (SW)");
    close();
    // When the frequency query fails, the text is a bare n/a without the HW or SW mark, even
    // though the stored capabilities are still there.
    fake_telvo::answers().freq_result = TELVO_INVALID_PARAMETER;
    ASSERT_TRUE(open());
    EXPECT_EQ(text(IDC_TS_FREQUENCY), "n/a");
}

TEST_F(DevicePage, WithoutTheLibraryTheTextsAreNa) {
    sim::win32::withdraw_module("telvo.dll");
    ASSERT_TRUE(open());
    // The framework mark does not depend on the library, so it stays even when the version before
    // it is unknown.
    EXPECT_EQ(text(IDC_DRIVER_VERSION), "n/a (WDF)");
    EXPECT_EQ(text(IDC_FIRMWARE_VERSION), "n/a");
    EXPECT_EQ(text(IDC_SERIAL), "n/a");
    EXPECT_EQ(text(IDC_TS_FREQUENCY), "n/a");
    EXPECT_EQ(text(IDC_CONTROLLER), "n/a");
    // Without a net count there is nothing to put in the ports text, so the control is hidden
    // instead of showing n/a.
    EXPECT_FALSE(sim::ui::visible(page_, IDC_PORTS));
}

TEST_F(DevicePage, ADeviceWithAProblemIsNotAsked) {
    // The device status is looked at before the library is used. A device with a problem must lead
    // to no open at all, which the count of 0 proves, and the fields get placeholders instead of
    // n/a.
    sim::win32::set_device_status(veska_test::kInstance, DN_HAS_PROBLEM, CM_PROB_FAILED_START);
    ASSERT_TRUE(open());
    EXPECT_EQ(fake_telvo::answers().opens, 0);
    EXPECT_EQ(text(IDC_FIRMWARE_VERSION), "---");
    EXPECT_EQ(text(IDC_HARDWARE_VERSION), "---");
    EXPECT_EQ(text(IDC_SERIAL), "Device not ready");
    EXPECT_EQ(text(IDC_TS_FREQUENCY), "Device not ready");
    EXPECT_EQ(text(IDC_CONTROLLER), "Device not ready");
    EXPECT_EQ(text(IDC_DRIVER_VERSION), "4.2.1.0");  // the driver file's version, without a framework mark
}

TEST_F(DevicePage, FailedStartIsShownInDarkRedAndOpensTheEventViewer) {
    // The code is shown as two hexadecimal bytes, high byte first: 0x0B00 gives 0b.00, and 0x613
    // in the next test gives 06.13.
    set_dword(kDeviceKey, "FailReasonCode", 0x0B00);
    ASSERT_TRUE(open());
    EXPECT_EQ(text(IDC_STATUS_LINE), "! Failed driver start (0b.00) !");
    EXPECT_EQ(sim::ui::font(page_, IDC_STATUS_LINE), g_veska.large_font);
    // A COLORREF keeps red in its low byte, so 0x00009B is red 155 with no green or blue.
    EXPECT_EQ(sim::ui::control_colors(page_, IDC_STATUS_LINE).text, 0x00009Bu);
    auto tip = sim::ui::hover(page_, IDC_STATUS_LINE);
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->title, "Error Starting Driver");
    sim::ui::double_click(page_, IDC_STATUS_LINE);
    ASSERT_EQ(sim::ui::launches().size(), 1u);
    EXPECT_EQ(sim::ui::launches()[0].file, "eventvwr.exe");
    // The filter names the device's service as the event provider, so the viewer opens the System
    // log with just this driver's entries.
    EXPECT_EQ(sim::ui::launches()[0].parameters, "/c:System /f:\"*[System[Provider[@Name='morvek']]]\"");
}

// Goes through the causes one by one. Each step sets the former cause back before the next open,
// so only a single cause can explain the text.
TEST_F(DevicePage, StatusLineTexts) {
    set_dword(kDeviceKey, "FailReasonCode", 0x613);
    ASSERT_TRUE(open());
    EXPECT_EQ(text(IDC_STATUS_LINE), "! Failed driver start (06.13) !");
    close();
    set_dword(kDeviceKey, "FailReasonCode", 0);
    // The firmware message is drawn from the result of the serial number query; no version numbers
    // are compared for it here.
    fake_telvo::answers().serial_result = TELVO_INVALID_FIRMWARE;
    ASSERT_TRUE(open());
    EXPECT_EQ(text(IDC_STATUS_LINE), "!! FW Update Required !!");
    close();
    fake_telvo::answers().serial_result = TELVO_SUCCESS;
    fake_telvo::answers().status.board_status = 1;
    ASSERT_TRUE(open());
    EXPECT_EQ(text(IDC_STATUS_LINE), "!! Hardware status: 1 !!");
}

// With no failure to explain, a plain double click does nothing and the line keeps the normal
// window text colour. Holding left Ctrl and left Alt opens the viewer all the same.
TEST_F(DevicePage, WithoutAFailureTheEventViewerNeedsLeftCtrlAndAlt) {
    ASSERT_TRUE(open());
    sim::ui::double_click(page_, IDC_STATUS_LINE);
    EXPECT_TRUE(sim::ui::launches().empty());
    EXPECT_EQ(sim::ui::control_colors(page_, IDC_STATUS_LINE).text, GetSysColor(COLOR_WINDOWTEXT));
    sim::ui::hold_keys({VK_LCONTROL, VK_LMENU});
    sim::ui::double_click(page_, IDC_STATUS_LINE);
    EXPECT_EQ(sim::ui::launches().size(), 1u);
}

TEST_F(DevicePage, AServiceNameThatWouldChangeTheViewersFilterOpensNothing) {
    // The service name is placed inside a quoted string of the viewer's filter. The quote and
    // brackets in this one would end that string early and add a condition of their own.
    set_sz(kEnumKey, "Service", "morvek']] or *[x['");
    // A failure code is set so that the double click would normally launch the viewer; only the
    // service name can be what stops it.
    set_dword(kDeviceKey, "FailReasonCode", 0x0B00);
    ASSERT_TRUE(open());
    sim::ui::double_click(page_, IDC_STATUS_LINE);
    EXPECT_TRUE(sim::ui::launches().empty());
}

TEST_F(DevicePage, NoBaseNetAndNoNetValueShowsNoDeviceInformation) {
    store().delete_value(kDeviceKey, "BaseNet");
    ASSERT_TRUE(open());
    // With neither BaseNet nor NET1 there is no net to open, so the library is not asked and the
    // device fields stay empty. The library list is filled regardless, as it does not need a
    // device.
    EXPECT_EQ(fake_telvo::answers().opens, 0);
    EXPECT_EQ(text(IDC_SERIAL), "");
    EXPECT_EQ(text(IDC_STATUS_LINE), "Device Info");
    EXPECT_FALSE(sim::ui::enabled(page_, IDC_SMART_DISCONNECT));
    EXPECT_FALSE(sim::ui::checked(page_, 1010));
    EXPECT_FALSE(sim::ui::list_columns(page_, IDC_LIBRARY_LIST).empty());
    // The edit holds what the up-down control put there; applying writes that.
    EXPECT_EQ(text(IDC_BASE_NET), "1");
    apply();
    // Applying stores the shown 1 in both places, so a board without a net gets one even though
    // the user typed nothing.
    EXPECT_EQ(dword(kDeviceKey, "BaseNet"), 1u);
    EXPECT_EQ(dword(kParameters, "NET1"), 1u);
    // An empty edit writes nothing.
    store().delete_value(kDeviceKey, "BaseNet");
    // BaseNet was removed just before, so any write by the second apply would show up as a value
    // again.
    sim::ui::type(page_, IDC_BASE_NET, "");
    apply();
    EXPECT_FALSE(dword(kDeviceKey, "BaseNet"));
}

TEST_F(DevicePage, TheInstancesNetValueStandsInForAMissingBaseNet) {
    store().delete_value(kDeviceKey, "BaseNet");
    set_dword(kParameters, "NET1", 0x118);  // low 8 bits
    ASSERT_TRUE(open());
    // 0x118 is 280, and its low 8 bits are 0x18, which is 24. That net is used both for the edit
    // and for opening the library.
    EXPECT_EQ(text(IDC_BASE_NET), "24");
    EXPECT_EQ(fake_telvo::answers().open_args[0], 24u);
}

// The NET value's name uses the instance number less one, so "(2)" gives NET1. A name without a
// number yields instance 0, for which no NET value may be touched.
TEST_F(DevicePage, ANameWithoutInstanceNumberNeitherReadsNorWritesANetValue) {
    set_sz(kEnumKey, "FriendlyName", "K719 CAN Interface");
    store().delete_value(kDeviceKey, "BaseNet");
    // The two decoys catch both ways of getting the name wrong: using 0 directly gives NET0, and
    // subtracting one from an unsigned 0 wraps to NET4294967295. If either were read, the library
    // would be opened.
    set_dword(kParameters, "NET0", 5);
    set_dword(kParameters, "NET4294967295", 6);
    ASSERT_TRUE(open());
    EXPECT_EQ(context()->instance_number, 0);
    EXPECT_EQ(fake_telvo::answers().opens, 0);
    sim::ui::type(page_, IDC_BASE_NET, "16");
    apply();
    EXPECT_EQ(dword(kDeviceKey, "BaseNet"), 16u);
    // Goes through all parameter values: a name that begins with NET must be one of the two
    // decoys, so apply can't have created another. BaseNet itself is still written, as it needs no
    // instance number.
    for (const auto &[name, value] : store().values(kParameters))
        EXPECT_TRUE(name.rfind("NET", 0) != 0 || name == "NET0" || name == "NET4294967295") << name;
    EXPECT_EQ(dword(kParameters, "NET0"), 5u);
}

TEST_F(DevicePage, ApplyWritesTheEditedValuesUnchecked) {
    // These four values have no control that the test touches. They must come back from apply
    // exactly as they were stored, which shows that saving does not reset them.
    set_dword(kParameters, "TraceMask", 0x80000003);
    set_dword(kParameters, "SystemThreadPrio", 20);
    set_dword(kParameters, "LowLatencyTimer", 10000);
    set_dword(kDeviceKey, "SmartSuspend", 3);
    ASSERT_TRUE(open());
    // 300 lies above the up-down control's limit of 255. The limit holds for the arrows only, so a
    // typed number reaches the registry as it is, in BaseNet and in NET1.
    sim::ui::type(page_, IDC_BASE_NET, "300");
    sim::ui::click(page_, IDC_SMART_DISCONNECT);
    sim::ui::click(page_, IDC_LATCH_SOF);
    // The two latch positions exclude each other: choosing SOF clears EOF.
    EXPECT_FALSE(sim::ui::checked(page_, IDC_LATCH_EOF));
    EXPECT_TRUE(store().get_value(kDeviceKey, "ModeTimestamp") == std::nullopt);  // nothing before apply
    // The sheet collects one answer for each page, so a single PSNRET_NOERROR means that the one
    // page accepted the apply.
    EXPECT_EQ(sheet_->apply(), (std::vector<LONG_PTR>{PSNRET_NOERROR}));
    EXPECT_EQ(dword(kDeviceKey, "BaseNet"), 300u);
    EXPECT_EQ(dword(kParameters, "NET1"), 300u);
    EXPECT_EQ(dword(kDeviceKey, "SmartDisconnect"), 1u);
    // SOF is stored as 1 and EOF as 0. Going back to EOF below writes 0 and does not delete the
    // value.
    EXPECT_EQ(dword(kDeviceKey, "ModeTimestamp"), 1u);
    EXPECT_EQ(dword(kDeviceKey, "SmartSuspend"), 3u);
    EXPECT_EQ(dword(kParameters, "TraceMask"), 0x80000003u);
    EXPECT_EQ(dword(kParameters, "SystemThreadPrio"), 20u);
    EXPECT_EQ(dword(kParameters, "LowLatencyTimer"), 10000u);
    EXPECT_FALSE(dword(kParameters, "TxInhibitTime"));  // not offered by this driver
    sim::ui::click(page_, IDC_LATCH_EOF);
    apply();
    EXPECT_EQ(dword(kDeviceKey, "ModeTimestamp"), 0u);
}

TEST_F(DevicePage, AnOldDriverKeepsItsTraceMask) {
    fake_telvo::answers().status.drv_version = 0x2608;
    set_dword(kParameters, "TraceMask", 0x20);
    ASSERT_TRUE(open());
    // The mask is changed in the page's record itself, so a write by apply would be seen. For
    // driver version 0x2608 the stored 0x20 has to survive.
    context()->trace_mask = 0xFFFFFFFF;
    apply();
    EXPECT_EQ(dword(kParameters, "TraceMask"), 0x20u);
}

TEST_F(DevicePage, TheReducedPageKeepsTheValuesItDoesNotShow) {
    set_dword(kDeviceKey, "SmartDisconnect", 1);
    set_dword(kDeviceKey, "ModeTimestamp", 0);
    set_dword(kDeviceKey, "BusTypeID", 3);
    // The reduced dialog lacks the Smart Disconnect and latch controls. If apply took missing
    // controls for cleared ones, the stored 1 would turn into 0.
    ASSERT_TRUE(open(false));
    EXPECT_EQ(text(IDC_BUS_TYPE), "USB");
    EXPECT_EQ(sim::ui::resource_id(sim::ui::icon(page_, IDC_DEVICE_ICON)), IDI_BUS_USB);
    sim::ui::type(page_, IDC_BASE_NET, "12");
    apply();
    EXPECT_EQ(dword(kDeviceKey, "BaseNet"), 12u);
    EXPECT_EQ(dword(kDeviceKey, "SmartDisconnect"), 1u);
    EXPECT_EQ(dword(kDeviceKey, "ModeTimestamp"), 0u);
    // Nothing stored: nothing is written for them either.
    store().delete_value(kDeviceKey, "SmartDisconnect");
    store().delete_value(kDeviceKey, "ModeTimestamp");
    close();
    // The page is opened anew with both values gone. Apply must tell a value that was absent from
    // one that was 0, or it would create entries nobody chose.
    ASSERT_TRUE(open(false));
    apply();
    EXPECT_FALSE(dword(kDeviceKey, "SmartDisconnect"));
    EXPECT_FALSE(dword(kDeviceKey, "ModeTimestamp"));
}

// An id may share an icon with another, as XMC does with PCI, and an id without a name, such as 9,
// falls back to Unknown with the general device icon.
TEST_F(DevicePage, BusTypes) {
    struct Bus {
        uint32_t id;
        const char *name;
        int icon;
    };
    for (const Bus &b : {Bus{0, "PCI", IDI_BUS_PCI}, Bus{2, "LPT", IDI_BUS_LPT}, Bus{8, "XMC", IDI_BUS_PCI},
                         Bus{9, "Unknown", IDI_DEVICE}}) {
        SCOPED_TRACE(b.id);
        set_dword(kDeviceKey, "BusTypeID", b.id);
        ASSERT_TRUE(open(false));
        EXPECT_EQ(text(IDC_BUS_TYPE), b.name);
        EXPECT_EQ(sim::ui::resource_id(sim::ui::icon(page_, IDC_DEVICE_ICON)), b.icon);
        close();
    }
    set_dword(kDeviceKey, "BusTypeID", 3);
    ASSERT_TRUE(open(true));  // the full page has no bus-type text: only the icon changes
    EXPECT_EQ(sim::ui::resource_id(sim::ui::icon(page_, IDC_DEVICE_ICON)), IDI_BUS_USB);
}

// The cases pin two exact edges: the offer begins at 0x2608, after 0x2607, and ends at 0x3000,
// after 0x2FFF. It is still off at 0x3105 and on again at 0x4002.
TEST_F(DevicePage, SmartSuspendIsNotOfferedForSomeDriverVersions) {
    struct Case {
        uint16_t driver;
        bool offered;
    };
    sim::win32::set_os_version(VER_PLATFORM_WIN32_NT, 10, 0, 19045);
    // The provider reads the system version when it attaches, so the version set above takes
    // effect only after a detach and a new attach.
    veska_test::detach();
    veska_test::attach();
    for (const Case &c : {Case{0x2607, false}, Case{0x3105, false}, Case{0x2608, true}, Case{0x4002, true},
                          Case{0x3000, false}, Case{0x2FFF, true}}) {
        SCOPED_TRACE(c.driver);
        fake_telvo::answers().status.drv_version = c.driver;
        ASSERT_TRUE(open());
        // The offer shows as bit 0x40000000 of the record's capabilities, whose other bits don't
        // matter here.
        EXPECT_EQ((context()->dev_capabilities & 0x40000000u) != 0, c.offered);
        close();
    }
}

TEST_F(DevicePage, ColoursOfTheTexts) {
    ASSERT_TRUE(open());
    for (int id : {1001, 1004, 1007, 1008, 1012, 1017, 1028}) {
        auto c = sim::ui::control_colors(page_, id);
        // With red in the low byte of a COLORREF, 0xFF0000 is pure blue.
        EXPECT_EQ(c.text, 0xFF0000u) << id;
        EXPECT_EQ(c.background, g_veska.background);
        // The null brush paints nothing, so the dialog's own background shows behind the text.
        EXPECT_TRUE(sim::ui::is_stock(c.brush, NULL_BRUSH));
    }
    auto group = sim::ui::control_colors(page_, IDC_VERSION_GROUP);
    EXPECT_TRUE(sim::ui::is_stock(group.brush, NULL_BRUSH));
    EXPECT_EQ(group.bk_mode, OPAQUE);
    EXPECT_EQ(sim::ui::control_colors(page_, IDC_PORTS).bk_mode, TRANSPARENT);  // style bit 1
    auto icon = sim::ui::control_colors(page_, IDC_DEVICE_ICON);
    EXPECT_EQ(icon.brush, g_veska.background_brush);
    // The icon has no text, so its handler returns just the background brush and leaves the text
    // colour alone.
    EXPECT_FALSE(icon.text_set);
    auto dialog = sim::ui::dialog_colors(page_);
    EXPECT_EQ(dialog.brush, g_veska.background_brush);
    EXPECT_EQ(dialog.background, g_veska.background);
}

TEST_F(DevicePage, ControlsWithAStringHaveATooltip) {
    ASSERT_TRUE(open());
    const auto ids = sim::ui::tooltip_ids(page_);
    for (int id : {1001, 1003, 1004, 1006, 1007, 1008, 1010, 1015, 1016, 1045, 1054, 1055, 1068})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    // A tooltip on the status line exists only when there is a status to explain, as in the failed
    // start test above.
    EXPECT_EQ(std::find(ids.begin(), ids.end(), IDC_STATUS_LINE), ids.end());  // no status text
    // Windows sends no mouse messages to a disabled window, so the tip of a greyed box has to work
    // without the box's help.
    auto tip = sim::ui::hover(page_, 1010);  // a disabled capability box
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->title, "29-Bit CAN IDs");
}

TEST_F(DevicePage, LibraryListAndOwnVersion) {
    std::filesystem::create_directories(sim::win32::system_directory());
    // The running test program serves as the file veska64.dll. The list checked below holds the
    // API library alone, so this file must not appear in it.
    std::filesystem::copy_file("/proc/self/exe", sim::win32::system_directory() / "veska64.dll");
    ASSERT_TRUE(sim::win32::write_versioned_file(sim::win32::system_directory() / "telvo64.dll",
                                                 {{"040904B0", {{"FileDescription", "CAN API"}, {"FileVersion", "5, 1, 5, 0"}}}}));
    ASSERT_TRUE(open());
    EXPECT_EQ(text(IDC_OWN_VERSION), "V1.6.9");
    EXPECT_EQ(sim::ui::list_rows(page_, IDC_LIBRARY_LIST),
              (std::vector<std::vector<std::string>>{{"telvo64.dll", "CAN API", "5, 1, 5, 0"}}));
}

// The page opens the settings dialog only after a warning has been answered with OK. The callback
// runs when the dialog appears, and the flag tells whether it ever did.
TEST_F(DevicePage, SettingsButtonAsksFirstAndOpensTheDriverSettings) {
    ASSERT_TRUE(open());
    bool opened = false;
    sim::ui::on_modal_dialog([&](HWND dialog) {
        opened = true;
        char caption[64] = {};
        GetWindowTextA(dialog, caption, sizeof(caption));
        EXPECT_STREQ(caption, "CAN Driver / System Configuration");
        EXPECT_EQ(GetParent(dialog), page_);
    });
    sim::ui::click(page_, IDC_SETTINGS_BUTTON);  // the box's preset answer is Cancel
    EXPECT_FALSE(opened);
    auto boxes = sim::win32::message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Change CAN Driver and System Settings ...");
    // The second button, Cancel, is the default, so pressing Enter without reading does not lead
    // on to system-wide settings.
    EXPECT_EQ(boxes[0].type, static_cast<uint32_t>(MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2));
    EXPECT_EQ(boxes[0].text,
              "Changing parameters in following dialog has a system-wide effect and may have a negative impact on the "
              "overall system performance.\n\nDo you want to continue ?");
    // The queued answer is taken by the next box, so the same click now gets past the warning.
    sim::win32::queue_message_box_answer(IDOK);
    sim::ui::click(page_, IDC_SETTINGS_BUTTON);
    EXPECT_TRUE(opened);
}

// The registry holds just a file name; the page looks for it in the QEL folder below the 32-bit
// common program files and shows the button only if the tool is found there.
TEST_F(DevicePage, ConfigurationToolInTheCommonFolder) {
    char folder[MAX_PATH];
    ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, folder, CSIDL_PROGRAM_FILES_COMMONX86, TRUE));
    const std::string tool = std::string(folder) + "\\QEL\\k719cfg.exe";
    // Windows paths are mapped to a directory of the test host, where the folder and the tool file
    // must really exist.
    std::filesystem::create_directories(sim::win32::host_path(std::string(folder) + "\\QEL"));
    { std::ofstream(sim::win32::host_path(tool)) << "tool"; }
    set_sz(kDeviceKey, "ConfigTool", "k719cfg.exe");
    ASSERT_TRUE(open());
    EXPECT_TRUE(sim::ui::visible(page_, IDC_CONFIG_TOOL_BUTTON));
    sim::ui::click(page_, IDC_CONFIG_TOOL_BUTTON);
    ASSERT_EQ(sim::ui::launches().size(), 1u);
    EXPECT_EQ(sim::ui::launches()[0].file, tool);
    close();

    // The first name climbs out of the folder, the second has no file, and the third is relative
    // to a drive's current directory. Each must hide the button and leave the stored path empty.
    for (const char *bad : {"..\\..\\Windows\\notepad.exe", "missing.exe", "C:k719cfg.exe"}) {
        set_sz(kDeviceKey, "ConfigTool", bad);
        ASSERT_TRUE(open());
        EXPECT_FALSE(sim::ui::visible(page_, IDC_CONFIG_TOOL_BUTTON)) << bad;
        EXPECT_STREQ(context()->config_tool_path, "");
        close();
    }
    // Now the name is good and the file exists, but the system can't name the common folder. No
    // path can be built, so the button stays hidden.
    sim::ui::set_special_folder(CSIDL_PROGRAM_FILES_COMMONX86, std::nullopt);
    set_sz(kDeviceKey, "ConfigTool", "k719cfg.exe");
    ASSERT_TRUE(open());
    EXPECT_FALSE(sim::ui::visible(page_, IDC_CONFIG_TOOL_BUTTON));
}

TEST_F(DevicePage, IconDoubleClickOpensTheRegistryEditorAtTheKeyTheHeldKeysChoose) {
    // The editor remembers its last position in LastKey below this key, and the page writes the
    // wanted path there before starting it.
    store().create_key("User\\Software\\Microsoft\\Windows\\CurrentVersion\\Applets\\Regedit");
    ASSERT_TRUE(open());
    struct Case {
        std::vector<int> keys;
        std::string path;
    };
    // Left Alt with left Shift leads to the driver's Class key, left Alt alone to the device's
    // Enum key, and left Shift alone to the service key.
    const std::vector<Case> cases = {
        {{VK_LMENU, VK_LSHIFT},
         "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Class\\{4D36E972-0000-0000-0000-000000000000}\\0007"},
        {{VK_LMENU}, "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1234&DEV_0719\\0"},
        {{VK_LSHIFT}, "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\morvek"},
    };
    for (const Case &c : cases) {
        // Each case starts with no editor open, so that the double click has to set the position
        // afresh.
        sim::ui::close_regedit();
        sim::ui::hold_keys(c.keys);
        sim::ui::double_click(page_, IDC_DEVICE_ICON);
        auto last = store().get_value("User\\Software\\Microsoft\\Windows\\CurrentVersion\\Applets\\Regedit", "LastKey");
        ASSERT_TRUE(last);
        EXPECT_EQ(*last, sim::registry::Value::sz(sim::registry::widen("Computer\\" + c.path)));
    }
    sim::ui::close_regedit();
    // Launches of the earlier cases are dropped, so the empty list speaks for the right Alt key
    // alone.
    sim::ui::clear_launches();
    sim::ui::hold_keys({VK_RMENU});  // only the left keys count
    sim::ui::double_click(page_, IDC_DEVICE_ICON);
    EXPECT_TRUE(sim::ui::launches().empty());
}

// A device change refreshes the page in place, but only in part: versions, the serial number and
// some boxes follow the new answers, while others keep what was read at opening.
TEST_F(DevicePage, DeviceChangeRefreshesTheVersionsAndSomeBoxes) {
    fake_telvo::answers().info.features = 0;
    ASSERT_TRUE(open());
    EXPECT_FALSE(sim::ui::checked(page_, 1010));
    fake_telvo::answers().info.features = 0x2 | 0x20 | 0x8000;
    fake_telvo::answers().serial = 0x02000001;
    fake_telvo::answers().status.board_status = 1;
    set_dword(kDeviceKey, "SmartDisconnect", 1);
    SendMessageA(page_, WM_DEVICECHANGE, 7, 0);
    EXPECT_TRUE(sim::ui::checked(page_, 1010));
    EXPECT_TRUE(sim::ui::checked(page_, 1013));
    // Bit 0x8000 is set in the new answer and would tick this box on a fresh open, so it shows
    // where the refresh stops.
    EXPECT_FALSE(sim::ui::checked(page_, 1053));  // not one of the refreshed boxes
    EXPECT_TRUE(sim::ui::checked(page_, IDC_SMART_DISCONNECT));
    // The top byte 0x02 gives A for 0 and C for 2; the low 24 bits give 000001.
    EXPECT_EQ(text(IDC_SERIAL), "AC000001");
    // A board status of 1 would give a hardware status message on opening; the refresh does not
    // recompute this line.
    EXPECT_EQ(text(IDC_STATUS_LINE), "Device Info");  // the status line stays
    // A device that stops clears nothing.
    sim::win32::set_device_status(veska_test::kInstance, DN_HAS_PROBLEM, CM_PROB_FAILED_START);
    SendMessageA(page_, WM_DEVICECHANGE, 7, 0);
    EXPECT_EQ(text(IDC_SERIAL), "Device not ready");
    // The serial text changes to the placeholder, but the ticked boxes keep the last known state.
    EXPECT_TRUE(sim::ui::checked(page_, 1010));
}

}  // namespace
