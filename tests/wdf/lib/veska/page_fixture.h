// A K719 board as the device manager knows it (its device instance, hardware key and driver
// service with the driver file), and the device page opened on it in a property sheet.
#pragma once

#include <filesystem>
#include <memory>

#include "veska_fixture.h"

namespace veska_test {

// Describes one K719 board in the registry, together with its service and driver file, and opens
// the device page on it in a property sheet. SetUp installs the board; a test may then change its
// keys before open(), because the page is created there. The device list, device data and request
// are members since the sheet is built from them and they must last as long as it does. close()
// releases them, and TearDown calls it for a page left open.
inline constexpr char kInstance[] = "PCI\\VEN_1234&DEV_0719\\0";
inline constexpr char kEnumKey[] = "Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1234&DEV_0719\\0";
inline constexpr char kDeviceKey[] =
    "Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1234&DEV_0719\\0\\Device Parameters";
inline constexpr char kServiceKey[] = "Machine\\System\\CurrentControlSet\\Services\\morvek";
inline constexpr char kParameters[] = "Machine\\System\\CurrentControlSet\\Services\\morvek\\Parameters";

class Page : public Provider {
protected:
    void SetUp() override {
        Provider::SetUp();
        install_device();
    }
    void TearDown() override {
        // The page and device list go before the base fixture takes down what they were built on.
        close();
        Provider::TearDown();
    }

    void set_sz(const std::string &key, const char *name, const std::string &text) {
        store().create_key(key);
        store().set_value(key, name, sim::registry::Value::sz(sim::registry::widen(text)));
    }
    void set_dword(const std::string &key, const char *name, uint32_t v) {
        store().create_key(key);
        store().set_value(key, name, sim::registry::Value::dword(v));
    }
    std::optional<uint32_t> dword(const std::string &key, const char *name) {
        auto v = store().get_value(key, name);
        // A value of another type counts as missing, even if it has four bytes.
        if (!v || v->type != sim::registry::kDword || v->data.size() != 4) return std::nullopt;
        return v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) | (uint32_t{v->data[3]} << 24);
    }

    // The board: named "K719 CAN Interface (2)", served by the framework driver morvek 4.2.1.
    void install_device() {
        set_sz(kEnumKey, "DeviceDesc", "K719 CAN Interface");
        set_sz(kEnumKey, "FriendlyName", "K719 CAN Interface (2)");
        set_sz(kEnumKey, "Service", "morvek");
        set_sz(kEnumKey, "Driver", "{4D36E972-0000-0000-0000-000000000000}\\0007");
        set_dword(kDeviceKey, "BaseNet", 8);
        set_dword(kDeviceKey, "DevCapabilities", 0x780000A0);
        set_dword(kDeviceKey, "FailReasonCode", 0);
        store().create_key(kServiceKey);
        sim::registry::Value image = sim::registry::Value::sz(u"System32\\drivers\\morvek.sys");
        // The text is built as a plain string and only its type is changed, to the expandable kind
        // that ImagePath normally has.
        image.type = sim::registry::kExpandSz;
        store().set_value(kServiceKey, "ImagePath", image);
        store().create_key(std::string(kParameters) + "\\Wdf");
        // The file lies where ImagePath points, taken relative to the Windows directory.
        ASSERT_TRUE(sim::win32::write_versioned_file(
            sim::win32::windows_directory() / "System32" / "drivers" / "morvek.sys",
            {{"040904B0", {{"FileDescription", "CAN/LIN K719 Family Device Driver (KMDF/x64)"}, {"FileVersion", "4.2.1.0"}}}}));
    }

    // Opens the page (full or reduced) on the board.
    HWND open(bool full = true) {
        // Calling open() again without close() would overwrite this handle and lose the earlier
        // list.
        devices_ = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
        data_ = SP_DEVINFO_DATA{sizeof(SP_DEVINFO_DATA), {}, 0, 0};
        for (DWORD i = 0; SetupDiEnumDeviceInfo(devices_, i, &data_); ++i) {
            char id[256];
            // Stopping at the match leaves data_ on the board, which the request then points to.
            if (SetupDiGetDeviceInstanceIdA(devices_, &data_, id, sizeof(id), nullptr) && std::string(id) == kInstance)
                break;
        }
        // The request stores the address of data_, so a local variable would not do here.
        request_ = SP_PROPSHEETPAGE_REQUEST{sizeof(SP_PROPSHEETPAGE_REQUEST), SPPSR_ENUM_ADV_DEVICE_PROPERTIES, devices_, &data_};
        sheet_ = std::make_unique<sim::ui::PropertySheet>();
        if (full)
            EnumPropPages(&request_, sim::ui::PropertySheet::add_page, sheet_->lparam());
        else
            EnumPropPagesTempMon(&request_, sim::ui::PropertySheet::add_page, sheet_->lparam());
        page_ = sheet_->open(0);
        return page_;
    }
    void apply() { sheet_->apply(); }
    // The sheet goes first, while its device list is still valid. Clearing the handle makes a
    // second call harmless, as when a test closes the page and TearDown does so again.
    void close() {
        sheet_.reset();
        if (devices_) SetupDiDestroyDeviceInfoList(devices_);
        devices_ = nullptr;
        page_ = nullptr;
    }
    // The page keeps its context pointer in the window's user data, so this works only between
    // open() and close().
    DevicePageContext *context() { return reinterpret_cast<DevicePageContext *>(GetWindowLongPtrA(page_, GWLP_USERDATA)); }
    std::string text(int id) { return sim::ui::text(page_, id); }

    HDEVINFO devices_ = nullptr;
    SP_DEVINFO_DATA data_{};
    SP_PROPSHEETPAGE_REQUEST request_{};
    std::unique_ptr<sim::ui::PropertySheet> sheet_;
    HWND page_ = nullptr;
};

}  // namespace veska_test
