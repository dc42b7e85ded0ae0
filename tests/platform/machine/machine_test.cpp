// The simulated machine: booting on the first device open, devices that the configuration adds,
// shutdown and a second boot.
#include <gtest/gtest.h>

#include "k719_test/temp_machine.h"
#include "k719sim/io_bridge.h"
#include "k719sim/io_control.h"
#include "k719sim/machine.h"
#include "k719sim/wdf_control.h"

namespace {

// Shared between the tests and test_driver_entry, which is a plain function and cannot capture a
// test's locals.
int g_entries = 0;
NTSTATUS g_entry_status = STATUS_SUCCESS;
std::u16string g_registry_path;

// Creates nothing. Devices in these tests come from the configuration's add_devices callback.
NTSTATUS no_device_add(WDFDRIVER, PWDFDEVICE_INIT) { return STATUS_SUCCESS; }

NTSTATUS test_driver_entry(PDRIVER_OBJECT wdm, PUNICODE_STRING path) {
    ++g_entries;
    // Length counts bytes, so 10 bytes make 5 characters. The text is copied because the tests
    // read it after the entry has returned.
    g_registry_path.assign(reinterpret_cast<const char16_t *>(path->Buffer), path->Length / sizeof(WCHAR));
    // A start that is told to fail has been counted but returns before a driver object is created.
    if (!NT_SUCCESS(g_entry_status)) return g_entry_status;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, no_device_add);
    return WdfDriverCreate(wdm, path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_entries = 0;
        g_entry_status = STATUS_SUCCESS;
    }
    // Runs before dir_ is destroyed, so the state directory outlives the machine that uses it.
    void TearDown() override { sim::machine::uninstall(); }
    static int32_t open(sim::io::File **file) { return sim::io::open_file(u"\\??\\CAN0\\0", 0xC0000000u, file); }
    k719_test::TempStateDir dir_;
};

TEST_F(MachineTest, StartsItsDriverOnceAndAgainAfterAShutdown) {
    sim::machine::Config config;
    config.driver_entry = test_driver_entry;
    WDFDRIVER seen = nullptr;
    // The callback writes to a local of the test, which must stay alive for as long as the machine
    // can boot with this configuration.
    config.add_devices = [&](WDFDRIVER driver) { seen = driver; };
    sim::machine::install(config);
    // Installing only stores the configuration; the driver starts at boot.
    EXPECT_FALSE(sim::machine::running());
    ASSERT_EQ(sim::machine::boot(), STATUS_SUCCESS);
    EXPECT_TRUE(sim::machine::running());
    EXPECT_EQ(g_entries, 1);
    EXPECT_EQ(g_registry_path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\morvek");
    EXPECT_NE(seen, nullptr);
    EXPECT_EQ(sim::machine::driver(), seen);
    EXPECT_EQ(sim::machine::boot(), STATUS_SUCCESS);
    EXPECT_EQ(g_entries, 1) << "a running machine does not boot again";
    sim::machine::shutdown();
    EXPECT_FALSE(sim::machine::running());
    EXPECT_EQ(sim::machine::driver(), nullptr);
    // No new install is needed: the configuration survives a shutdown, and the driver's entry runs
    // a second time.
    ASSERT_EQ(sim::machine::boot(), STATUS_SUCCESS);
    EXPECT_EQ(g_entries, 2);
}

TEST_F(MachineTest, AddedDevicesWorkUntilTheShutdownRemovesThem) {
    sim::machine::Config config;
    config.driver_entry = test_driver_entry;
    WDFDEVICE device = nullptr;
    config.add_devices = [&](WDFDRIVER driver) {
        PWDFDEVICE_INIT init = sim::wdf::create_device_init(driver, "Machine\\Enum\\TEST\\MACHINE\\1");
        // A failed ASSERT inside the lambda leaves only the lambda, so the test checks the device
        // again after boot.
        ASSERT_EQ(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device), STATUS_SUCCESS);
        // Hands the device to the machine, which then removes it at shutdown.
        sim::machine::adopt_device(device);
    };
    sim::machine::install(config);
    ASSERT_EQ(sim::machine::boot(), STATUS_SUCCESS);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(sim::io::device_working(device));
    // Counted while the device and the driver both exist, as the level that the shutdown has to
    // get below.
    const long objects = sim::wdf::live_objects();
    sim::machine::shutdown();
    EXPECT_LT(sim::wdf::live_objects(), objects) << "the device and the driver were deleted";
}

TEST_F(MachineTest, AFailedDriverStartLeavesTheMachineWithoutADriver) {
    g_entry_status = STATUS_INSUFFICIENT_RESOURCES;
    sim::machine::Config config;
    config.driver_entry = test_driver_entry;
    bool asked = false;
    // The callback is asked even when the driver failed to start, and then gets a null driver, so
    // such a callback must cope with null.
    config.add_devices = [&](WDFDRIVER driver) {
        asked = true;
        EXPECT_EQ(driver, nullptr);
    };
    sim::machine::install(config);
    EXPECT_EQ(sim::machine::boot(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(asked);
    EXPECT_EQ(sim::machine::driver(), nullptr);
}

TEST_F(MachineTest, WithoutADriverTheMachineHasNoDevices) {
    sim::machine::install(sim::machine::Config{});
    // A missing driver entry is no error, unlike an entry that returns a failure.
    EXPECT_EQ(sim::machine::boot(), STATUS_SUCCESS);
    sim::io::File *file = nullptr;
    EXPECT_EQ(open(&file), static_cast<int32_t>(0xC000003A)) << "no link: path not found";
}

}  // namespace
