// The driver settings dialog: edits the driver-wide settings and the board's Smart Suspend in
// the page's record; the page writes them when the sheet applies.
#include "veska.h"

INT_PTR CALLBACK DriverSettingsDlgProc(HWND, UINT, WPARAM, LPARAM) { return 0; }
