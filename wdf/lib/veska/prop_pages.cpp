// The device manager's entry: both exports add one page to the device's property sheet; the
// page's record lives until the sheet releases the page.
#include "resource.h"
#include "veska.h"

namespace {

BOOL add_device_page(PSP_PROPSHEETPAGE_REQUEST request, LPFNADDPROPSHEETPAGE add_page, LPARAM lparam, int dialog,
                     DWORD flags, bool init_controls) {
    // A request without device information data is not for a device; nor is a missing request.
    if (!request || !request->DeviceInfoData) return FALSE;
    if (init_controls) InitCommonControls();

    auto *context = static_cast<DevicePageContext *>(LocalAlloc(LPTR, sizeof(DevicePageContext)));
    if (!context) return TRUE;
    context->device_info_set = request->DeviceInfoSet;
    context->device_info_data = request->DeviceInfoData;

    PROPSHEETPAGEA page{};
    page.dwSize = sizeof(page);
    page.dwFlags = flags;
    page.hInstance = g_veska.module;
    page.pszTemplate = MAKEINTRESOURCEA(dialog);
    page.pfnDlgProc = DevicePageDlgProc;
    page.lParam = reinterpret_cast<LPARAM>(context);
    page.pfnCallback = PropPageCallback;

    HPROPSHEETPAGE handle = CreatePropertySheetPageA(&page);
    if (!handle) {
        LocalFree(context);
        return TRUE;
    }
    // Without an add-page function nobody takes the page.
    if (!add_page || !add_page(handle, lparam)) DestroyPropertySheetPage(handle);
    return TRUE;
}

}  // namespace

BOOL WINAPI EnumPropPages(PSP_PROPSHEETPAGE_REQUEST request, LPFNADDPROPSHEETPAGE add_page, LPARAM lparam) {
    return add_device_page(request, add_page, lparam, IDD_DEVICE_PAGE, PSP_USECALLBACK | PSP_USEFUSIONCONTEXT, true);
}

BOOL WINAPI EnumPropPagesTempMon(PSP_PROPSHEETPAGE_REQUEST request, LPFNADDPROPSHEETPAGE add_page, LPARAM lparam) {
    return add_device_page(request, add_page, lparam, IDD_DEVICE_PAGE_REDUCED, PSP_USECALLBACK, false);
}

UINT CALLBACK PropPageCallback(HWND, UINT message, LPPROPSHEETPAGEA page) {
    if (message == PSPCB_RELEASE && page && page->lParam) {
        LocalFree(reinterpret_cast<HLOCAL>(page->lParam));
        page->lParam = 0;
    }
    return 1;
}
