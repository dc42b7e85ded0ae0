// The device page of a board of the driver over the controller double, through the API library
// in the machine's system directory.
#include "card_fixture.h"
#include "machine_fixture.h"
#include "page_fixture.h"
#include "resource.h"

namespace {

// Runs the page against a booted machine with one simulated card. SetUp only prepares the system
// directory and the layout, so each test boots by itself and can still change driver state before
// the page opens.
class PageOnMachine : public veska_test::Page {
protected:
    void SetUp() override {
        Page::SetUp();
        std::filesystem::create_directories(sim::win32::system_directory());
        std::filesystem::copy_file(veska_test::telvo_build(), sim::win32::system_directory() / "telvo.dll");
        layout_.cards[0].base_net = 8;
        layout_.cards[0].serial = 0x12000042;
    }
    // The page closes while the driver still runs; only then does the machine shut down, and the
    // base fixture cleans up last.
    void TearDown() override {
        close();
        qelcan_fixture::shutdown();
        Page::TearDown();
    }
    qelcan_fixture::MachineLayout layout_;
};

TEST_F(PageOnMachine, ShowsWhatTheDriverReportsAndAppliesTheBaseNet) {
    ASSERT_TRUE(qelcan_fixture::boot(layout_));
    ASSERT_TRUE(open());
    EXPECT_EQ(text(IDC_DRIVER_VERSION), "4.2.1 (WDF)");
    EXPECT_EQ(text(IDC_FIRMWARE_VERSION), "1.0.C");
    EXPECT_EQ(text(IDC_HARDWARE_VERSION), "1.0.F");
    // The top byte 0x12 becomes the letters B and C, counting from A for 0, and the low 24 bits
    // 0x42 print as decimal 66, padded to six digits.
    EXPECT_EQ(text(IDC_SERIAL), "BC000066");
    EXPECT_EQ(text(IDC_PORTS), "(2/0 Ports)");
    EXPECT_TRUE(sim::ui::checked(page_, 1053));  // the first net is a CAN FD net
    EXPECT_TRUE(sim::ui::checked(page_, 1010));
    EXPECT_EQ(text(IDC_STATUS_LINE), "Device Info");
    // The page must release its handle once it has read the device, or it would keep net 8 in use.
    EXPECT_EQ(qelcan_fixture::nucleus_handles(8), 0u);

    sim::ui::type(page_, IDC_BASE_NET, "16");
    apply();
    EXPECT_EQ(dword(veska_test::kDeviceKey, "BaseNet"), 16u);
    EXPECT_EQ(dword(veska_test::kParameters, "NET1"), 16u);
}

TEST_F(PageOnMachine, ABoardThatNeedsAFirmwareUpdateSaysSo) {
    ASSERT_TRUE(qelcan_fixture::boot(layout_));
    qelcan_fixture::set_compatibility(0, 1);
    qelcan_fixture::set_net_state(8, 1);
    ASSERT_TRUE(open());
    EXPECT_EQ(text(IDC_DRIVER_VERSION), "4.2.1 (WDF)");
    EXPECT_EQ(text(IDC_STATUS_LINE), "!! FW Update Required !!");
    EXPECT_EQ(sim::win32::message_boxes().size(), 1u);
    EXPECT_EQ(sim::ui::control_colors(page_, IDC_STATUS_LINE).text, 0x00009Bu);
}

}  // namespace
