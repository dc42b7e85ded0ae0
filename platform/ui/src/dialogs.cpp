// Modal dialogs, property-sheet pages and the property sheet that shows them.
#include <cstring>
#include <deque>
#include <set>

#include "k719sim/win32_resources.h"
#include "ui_state.h"

namespace sim::ui {
namespace {

// Waiting callbacks, oldest first, each used up by one modal dialog. The queue is allocated once
// and never freed, so it still exists for code that runs during static destruction.
std::deque<std::function<void(HWND)>> &people() {
    static auto *q = new std::deque<std::function<void(HWND)>>();
    return *q;
}

// A page: a copy of the caller's record, as long as the caller said it is.
struct Page {
    // Sized once when the page is created and not resized after that. Pointers from record() go to
    // the page callback and to the dialog as its init parameter, and a moved buffer would leave
    // them dangling.
    std::vector<uint8_t> bytes;
    PROPSHEETPAGEA *record() { return reinterpret_cast<PROPSHEETPAGEA *>(bytes.data()); }
};

// A page handle is the Page's address. Keeping the live addresses here lets page_of() turn down a
// null, destroyed or foreign handle without reading through it.
std::set<Page *> &live_pages() {
    static auto *s = new std::set<Page *>();
    return *s;
}

Page *page_of(HPROPSHEETPAGE h) {
    auto *p = reinterpret_cast<Page *>(h);
    return live_pages().count(p) ? p : nullptr;
}

// Needs both the flag and a function pointer: a pointer left in the record without PSP_USECALLBACK
// is ignored.
bool uses_callback(PROPSHEETPAGEA *r) { return (r->dwFlags & PSP_USECALLBACK) && r->pfnCallback; }

}  // namespace

void on_modal_dialog(std::function<void(HWND dialog)> person) {
    Guard guard(ui_lock());
    people().push_back(std::move(person));
}

void reset_dialogs() {
    Guard guard(ui_lock());
    people().clear();
}

// Counts pages made by CreatePropertySheetPageA and not yet destroyed, whether or not a sheet
// holds them.
size_t property_pages() {
    Guard guard(ui_lock());
    return live_pages().size();
}

PropertySheet::PropertySheet() {
    Guard guard(ui_lock());
    auto w = std::make_unique<Window>();
    w->cls = "#32770";
    w->text = "Properties";
    w->style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
    w->rect = RECT{100, 60, 100 + 420, 60 + 520};
    // The frame keeps its caption; the rest of what reaches it changes nothing.
    w->handler = [](HWND h, UINT message, WPARAM wp, LPARAM lp) -> LRESULT {
        if (message == WM_SETTEXT || message == WM_GETTEXT || message == WM_GETTEXTLENGTH) return control_proc(get(h), message, wp, lp);
        return 0;
    };
    window_ = create(std::move(w));
}

// close() runs first so that the page dialogs go and the page callbacks run while the frame window
// still exists.
PropertySheet::~PropertySheet() {
    close();
    Guard guard(ui_lock());
    if (window_) DestroyWindow(window_);
}

// Has the shape of the callback that hands pages to a sheet, with the PropertySheet passed as the
// LPARAM. After TRUE the sheet owns the page and close() destroys it; after FALSE the page stays
// with the caller.
BOOL CALLBACK PropertySheet::add_page(HPROPSHEETPAGE page, LPARAM sheet) {
    auto *s = reinterpret_cast<PropertySheet *>(sheet);
    if (!s || s->refuse_) return FALSE;
    Guard guard(ui_lock());
    // pages_ and dialogs_ grow together and share one index; a null dialog means that the page has
    // not been opened.
    s->pages_.push_back(page);
    s->dialogs_.push_back(nullptr);
    return TRUE;
}

// Creates the page's dialog on first use and returns the same window while it lives. Null means a
// bad index, a destroyed page, a refusal by the page's callback or no template; a later call tries
// again.
HWND PropertySheet::open(size_t index) {
    Guard guard(ui_lock());
    if (index >= pages_.size()) return nullptr;
    if (dialogs_[index] && IsWindow(dialogs_[index])) return dialogs_[index];
    Page *p = page_of(pages_[index]);
    if (!p) return nullptr;
    PROPSHEETPAGEA *r = p->record();
    if (uses_callback(r) && !r->pfnCallback(nullptr, PSPCB_CREATE, r)) return nullptr;
    if (!IS_INTRESOURCE(r->pszTemplate)) return nullptr;
    const K719_RC_DIALOG *t =
        sim::win32::find_dialog(r->hInstance, static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(r->pszTemplate)));
    if (!t) return nullptr;
    // The init parameter is the page's own copy of the record, so the dialog procedure can reach
    // extra data that the caller placed behind the standard fields.
    dialogs_[index] = create_dialog(r->hInstance, t, window_, r->pfnDlgProc, reinterpret_cast<LPARAM>(r), true);
    return dialogs_[index];
}

// Sends PSN_APPLY to the open pages in order. Pages without a window are skipped, so results are
// not indexed by page: with only pages 0 and 2 open, results[1] belongs to page 2.
std::vector<LONG_PTR> PropertySheet::apply() {
    Guard guard(ui_lock());
    std::vector<LONG_PTR> results;
    for (HWND d : dialogs_) {
        if (!d || !IsWindow(d)) continue;
        PSHNOTIFY n{};
        n.hdr.hwndFrom = window_;
        n.hdr.idFrom = 0;
        n.hdr.code = PSN_APPLY;
        // Preset so that a page which sets no result counts as accepting, rather than returning a
        // value left from an earlier message.
        SetWindowLongPtrA(d, DWLP_MSGRESULT, PSNRET_NOERROR);
        send(d, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
        results.push_back(GetWindowLongPtrA(d, DWLP_MSGRESULT));
    }
    return results;
}

HWND PropertySheet::page(size_t index) const {
    Guard guard(ui_lock());
    return index < dialogs_.size() && dialogs_[index] && IsWindow(dialogs_[index]) ? dialogs_[index] : nullptr;
}

// Prefers the title text in the record, then the caption of the dialog template. The page need not
// be open.
std::string PropertySheet::title(size_t index) const {
    Guard guard(ui_lock());
    if (index >= pages_.size()) return {};
    Page *p = page_of(pages_[index]);
    if (!p) return {};
    PROPSHEETPAGEA *r = p->record();
    if ((r->dwFlags & PSP_USETITLE) && r->pszTitle && !IS_INTRESOURCE(r->pszTitle)) return r->pszTitle;
    if (!IS_INTRESOURCE(r->pszTemplate)) return {};
    const K719_RC_DIALOG *t =
        sim::win32::find_dialog(r->hInstance, static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(r->pszTemplate)));
    return t && t->caption ? t->caption : "";
}

// Dialogs go before pages because their init parameter points into the page records. Both lists
// end empty, so the destructor can call this again after an explicit close.
void PropertySheet::close() {
    Guard guard(ui_lock());
    for (HWND d : dialogs_)
        if (d && IsWindow(d)) DestroyWindow(d);
    dialogs_.clear();
    for (HPROPSHEETPAGE p : pages_) DestroyPropertySheetPage(p);
    pages_.clear();
}

}  // namespace sim::ui

using namespace sim::ui;

// Runs no message loop: it creates the dialog, lets one waiting callback act on it, cancels it if
// it is still open, and returns.
INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam) {
    // Held while the callback runs. Driver functions such as click() take the same lock again on
    // this thread, so it has to be re-entrant.
    Guard guard(ui_lock());
    const K719_RC_DIALOG *t =
        IS_INTRESOURCE(lpTemplateName)
            ? sim::win32::find_dialog(hInstance, static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(lpTemplateName)))
            : nullptr;
    if (!t) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    HWND d = create_dialog(hInstance, t, hWndParent, lpDialogFunc, dwInitParam, false);
    if (!d) return -1;
    get(d)->modal = true;
    // A dialog that ended itself while being created uses up no callback.
    if (!get(d)->ended && !people().empty()) {
        // Taken off the queue before the call, so a second modal dialog opened from inside it gets
        // the next callback.
        auto person = std::move(people().front());
        people().pop_front();
        person(d);
    }
    // The window is looked up again because the callback may have destroyed it.
    if (get(d) && !get(d)->ended) send(d, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    INT_PTR result = IDCANCEL;
    if (Window *w = get(d)) {
        if (w->ended) result = w->result;
        DestroyWindow(d);
    }
    return result;
}

// Only records the result; for a modal dialog DialogBoxParamA reads it and destroys the window. A
// second call replaces the first result.
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
    Guard guard(ui_lock());
    Window *w = get(hDlg);
    if (!w || w->kind != Kind::Dialog) return FALSE;
    w->ended = true;
    w->result = nResult;
    if (!w->modal) ShowWindow(hDlg, SW_HIDE);
    return TRUE;
}

HPROPSHEETPAGE WINAPI CreatePropertySheetPageA(LPCPROPSHEETPAGEA page) {
    Guard guard(ui_lock());
    // Accepts shorter record layouts that stop before pcRefParent.
    if (!page || page->dwSize < offsetof(PROPSHEETPAGEA, pcRefParent)) return nullptr;
    if (take_failure("CreatePropertySheetPageA")) return nullptr;
    auto *p = new Page();
    // At least a full structure of zeros, so fields beyond a short record read as zero; a longer
    // record keeps its extra bytes.
    p->bytes.assign(std::max<size_t>(page->dwSize, sizeof(PROPSHEETPAGEA)), 0);
    std::memcpy(p->bytes.data(), page, page->dwSize);
    live_pages().insert(p);
    if (uses_callback(p->record())) p->record()->pfnCallback(nullptr, PSPCB_ADDREF, p->record());
    return reinterpret_cast<HPROPSHEETPAGE>(p);
}

BOOL WINAPI DestroyPropertySheetPage(HPROPSHEETPAGE h) {
    Guard guard(ui_lock());
    Page *p = page_of(h);
    if (!p) return FALSE;
    // Leaves the live set before the release callback, so a nested destroy of the same handle
    // returns FALSE instead of freeing twice. The bytes stay until the callback has returned.
    live_pages().erase(p);
    if (uses_callback(p->record())) p->record()->pfnCallback(nullptr, PSPCB_RELEASE, p->record());
    delete p;
    return TRUE;
}
