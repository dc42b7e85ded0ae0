// The device page: identity, versions and capabilities of the board, its base net and mode
// values, and the driver settings, written to the registry when the sheet applies.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cfgmgr32.h>
#include <shellapi.h>
#include <shlobj.h>

#include "resource.h"
#include "veska.h"

namespace {

constexpr REGSAM kDeviceRead = 0x20019;
constexpr REGSAM kDeviceWrite = 0x20006;
constexpr const char kServices[] = "System\\CurrentControlSet\\Services";

struct BusType {
    const char *name;
    int icon;
};
constexpr BusType kBusTypes[9] = {{"PCI", IDI_BUS_PCI},  {"ISA", IDI_BUS_PCI},     {"LPT", IDI_BUS_LPT},
                                  {"USB", IDI_BUS_USB},  {"PCIe", IDI_BUS_PCI},    {"PCI-104", IDI_BUS_PCI},
                                  {"PMC", IDI_BUS_PCI},  {"Virtual", IDI_BUS_PCI}, {"XMC", IDI_BUS_PCI}};

// Capability boxes: the condition on the features word (LIN ports for the last row).
struct Capability {
    uint32_t bits;
    int box;
    int label;
};
constexpr Capability kCapabilities[] = {
    {0x00000002, 1010, 1025}, {0x00000008, 1044, 1042}, {0x00000010, 1011, 1029}, {0x00000020, 1013, 1030},
    {0x00000040, 1014, 1031}, {0x00000080, 1015, 1032}, {0x00000100, 1041, 1037}, {0x00000200, 1026, 1034},
    {0x00000400, 1020, 1033}, {0x00000800, 1027, 1035}, {0x00001000, 1040, 1036}, {0x00002000, 1048, 1047},
    {0x00004000, 1043, 1039}, {0x00008000, 1053, 1052}, {0x00010000, 1021, 1057}, {0x00020000, 1061, 1056},
    {0x00040000, 1063, 1058}, {0x00180000, 1064, 1059}, {0x10000000, 1068, 1067}, {0x20000000, 1066, 1065},
};
constexpr int kLinBox = 1062, kLinLabel = 1060;

constexpr int kBlueTexts[] = {1001, 1004, 1007, 1008, 1012, 1017, 1028};
constexpr COLORREF kBlue = 0xFF0000;
constexpr COLORREF kDarkRed = 0x00009B;

DevicePageContext *context_of(HWND window) {
    return reinterpret_cast<DevicePageContext *>(GetWindowLongPtrA(window, GWLP_USERDATA));
}

bool read_dword(HKEY key, const char *name, uint32_t *out) {
    DWORD type = 0, value = 0, size = sizeof(value);
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(value))
        return false;
    *out = value;
    return true;
}

void write_dword(HKEY key, const char *name, uint32_t value) {
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value));
}

template <size_t N>
bool device_property(DevicePageContext *c, DWORD property, char (&out)[N]) {
    out[0] = '\0';
    if (!SetupDiGetDeviceRegistryPropertyA(c->device_info_set, c->device_info_data, property, nullptr,
                                           reinterpret_cast<PBYTE>(out), N, nullptr)) {
        out[0] = '\0';
        return false;
    }
    out[N - 1] = '\0';
    return true;
}

template <size_t N>
void append(char (&text)[N], const char *suffix) {
    const size_t used = std::strlen(text);
    std::snprintf(text + used, N - used, "%s", suffix);
}

// Not ready: a device node that reports a problem.
bool device_ready(DevicePageContext *c) {
    ULONG status = 0, problem = 0;
    if (CM_Get_DevNode_Status(&status, &problem, c->device_info_data->DevInst, 0) != CR_SUCCESS) return true;
    return !(status == 0x16 || (status & DN_HAS_PROBLEM));
}

HKEY open_device_key(DevicePageContext *c, REGSAM access) {
    HKEY key = SetupDiOpenDevRegKey(c->device_info_set, c->device_info_data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, access);
    return key == static_cast<HKEY>(INVALID_HANDLE_VALUE) ? nullptr : key;
}

HKEY open_service_key(DevicePageContext *c, const char *sub, REGSAM access) {
    std::string path = std::string(kServices) + "\\" + c->service_name;
    if (sub) path += std::string("\\") + sub;
    HKEY key = nullptr;
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key) == ERROR_SUCCESS ? key : nullptr;
}

// The configuration tool's name is a file name inside the tool folder, nothing that leads out of it.
bool plain_file_name(const char *name) {
    if (!*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strpbrk(name, "\\/:") == nullptr;
}

void read_config_tool(HKEY key, DevicePageContext *c) {
    char folder[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathA(nullptr, folder, CSIDL_PROGRAM_FILES_COMMONX86, FALSE)) return;
    char tool[33] = {};
    DWORD type = 0, size = 32;
    if (RegQueryValueExA(key, "ConfigTool", nullptr, &type, reinterpret_cast<BYTE *>(tool), &size) != ERROR_SUCCESS ||
        type != REG_SZ || !plain_file_name(tool))
        return;
    const std::string path = std::string(folder) + "\\QEL\\" + tool;
    if (path.size() >= sizeof(c->config_tool_path) || GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    std::memcpy(c->config_tool_path, path.c_str(), path.size() + 1);
}

// Mode values of the device key; the base net stays -1 when it is missing.
struct DeviceValues {
    int32_t base_net = -1;
    uint32_t fail_reason = 0;
    uint32_t smart_disconnect = 0;
    uint32_t mode_timestamp = 0;
};

void read_service(DevicePageContext *c, DeviceValues &v) {
    if (HKEY service = open_service_key(c, nullptr, KEY_ALL_ACCESS)) {
        char image[256] = {};
        DWORD type = 0, size = sizeof(image) - 1;
        if (RegQueryValueExA(service, "ImagePath", nullptr, &type, reinterpret_cast<BYTE *>(image), &size) ==
                ERROR_SUCCESS &&
            type == REG_EXPAND_SZ) {
            std::snprintf(c->driver_image_path, sizeof(c->driver_image_path), "%s", image);
            char windows[MAX_PATH] = {};
            GetWindowsDirectoryA(windows, sizeof(windows));
            const std::string file = std::string(windows) + "\\" + c->driver_image_path;
            DWORD handle = 0;
            const DWORD info_size = GetFileVersionInfoSizeA(file.c_str(), &handle);
            VersionStrings strings;
            if (info_size && ReadVersionStrings(file.c_str(), &strings, info_size, &handle) &&
                strings.present[kFileVersion])
                std::snprintf(c->driver_file_version, sizeof(c->driver_file_version), "%s",
                              strings.text[kFileVersion].c_str());
        }
        HKEY wdf = nullptr;
        if (RegOpenKeyExA(service, "Parameters\\Wdf", 0, KEY_READ, &wdf) == ERROR_SUCCESS) {
            RegCloseKey(wdf);
            if (std::strstr(c->driver_image_path, "k.sys")) c->framework = 1;
        }
        RegCloseKey(service);
    }

    if (HKEY parameters = open_service_key(c, "Parameters", KEY_READ)) {
        read_dword(parameters, "TraceMask", &c->trace_mask);
        if (c->dev_capabilities & kCapLowLatency) read_dword(parameters, "LowLatencyTimer", &c->low_latency_timer);
        if (c->dev_capabilities & kCapThreadPrio) {
            c->system_thread_prio = 16;
            read_dword(parameters, "SystemThreadPrio", &c->system_thread_prio);
        }
        if (c->dev_capabilities & kCapTxInhibit) read_dword(parameters, "TxInhibitTime", &c->tx_inhibit_time);
        RegCloseKey(parameters);
    } else {
        OutputDebugStringA("Error opening service key");
    }

    if (v.base_net == -1 && c->instance_number != 0) {
        if (HKEY parameters = open_service_key(c, "Parameters", KEY_ALL_ACCESS)) {
            char name[32];
            std::snprintf(name, sizeof(name), "NET%d", (c->instance_number - 1) & 0xFF);
            uint32_t net = 0;
            if (read_dword(parameters, name, &net)) v.base_net = static_cast<int32_t>(net & 0xFF);
            RegCloseKey(parameters);
        }
    }
}

void show_device_info(HWND window, DevicePageContext *c, DeviceInfoStrings &info, bool ready) {
    SetDlgItemTextA(window, IDC_FIRMWARE_VERSION, info.firmware_version);
    SetDlgItemTextA(window, IDC_HARDWARE_VERSION, info.hardware_version);
    if (ready) append(info.driver_version, c->framework ? " (WDF)" : " (WDM)");
    SetDlgItemTextA(window, IDC_DRIVER_VERSION, info.driver_version);
}

void query(DevicePageContext *c, DeviceInfoStrings &info, int32_t base_net, bool ready) {
    info = DeviceInfoStrings{};
    std::snprintf(info.driver_version, sizeof(info.driver_version), "%s", c->driver_file_version);
    if (ready) {
        QueryDeviceInfo(static_cast<uint32_t>(base_net), &info, c);
    } else {
        std::snprintf(info.firmware_version, sizeof(info.firmware_version), "---");
        std::snprintf(info.hardware_version, sizeof(info.hardware_version), "---");
        std::snprintf(info.serial, sizeof(info.serial), "Device not ready");
        std::snprintf(info.ts_frequency, sizeof(info.ts_frequency), "Device not ready");
        std::snprintf(info.controller, sizeof(info.controller), "Device not ready");
    }
}

void init_dialog(HWND window, DevicePageContext *c) {
    std::memset(reinterpret_cast<char *>(c) + offsetof(DevicePageContext, driver_image_path), 0,
                sizeof(DevicePageContext) - offsetof(DevicePageContext, driver_image_path));
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(c));

    char name[256];
    if (!device_property(c, SPDRP_FRIENDLYNAME, name)) device_property(c, SPDRP_DEVICEDESC, name);
    SetDlgItemTextA(window, IDC_DEVICE_NAME, name);

    const bool ready = device_ready(c);

    DeviceValues v;
    if (HKEY key = open_device_key(c, kDeviceRead)) {
        uint32_t bus = 0;
        if (read_dword(key, "BusTypeID", &bus)) {
            if (bus < 9) {
                SetDlgItemTextA(window, IDC_BUS_TYPE, kBusTypes[bus].name);
                if (HICON icon = static_cast<HICON>(LoadImageA(g_veska.module, MAKEINTRESOURCEA(kBusTypes[bus].icon),
                                                               IMAGE_ICON, 0, 0, LR_DEFAULTSIZE))) {
                    HICON old = reinterpret_cast<HICON>(
                        SendDlgItemMessageA(window, IDC_DEVICE_ICON, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0));
                    if (old) DestroyIcon(old);
                }
            } else {
                SetDlgItemTextA(window, IDC_BUS_TYPE, "Unknown");
            }
        }
        read_dword(key, "FailReasonCode", &v.fail_reason);
        read_config_tool(key, c);
        uint32_t base = 0;
        if (read_dword(key, "BaseNet", &base)) v.base_net = static_cast<int32_t>(base);
        read_dword(key, "DevCapabilities", &c->dev_capabilities);
        if (c->dev_capabilities & kCapSmartDisconnect) read_dword(key, "SmartDisconnect", &v.smart_disconnect);
        if (c->dev_capabilities & kCapModeTimestamp) read_dword(key, "ModeTimestamp", &v.mode_timestamp);
        if (c->dev_capabilities & kCapSmartSuspend) read_dword(key, "SmartSuspend", &c->smart_suspend);
        RegCloseKey(key);
    }

    if (const char *paren = std::strchr(name, '(')) c->instance_number = static_cast<int32_t>(std::strtol(paren + 1, nullptr, 10));

    if (device_property(c, SPDRP_SERVICE, c->service_name)) read_service(c, v);

    SetDlgItemTextA(window, IDC_DRIVER_VERSION, c->driver_file_version);

    HWND updown = CreateUpDownControl(WS_CHILD | WS_VISIBLE | WS_BORDER | UDS_WRAP | UDS_SETBUDDYINT | UDS_ALIGNRIGHT |
                                          UDS_ARROWKEYS,
                                      0, 0, 0, 0, window, IDC_BASE_NET_UPDOWN, g_veska.module,
                                      GetDlgItem(window, IDC_BASE_NET), 255, 0, 1);
    if (!updown) return;

    if (v.base_net != -1) {
        SetDlgItemInt(window, IDC_BASE_NET, static_cast<UINT>(v.base_net), FALSE);

        if (c->dev_capabilities & kCapSmartDisconnect) {
            EnableWindow(GetDlgItem(window, IDC_SMART_DISCONNECT), TRUE);
            EnableWindow(GetDlgItem(window, IDC_SMART_DISCONNECT_LABEL), TRUE);
            CheckDlgButton(window, IDC_SMART_DISCONNECT, v.smart_disconnect ? BST_CHECKED : BST_UNCHECKED);
        }
        CheckDlgButton(window, v.mode_timestamp ? IDC_LATCH_SOF : IDC_LATCH_EOF, BST_CHECKED);
        if (c->dev_capabilities & kCapModeTimestamp) {
            EnableWindow(GetDlgItem(window, IDC_LATCH_EOF), TRUE);
            EnableWindow(GetDlgItem(window, IDC_LATCH_SOF), TRUE);
        }

        DeviceInfoStrings info;
        query(c, info, v.base_net, ready);

        char status[64] = {};
        if (v.fail_reason)
            std::snprintf(status, sizeof(status), "! Failed driver start (%02x.%02x) !", (v.fail_reason >> 8) & 0xFF,
                          v.fail_reason & 0xFF);
        else if (info.firmware_update)
            std::snprintf(status, sizeof(status), "!! FW Update Required !!");
        else if (info.hardware_status)
            std::snprintf(status, sizeof(status), "!! Hardware status: %d !!", info.hardware_status);
        if (status[0]) {
            SendDlgItemMessageA(window, IDC_STATUS_LINE, WM_SETFONT, reinterpret_cast<WPARAM>(g_veska.large_font), TRUE);
            c->status_shown = 1;
            SetDlgItemTextA(window, IDC_STATUS_LINE, status);
            AddControlTooltip(IDC_STATUS_LINE, window);
        } else {
            SendDlgItemMessageA(window, IDC_OWN_VERSION, WM_SETFONT, reinterpret_cast<WPARAM>(g_veska.small_font), TRUE);
        }

        if (c->config_tool_path[0]) ShowWindow(GetDlgItem(window, IDC_CONFIG_TOOL_BUTTON), SW_SHOW);
        if (info.ports > 0) {
            char ports[32];
            std::snprintf(ports, sizeof(ports), "(%d/%d Ports)", info.ports - info.lin_ports, info.lin_ports);
            SetDlgItemTextA(window, IDC_PORTS, ports);
            ShowWindow(GetDlgItem(window, IDC_PORTS), SW_SHOW);
        }
        show_device_info(window, c, info, ready);
        SetDlgItemTextA(window, IDC_CONTROLLER, info.controller);
        SetDlgItemTextA(window, IDC_SERIAL, info.serial);
        if (ready && info.ts_frequency_hz != 0)
            append(info.ts_frequency, (c->dev_capabilities & kCapHwTimestamps) ? " (HW)" : " (SW)");
        SetDlgItemTextA(window, IDC_TS_FREQUENCY, info.ts_frequency);

        for (const Capability &cap : kCapabilities) {
            if (!(info.features & cap.bits)) continue;
            CheckDlgButton(window, cap.box, BST_CHECKED);
            EnableWindow(GetDlgItem(window, cap.label), TRUE);
        }
        if (info.lin_ports > 0) {
            CheckDlgButton(window, kLinBox, BST_CHECKED);
            EnableWindow(GetDlgItem(window, kLinLabel), TRUE);
        }
    }

    CollectLibraryVersions();
    InitLibraryListView(window);
    SetDlgItemTextA(window, IDC_OWN_VERSION, g_own_version.c_str());

    device_property(c, SPDRP_DRIVER, c->driver_key_name);
    if (!SetupDiGetDeviceInstanceIdA(c->device_info_set, c->device_info_data, c->device_instance_id,
                                     sizeof(c->device_instance_id), nullptr))
        c->device_instance_id[0] = '\0';

    char probe[4];
    for (int id = 1000; id <= 1069; ++id)
        if (GetDlgItem(window, id) && LoadStringA(g_veska.module, static_cast<UINT>(id), probe, sizeof(probe)) > 0)
            AddControlTooltip(id, window);

    SendDlgItemMessageA(window, IDC_SETTINGS_BUTTON, BM_SETIMAGE, IMAGE_BITMAP,
                        reinterpret_cast<LPARAM>(g_veska.settings_bitmap));
    SendDlgItemMessageA(window, IDC_CONFIG_TOOL_BUTTON, BM_SETIMAGE, IMAGE_BITMAP,
                        reinterpret_cast<LPARAM>(g_veska.config_tool_bitmap));

    const uint16_t d = c->driver_version;
    if (g_veska.os_major >= 6 && (d <= 0x2607 || (d >= 0x3000 && d < 0x4002))) c->dev_capabilities &= ~kCapSmartSuspend;
}

void device_change(HWND window, DevicePageContext *c) {
    const bool ready = device_ready(c);
    DeviceValues v;
    if (HKEY key = open_device_key(c, kDeviceRead)) {
        uint32_t base = 0;
        if (read_dword(key, "BaseNet", &base)) v.base_net = static_cast<int32_t>(base);
        read_dword(key, "DevCapabilities", &c->dev_capabilities);
        if (c->dev_capabilities & kCapSmartDisconnect) read_dword(key, "SmartDisconnect", &v.smart_disconnect);
        if (c->dev_capabilities & kCapSmartSuspend) read_dword(key, "SmartSuspend", &c->smart_suspend);
        RegCloseKey(key);
    }
    if (c->dev_capabilities & kCapSmartDisconnect) {
        EnableWindow(GetDlgItem(window, IDC_SMART_DISCONNECT), TRUE);
        EnableWindow(GetDlgItem(window, IDC_SMART_DISCONNECT_LABEL), TRUE);
        CheckDlgButton(window, IDC_SMART_DISCONNECT, v.smart_disconnect ? BST_CHECKED : BST_UNCHECKED);
    }
    DeviceInfoStrings info;
    query(c, info, v.base_net, ready);
    if (!ready) info.features = 0;
    show_device_info(window, c, info, ready);
    SetDlgItemTextA(window, IDC_SERIAL, info.serial);
    if (ready) append(info.ts_frequency, (c->dev_capabilities & kCapHwTimestamps) ? " (HW)" : " (SW)");
    SetDlgItemTextA(window, IDC_TS_FREQUENCY, info.ts_frequency);
    constexpr struct {
        uint32_t bit;
        int box;
    } kRefreshed[] = {{0x2, 1010}, {0x10, 1011}, {0x20, 1013}, {0x40, 1014}, {0x80, 1015}};
    for (const auto &r : kRefreshed)
        if (info.features & r.bit) CheckDlgButton(window, r.box, BST_CHECKED);
}

// The registry editor at one of the device's keys, chosen by the keys held.
void open_registry_editor(DevicePageContext *c) {
    const bool alt = GetAsyncKeyState(VK_LMENU) & 0x8000, shift = GetAsyncKeyState(VK_LSHIFT) & 0x8000;
    const char *base = nullptr, *name = nullptr;
    if (alt && shift) {
        base = "System\\CurrentControlSet\\Control\\Class";
        name = c->driver_key_name;
    } else if (alt) {
        base = "System\\CurrentControlSet\\Enum";
        name = c->device_instance_id;
    } else if (shift) {
        base = kServices;
        name = c->service_name;
    } else {
        return;
    }
    char path[640];
    std::snprintf(path, sizeof(path), "HKEY_LOCAL_MACHINE\\%s\\%s", base, name);
    OpenRegEditAtKey(path);
}

// A service name goes into the event viewer's command line: only characters that cannot end
// its quoted filter are taken.
bool safe_in_filter(const char *name) {
    if (!*name) return false;
    for (const char *p = name; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && !std::strchr("_-. ", *p)) return false;
    return true;
}

void open_event_viewer(DevicePageContext *c) {
    if (!safe_in_filter(c->service_name)) return;
    char parameters[512];
    std::snprintf(parameters, sizeof(parameters), "/c:System /f:\"*[System[Provider[@Name='%s']]]\"", c->service_name);
    ShellExecuteA(nullptr, nullptr, "eventvwr.exe", parameters, nullptr, SW_SHOWNORMAL);
}

constexpr const char kSettingsWarning[] =
    "Changing parameters in following dialog has a system-wide effect and may have a negative impact on the overall "
    "system performance.\n\nDo you want to continue ?";

void command(HWND window, DevicePageContext *c, int id, int code) {
    switch (id) {
        case IDC_DEVICE_ICON:
            if (code == STN_DBLCLK) open_registry_editor(c);
            break;
        case IDC_LATCH_EOF:
        case IDC_LATCH_SOF:
            if (code == BN_CLICKED) {
                CheckDlgButton(window, id, BST_CHECKED);
                CheckDlgButton(window, id == IDC_LATCH_EOF ? IDC_LATCH_SOF : IDC_LATCH_EOF, BST_UNCHECKED);
            }
            break;
        case IDC_STATUS_LINE:
            if (code == STN_DBLCLK &&
                (((GetAsyncKeyState(VK_LCONTROL) & 0x8000) && (GetAsyncKeyState(VK_LMENU) & 0x8000)) || c->status_shown))
                open_event_viewer(c);
            break;
        case IDC_SETTINGS_BUTTON:
            if (code == BN_CLICKED &&
                MessageBoxA(nullptr, kSettingsWarning, "Change CAN Driver and System Settings ...",
                            MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2) == IDOK)
                DialogBoxParamA(g_veska.module, MAKEINTRESOURCEA(IDD_DRIVER_SETTINGS), window, DriverSettingsDlgProc,
                                reinterpret_cast<LPARAM>(c));
            break;
        case IDC_CONFIG_TOOL_BUTTON:
            if (code == BN_CLICKED && c->config_tool_path[0])
                ShellExecuteA(nullptr, nullptr, c->config_tool_path, nullptr, nullptr, SW_SHOWNORMAL);
            break;
        default: break;
    }
}

INT_PTR color_static(HWND window, DevicePageContext *c, HDC dc, HWND control) {
    const int id = GetDlgCtrlID(control);
    if (id == IDC_DEVICE_ICON) {
        SetBkColor(dc, g_veska.background);
        return reinterpret_cast<INT_PTR>(g_veska.background_brush);
    }
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkColor(dc, g_veska.background);
    const DWORD style = static_cast<DWORD>(GetWindowLongA(control, GWL_STYLE));
    HGDIOBJ hollow = GetStockObject(NULL_BRUSH);
    if ((style & 7) == 7) return reinterpret_cast<INT_PTR>(hollow);
    if (style & 2) SetBkMode(dc, TRANSPARENT);
    if (id == IDC_STATUS_LINE && c && c->status_shown) SetTextColor(dc, kDarkRed);
    for (int blue : kBlueTexts)
        if (id == blue) SetTextColor(dc, kBlue);
    (void)window;
    return reinterpret_cast<INT_PTR>(hollow);
}

}  // namespace

int ApplyDeviceSettings(HWND, DevicePageContext *c, uint32_t base_net, uint32_t smart_disconnect,
                        uint32_t latch_position) {
    if (HKEY parameters = open_service_key(c, "Parameters", KEY_ALL_ACCESS)) {
        if (c->instance_number != 0) {
            char name[32];
            std::snprintf(name, sizeof(name), "NET%d", (c->instance_number - 1) & 0xFF);
            write_dword(parameters, name, base_net);
        }
        if (c->driver_version >= 0x3000) write_dword(parameters, "TraceMask", c->trace_mask);
        if (c->dev_capabilities & kCapLowLatency) write_dword(parameters, "LowLatencyTimer", c->low_latency_timer);
        if (c->dev_capabilities & kCapThreadPrio) write_dword(parameters, "SystemThreadPrio", c->system_thread_prio);
        if (c->dev_capabilities & kCapTxInhibit) write_dword(parameters, "TxInhibitTime", c->tx_inhibit_time);
        RegCloseKey(parameters);
    }
    if (HKEY key = open_device_key(c, kDeviceWrite)) {
        write_dword(key, "BaseNet", base_net);
        if (smart_disconnect != kKeepValue) write_dword(key, "SmartDisconnect", smart_disconnect);
        if (c->dev_capabilities & kCapSmartSuspend) write_dword(key, "SmartSuspend", c->smart_suspend);
        if (latch_position != kKeepValue) write_dword(key, "ModeTimestamp", latch_position);
        RegCloseKey(key);
    }
    return 1;
}

INT_PTR CALLBACK DevicePageDlgProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    DevicePageContext *c = context_of(window);
    switch (message) {
        case WM_INITDIALOG: {
            auto *context = reinterpret_cast<DevicePageContext *>(reinterpret_cast<LPPROPSHEETPAGEA>(lparam)->lParam);
            if (context) init_dialog(window, context);
            return FALSE;
        }
        case WM_NOTIFY: {
            auto *header = reinterpret_cast<NMHDR *>(lparam);
            if (!header) return FALSE;
            if (header->code == TTN_GETDISPINFOA) {
                OnTooltipGetDispInfo(reinterpret_cast<NMTTDISPINFOA *>(lparam));
                return TRUE;
            }
            if (header->code == LVN_GETDISPINFOA && header->idFrom == IDC_LIBRARY_LIST) {
                OnLibraryGetDispInfo(reinterpret_cast<NMLVDISPINFOA *>(lparam));
                return TRUE;
            }
            if (header->code == PSN_APPLY && c) {
                BOOL number = FALSE;
                const UINT base_net = GetDlgItemInt(window, IDC_BASE_NET, &number, FALSE);
                // A page without the box or the latch buttons (the reduced page) keeps what the
                // device key holds: it neither shows nor changes those values.
                const uint32_t smart_disconnect = !GetDlgItem(window, IDC_SMART_DISCONNECT) ? kKeepValue
                                                  : IsDlgButtonChecked(window, IDC_SMART_DISCONNECT) ? 1
                                                                                                     : 0;
                const uint32_t latch = !GetDlgItem(window, IDC_LATCH_EOF) || !GetDlgItem(window, IDC_LATCH_SOF)
                                           ? kKeepValue
                                       : IsDlgButtonChecked(window, IDC_LATCH_EOF) ? 0
                                                                                   : 1;
                if (number) ApplyDeviceSettings(window, c, base_net, smart_disconnect, latch);
                SetWindowLongPtrA(window, DWLP_MSGRESULT, PSNRET_NOERROR);
                return TRUE;
            }
            return FALSE;
        }
        case WM_COMMAND:
            if (c) command(window, c, LOWORD(wparam), HIWORD(wparam));
            return TRUE;
        case WM_CTLCOLORSTATIC: return color_static(window, c, reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam));
        case WM_CTLCOLORDLG:
            SetBkColor(reinterpret_cast<HDC>(wparam), g_veska.background);
            return reinterpret_cast<INT_PTR>(g_veska.background_brush);
        case WM_DEVICECHANGE:
            if (c) device_change(window, c);
            return TRUE;
        default: return 0;
    }
}
