// The device page: identity, versions and capabilities of the board, its base net and mode
// values, and the driver settings, written to the registry when the sheet applies.
#include <cstring>

#include "resource.h"
#include "veska.h"

INT_PTR CALLBACK DevicePageDlgProc(HWND window, UINT message, WPARAM, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
        auto *context = reinterpret_cast<DevicePageContext *>(reinterpret_cast<LPPROPSHEETPAGEA>(lparam)->lParam);
        std::memset(reinterpret_cast<char *>(context) + offsetof(DevicePageContext, driver_image_path), 0,
                    sizeof(DevicePageContext) - offsetof(DevicePageContext, driver_image_path));
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(context));
        return FALSE;
    }
    return 0;
}
