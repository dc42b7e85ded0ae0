// Metrics of the stand-in's fonts, as the platform's text functions give them at 96 dots per inch:
// every face is measured with one proportional sans-serif design (advance widths of a face
// metric-compatible with Arial), scaled to the font's size with each glyph's advance rounded to
// whole pixels. Dialog base units, text extents and the lines of word-wrapped text follow from it.
#pragma once

#include <windows.h>
#include <windef.h>
#include <wingdi.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace sim::ui {

// a * b / c rounded to the nearest whole number, as the platform's MulDiv gives it.
inline int mul_div(int a, int b, int c) {
    return c == 0 ? -1 : static_cast<int>(std::llround(static_cast<double>(a) * b / c));
}

struct FontMetrics {
    int em = 11;      // pixels per em
    int ascent = 10;  // above the baseline
    int descent = 3;  // below it
    bool bold = false;
    int height() const { return ascent + descent; }
};

// The metrics of a font: a negative height is the character height (em), a positive one the cell
// height (ascent plus descent), 0 the default size. Null gives the system's dialog font.
FontMetrics metrics_of(HFONT font);
FontMetrics metrics_for(int height, int weight);
// The font of a dialog template: the point size at 96 dots per inch.
int font_height_for_points(int points);

int text_width(const FontMetrics &font, std::string_view text);
// The dialog base units of the font: the average width of the 52 letters, rounded as the platform
// rounds it, and the character height.
SIZE dialog_base_units(const FontMetrics &font);

// The text as the platform draws it into a width: broken at "\r\n", "\n" and, with word_break,
// between words where a line would pass the width (a single word wider than the width stays whole
// and is clipped). Tabs expand to eight average characters; "&" marks the next character as a
// mnemonic and is dropped ("&&" draws one "&") unless no_prefix.
std::vector<std::string> text_lines(const FontMetrics &font, std::string_view text, int width, bool word_break,
                                    bool no_prefix = false);
// The text without its mnemonic marks.
std::string strip_prefix(std::string_view text);

}  // namespace sim::ui
