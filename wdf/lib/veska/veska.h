// The property-page provider's own records and functions, shared by its source files.
#pragma once

#include <windows.h>
#include <commctrl.h>
#include <prsht.h>
#include <setupapi.h>
#include <wingdi.h>
#include <winuser.h>

#include <array>
#include <cstdint>
#include <string>

#define VESKA_EXPORT extern "C" __attribute__((visibility("default")))

// A function looked up by name, as the type it has.
template <typename F>
F proc_as(FARPROC p) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

// ---- Library-wide state (dll_main.cpp) --------------------------------------------------------
// Written at process attach and detach only; pages and dialogs read it.
struct VeskaGlobals {
    HINSTANCE module;
    DWORD os_major;
    HFONT large_font;
    HFONT small_font;
    HBITMAP settings_bitmap;     // 107
    HBITMAP config_tool_bitmap;  // 106
    COLORREF background;
    HBRUSH background_brush;
};
extern VeskaGlobals g_veska;

VESKA_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
bool GetOsVersion(OSVERSIONINFOEXW *version, HMODULE ntdll);

// ---- Pages (prop_pages.cpp, device_page.cpp) ---------------------------------------------------
struct DevicePageContext {
    HDEVINFO device_info_set;
    PSP_DEVINFO_DATA device_info_data;
    char driver_image_path[256];
    char service_name[256];
    char device_instance_id[256];
    char driver_key_name[256];
    char config_tool_path[260];
    char driver_file_version[32];
    uint32_t dev_capabilities;
    uint32_t trace_mask;
    uint32_t low_latency_timer;
    uint32_t system_thread_prio;
    uint32_t smart_suspend;
    uint32_t tx_inhibit_time;
    int32_t instance_number;
    uint32_t status_shown;
    uint32_t framework;
    uint16_t driver_version;
};

// DevCapabilities bits that the pages use.
inline constexpr uint32_t kCapHwTimestamps = 0x00000020;
inline constexpr uint32_t kCapSmartDisconnect = 0x00000080;
inline constexpr uint32_t kCapTxInhibit = 0x04000000;
inline constexpr uint32_t kCapThreadPrio = 0x08000000;
inline constexpr uint32_t kCapLowLatency = 0x10000000;
inline constexpr uint32_t kCapModeTimestamp = 0x20000000;
inline constexpr uint32_t kCapSmartSuspend = 0x40000000;

VESKA_EXPORT BOOL WINAPI EnumPropPages(PSP_PROPSHEETPAGE_REQUEST request, LPFNADDPROPSHEETPAGE add_page, LPARAM lparam);
VESKA_EXPORT BOOL WINAPI EnumPropPagesTempMon(PSP_PROPSHEETPAGE_REQUEST request, LPFNADDPROPSHEETPAGE add_page,
                                             LPARAM lparam);
UINT CALLBACK PropPageCallback(HWND window, UINT message, LPPROPSHEETPAGEA page);
INT_PTR CALLBACK DevicePageDlgProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Smart Disconnect or latch position that ApplyDeviceSettings leaves as the device key holds it.
inline constexpr uint32_t kKeepValue = 0xFFFFFFFF;
int ApplyDeviceSettings(HWND window, DevicePageContext *context, uint32_t base_net, uint32_t smart_disconnect,
                        uint32_t latch_position);

// ---- Driver settings dialog (driver_settings.cpp) --------------------------------------------
INT_PTR CALLBACK DriverSettingsDlgProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// ---- Device query (device_query.cpp) -------------------------------------------------------------
struct DeviceInfoStrings {
    char driver_version[32];
    char hardware_version[32];
    char firmware_version[32];
    char serial[32];
    char ts_frequency[32];
    char controller[32];
    uint32_t features;
    uint16_t hardware_status;
    uint64_t ts_frequency_hz;
    uint32_t firmware_update;
    uint8_t ports;
    uint8_t lin_ports;
};

int QueryDeviceInfo(uint32_t net, DeviceInfoStrings *info, DevicePageContext *context);

// ---- Library versions, tooltips, registry editor (lib_versions.cpp, tooltips.cpp, regedit.cpp) --
// The eight standard strings of a version resource, in their usual order.
struct VersionStrings {
    std::array<std::string, 8> text;
    std::array<bool, 8> present{};
};
inline constexpr int kFileDescription = 1;
inline constexpr int kFileVersion = 2;

int ReadVersionStrings(const char *path, VersionStrings *strings, DWORD size, DWORD *handle);

struct LibraryRow {
    bool is64;
    const char *file;
    std::string description;
    std::string version;
    bool found;
};
inline constexpr size_t kLibraryRows = 6;
extern std::array<LibraryRow, kLibraryRows> g_libraries;
extern std::string g_own_version;

void CollectLibraryVersions();
int InitLibraryListView(HWND dialog);
// The list's text of a row (its item data) and column, asked by the list view.
void OnLibraryGetDispInfo(NMLVDISPINFOA *request);
HWND AddControlTooltip(int control_id, HWND dialog);
void OnTooltipGetDispInfo(NMTTDISPINFOA *request);
int OpenRegEditAtKey(const char *key_path);

// ---- Device naming (device_name.cpp) ---------------------------------------------------------------
VESKA_EXPORT void WINAPI CreateCanDeviceName(HWND window, HINSTANCE instance, LPSTR command_line, int show);
int GetPciLocationValueName(HDEVINFO set, PSP_DEVINFO_DATA data, char *service_name, size_t service_size,
                            char *value_name, size_t value_size);
