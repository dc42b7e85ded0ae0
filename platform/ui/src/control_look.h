// How the platform's controls look at 96 dots per inch with the visual styles of the
// common-controls library: which kind each window draws as, where its text goes and the sizes
// of its parts. The drawing (render_svg.cpp) and the layout checks (layout_check.cpp) share them.
#pragma once

#include <string>
#include <vector>

#include "font_metrics.h"
#include "ui_state.h"

namespace sim::ui {

enum class Look {
    Text,
    Icon,
    Bitmap,
    GroupBox,
    CheckBox,
    RadioButton,
    PushButton,
    Edit,
    ListView,
    UpDown,
    ComboBox,
    Other
};

Look look_of(const Window &w);
const char *look_name(Look look);

namespace look {
inline constexpr int kCheckGlyph = 13;      // check box and radio button glyph, square
inline constexpr int kCheckTextX = 16;      // their text starts this far from the control's left
inline constexpr int kGroupCaptionX = 8;    // a group box's caption, from its left
inline constexpr int kGroupCaptionPad = 2;  // frame left open beside the caption
inline constexpr int kButtonMargin = 4;     // push button text from its edges
inline constexpr int kEditBorder = 1;
inline constexpr int kEditMargin = 2;
inline constexpr int kScrollBar = 17;
inline constexpr int kListCellX = 6;  // text in a list view's cell, from the column's left

inline int list_header_height(const FontMetrics &f) { return f.height() + 8; }
inline int list_row_height(const FontMetrics &f) { return f.height() + 4; }
// A closed combo box's height, whatever the template gave its list.
inline int combo_height(const FontMetrics &f) { return f.height() + 8; }
}  // namespace look

// The window's text as it shows: a static without SS_NOPREFIX, a button and a group box drop
// their mnemonic marks.
std::string shown_text(const Window &w);
FontMetrics font_of(const Window &w);
// The texts of a list view's cells, row by row, as the list shows them (callback texts asked
// from the owner).
std::vector<std::vector<std::string>> list_cells(Window &w);

}  // namespace sim::ui
