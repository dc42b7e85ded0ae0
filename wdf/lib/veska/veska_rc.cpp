// The provider's resources: the three dialogs, the string table of tooltips, bitmaps and icons
// (their pictures in veska_pictures.h), the version block and the manifest.
#include <windows.h>
#include <commctrl.h>
#include <winuser.h>

#include "k719rc.h"
#include "resource.h"
#include "veska_pictures.h"

namespace {

// Describes the provider's dialogs, tooltip strings, pictures, version block and manifest as
// constant tables and registers them as one record. The three control tables feed kDialogs, which
// joins the strings, images, version block and manifest in kResources. Control ids tie the parts
// together: a tooltip's string has the id of its control, so renumbering a control means
// renumbering its string as well. The dialog code finds its controls by the same ids. The styles
// that follow are shared by many controls, so a change to one shows up in several places.
constexpr DWORD kText = SS_LEFT | WS_VISIBLE;
// SS_NOTIFY makes a static control report clicks and double clicks to its dialog. The status line
// needs it, since its error tooltip tells the user to double click there.
constexpr DWORD kNotifyText = SS_LEFT | SS_NOTIFY | WS_VISIBLE;
// A group box is only a frame with a title and takes no tab stop. The tooltip code recognises this
// button type and covers the area of the box instead of attaching to the window.
constexpr DWORD kGroup = BS_GROUPBOX | WS_VISIBLE;
// BS_CHECKBOX, unlike the automatic kind, does not change its mark on a click, and the box is
// disabled besides. It therefore only displays a capability, and the mark has to be set by code.
constexpr DWORD kCapBox = BS_CHECKBOX | WS_VISIBLE | WS_DISABLED;
// Starts greyed like its box. The labels have ids of their own, apart from the boxes, but no entry
// in the string table: the tooltip strings belong to the boxes, for example 1010 for the box and
// none for its label 1025.
constexpr DWORD kCapLabel = SS_LEFT | WS_VISIBLE | WS_DISABLED;
// The automatic kind toggles itself when clicked, so code only has to read the state. Where an
// option depends on the device, WS_DISABLED is added in the table and the control stays greyed
// until code enables it.
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_VISIBLE | WS_TABSTOP;
// ES_NUMBER keeps the user from typing anything but digits, yet it sets no range and does not
// filter pasted text. Limits such as 0 to 255 for the net number have to be checked where the
// field is read.
constexpr DWORD kEdit = ES_LEFT | ES_AUTOHSCROLL | ES_NUMBER | WS_BORDER | WS_VISIBLE | WS_TABSTOP;
// Shared by the captions and frames that no code needs to reach. As many controls carry it,
// GetDlgItem can't pick out a particular one; a control that code has to change needs an id of its
// own.
constexpr WORD kStatic = 0xFFFF;
// The usual style of a property page template: a child window that the property sheet places and
// enables. WS_CAPTION does not give the page a title bar; the caption text becomes the label of
// its tab. DS_SHELLFONT includes DS_SETFONT, without which the typeface and size in kDialogs would
// not apply.
constexpr DWORD kPageStyle = WS_CHILD | WS_DISABLED | WS_CAPTION | DS_SHELLFONT;

// The capability boxes and their labels, as the page fills them: six to a row.
#define CAPABILITY(box, label, text, column, row)                                              \
    {box, "BUTTON", "", kCapBox, 0, (SHORT)(12 + 38 * (column)), (SHORT)(146 + 12 * (row)), 10, 10}, \
    {label, "STATIC", text, kCapLabel, 0, (SHORT)(24 + 38 * (column)), (SHORT)(147 + 12 * (row)), 24, 8}

// CAPABILITY expands to two entries, a box and its label. For SCHD at column 2, row 1, the box is
// at 12 + 38 * 2 = 88 and 146 + 12 = 158, its label at 100 and 159. Row 3 ends at 192, inside the
// frame that ends at 196; a fifth row would run into the status line at 200. The EOF and SOF
// buttons are not automatic, so code must clear one when it marks the other. The configuration
// tool button lacks WS_VISIBLE and stays hidden until code shows it.
constexpr K719_RC_CONTROL kDevicePage[] = {
    {IDC_DEVICE_ICON, "STATIC", "#100", SS_ICON | SS_NOTIFY | WS_VISIBLE, 0, 7, 7, 21, 20},
    {IDC_DEVICE_NAME, "STATIC", "", kText, 0, 36, 12, 208, 8},
    {kStatic, "BUTTON", "Configuration", kGroup, 0, 7, 30, 100, 48},
    {kStatic, "STATIC", "Base Net:", kText, 0, 14, 44, 40, 8},
    {IDC_BASE_NET, "EDIT", "", kEdit, 0, 60, 42, 36, 12},
    {IDC_SMART_DISCONNECT, "BUTTON", "", kCheck | WS_DISABLED, 0, 14, 61, 10, 10},
    {IDC_SMART_DISCONNECT_LABEL, "STATIC", "Smart Disconnect", kText | WS_DISABLED, 0, 26, 62, 74, 8},
    {kStatic, "BUTTON", "TS Sample Point", kGroup, 0, 112, 30, 133, 48},
    {IDC_LATCH_EOF, "BUTTON", "EOF", BS_RADIOBUTTON | WS_VISIBLE | WS_DISABLED | WS_TABSTOP, 0, 120, 44, 40, 10},
    {IDC_LATCH_SOF, "BUTTON", "SOF", BS_RADIOBUTTON | WS_VISIBLE | WS_DISABLED, 0, 172, 44, 40, 10},
    {IDC_VERSION_GROUP, "BUTTON", "Version (hex)", kGroup, 0, 7, 82, 100, 48},
    {kStatic, "STATIC", "Driver:", kText, 0, 14, 94, 36, 8},
    {IDC_DRIVER_VERSION, "STATIC", "", kText, 0, 52, 94, 52, 8},
    {kStatic, "STATIC", "Firmware:", kText, 0, 14, 104, 36, 8},
    {IDC_FIRMWARE_VERSION, "STATIC", "", kText, 0, 52, 104, 52, 8},
    {kStatic, "STATIC", "Hardware:", kText, 0, 14, 114, 36, 8},
    {IDC_HARDWARE_VERSION, "STATIC", "", kText, 0, 52, 114, 52, 8},
    {kStatic, "STATIC", "Serial Number", kText, 0, 112, 86, 56, 8},
    {IDC_SERIAL, "STATIC", "", kText, 0, 170, 86, 75, 8},
    {kStatic, "STATIC", "Timestamp Freq.", kText, 0, 112, 98, 56, 8},
    {IDC_TS_FREQUENCY, "STATIC", "", kText, 0, 170, 98, 75, 8},
    {kStatic, "STATIC", "CAN Controller", kText, 0, 112, 110, 56, 8},
    {IDC_CONTROLLER, "STATIC", "", kText, 0, 170, 110, 75, 8},
    {kStatic, "BUTTON", "Device Capabilities", kGroup, 0, 7, 134, 238, 62},
    CAPABILITY(1010, 1025, "EFF", 0, 0),
    CAPABILITY(1044, 1042, "TSTX", 1, 0),
    CAPABILITY(1011, 1029, "RXOB", 2, 0),
    CAPABILITY(1013, 1030, "TS", 3, 0),
    CAPABILITY(1014, 1031, "LOM", 4, 0),
    CAPABILITY(1015, 1032, "SDIS", 5, 0),
    CAPABILITY(1041, 1037, "ECHO", 0, 1),
    CAPABILITY(1026, 1034, "SIDF", 1, 1),
    CAPABILITY(1020, 1033, "SCHD", 2, 1),
    CAPABILITY(1027, 1035, "DIAG", 3, 1),
    CAPABILITY(1040, 1036, "ERIN", 4, 1),
    CAPABILITY(1048, 1047, "IRIG", 5, 1),
    CAPABILITY(1043, 1039, "PXI", 0, 2),
    CAPABILITY(1053, 1052, "FD", 1, 2),
    CAPABILITY(1021, 1057, "STM", 2, 2),
    CAPABILITY(1061, 1056, "TRS", 3, 2),
    CAPABILITY(1063, 1058, "TXP", 4, 2),
    CAPABILITY(1064, 1059, "DAR", 5, 2),
    CAPABILITY(1068, 1067, "TERM", 0, 3),
    CAPABILITY(1066, 1065, "GPIO", 1, 3),
    CAPABILITY(1062, 1060, "LIN", 2, 3),
    {IDC_STATUS_LINE, "STATIC", "Device Info", kNotifyText, 0, 7, 200, 160, 10},
    {IDC_PORTS, "STATIC", "", SS_RIGHT, 0, 170, 200, 75, 8},
    {kStatic, "STATIC", "Library versions", kText, 0, 7, 212, 80, 8},
    {IDC_LIBRARY_LIST, "SysListView32", "", LVS_REPORT | WS_BORDER | WS_VISIBLE, 0, 7, 222, 238, 50},
    {IDC_OWN_VERSION, "STATIC", "", kText, 0, 7, 276, 80, 8},
    {IDC_SETTINGS_BUTTON, "BUTTON", "", BS_PUSHBUTTON | BS_BITMAP | WS_VISIBLE | WS_TABSTOP, 0, 205, 274, 18, 14},
    {IDC_CONFIG_TOOL_BUTTON, "BUTTON", "", BS_PUSHBUTTON | BS_BITMAP | WS_TABSTOP, 0, 227, 274, 18, 14},
};

// The page that EnumPropPagesTempMon adds. It runs on the same dialog procedure as the full page
// and reuses its ids for the fields both have, so shared code fills either one. Code must expect
// controls that exist on one page only: the capability boxes, latch buttons and CAN controller
// field are missing here, while the bus type field is missing on the full page.
constexpr K719_RC_CONTROL kReducedPage[] = {
    {IDC_DEVICE_ICON, "STATIC", "#100", SS_ICON | SS_NOTIFY | WS_VISIBLE, 0, 7, 7, 21, 20},
    {kStatic, "STATIC", "Device Name:", kText, 0, 36, 7, 60, 8},
    {IDC_DEVICE_NAME, "STATIC", "", kText, 0, 36, 17, 208, 8},
    {kStatic, "STATIC", "Bus Type:", kText, 0, 36, 27, 60, 8},
    {IDC_BUS_TYPE, "STATIC", "", kText, 0, 100, 27, 60, 8},
    {kStatic, "BUTTON", "Configuration", kGroup, 0, 7, 40, 238, 30},
    {kStatic, "STATIC", "Base Net:", kText, 0, 14, 54, 40, 8},
    {IDC_BASE_NET, "EDIT", "", kEdit, 0, 60, 52, 36, 12},
    {IDC_VERSION_GROUP, "BUTTON", "Version", kGroup, 0, 7, 74, 238, 66},
    {kStatic, "STATIC", "Driver:", kText, 0, 14, 86, 60, 8},
    {IDC_DRIVER_VERSION, "STATIC", "", kText, 0, 80, 86, 100, 8},
    {kStatic, "STATIC", "Firmware:", kText, 0, 14, 96, 60, 8},
    {IDC_FIRMWARE_VERSION, "STATIC", "", kText, 0, 80, 96, 100, 8},
    {kStatic, "STATIC", "Hardware:", kText, 0, 14, 106, 60, 8},
    {IDC_HARDWARE_VERSION, "STATIC", "", kText, 0, 80, 106, 100, 8},
    {kStatic, "STATIC", "Serial:", kText, 0, 14, 116, 60, 8},
    {IDC_SERIAL, "STATIC", "", kText, 0, 80, 116, 100, 8},
    {kStatic, "STATIC", "Timestamp Freq.:", kText, 0, 14, 126, 64, 8},
    {IDC_TS_FREQUENCY, "STATIC", "", kText, 0, 80, 126, 100, 8},
    {IDC_STATUS_LINE, "STATIC", "Device Info", kNotifyText, 0, 7, 146, 238, 10},
    {kStatic, "STATIC", "Library versions", kText, 0, 7, 160, 80, 8},
    {IDC_LIBRARY_LIST, "SysListView32", "", LVS_REPORT | WS_BORDER | WS_VISIBLE, 0, 7, 170, 238, 60},
    {IDC_OWN_VERSION, "STATIC", "", kText, 0, 7, 234, 80, 8},
};

// Has the same bits as kCheck. The low latency, Smart Suspend and Idle Detection boxes use it too,
// so a change here reaches beyond the trace mask.
constexpr DWORD kTraceBox = BS_AUTOCHECKBOX | WS_VISIBLE | WS_TABSTOP;

// Trace boxes stand in two columns, ten units apart, from 18 down to 108 within a frame that ends
// at 127. Two of them read "Initialization" and differ only by id, so they must not be told apart
// by their text. Options that depend on the driver start disabled, and the note at the bottom
// tells the user that disabled means unsupported; code therefore has to enable each supported one.
// IDOK and IDCANCEL are the ids that the dialog manager also sends for Enter and Escape.
constexpr K719_RC_CONTROL kDriverSettings[] = {
    {IDC_TRACE_GROUP, "BUTTON", "Debug Trace Mask", kGroup, 0, 7, 7, 200, 120},
    {IDC_TRACE_ERRORS, "BUTTON", "Errors", kTraceBox, 0, 14, 18, 90, 10},
    {IDC_TRACE_WARNINGS, "BUTTON", "Warnings", kTraceBox, 0, 14, 28, 90, 10},
    {IDC_TRACE_INIT_HIGH, "BUTTON", "Initialization", kTraceBox, 0, 14, 38, 90, 10},
    {IDC_TRACE_OS_LAYER, "BUTTON", "OS Layer", kTraceBox, 0, 14, 48, 90, 10},
    {IDC_TRACE_BACKEND, "BUTTON", "Backend", kTraceBox, 0, 14, 58, 90, 10},
    {IDC_TRACE_INTERRUPT, "BUTTON", "Interrupt", kTraceBox, 0, 14, 68, 90, 10},
    {IDC_TRACE_PARAMETER, "BUTTON", "Parameter", kTraceBox, 0, 14, 78, 90, 10},
    {IDC_TRACE_FUNCTIONS, "BUTTON", "Functions", kTraceBox, 0, 14, 88, 90, 10},
    {IDC_TRACE_INTERFACE, "BUTTON", "Interface Layer", kTraceBox, 0, 14, 98, 90, 10},
    {IDC_TRACE_BOARD, "BUTTON", "Board Layer", kTraceBox, 0, 110, 18, 90, 10},
    {IDC_TRACE_NUCLEUS, "BUTTON", "Nucleus Layer", kTraceBox, 0, 110, 28, 90, 10},
    {IDC_TRACE_QELCAN, "BUTTON", "QELCAN Layer", kTraceBox, 0, 110, 38, 90, 10},
    {IDC_TRACE_ID_FILTER, "BUTTON", "ID Filter", kTraceBox, 0, 110, 48, 90, 10},
    {IDC_TRACE_BM_MSI, "BUTTON", "BM/MSI Layer", kTraceBox, 0, 110, 58, 90, 10},
    {IDC_TRACE_BAUDRATE, "BUTTON", "Baudrate", kTraceBox, 0, 110, 68, 90, 10},
    {IDC_TRACE_INIT, "BUTTON", "Initialization", kTraceBox, 0, 110, 78, 90, 10},
    {IDC_TRACE_INFO, "BUTTON", "Info", kTraceBox, 0, 110, 88, 90, 10},
    {IDC_TRACE_STATISTIC, "BUTTON", "Statistic", kTraceBox, 0, 110, 98, 90, 10},
    {IDC_TRACE_DEBUG, "BUTTON", "Debug", kTraceBox, 0, 110, 108, 90, 10},
    {IDC_TIMER_GROUP, "BUTTON", "Timer Resolution (ns)", kGroup, 0, 214, 7, 110, 56},
    {kStatic, "STATIC", "Min:", kText, 0, 220, 19, 24, 8},
    {IDC_TIMER_MIN, "STATIC", "", kText, 0, 248, 19, 70, 8},
    {kStatic, "STATIC", "Max:", kText, 0, 220, 29, 24, 8},
    {IDC_TIMER_MAX, "STATIC", "", kText, 0, 248, 29, 70, 8},
    {kStatic, "STATIC", "Act:", kText, 0, 220, 39, 24, 8},
    {IDC_TIMER_ACT, "STATIC", "", kText, 0, 248, 39, 70, 8},
    {IDC_LOW_LATENCY, "BUTTON", "Low latency timer", kTraceBox | WS_DISABLED, 0, 220, 50, 100, 10},
    {kStatic, "BUTTON", "Int. Service Thread", kGroup, 0, 214, 66, 110, 28},
    {kStatic, "STATIC", "Priority", kText, 0, 220, 78, 40, 8},
    {IDC_THREAD_PRIORITY, "EDIT", "", kEdit | WS_DISABLED, 0, 264, 76, 36, 12},
    {kStatic, "BUTTON", "Power Management", kGroup, 0, 214, 96, 110, 34},
    {IDC_SMART_SUSPEND, "BUTTON", "Smart Suspend", kTraceBox | WS_DISABLED, 0, 220, 106, 100, 10},
    {IDC_IDLE_DETECTION, "BUTTON", "Idle Detection", kTraceBox | WS_DISABLED, 0, 220, 117, 100, 10},
    {kStatic, "BUTTON", "Tx Inhibit", kGroup, 0, 7, 132, 200, 28},
    {IDC_TX_INHIBIT, "EDIT", "", kEdit | WS_DISABLED, 0, 14, 144, 36, 12},
    {kStatic, "STATIC", "(CAN Bit Times)", kText, 0, 56, 146, 80, 8},
    {kStatic, "STATIC", "Disabled options are not supported\r\nTo make changes take effect a driver restart is required",
     kText, 0, 7, 166, 220, 18},
    {IDOK, "BUTTON", "OK", BS_DEFPUSHBUTTON | WS_VISIBLE | WS_TABSTOP, 0, 230, 168, 44, 14},
    {IDCANCEL, "BUTTON", "Cancel", BS_PUSHBUTTON | WS_VISIBLE | WS_TABSTOP, 0, 280, 168, 44, 14},
};

// Lets a table grow without a count to maintain. It works on real arrays only; given a pointer it
// would compile and yield a wrong number.
#define COUNT(a) static_cast<UINT>(sizeof(a) / sizeof((a)[0]))

// Sizes are in dialog units, which scale with the font. The lowest controls end at 288 of 292 on
// the full page and at 242 of 246 on the reduced one, so anything added below them needs a greater
// height here. The third entry is a popup with a frame and system menu of its own, not a page.
constexpr K719_RC_DIALOG kDialogs[] = {
    {IDD_DEVICE_PAGE, "Settings", "MS Shell Dlg", 8, kPageStyle, 252, 292, kDevicePage, COUNT(kDevicePage)},
    {IDD_DEVICE_PAGE_REDUCED, "Settings", "MS Shell Dlg", 8, kPageStyle, 252, 246, kReducedPage, COUNT(kReducedPage)},
    {IDD_DRIVER_SETTINGS, "CAN Driver / System Configuration", "MS Shell Dlg", 8,
     WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SHELLFONT, 330, 190, kDriverSettings,
     COUNT(kDriverSettings)},
};

// Tooltips: the string with a control's id; "title<TAB>text", or the text alone.
constexpr K719_RC_STRING kStrings[] = {
    {1001, "Device Name\tDevice name and the instance of the CAN adapter."},
    {1003, "Displays the revision of libraries which get installed together with the device driver."},
    {1004, "Driver Version\tRevision of the CAN driver and its driver framework (WDM or WDF)."},
    {1005, "Displays the bus type of the CAN adapter.\r\nCurrently supported types are PCI, PCIe,\r\nPMC, PCI-104 and USB."},
    {1006,
     "Logical Net Number\tConfiguration of the logical net number (0 - 255) of this adapter. If the adapter has more "
     "than one physical CAN port, this is the net number of the first port and the other ports get consecutive net "
     "numbers.\r\n\r\nYou have to make sure that the ranges of logical net numbers of all CAN adapters in your system "
     "don't overlap as otherwise the driver fails to start the adapter.\r\n\r\nAny configuration change requires a "
     "driver restart."},
    {1007,
     "Firmware Version\tRevision of the CAN firmware(s) of an activer CAN adapter.\r\nSet to n/a for a passive CAN "
     "adapter."},
    {1008, "Hardware Version\tDisplays the revision of the CAN hardware."},
    {1010,
     "29-Bit CAN IDs\tChecked if CAN messages in the extended frame format (29-bit CAN ID) are supported in addition "
     "to the standard CAN frame format (11-bit CAN ID)."},
    {1011,
     "Rx Object Mode\tChecked if the an object mode is supported in addition to the default FIFO mode to receive CAN "
     "messages."},
    {1012, "Serial Number\tDisplays the serial number of the CAN adapter. Not available for all devices"},
    {1013, "Timestamps\tChecked if timestamping of received CAN messages is supported."},
    {1014,
     "Listen Only Mode\tChecked if the 'Listen Oly' mode is supported to receive CAN messages without being active on "
     "the CAN bus."},
    {1015,
     "Smart Disconnect\tChecked if the 'Smart Disconnect' mode is supported and enabled. In this mode the CAN "
     "controller is disabled as soon as the last handle for a physical CAN port is closed."},
    {1016,
     "Smart Disconnect\tEnable/disable the 'Smart Disconnect' feature if supported by the CAN adapter.\r\n\r\nIf this "
     "feature is enabled the CAN controller stops participating in bus communication as soon as the last handle for "
     "this CAN port is closed.\r\n\r\nAny configuration change requires a driver restart."},
    {1017,
     "Displays the frequency and type of the timestamp counter which is used to apply timestamps to the received CAN "
     "messages.\r\n\r\nHardware timestamps applied by an active CAN adapter are marked with (HW) otherwise the "
     "timestamps are captured in software (SW)."},
    {1020, "Scheduling\tChecked if a scheduled transmission of CAN messages is supported."},
    {1021, "Self-Test Mode\tChecked if the CAN controller supports enabling a self-test mode."},
    {1026, "Smart ID Filter\tChecked if the 'Smart ID Filter' is supported to configure a dynamic 29-Bit handle filter."},
    {1027,
     "Extended Bus Dioagnostic\tChecked if the CAN adapter provides extended bus diagnostic information in case of CAN "
     "bus errors and general CAN bus statistic data."},
    {1028, "CAN Controller\tDisplays the CAN controller type and its clock."},
    {1040, "Error Injection\tChecked if the CAN adapter supports 'Error Injection'."},
    {1041,
     "Local Echo\tChecked if the CAN adapter supports optionally receiving of CAN messages transmitted on the same "
     "handle."},
    {1043, "PXI Interface\tChecked if the CAN device features a PXI interface."},
    {1044,
     "Timestamped Tx\tChecked if the CAN device supports transmitting frames at an application defined point of "
     "time."},
    {1045,
     "Timestamp Latch Position\tThe timestamp is latched at the end of the CAN frame.\r\n\r\nAny configuration change "
     "requires a driver restart."},
    {1046,
     "Timestamp Latch Position\tThe timestamp is latched at the start of the CAN frame.\r\n\r\nAny configuration "
     "change requires a driver restart."},
    {1048,
     "IRIG-B Interface\tChecked if the CAN device provides an IRIG-B interface to synchronize its internal timer unit"},
    {1053, "CAN FD\tChecked if the CAN adapter supports Classical CAN as well as CAN FD communication."},
    {1054, "Driver Settings\tClick to open dialog to configure driver settings."},
    {1055, "Configuration\tClick to open hardware specific configuration tool."},
    {1061,
     "Triple Sampling\tChecked if the CAN controller supports sampling the bit three times instead of just once "
     "(default)."},
    {1062, "LIN\tChecked if the CAN hardware supports the Local Interconnect Network (LIN) communication."},
    {1063,
     "Transmit Pause\tChecked if the CAN controller supports pausing the transmission for some bit times after each "
     "successfull transmission."},
    {1064,
     "Disable Automatic Retransmission\tChecked if the CAN controller supports the transmission of CAN messages with "
     "disabled automatic retransmission."},
    {1066, "GPIO\tChecked if the CAN hardware supports General Purpose I/O (GPIO) ports."},
    {1068,
     "Bus Termination\tChecked if the CAN adapter supports a CAN bus termination which CAN be enabled or disabled "
     "programmatically."},
    {1150,
     "Debug Trace Messages\tConfigure the bitmask for debug trace messages.\r\nThe non colored bits have no effect in "
     "the release build of a driver."},
};

// Icons come in sizes 16, 32 and 48 so that Windows can choose the closest one, while the button
// bitmaps have the single size 16; zeros fill the unused places. Both pages name their icon by the
// text "#100", which means resource number 100, so renumbering that icon would also require
// changing the text in both control tables.
constexpr K719_RC_IMAGE kImages[] = {
    {IDI_DEVICE, K719_RC_GROUP_ICON, {16, 32, 48, 0}, veska_pictures::kDevice, 1},
    {IDB_CONFIG_TOOL, K719_RC_BITMAP, {16, 0, 0, 0}, veska_pictures::kConfigTool, 1},
    {IDB_SETTINGS, K719_RC_BITMAP, {16, 0, 0, 0}, veska_pictures::kSettings, 1},
    {IDI_BUS_USB, K719_RC_GROUP_ICON, {16, 32, 48, 0}, veska_pictures::kUsb, 1},
    {IDI_BUS_PCI, K719_RC_GROUP_ICON, {16, 32, 48, 0}, veska_pictures::kPci, 1},
    {IDI_BUS_LPT, K719_RC_GROUP_ICON, {16, 32, 48, 0}, veska_pictures::kLpt, 1},
    {IDI_SPARE, K719_RC_GROUP_ICON, {16, 32, 48, 0}, veska_pictures::kSpare, 1},
};

constexpr k719rc::VersionString kVersionStrings[] = {
    {"CompanyName", "QEL GmbH"},
    {"FileDescription", "K719 Device Property Pages"},
    {"FileVersion", "1, 6, 9, 0"},
    {"InternalName", "veska64"},
    {"LegalCopyright", "Copyright (C) QEL GmbH"},
    {"OriginalFilename", "VESKA64.dll"},
    {"ProductName", "K719 Device Property Pages"},
    {"ProductVersion", "1, 6, 9, 0"},
};
// 0409 is US English and 04B0 is code page 1200, Unicode. The key is one of the translations
// ReadVersionStrings tries, so the provider can read its own strings. The 8 is written by hand and
// must follow the number of entries in kVersionStrings.
constexpr k719rc::VersionTable kVersionTables[] = {{"040904B0", kVersionStrings, 8}};
// Holds the version a second time as numbers, which programs can compare without parsing text.
// Nothing links them to the strings above, so a new version has to be entered in both places.
constexpr k719rc::VersionInfo kVersionInfo{{1, 6, 9, 0}, {1, 6, 9, 0}, VFT_DLL, 0, kVersionTables, 1};
// Built at compile time, so no code has to run before the block can be used, and the 1024 is fixed
// during the build as well.
constexpr auto kVersionBlock = k719rc::build_version_block<1024>(kVersionInfo);

// The adjacent literals join into one string, with the line breaks written out. The XML
// declaration has to remain the very first text, as XML allows nothing before it.
constexpr char kManifest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<assembly manifestVersion=\"1.0\">\n"
    "  <dependency><dependentAssembly>\n"
    "    <assemblyIdentity type=\"win32\" name=\"Common-Controls\" version=\"6.0.0.0\" "
    "processorArchitecture=\"*\" language=\"*\"/>\n"
    "  </dependentAssembly></dependency>\n"
    "</assembly>\n";

// The values are matched by position, each table followed by its count, so their order must stay
// that of the record's fields. The record refers to tables that exist as long as the module is
// loaded. The manifest is passed without a length.
constexpr K719_RC_MODULE kResources{kDialogs, COUNT(kDialogs), kStrings, COUNT(kStrings), kImages, COUNT(kImages),
                                    kVersionBlock.bytes, static_cast<DWORD>(kVersionBlock.size), kManifest};

}  // namespace

// kResources is visible in this source file only, so the registration has to stand here, after the
// record is complete.
K719_RC_REGISTER(kResources);
