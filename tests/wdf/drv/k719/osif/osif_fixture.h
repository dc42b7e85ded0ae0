// A driver object and one card device for the OS layer's framework objects.
#pragma once

#include <gtest/gtest.h>

#include "driver_globals.h"
#include "k719_test/temp_machine.h"
#include "k719sim/kernel_control.h"
#include "k719sim/wdf_control.h"
#include "osif.h"

class OsifTest : public ::testing::Test {
protected:
    static NTSTATUS no_device_add(WDFDRIVER, PWDFDEVICE_INIT) { return STATUS_SUCCESS; }

    void SetUp() override {
        sim::kernel::reset();
        morvek_test::reset_driver_globals();
        UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\morvek");
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, no_device_add);
        ASSERT_EQ(WdfDriverCreate(&wdm_, &path, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver_), STATUS_SUCCESS);
        PWDFDEVICE_INIT init = sim::wdf::create_device_init(driver_, "Machine\\Enum\\PCI\\K719\\0");
        ASSERT_EQ(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device_), STATUS_SUCCESS);
        osif_parent_device = device_;
    }

    void TearDown() override {
        morvek_test::reset_driver_globals();
        WdfObjectDelete(device_);
        sim::wdf::unload_driver(driver_);
        sim::wdf::drain();
        sim::kernel::join_finished_system_threads();
        EXPECT_EQ(sim::wdf::live_objects(), 0);
    }

    k719_test::TempStateDir dir_;
    DRIVER_OBJECT wdm_{};
    WDFDRIVER driver_{};
    WDFDEVICE device_{};
};
