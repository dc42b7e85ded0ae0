/*
 * Turns a window's kind and style bits into what a person sees: the look it draws as, a name for
 * that look, its visible text and font, and the cell texts of a list view. shown_text builds on
 * look_of, because the look decides whether mnemonic marks are dropped. list_cells goes through
 * the list's own messages, so texts that the owner supplies on demand appear as well.
 */
#include "control_look.h"

namespace sim::ui {

Look look_of(const Window &w) {
    switch (w.kind) {
        case Kind::Static:
            // The types are numbers within the mask, so the other style bits must be removed
            // before comparing.
            switch (w.style & SS_TYPEMASK) {
                case SS_ICON: return Look::Icon;
                case SS_BITMAP: return Look::Bitmap;
                case SS_LEFT:
                case SS_CENTER:
                case SS_RIGHT:
                case SS_SIMPLE:
                case SS_LEFTNOWORDWRAP: return Look::Text;
                default: return Look::Other;
            }
        case Kind::Button:
            switch (w.style & BS_TYPEMASK) {
                case BS_GROUPBOX: return Look::GroupBox;
                case BS_CHECKBOX:
                case BS_AUTOCHECKBOX:
                case BS_3STATE:
                case BS_AUTO3STATE: return Look::CheckBox;
                case BS_RADIOBUTTON:
                case BS_AUTORADIOBUTTON: return Look::RadioButton;
                case BS_PUSHBUTTON:
                case BS_DEFPUSHBUTTON: return Look::PushButton;
                default: return Look::Other;
            }
        case Kind::Edit: return Look::Edit;
        case Kind::ListView: return Look::ListView;
        case Kind::UpDown: return Look::UpDown;
        case Kind::ComboBox: return Look::ComboBox;
        default: return Look::Other;
    }
}

const char *look_name(Look look) {
    switch (look) {
        case Look::Text: return "text";
        case Look::Icon: return "icon";
        case Look::Bitmap: return "bitmap";
        case Look::GroupBox: return "group box";
        case Look::CheckBox: return "check box";
        case Look::RadioButton: return "radio button";
        case Look::PushButton: return "button";
        case Look::Edit: return "edit";
        case Look::ListView: return "list view";
        case Look::UpDown: return "up-down";
        case Look::ComboBox: return "combo box";
        case Look::Other: return "control";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new look lacks a name.
    return "control";
}

std::string shown_text(const Window &w) {
    const Look look = look_of(w);
    // An ampersand in an edit is content, not a mnemonic mark, so it stays.
    if (look == Look::Edit) return w.text;
    if (look == Look::Text && (w.style & SS_NOPREFIX)) return w.text;
    return strip_prefix(w.text);
}

FontMetrics font_of(const Window &w) { return metrics_of(w.font); }

std::vector<std::vector<std::string>> list_cells(Window &w) {
    std::vector<std::vector<std::string>> rows;
    const HWND h = w.handle;
    // A list without columns still gives one cell per row, the item's own text.
    const size_t columns = std::max<size_t>(1, w.columns.size());
    // Both counts are taken before the owner is asked for any text, so every row has the same
    // number of cells.
    const size_t count = w.items.size();
    for (size_t r = 0; r < count; ++r) {
        std::vector<std::string> row;
        for (size_t c = 0; c < columns; ++c) {
            // Fresh and zeroed for each cell, so a request that writes nothing yields an empty
            // text. Texts are cut at 259 characters plus the terminator.
            char buffer[260] = {};
            LVITEMA item{};
            item.iSubItem = static_cast<int>(c);
            item.pszText = buffer;
            item.cchTextMax = sizeof(buffer);
            send(h, LVM_GETITEMTEXTA, r, reinterpret_cast<LPARAM>(&item));
            row.emplace_back(buffer);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace sim::ui
