// The library's entry point: the fonts, bitmaps and background that every page and dialog
// shares, made at process attach and deleted at process detach.
#include "resource.h"
#include "veska.h"

// Shared by the whole library. It starts zeroed, so a handle that was never made is null and
// process_detach can skip it.
VeskaGlobals g_veska{};

namespace {

using RtlGetVersionFn = LONG(WINAPI *)(PRTL_OSVERSIONINFOEXW);
using DwmIsCompositionEnabledFn = LONG(WINAPI *)(BOOL *);

// Desktop composition, asked of "dwmapi.dll" when it is there; a missing library or function
// counts as not enabled.
bool composition_enabled() {
    HMODULE dwm = LoadLibraryA("dwmapi.dll");
    if (!dwm) return false;
    BOOL enabled = FALSE;
    auto is_enabled = proc_as<DwmIsCompositionEnabledFn>(GetProcAddress(dwm, "DwmIsCompositionEnabled"));
    // Counts as enabled only if the function exists, reports success with 0 and sets the flag.
    const bool on = is_enabled && is_enabled(&enabled) == 0 && enabled;
    FreeLibrary(dwm);
    return on;
}

// A positive height asks for the height of the character cell, not of the characters alone.
HFONT make_font(int height) {
    return CreateFontA(height, 0, 0, 0, FW_DONTCARE, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FF_SWISS, "Arial");
}

// Reads g_veska.module, which must therefore be set first. The image is loaded at 16 by 16, with
// its standard greys mapped to the system's 3D colours.
HBITMAP load_bitmap(int id) {
    return static_cast<HBITMAP>(LoadImageA(g_veska.module, MAKEINTRESOURCEA(id), IMAGE_BITMAP, 16, 16,
                                           LR_LOADMAP3DCOLORS | LR_LOADTRANSPARENT));
}

void process_attach(HINSTANCE instance) {
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    // GetOsVersion releases the ntdll reference taken here. On failure the major version is 0,
    // which below selects the same colour as a system older than 6.
    g_veska.os_major = GetOsVersion(&version, LoadLibraryA("ntdll")) ? version.dwMajorVersion : 0;

    g_veska.module = instance;
    g_veska.large_font = make_font(16);
    g_veska.small_font = make_font(10);
    g_veska.settings_bitmap = load_bitmap(IDB_SETTINGS);
    g_veska.config_tool_bitmap = load_bitmap(IDB_CONFIG_TOOL);

    int colour = COLOR_MENU;
    // From major version 6 on the colour depends on desktop composition; before that, or with the
    // version unknown, it stays COLOR_MENU.
    if (g_veska.os_major >= 6) colour = composition_enabled() ? COLOR_WINDOW : COLOR_BTNFACE;
    g_veska.background = GetSysColor(colour);
    // Brush and colour must match: dialogs are filled with the brush while text backgrounds are
    // set from the colour.
    g_veska.background_brush = CreateSolidBrush(g_veska.background);
}

void process_detach() {
    if (g_veska.background_brush) DeleteObject(g_veska.background_brush);
    if (g_veska.settings_bitmap) DeleteObject(g_veska.settings_bitmap);
    if (g_veska.config_tool_bitmap) DeleteObject(g_veska.config_tool_bitmap);
    if (g_veska.small_font) DeleteObject(g_veska.small_font);
    if (g_veska.large_font) DeleteObject(g_veska.large_font);
    // The handles are cleared so that a second call would find nothing left to delete.
    g_veska.background_brush = nullptr;
    g_veska.settings_bitmap = nullptr;
    g_veska.config_tool_bitmap = nullptr;
    g_veska.small_font = nullptr;
    g_veska.large_font = nullptr;
}

}  // namespace

// Takes over the caller's reference to ntdll and frees it on both outcomes; a null module just
// gives false. The caller must set dwOSVersionInfoSize first. RtlGetVersion is asked because the
// documented GetVersionEx adapts its answer to the program's manifest.
bool GetOsVersion(OSVERSIONINFOEXW *version, HMODULE ntdll) {
    if (!ntdll) return false;
    auto get_version = proc_as<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion"));
    const bool ok = get_version && get_version(version) == 0;
    FreeLibrary(ntdll);
    return ok;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    // Thread attach and detach need no work, as all the shared objects belong to the process.
    if (reason == DLL_PROCESS_ATTACH)
        process_attach(instance);
    else if (reason == DLL_PROCESS_DETACH)
        process_detach();
    return TRUE;
}
