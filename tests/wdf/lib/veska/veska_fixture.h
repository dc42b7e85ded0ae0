// The provider in a test process: a fresh machine, the provider attached as the loader attaches
// it (its DllMain with its module's instance), and a person at the user interface.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include "k719_test/temp_machine.h"
#include "k719sim/registry_store.h"
#include "k719sim/ui_control.h"
#include "k719sim/win32_control.h"
#include "veska.h"

namespace veska_test {

inline HINSTANCE module() { return static_cast<HINSTANCE>(sim::win32::module_of(&g_veska)); }

inline void attach() { DllMain(module(), DLL_PROCESS_ATTACH, nullptr); }
inline void detach() { DllMain(module(), DLL_PROCESS_DETACH, nullptr); }

class Provider : public ::testing::Test {
protected:
    void SetUp() override {
        sim::ui::reset();
        sim::win32::clear_message_boxes();
        sim::win32::clear_debug_output();
        sim::win32::reset_devices();
        sim::win32::restore_platform_modules();
        attach();
    }
    void TearDown() override {
        detach();
        sim::win32::withdraw_module("telvo.dll");
        sim::win32::withdraw_module("telvo64.dll");
        sim::win32::restore_platform_modules();
        sim::win32::clear_failures();
        sim::win32::reset_os_version();
        sim::win32::set_composition_enabled(true);
        sim::ui::reset();
    }
    sim::registry::Store &store() { return sim::registry::machine_store(); }

    k719_test::TempStateDir dir_;
};

}  // namespace veska_test
