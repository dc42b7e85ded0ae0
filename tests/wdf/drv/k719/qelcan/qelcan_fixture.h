// Driver start in a fresh machine: registry values are set in the store before DriverEntry.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "driver_globals.h"
#include "k719_test/temp_machine.h"
#include "k719sim/kernel_control.h"
#include "k719sim/registry_store.h"
#include "k719sim/wdf_control.h"
#include "osif.h"
#include "qelcan_entry.h"

inline constexpr const char *kServiceKey = "Machine\\System\\CurrentControlSet\\Services\\morvek";
inline constexpr const char *kParametersKey = "Machine\\System\\CurrentControlSet\\Services\\morvek\\Parameters";

class DriverStart : public ::testing::Test {
protected:
    void SetUp() override {
        sim::kernel::reset();
        morvek_test::reset_driver_globals();
    }

    void TearDown() override {
        if (driver_) unload();
        sim::wdf::drain();
    }

    void set_parameter(const char *name, sim::registry::Value v) {
        sim::registry::machine_store().create_key(kParametersKey);
        sim::registry::machine_store().set_value(kParametersKey, name, v);
    }

    NTSTATUS start() {
        UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\morvek");
        NTSTATUS status = DriverEntry(&wdm_, &path);
        driver_ = NT_SUCCESS(status) ? WdfGetDriver() : nullptr;
        return status;
    }

    void unload() {
        sim::wdf::unload_driver(driver_);
        driver_ = nullptr;
    }

    k719_test::TempStateDir dir_;
    sim::kernel::DebugCapture out_;
    DRIVER_OBJECT wdm_{};
    WDFDRIVER driver_{};
};
