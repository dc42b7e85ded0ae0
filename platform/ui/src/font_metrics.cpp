/*
 * Turns a font's height and weight into pixel measures and uses them to size and break text. A
 * font handle is first resolved through font_view into a FontMetrics value, and the measuring
 * functions work from that value without keeping state of their own. Dialog base units, text
 * widths and line breaks rest on the same rounded character widths, so they agree with each other.
 * Line breaking strips mnemonic marks, then expands tabs, then splits and wraps, each step
 * measuring what the one before left.
 */
#include "font_metrics.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include "ui_state.h"

namespace sim::ui {
namespace {

// Advance widths of the design, characters 32 to 126, in units of 1/2048 em; its ascent and descent
// in the same units.
constexpr int kUnitsPerEm = 2048;
constexpr int kAscent = 1854, kDescent = 434;
constexpr std::array<int, 95> kAdvance = {
    569,  569,  727,  1139, 1139, 1821, 1366, 391,  682,  682,  797,  1196, 569,  682,  569,  569,  1139, 1139, 1139,
    1139, 1139, 1139, 1139, 1139, 1139, 1139, 569,  569,  1196, 1196, 1196, 1139, 2079, 1366, 1366, 1479, 1479, 1366,
    1251, 1593, 1479, 569,  1024, 1366, 1139, 1706, 1479, 1593, 1366, 1593, 1479, 1366, 1251, 1479, 1366, 1933, 1366,
    1366, 1251, 569,  569,  569,  961,  1139, 682,  1139, 1139, 1024, 1139, 1139, 569,  1139, 1139, 455,  455,  1024,
    455,  1706, 1139, 1139, 1139, 1139, 682,  1024, 569,  1139, 1024, 1479, 1024, 1024, 1024, 684,  532,  684,  1196};
// Characters beyond the table take the width of a digit.
constexpr int kOtherAdvance = 1139;
// Bold strokes widen every glyph by about a tenth.
constexpr int kBoldPercent = 110;

// Takes an unsigned char so that bytes above 127 get the fallback width instead of a negative
// index. Rounding comes last: at 11 pixels per em "A" is 1366 units and gives 7, while bold makes
// it 1502 units and gives 8.
int advance(const FontMetrics &font, unsigned char c) {
    const int units = c >= 32 && c <= 126 ? kAdvance[c - 32] : kOtherAdvance;
    const int scaled = font.bold ? units * kBoldPercent / 100 : units;
    return static_cast<int>(std::lround(static_cast<double>(scaled) * font.em / kUnitsPerEm));
}

int average_char(const FontMetrics &font) { return dialog_base_units(font).cx; }

}  // namespace

FontMetrics metrics_for(int height, int weight) {
    FontMetrics m;
    if (height < 0) {
        m.em = -height;
    } else if (height > 0) {
        // A positive height covers ascent and descent together, 2288 units per em: 16 gives an em
        // of 14, whose ascent 13 and descent 3 add up to 16 again.
        m.em = static_cast<int>(std::lround(static_cast<double>(height) * kUnitsPerEm / (kAscent + kDescent)));
    }
    if (m.em < 1) m.em = 1;
    m.ascent = static_cast<int>(std::ceil(static_cast<double>(kAscent) * m.em / kUnitsPerEm));
    m.descent = static_cast<int>(std::ceil(static_cast<double>(kDescent) * m.em / kUnitsPerEm));
    m.bold = weight >= FW_SEMIBOLD;
    return m;
}

// Negative because it stands for the character height: 8 points give -11.
int font_height_for_points(int points) { return -mul_div(points, 96, 72); }

// A null handle, or one that is not a known font, is measured as the 8 point normal font.
FontMetrics metrics_of(HFONT font) {
    if (auto view = font_view(font)) return metrics_for(view->height, view->weight);
    return metrics_for(font_height_for_points(8), FW_NORMAL);
}

// Adds up the advances byte by byte without kerning. A line break is counted like any other
// character, so callers split lines first.
int text_width(const FontMetrics &font, std::string_view text) {
    int width = 0;
    for (const char c : text) width += advance(font, static_cast<unsigned char>(c));
    return width;
}

SIZE dialog_base_units(const FontMetrics &font) {
    constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    int total = 0;
    for (const char c : kLetters) total += advance(font, static_cast<unsigned char>(c));
    // Halving in two steps rounds the average over 52 letters. At 11 pixels per em the letters
    // total 334: 334 / 26 is 12, (12 + 1) / 2 is 6, and the base units are 6 by 13.
    return SIZE{(total / 26 + 1) / 2, font.height()};
}

std::string strip_prefix(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            // A single "&" at the very end marks nothing and is dropped.
            out += text[i];
        } else if (i + 1 < text.size()) {
            out += text[++i];  // the marked character, or the second "&" of "&&"
        }
    }
    return out;
}

std::vector<std::string> text_lines(const FontMetrics &font, std::string_view raw, int width, bool word_break,
                                    bool no_prefix) {
    std::string text = no_prefix ? std::string(raw) : strip_prefix(raw);
    // Tabs to spaces up to the next stop of eight average characters.
    std::string expanded;
    const int stop = 8 * average_char(font), space = advance(font, ' ');
    for (const char c : text) {
        if (c != '\t') {
            expanded += c;
            continue;
        }
        // Tab stops count from the start of the current line, not of the whole text.
        const size_t line_start = expanded.rfind('\n') == std::string::npos ? 0 : expanded.rfind('\n') + 1;
        const int at = text_width(font, std::string_view(expanded).substr(line_start));
        int pad = stop - at % stop;
        // Adds at least one space, then goes on while more than half a space is missing. With a
        // stop of 48 and spaces of 3, a tab after 7 pixels needs 41 and gets 14 spaces.
        do {
            expanded += ' ';
            pad -= space;
        } while (pad > space / 2);
    }
    std::vector<std::string> lines;
    size_t start = 0;
    // The "<=" lets an empty text give one empty line, and a text that ends in a newline gives an
    // empty last line.
    while (start <= expanded.size()) {
        size_t end = expanded.find('\n', start);
        if (end == std::string::npos) end = expanded.size();
        std::string paragraph = expanded.substr(start, end - start);
        if (!paragraph.empty() && paragraph.back() == '\r') paragraph.pop_back();
        if (!word_break || text_width(font, paragraph) <= width) {
            lines.push_back(paragraph);
        } else {
            // Greedy breaking between words; the blanks at a break belong to neither line.
            std::string line;
            size_t i = 0;
            while (i < paragraph.size()) {
                const size_t word_end = paragraph.find(' ', i);
                const std::string word =
                    paragraph.substr(i, word_end == std::string::npos ? std::string::npos : word_end - i);
                const std::string candidate = line.empty() ? word : line + " " + word;
                // The test for an empty line keeps a word wider than the width whole on its own
                // line, without an empty line before it.
                if (!line.empty() && text_width(font, candidate) > width) {
                    lines.push_back(line);
                    line = word;
                } else {
                    line = candidate;
                }
                if (word_end == std::string::npos) break;
                i = word_end + 1;
                while (i < paragraph.size() && paragraph[i] == ' ') ++i;
            }
            lines.push_back(line);
        }
        if (end == expanded.size()) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace sim::ui
