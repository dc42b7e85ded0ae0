// Drawing objects as records (fonts, brushes, bitmaps, icons), the colours of device contexts,
// the system colours and the images and strings of a module's resources.
#include <cstring>
#include <map>

#include "k719sim/win32_resources.h"
#include "ui_state.h"

namespace sim::ui {
namespace {

enum class Gdi { Font, Brush, Bitmap, Icon };

// One record serves all kinds, and kind tells which part counts: font for fonts, color for
// brushes, image for bitmaps and icons. Stock objects are shared and outlive DeleteObject.
struct Object {
    Gdi kind;
    FontView font;
    COLORREF color = 0;
    ImageInfo image;
    bool stock = false;
    int stock_index = -1;
};

// Owns each object under its own address, which is also the handle given out.
std::map<void *, std::unique_ptr<Object>> &objects() {
    static auto *m = new std::map<void *, std::unique_ptr<Object>>();
    return *m;
}

void *add(std::unique_ptr<Object> o) {
    // Read before the move, which empties o; the object itself stays at the same address.
    void *h = o.get();
    objects().emplace(h, std::move(o));
    return h;
}

// Compares addresses without reading through them, so a null, deleted or foreign handle gives
// null.
Object *find(void *h) {
    auto it = objects().find(h);
    return it == objects().end() ? nullptr : it->second.get();
}

// Holds only the colours that were overridden; the others come from default_sys_color().
std::map<int, COLORREF> &sys_colors() {
    static auto *m = new std::map<int, COLORREF>();
    return *m;
}

COLORREF default_sys_color(int index) {
    switch (index) {
        case COLOR_MENU: return 0xF0F0F0;
        case COLOR_WINDOW: return 0xFFFFFF;
        case COLOR_WINDOWTEXT: return 0x000000;
        case COLOR_BTNFACE: return 0xF0F0F0;
        case COLOR_BTNTEXT: return 0x000000;
        case COLOR_GRAYTEXT: return 0x6D6D6D;
        case COLOR_BTNSHADOW: return 0xA0A0A0;
        // A COLORREF keeps blue in the high byte: 0xD77800 is red 0, green 120, blue 215.
        case COLOR_HIGHLIGHT: return 0xD77800;
        case COLOR_HIGHLIGHTTEXT: return 0xFFFFFF;
        default: return 0xC0C0C0;
    }
}

// The first call for an index makes the object and later calls return the same handle. That handle
// stays valid because DeleteObject never erases stock objects.
HGDIOBJ stock(int index, Gdi kind, COLORREF color) {
    static auto *made = new std::map<int, void *>();
    auto it = made->find(index);
    if (it != made->end()) return it->second;
    auto o = std::make_unique<Object>();
    o->kind = kind;
    o->color = color;
    o->stock = true;
    o->stock_index = index;
    // A height of -11 is 8 points at 96 dots per inch, the same size metrics_of() falls back to.
    if (kind == Gdi::Font) o->font = FontView{"MS Shell Dlg", -11, FW_NORMAL, DEFAULT_CHARSET, 0};
    void *h = add(std::move(o));
    (*made)[index] = h;
    return h;
}

UINT g_double_click = 500;

}  // namespace

// Takes no lock itself; LoadImageA calls it with the lock already held.
HANDLE make_image(const ImageInfo &info) {
    auto o = std::make_unique<Object>();
    o->kind = info.icon ? Gdi::Icon : Gdi::Bitmap;
    o->image = info;
    return add(std::move(o));
}

std::optional<ImageInfo> image_info(HANDLE image) {
    Guard guard(ui_lock());
    Object *o = find(image);
    if (!o || (o->kind != Gdi::Icon && o->kind != Gdi::Bitmap)) return std::nullopt;
    return o->image;
}

std::optional<FontView> font_view(HFONT font) {
    Guard guard(ui_lock());
    Object *o = find(font);
    if (!o || o->kind != Gdi::Font) return std::nullopt;
    return o->font;
}

// The null brush paints nothing, so it reports no colour; its stored 0 would otherwise read as
// black.
std::optional<COLORREF> brush_color(HBRUSH brush) {
    Guard guard(ui_lock());
    Object *o = find(brush);
    if (!o || o->kind != Gdi::Brush || (o->stock && o->stock_index == NULL_BRUSH)) return std::nullopt;
    return o->color;
}

// GetStockObject's objects go by their own index, the brushes of GetSysColorBrush by 1000 plus the
// colour index.
bool is_stock(HGDIOBJ object, int index) {
    Guard guard(ui_lock());
    Object *o = find(object);
    return o && o->stock && o->stock_index == index;
}

// Counts fonts, brushes and bitmaps that are still to be deleted. Stock objects are left out
// because they are never freed, and icons have their own count in icons().
size_t gdi_objects() {
    Guard guard(ui_lock());
    size_t n = 0;
    for (const auto &[h, o] : objects())
        if (!o->stock && o->kind != Gdi::Icon) ++n;
    return n;
}

size_t icons() {
    Guard guard(ui_lock());
    size_t n = 0;
    for (const auto &[h, o] : objects())
        if (o->kind == Gdi::Icon) ++n;
    return n;
}

// An unknown handle gives 0.
int resource_id(HANDLE image) {
    Guard guard(ui_lock());
    Object *o = find(image);
    return o ? o->image.resource : 0;
}

// Changes what GetSysColor returns from now on; no window is told about it.
void set_sys_color(int index, COLORREF color) {
    Guard guard(ui_lock());
    sys_colors()[index] = color;
}

void reset_sys_colors() {
    Guard guard(ui_lock());
    sys_colors().clear();
}

void set_double_click_time(UINT ms) {
    Guard guard(ui_lock());
    g_double_click = ms;
}

// Restores colours and the double-click time but leaves the objects, so handles still held stay
// valid and remain in the counts.
void reset_gdi() {
    Guard guard(ui_lock());
    sys_colors().clear();
    g_double_click = 500;
}

}  // namespace sim::ui

using namespace sim::ui;

// Keeps height, weight, character set, pitch and face name and ignores the other parameters. A
// null face name is stored as an empty one.
HFONT WINAPI CreateFontA(int cHeight, int, int, int, int cWeight, DWORD, DWORD, DWORD, DWORD iCharSet, DWORD, DWORD, DWORD,
                         DWORD iPitchAndFamily, LPCSTR pszFaceName) {
    Guard guard(ui_lock());
    if (take_failure("CreateFontA")) return nullptr;
    auto o = std::make_unique<Object>();
    o->kind = Gdi::Font;
    o->font = FontView{pszFaceName ? pszFaceName : "", cHeight, cWeight, iCharSet, iPitchAndFamily};
    return static_cast<HFONT>(add(std::move(o)));
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color) {
    Guard guard(ui_lock());
    if (take_failure("CreateSolidBrush")) return nullptr;
    auto o = std::make_unique<Object>();
    o->kind = Gdi::Brush;
    o->color = color;
    return static_cast<HBRUSH>(add(std::move(o)));
}

HGDIOBJ WINAPI GetStockObject(int i) {
    Guard guard(ui_lock());
    switch (i) {
        case WHITE_BRUSH: return stock(i, Gdi::Brush, 0xFFFFFF);
        case BLACK_BRUSH: return stock(i, Gdi::Brush, 0);
        case NULL_BRUSH: return stock(i, Gdi::Brush, 0);
        case DEFAULT_GUI_FONT: return stock(i, Gdi::Font, 0);
        default: return nullptr;
    }
}

BOOL WINAPI DeleteObject(HGDIOBJ ho) {
    Guard guard(ui_lock());
    Object *o = find(ho);
    // Icons are refused here because DestroyIcon frees them.
    if (!o || o->kind == Gdi::Icon) return FALSE;
    // Deleting a stock object reports success but leaves it in place for others that hold the same
    // handle.
    if (!o->stock) objects().erase(ho);
    return TRUE;
}

// The HDC is really a pointer to a Dc owned by the sender of the colour message, so no lock is
// taken. text_set records that a colour was chosen, even one equal to the default.
COLORREF WINAPI SetTextColor(HDC hdc, COLORREF color) {
    auto *dc = reinterpret_cast<Dc *>(hdc);
    if (!dc) return 0xFFFFFFFF;
    const COLORREF old = dc->text;
    dc->text = color;
    dc->text_set = true;
    return old;
}

COLORREF WINAPI SetBkColor(HDC hdc, COLORREF color) {
    auto *dc = reinterpret_cast<Dc *>(hdc);
    if (!dc) return 0xFFFFFFFF;
    const COLORREF old = dc->background;
    dc->background = color;
    dc->background_set = true;
    return old;
}

// Has no flag for "was set", unlike the two colour setters; 0 reports a null context.
int WINAPI SetBkMode(HDC hdc, int mode) {
    auto *dc = reinterpret_cast<Dc *>(hdc);
    if (!dc) return 0;
    const int old = dc->mode;
    dc->mode = mode;
    return old;
}

DWORD WINAPI GetSysColor(int nIndex) {
    Guard guard(ui_lock());
    auto it = sys_colors().find(nIndex);
    return it == sys_colors().end() ? default_sys_color(nIndex) : it->second;
}

HBRUSH WINAPI GetSysColorBrush(int nIndex) {
    Guard guard(ui_lock());
    // The offset of 1000 keeps these brushes apart from GetStockObject's in the shared table:
    // COLOR_WINDOW and NULL_BRUSH are both 5, but the window brush is stored under 1005.
    return static_cast<HBRUSH>(stock(1000 + nIndex, Gdi::Brush, GetSysColor(nIndex)));
}

UINT WINAPI GetDoubleClickTime(void) {
    Guard guard(ui_lock());
    return g_double_click;
}

int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
    if (!lpBuffer || cchBufferMax <= 0) return 0;
    // Set before the lookup, so a missing string leaves the buffer empty rather than holding old
    // text.
    lpBuffer[0] = '\0';
    const char *s = sim::win32::find_string(hInstance, uID);
    if (!s) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // Leaves room for the terminator and cuts what does not fit: "Hello" into a buffer of 4
    // becomes "Hel" and returns 3.
    const size_t n = std::min(std::strlen(s), static_cast<size_t>(cchBufferMax - 1));
    std::memcpy(lpBuffer, s, n);
    lpBuffer[n] = '\0';
    return static_cast<int>(n);
}

HANDLE WINAPI LoadImageA(HINSTANCE hInst, LPCSTR name, UINT type, int cx, int cy, UINT flags) {
    Guard guard(ui_lock());
    // Only resource numbers are accepted, not names or file paths, and only bitmaps and icons.
    if (!IS_INTRESOURCE(name) || (type != IMAGE_BITMAP && type != IMAGE_ICON)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    const unsigned id = static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(name));
    // Icons and bitmaps have separate failure names; a load through LoadIconA comes under the icon
    // one.
    if (take_failure(type == IMAGE_ICON ? "LoadImageA(icon)" : "LoadImageA(bitmap)")) return nullptr;
    const K719_RC_IMAGE *resource =
        sim::win32::find_image(hInst, id, type == IMAGE_ICON ? K719_RC_GROUP_ICON : K719_RC_BITMAP);
    if (!resource) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // A size of 0 is the system's icon size with LR_DEFAULTSIZE, else the resource's first size.
    constexpr int kSystemIcon = 32;
    const int natural = resource->sizes[0] ? resource->sizes[0]
                        : resource->picture_count ? resource->pictures[0].cx
                                                  : kSystemIcon;
    const int fallback = type == IMAGE_ICON && (flags & LR_DEFAULTSIZE) ? kSystemIcon : natural;
    ImageInfo info;
    info.module = hInst;
    info.resource = static_cast<int>(id);
    info.icon = type == IMAGE_ICON;
    // A missing height follows the requested width, so 48 by 0 gives 48 by 48. With both 0, an
    // icon loaded with LR_DEFAULTSIZE is 32 by 32.
    info.cx = cx ? cx : fallback;
    info.cy = cy ? cy : (cx ? cx : fallback);
    info.flags = flags;
    return make_image(info);
}

HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName) {
    return static_cast<HICON>(LoadImageA(hInstance, lpIconName, IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
}

// Accepts icons only; any other object gives FALSE and is left alone.
BOOL WINAPI DestroyIcon(HICON hIcon) {
    Guard guard(ui_lock());
    Object *o = find(hIcon);
    if (!o || o->kind != Gdi::Icon) return FALSE;
    objects().erase(hIcon);
    return TRUE;
}
