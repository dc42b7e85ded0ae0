// What the screen shows: dialogs and property sheets drawn as the platform's dialog manager lays
// them out and its controls paint themselves (at 96 dots per inch, with the visual styles of the
// common-controls library), as SVG; and the faults in a dialog's layout that a person would see.
// The code under test never includes this header.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "k719sim/ui_control.h"

namespace sim::ui {

// The dialog as it shows now: a page (a child dialog) as its area, a top-level dialog in its frame
// with its caption. Empty when the window is not a dialog.
std::string render_svg(HWND dialog);
// The sheet in its frame with its caption, the tabs of its pages (the selected one in front), the
// selected page when it is open, and the sheet's OK, Cancel and Apply buttons.
std::string render_svg(const PropertySheet &sheet, size_t selected);

struct LayoutFault {
    int first = 0, second = 0;  // control ids (-1 for an unnumbered control); second 0 when one alone
    std::string text;           // what is wrong, naming the controls
};
// The faults of the dialog as it shows now, among its visible controls: two that overlap (other
// than a group box and a control inside its frame), a control on a group box's frame or caption,
// a control that leaves the dialog, and a text that does not fit its control.
std::vector<LayoutFault> layout_faults(HWND dialog);

// Text as it can stand in SVG or HTML: the markup characters escaped, control characters dropped.
std::string markup_text(std::string_view text);

}  // namespace sim::ui
