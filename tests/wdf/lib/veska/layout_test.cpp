// Every dialog of the provider, laid out as the dialog manager lays it out, in each state the
// pages show: no two controls on top of each other (a group box and what lies inside its frame
// aside), nothing on a group box's frame or caption or outside the dialog, and every text fits its
// control.
#include <cfgmgr32.h>
#include <shlobj.h>

#include <fstream>

#include "fake_telvo.h"
#include "k719sim/ui_screen.h"
#include "page_fixture.h"
#include "resource.h"

namespace {

using veska_test::kDeviceKey;

std::string listed(const std::vector<sim::ui::LayoutFault> &faults) {
    std::string out;
    for (const auto &f : faults) out += "\n  " + f.text;
    return out;
}

class Layout : public veska_test::Page {
protected:
    void SetUp() override {
        Page::SetUp();
        fake_telvo::reset();
        fake_telvo::provide();
    }

    // The page in the state, then the settings dialog it opens; each dialog without faults.
    void check(const std::string &state, bool full) {
        SCOPED_TRACE(state + (full ? " (dialog 101)" : " (dialog 102)"));
        ASSERT_TRUE(open(full));
        const auto faults = sim::ui::layout_faults(page_);
        EXPECT_TRUE(faults.empty()) << listed(faults);
        EXPECT_FALSE(sim::ui::render_svg(page_).empty());
        if (full) {
            bool opened = false;
            sim::win32::queue_message_box_answer(IDOK);
            sim::ui::on_modal_dialog([&](HWND settings) {
                opened = true;
                const auto settings_faults = sim::ui::layout_faults(settings);
                EXPECT_TRUE(settings_faults.empty()) << "dialog 103:" << listed(settings_faults);
            });
            sim::ui::click(page_, IDC_SETTINGS_BUTTON);
            EXPECT_TRUE(opened);
        }
        close();
    }

    void check_both(const std::string &state) {
        check(state, true);
        check(state, false);
    }
};

TEST_F(Layout, BoardWithoutLin) { check_both("two CAN nets, every feature"); }

TEST_F(Layout, BoardWithLin) {
    fake_telvo::answers().info.net_count = 5;
    fake_telvo::answers().info.lin_count = 1;
    fake_telvo::answers().info.features = 0x301FFFFA;
    check_both("four CAN nets and a LIN net, every feature");
}

TEST_F(Layout, FailedStart) {
    set_dword(kDeviceKey, "FailReasonCode", 0x0B00);
    check_both("failed driver start");
}

TEST_F(Layout, NoLibrary) {
    sim::win32::withdraw_module("telvo.dll");
    check_both("no API library");
}

TEST_F(Layout, FirmwareUpdateAndHardwareStatus) {
    fake_telvo::answers().serial_result = TELVO_INVALID_FIRMWARE;
    check_both("firmware update required");
    fake_telvo::reset();
    fake_telvo::answers().status.board_status = 1;
    check_both("hardware status");
}

TEST_F(Layout, DeviceNotReady) {
    sim::win32::set_device_status(veska_test::kInstance, DN_HAS_PROBLEM, CM_PROB_FAILED_START);
    check_both("device with a problem");
}

TEST_F(Layout, WithoutBaseNet) {
    store().delete_value(kDeviceKey, "BaseNet");
    check_both("no base net");
}

TEST_F(Layout, ConfigurationToolAndBusTypes) {
    char folder[MAX_PATH];
    ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, folder, CSIDL_PROGRAM_FILES_COMMONX86, TRUE));
    std::filesystem::create_directories(sim::win32::host_path(std::string(folder) + "\\QEL"));
    { std::ofstream(sim::win32::host_path(std::string(folder) + "\\QEL\\k719cfg.exe")) << "tool"; }
    set_sz(kDeviceKey, "ConfigTool", "k719cfg.exe");
    for (uint32_t bus : {3u, 5u, 9u}) {
        set_dword(kDeviceKey, "BusTypeID", bus);
        check_both("configuration tool, bus type " + std::to_string(bus));
    }
}

TEST_F(Layout, OldDriverWithoutSettings) {
    fake_telvo::answers().status.drv_version = 0x2608;
    set_dword(kDeviceKey, "DevCapabilities", 0);
    check_both("old driver offering no setting");
}

}  // namespace
