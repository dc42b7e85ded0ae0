// The settings that k719-devmgr changes through the provider's dialogs, each through the controls a
// person would use: the base net, Smart Disconnect and the timestamp latch position on the device
// page; the trace mask, the low-latency timer, the thread priority and Smart Suspend in the driver
// settings dialog that the page's button opens.
#pragma once

#include <windows.h>

#include <string>

#include "command_line.h"

namespace devmgr {

bool known_setting(const std::string &name);
std::string setting_names();
// True for a setting of the driver settings dialog, false for one of the page.
bool in_settings_dialog(const std::string &name);
// Makes the change with the dialog's controls; an error text when the dialog does not offer the
// setting (its control missing or disabled) or the value is not one it can show.
std::string change_on_page(HWND page, const Change &change);
std::string change_in_settings(HWND dialog, const Change &change);
// What the driver will make of an applied value when it differs from it (empty when it takes it
// as it is): the page writes a base net as typed, and the driver limits it when it starts.
std::string driver_takes(const Change &change);

}  // namespace devmgr
