// The device query through the API library over the driver's dispatcher.
#include "machine_fixture.h"

namespace {

using veska_test::OnMachine;

TEST_F(OnMachine, QueryShowsWhatTheDriverReports) {
    install_telvo();
    layout_.cards[0].base_net = 8;
    ASSERT_TRUE(boot());
    qelcan_fixture::set_bitrate(8);
    DeviceInfoStrings info{};
    DevicePageContext context{};
    ASSERT_EQ(QueryDeviceInfo(8, &info, &context), 1);
    EXPECT_STREQ(info.driver_version, "4.2.1");
    EXPECT_STREQ(info.firmware_version, "1.0.C");
    EXPECT_STREQ(info.hardware_version, "1.0.F");
    EXPECT_STREQ(info.serial, "AB001234");
    EXPECT_EQ(context.driver_version, 0x4201);
    EXPECT_EQ(info.ports, 2);
    EXPECT_NE(info.features & CAN_FEATURE_FD, 0u);
    EXPECT_TRUE(sim::win32::message_boxes().empty());
    EXPECT_EQ(qelcan_fixture::nucleus_handles(8), 0u);  // the net was closed again
}

TEST_F(OnMachine, QueryOfANetWithoutBoardGivesZero) {
    install_telvo("telvo64.dll");
    ASSERT_TRUE(boot());
    DeviceInfoStrings info{};
    DevicePageContext context{};
    EXPECT_EQ(QueryDeviceInfo(0x40, &info, &context), 0);
    EXPECT_STREQ(info.driver_version, "n/a");
    EXPECT_STREQ(info.serial, "n/a");
}

TEST_F(OnMachine, BoardThatNeedsAFirmwareUpdateShowsVersionsAndTellsTheUser) {
    install_telvo();
    ASSERT_TRUE(boot());
    qelcan_fixture::set_compatibility(0, 1);
    qelcan_fixture::set_net_state(0, 1);  // the board layer marks the nets unusable
    DeviceInfoStrings info{};
    DevicePageContext context{};
    ASSERT_EQ(QueryDeviceInfo(0, &info, &context), 1);
    EXPECT_STREQ(info.driver_version, "4.2.1");
    EXPECT_STREQ(info.hardware_version, "1.0.F");
    EXPECT_STREQ(info.controller, "n/a");  // the net refuses what needs the firmware
    EXPECT_EQ(info.firmware_update, 1u);
    EXPECT_EQ(sim::win32::message_boxes().size(), 1u);
}

// The API library is taken from the machine's system directory or from beside the provider,
// never from wherever else the loader's search would find a file of its name.
class LibraryPlace : public OnMachine {
protected:
    void SetUp() override {
        OnMachine::SetUp();
        dir_ = sim::win32::system_directory().parent_path() / "elsewhere";
        std::filesystem::create_directories(dir_);
        ASSERT_TRUE(boot());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::current_path(cwd_, ec);
        OnMachine::TearDown();
    }
    std::filesystem::path place_telvo(const char *file = "telvo.dll") {
        std::filesystem::copy_file(veska_test::telvo_build(), dir_ / file,
                                   std::filesystem::copy_options::overwrite_existing);
        return dir_ / file;
    }
    std::filesystem::path dir_;
    std::filesystem::path cwd_ = std::filesystem::current_path();
};

TEST_F(LibraryPlace, BesideTheProvider) {
    place_telvo();
    // The provider's file lies in that directory too.
    HMODULE provider = LoadLibraryA(place_telvo("veska64.dll").string().c_str());
    ASSERT_NE(provider, nullptr);
    const HINSTANCE own = g_veska.module;
    g_veska.module = provider;
    DeviceInfoStrings info{};
    DevicePageContext context{};
    EXPECT_EQ(QueryDeviceInfo(0, &info, &context), 1);
    EXPECT_STREQ(info.driver_version, "4.2.1");
    g_veska.module = own;
    FreeLibrary(provider);
}

TEST_F(LibraryPlace, NotFromTheCurrentDirectory) {
    place_telvo();
    place_telvo("telvo64.dll");
    std::filesystem::current_path(dir_);
    DeviceInfoStrings info{};
    DevicePageContext context{};
    EXPECT_EQ(QueryDeviceInfo(0, &info, &context), 0) << "no library in the system directory or beside the provider";
    EXPECT_STREQ(info.driver_version, "n/a");
}

}  // namespace
