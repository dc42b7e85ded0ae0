// Dialogs and property sheets drawn as SVG: the dialog's background and each visible control in
// creation order (later controls over earlier ones), each by its kind in its current state, with
// the colours its parent gives it (WM_CTLCOLOR...) and its font.
#include <algorithm>
#include <optional>

#include "control_look.h"
#include "k719sim/ui_screen.h"
#include "k719sim/win32_resources.h"
#include "svg_writer.h"

namespace sim::ui {
namespace {

// Colours of the visual styles, as 0xRRGGBB texts.
constexpr const char *kFrameGray = "#DCDCDC";    // group box frame
constexpr const char *kGlyphBorder = "#333333";  // check box and radio button
// Also the arrow colour of a disabled combo box or up-down control.
constexpr const char *kGlyphDisabled = "#BCBCBC";
constexpr const char *kButtonFace = "#E1E1E1";
constexpr const char *kButtonBorder = "#ADADAD";
// Used for the border alone; a default button keeps the ordinary face.
constexpr const char *kButtonDefault = "#0078D7";
constexpr const char *kButtonFaceDisabled = "#CCCCCC";
constexpr const char *kButtonBorderDisabled = "#BFBFBF";
constexpr const char *kEditBorder = "#7A7A7A";
constexpr const char *kListBorder = "#828790";
constexpr const char *kListLine = "#E5E5E5";
constexpr const char *kListSelected = "#CCE8FF";
constexpr const char *kScrollTrack = "#F0F0F0";
constexpr const char *kScrollThumb = "#CDCDCD";
constexpr const char *kArrow = "#606060";
constexpr const char *kTabBorder = "#D9D9D9";
constexpr const char *kWindowFrame = "#888888";

std::string sys(int index) { return svg_color(GetSysColor(index)); }

// Control rectangles are relative to their dialog. With the origin (1, 31) of a framed dialog, a
// control at (10, 10) is drawn at (11, 41).
RECT at(const RECT &r, POINT origin) {
    return RECT{r.left + origin.x, r.top + origin.y, r.right + origin.x, r.bottom + origin.y};
}
int width(const RECT &r) { return r.right - r.left; }
int height(const RECT &r) { return r.bottom - r.top; }

// What the parent answers WM_CTLCOLOR... with: colours set into the device context and a brush.
struct Paint {
    // background lies behind the glyphs and is painted only when opaque is set, while fill covers
    // the whole control before any text.
    std::string text, background;
    bool opaque = true;
    std::optional<std::string> fill;  // none: the brush paints nothing (hollow)
};

// The parent gets a real message with the address of a local Dc as its device context, and what
// its handler set there is read back afterwards. Drawing a control can therefore run the parent's
// handler.
Paint ask_colors(Window &c, UINT message) {
    Dc dc;
    const LRESULT r = send(c.parent, message, reinterpret_cast<WPARAM>(&dc), reinterpret_cast<LPARAM>(c.handle));
    Paint p;
    // A flag tells whether a colour was set, since the value 0 is black and a valid choice.
    p.text = dc.text_set ? svg_color(dc.text) : sys(COLOR_WINDOWTEXT);
    p.opaque = dc.mode != TRANSPARENT;
    // The answer has three cases: no brush gives the button face, a brush with a colour gives that
    // colour, and a brush without one leaves fill empty so that what lies beneath stays visible.
    auto *brush = reinterpret_cast<HBRUSH>(r);
    if (!brush) {
        // The dialog manager's default: the button face.
        p.fill = sys(COLOR_BTNFACE);
    } else if (auto color = brush_color(brush)) {
        p.fill = svg_color(*color);
    }
    // When the handler set no background, text takes the fill colour and blends into the control;
    // with a hollow brush it falls back to the button face.
    p.background = dc.background_set ? svg_color(dc.background) : (p.fill ? *p.fill : sys(COLOR_BTNFACE));
    return p;
}

// The dialog is asked itself, not its parent. Only the brush counts here; colours set into the Dc
// are ignored.
std::string dialog_background(Window &d) {
    Dc dc;
    const LRESULT r = send(d.handle, WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(&dc), reinterpret_cast<LPARAM>(d.handle));
    if (auto color = brush_color(reinterpret_cast<HBRUSH>(r))) return svg_color(*color);
    return sys(COLOR_BTNFACE);
}

// ---- Images ---------------------------------------------------------------------------------

std::string rgb_text(DWORD rgb) { return svg_color(((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16)); }

// The colour a pixel shows: a bitmap loaded with LR_LOADMAP3DCOLORS takes the 3-D colours for its
// grays, and one loaded with LR_LOADTRANSPARENT shows the window colour where its first pixel's
// colour is.
std::optional<std::string> pixel_color(const K719_RC_PICTURE &p, char letter, const ImageInfo &info) {
    // The comparison is by palette letter, not by colour, so another letter with the same colour
    // stays visible. It comes before the palette search and so takes precedence over the 3-D
    // mapping below.
    if (!info.icon && (info.flags & LR_LOADTRANSPARENT) && letter == p.pixels[0]) return sys(COLOR_WINDOW);
    for (UINT i = 0; i < p.colors; ++i) {
        if (p.palette[i].letter != letter) continue;
        const DWORD rgb = p.palette[i].rgb;
        if (!info.icon && (info.flags & LR_LOADMAP3DCOLORS)) {
            // Only these two exact grays are replaced. Their three bytes are equal, so the
            // differing byte orders of palette values and system colours do not matter here.
            if (rgb == 0x808080) return sys(COLOR_BTNSHADOW);
            if (rgb == 0xC0C0C0) return sys(COLOR_BTNFACE);
        }
        return rgb_text(rgb);
    }
    return std::nullopt;  // an icon's transparent pixel
}

// The picture is scaled by picking the nearest earlier source pixel and is written as strips one
// pixel high, one for each run of equal colour. An unknown image, a resource without pictures or
// an empty size draws nothing.
void draw_image(SvgWriter &svg, HANDLE image, int x, int y, bool disabled) {
    const auto info = image_info(image);
    if (!info) return;
    const K719_RC_IMAGE *res = sim::win32::find_image(info->module, static_cast<unsigned>(info->resource),
                                                      info->icon ? K719_RC_GROUP_ICON : K719_RC_BITMAP);
    if (!res || res->picture_count == 0 || info->cx <= 0 || info->cy <= 0) return;
    // The picture of the size asked for, else the largest, scaled.
    const K719_RC_PICTURE *p = &res->pictures[0];
    // An exact size ends the search; otherwise the widest picture wins, the first one among
    // equals. With widths 16, 32 and 48, a request for 32 stops at the second, while a request for
    // 24 ends with 48.
    for (UINT i = 0; i < res->picture_count; ++i) {
        const K719_RC_PICTURE &q = res->pictures[i];
        if (q.cx == info->cx && q.cy == info->cy) {
            p = &q;
            break;
        }
        if (q.cx > p->cx) p = &q;
    }
    svg.begin_group(std::string("data-image=\"") + std::to_string(info->resource) + "\"" +
                    (disabled ? " opacity=\"0.4\"" : ""));
    for (int row = 0; row < info->cy; ++row) {
        // Integer division maps the target row to a source row: a picture 48 px high drawn at 24
        // uses source row 10 for row 5, and one 16 px high drawn at 32 uses row 2.
        const int sy = row * p->cy / info->cy;
        int run_start = 0;
        std::optional<std::string> run_color;
        // The loop goes one column past the image so that the last run is written too. For red,
        // red, blue it writes a strip of two at column 2 and a strip of one at column 3.
        for (int col = 0; col <= info->cx; ++col) {
            std::optional<std::string> color;
            if (col < info->cx) color = pixel_color(*p, p->pixels[sy * p->cx + col * p->cx / info->cx], *info);
            if (col < info->cx && color == run_color) continue;
            // A transparent run has no colour and writes nothing, so the control's background
            // shows through.
            if (run_color) svg.rect(x + run_start, y + row, col - run_start, 1, *run_color);
            run_start = col;
            run_color = color;
        }
    }
    svg.end_group();
}

// ---- Controls -------------------------------------------------------------------------------

void draw_lines(SvgWriter &svg, const std::vector<std::string> &lines, const RECT &r, int top, const FontMetrics &f,
                const char *anchor, const Paint &paint, const std::string &color) {
    // x is the point the anchor refers to: the middle, the right edge or the left edge of r. The
    // anchors are compared by content, since two equal literals need not share an address.
    const int x = std::string_view(anchor) == "middle" ? (r.left + r.right) / 2
                  : std::string_view(anchor) == "end"  ? r.right
                                                       : r.left;
    for (size_t i = 0; i < lines.size(); ++i) {
        const int line_top = top + static_cast<int>(i) * f.height();
        if (paint.opaque && !lines[i].empty()) {
            const int w = text_width(f, lines[i]);
            const int left = std::string_view(anchor) == "middle" ? x - w / 2
                             : std::string_view(anchor) == "end"  ? x - w
                                                                  : x;
            svg.rect(left, line_top, w, f.height(), paint.background);
        }
        // SVG places text by its baseline, so the ascent is added to the top of the line.
        svg.text(x, line_top + f.ascent, lines[i], f, color, anchor);
    }
}

void draw_text(SvgWriter &svg, Window &c, const RECT &r) {
    const Paint paint = ask_colors(c, WM_CTLCOLORSTATIC);
    if (paint.fill) svg.rect(r.left, r.top, width(r), height(r), *paint.fill);
    const DWORD type = c.style & SS_TYPEMASK;
    const FontMetrics f = font_of(c);
    // The same wrapping rule as in text_room, which has to measure the lines drawn here.
    const bool wraps = type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT;
    const auto lines = text_lines(f, c.text, width(r), wraps, (c.style & SS_NOPREFIX) != 0);
    const char *anchor = type == SS_CENTER ? "middle" : type == SS_RIGHT ? "end" : "start";
    // The disabled gray takes precedence over a text colour set by the parent.
    draw_lines(svg, lines, r, r.top, f, anchor, paint, c.enabled ? paint.text : sys(COLOR_GRAYTEXT));
    // Borders lie half a pixel inside the rectangle so that a stroke of one pixel covers whole
    // pixels. For a control from 10 to 60 the edges run at 10.5 and 59.5, hence the size less one.
    if ((c.style & SS_SUNKEN) || (c.exstyle & WS_EX_STATICEDGE))
        svg.rect(r.left + 0.5, r.top + 0.5, width(r) - 1, height(r) - 1, "", "#A0A0A0");
}

void draw_icon_static(SvgWriter &svg, Window &c, const RECT &r) {
    const Paint paint = ask_colors(c, WM_CTLCOLORSTATIC);
    if (paint.fill) svg.rect(r.left, r.top, width(r), height(r), *paint.fill);
    int x = r.left, y = r.top;
    // The offset is negative when the image is larger than the control: an image 32 px wide in a
    // control of 20 starts 6 px to the left of it.
    if (c.style & SS_CENTERIMAGE) {
        if (auto info = image_info(c.image)) {
            x += (width(r) - info->cx) / 2;
            y += (height(r) - info->cy) / 2;
        }
    }
    draw_image(svg, c.image, x, y, !c.enabled);
}

void draw_group(SvgWriter &svg, Window &c, const RECT &r) {
    // Only the text colour is used. The fill is left unpainted on purpose of order: a group box
    // that comes after its members in the child list would otherwise cover them.
    const Paint paint = ask_colors(c, WM_CTLCOLORSTATIC);
    const FontMetrics f = font_of(c);
    const std::string caption = shown_text(c);
    // inside_frame in the layout check places the top line by the same formula.
    const int line_y = r.top + f.height() / 2;
    const int caption_w = caption.empty() ? 0 : text_width(f, caption);
    // The gap has the same edges as caption_band in the layout check, so a change to one needs the
    // other.
    const int gap_left = r.left + look::kGroupCaptionX - look::kGroupCaptionPad;
    const int gap_right = r.left + look::kGroupCaptionX + caption_w + look::kGroupCaptionPad;
    // The frame, open where the caption stands.
    const double top = line_y + 0.5, left = r.left + 0.5, right = r.right - 0.5, bottom = r.bottom - 0.5;
    svg.line(left, top, left, bottom, kFrameGray);
    svg.line(left, bottom, right, bottom, kFrameGray);
    svg.line(right, top, right, bottom, kFrameGray);
    if (caption_w == 0) {
        svg.line(left, top, right, top, kFrameGray);
    } else {
        // In a very narrow box the left piece stops at the right edge; the right piece is left out
        // once the caption reaches that edge.
        svg.line(left, top, std::min<double>(gap_left, right), top, kFrameGray);
        if (gap_right < right) svg.line(gap_right, top, right, top, kFrameGray);
        svg.text(r.left + look::kGroupCaptionX, r.top + f.ascent, caption, f,
                 c.enabled ? paint.text : sys(COLOR_GRAYTEXT));
    }
}

void draw_check(SvgWriter &svg, Window &c, const RECT &r, bool radio) {
    const Paint paint = ask_colors(c, WM_CTLCOLORSTATIC);
    if (paint.fill) svg.rect(r.left, r.top, width(r), height(r), *paint.fill);
    const FontMetrics f = font_of(c);
    const int g = look::kCheckGlyph;
    const int gy = r.top + (height(r) - g) / 2;
    const char *border = c.enabled ? kGlyphBorder : kGlyphDisabled;
    const std::string face = c.enabled ? sys(COLOR_WINDOW) : "#F0F0F0";
    if (radio) {
        // The radius is half a pixel short of the glyph's half width, which keeps the stroke
        // inside the glyph's square.
        svg.circle(r.left + g / 2.0, gy + g / 2.0, g / 2.0 - 0.5, face, border);
        if (c.check == BST_CHECKED) svg.circle(r.left + g / 2.0, gy + g / 2.0, 3, border);
    } else {
        svg.rect(r.left + 0.5, gy + 0.5, g - 1, g - 1, face, border);
        if (c.check == BST_CHECKED) {
            // The tick runs through three fixed points measured from the glyph's corner: (3, 6),
            // (5, 9) and (10, 3). They do not follow kCheckGlyph, unlike the square of the third
            // state, so another glyph size needs new points.
            svg.polyline(std::to_string(r.left + 3) + "," + std::to_string(gy + 6) + " " + std::to_string(r.left + 5) +
                             "," + std::to_string(gy + 9) + " " + std::to_string(r.left + 10) + "," +
                             std::to_string(gy + 3),
                         border, 1.6);
        } else if (c.check == 2) {  // BST_INDETERMINATE
            svg.rect(r.left + 3, gy + 3, g - 6, g - 6, border);
        }
    }
    const std::string text = shown_text(c);
    const RECT text_rect{r.left + look::kCheckTextX, r.top, r.right, r.bottom};
    const auto lines = text_lines(f, text, width(text_rect), (c.style & BS_MULTILINE) != 0, true);
    // The lines are centred as one block. Two lines of 13 px in a control 30 px high make a block
    // of 26 that starts 2 px below the top.
    const int block = static_cast<int>(lines.size()) * f.height();
    Paint transparent = paint;
    transparent.opaque = false;  // a button draws its text over its own background
    draw_lines(svg, lines, text_rect, r.top + (height(r) - block) / 2, f, "start", transparent,
               c.enabled ? paint.text : sys(COLOR_GRAYTEXT));
}

// It takes plain values instead of a Window because the property sheet draws its OK, Cancel and
// Apply with it too, without windows of their own. No parent is asked for colours.
void draw_push_button(SvgWriter &svg, const RECT &r, const std::string &text, const FontMetrics &f, bool enabled,
                      bool is_default, HANDLE bitmap) {
    // The disabled look is tested first, so a disabled default button loses its blue border.
    svg.rect(r.left + 0.5, r.top + 0.5, width(r) - 1, height(r) - 1, enabled ? kButtonFace : kButtonFaceDisabled,
             !enabled     ? kButtonBorderDisabled
             : is_default ? kButtonDefault
                          : kButtonBorder);
    // A bitmap replaces the text even when nothing is known about the image. A BS_BITMAP button
    // that has no image yet arrives here with null and shows its text.
    if (bitmap) {
        if (auto info = image_info(bitmap))
            draw_image(svg, bitmap, r.left + (width(r) - info->cx) / 2, r.top + (height(r) - info->cy) / 2, !enabled);
        return;
    }
    svg.text((r.left + r.right) / 2.0, r.top + (height(r) - f.height()) / 2 + f.ascent, text, f,
             enabled ? sys(COLOR_BTNTEXT) : sys(COLOR_GRAYTEXT), "middle");
}

void draw_edit(SvgWriter &svg, Window &c, const RECT &r) {
    // A read-only or disabled edit asks for its colours as a static does, which is the platform's
    // rule.
    const bool plain = c.enabled && !(c.style & ES_READONLY);
    const Paint paint = ask_colors(c, plain ? WM_CTLCOLOREDIT : WM_CTLCOLORSTATIC);
    const FontMetrics f = font_of(c);
    // The face depends on the state alone; of the parent's answer only the text colour is used.
    const std::string face = plain ? sys(COLOR_WINDOW) : sys(COLOR_BTNFACE);
    svg.rect(r.left + 0.5, r.top + 0.5, width(r) - 1, height(r) - 1, face, kEditBorder);
    const int inset = look::kEditBorder + look::kEditMargin;
    // The same insets as in text_room, so the measured room is the drawn one.
    const RECT inner{r.left + inset, r.top + look::kEditBorder, r.right - inset, r.bottom - look::kEditBorder};
    const char *anchor = (c.style & ES_RIGHT) ? "end" : (c.style & ES_CENTER) ? "middle" : "start";
    Paint transparent = paint;
    transparent.opaque = false;
    svg.begin_group(inner);
    draw_lines(svg, {c.text}, inner, inner.top + (height(inner) - f.height()) / 2, f, anchor, transparent,
               c.enabled ? paint.text : sys(COLOR_GRAYTEXT));
    svg.end_group();
}

void arrow(SvgWriter &svg, double cx, double cy, bool up, const char *color) {
    // y grows downwards, so the sign turns the triangle over. Around cy = 10 the arrow pointing up
    // has its base at 11.5 and its tip at 8, the one pointing down its base at 8.5 and its tip at
    // 12.
    const double d = up ? -1 : 1;
    svg.polygon(std::to_string(cx - 3.5) + "," + std::to_string(cy - 1.5 * d) + " " + std::to_string(cx + 3.5) + "," +
                    std::to_string(cy - 1.5 * d) + " " + std::to_string(cx) + "," + std::to_string(cy + 2 * d),
                color);
}

void draw_up_down(SvgWriter &svg, Window &c, const RECT &r) {
    // For an odd height the lower button takes the spare pixel: 21 is split into 10 and 11.
    const int half = height(r) / 2;
    const char *face = c.enabled ? kButtonFace : kButtonFaceDisabled;
    const char *color = c.enabled ? kArrow : kGlyphDisabled;
    svg.rect(r.left + 0.5, r.top + 0.5, width(r) - 1, half - 1, face, kButtonBorder);
    svg.rect(r.left + 0.5, r.top + half + 0.5, width(r) - 1, height(r) - half - 1, face, kButtonBorder);
    arrow(svg, (r.left + r.right) / 2.0, r.top + half / 2.0, true, color);
    arrow(svg, (r.left + r.right) / 2.0, r.top + half + (height(r) - half) / 2.0, false, color);
}

// The text cut to the width with an ellipsis, as a list view cuts its cells.
std::string fitted(const FontMetrics &f, const std::string &text, int room) {
    if (text_width(f, text) <= room) return text;
    // Characters go from the end until the rest fits together with the dots. When not even one
    // character fits beside them, the result is empty and not bare dots.
    std::string cut = text;
    while (!cut.empty() && text_width(f, cut + "...") > room) cut.pop_back();
    return cut.empty() ? std::string() : cut + "...";
}

void scroll_bar(SvgWriter &svg, double x, double y, double w, double h, bool vertical, double shown) {
    svg.rect(x, y, w, h, kScrollTrack);
    // shown is the visible share of the content, held to at least a tenth so that the thumb stays
    // visible. A bar 200 px long showing half has a thumb of 96 px after the margins. The thumb
    // stands at the start, as no scroll position is passed in.
    const double length = (vertical ? h : w) * std::clamp(shown, 0.1, 1.0);
    if (vertical)
        svg.rect(x + 4, y + 2, w - 8, length - 4, kScrollThumb);
    else
        svg.rect(x + 2, y + 4, length - 4, h - 8, kScrollThumb);
}

void draw_list_view(SvgWriter &svg, Window &c, const RECT &r) {
    const FontMetrics f = font_of(c);
    svg.rect(r.left + 0.5, r.top + 0.5, width(r) - 1, height(r) - 1, sys(COLOR_WINDOW), kListBorder);
    const RECT client{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
    const int header = look::list_header_height(f), row = look::list_row_height(f);
    const auto rows = list_cells(c);
    int columns_width = 0;
    for (const ListColumn &col : c.columns) columns_width += col.width;
    const int rows_room = height(client) - header;
    // The two bars depend on each other, so the order matters: the rows decide on the vertical
    // bar, and its width then narrows the room for the columns.
    bool vertical = static_cast<int>(rows.size()) * row > rows_room;
    bool horizontal = columns_width > width(client) - (vertical ? look::kScrollBar : 0);
    // A horizontal bar takes height from the rows and can make the vertical one necessary: rows of
    // 170 px fit into 175, but not once the bar takes more than 5 of them.
    if (horizontal && !vertical) vertical = static_cast<int>(rows.size()) * row > rows_room - look::kScrollBar;
    const RECT view{client.left, client.top, client.right - (vertical ? look::kScrollBar : 0),
                    client.bottom - (horizontal ? look::kScrollBar : 0)};
    svg.begin_group(view);
    int x = view.left;
    for (const ListColumn &col : c.columns) {
        svg.text(x + look::kListCellX, view.top + (header - f.height()) / 2 + f.ascent,
                 fitted(f, col.text, col.width - 2 * look::kListCellX), f, sys(COLOR_WINDOWTEXT));
        // x moves on first, so the separator falls on the right edge of the column just written.
        x += col.width;
        svg.line(x - 0.5, view.top, x - 0.5, view.top + header, kListLine);
    }
    svg.line(view.left, view.top + header - 0.5, view.right, view.top + header - 0.5, kListLine);
    for (size_t i = 0; i < rows.size(); ++i) {
        const int top = view.top + header + static_cast<int>(i) * row;
        // A row that begins inside the view is still drawn when only part of it fits.
        if (top >= view.bottom) break;
        // The rows of list_cells are matched to c.items by index, so both must keep the same order
        // and length.
        if (c.items[i].state & LVIS_SELECTED)
            svg.rect(view.left, top, std::min(columns_width, width(view)), row, kListSelected);
        int cx = view.left;
        // A row may have fewer cells than there are columns; the remaining columns stay blank.
        for (size_t col = 0; col < c.columns.size() && col < rows[i].size(); ++col) {
            const int w = c.columns[col].width;
            svg.text(cx + look::kListCellX, top + (row - f.height()) / 2 + f.ascent,
                     fitted(f, rows[i][col], w - 2 * look::kListCellX), f,
                     c.enabled ? sys(COLOR_WINDOWTEXT) : sys(COLOR_GRAYTEXT));
            cx += w;
        }
    }
    svg.end_group();
    // The lower limit of 1 keeps the divisor from being zero, as for an empty list too low for its
    // header, where the negative room alone asks for a bar.
    if (vertical)
        scroll_bar(svg, view.right, client.top, look::kScrollBar, height(view), true,
                   static_cast<double>(rows_room) / std::max(1, static_cast<int>(rows.size()) * row));
    if (horizontal)
        scroll_bar(svg, client.left, view.bottom, width(view), look::kScrollBar, false,
                   static_cast<double>(width(view)) / std::max(1, columns_width));
}

void draw_combo(SvgWriter &svg, Window &c, const RECT &whole) {
    const FontMetrics f = font_of(c);
    // Cut to the closed height, as layout_faults does, because the window's rectangle can include
    // the dropped list.
    const RECT r{whole.left, whole.top, whole.right, whole.top + std::min(height(whole), look::combo_height(f))};
    // The kind is a value in the two low bits. CBS_DROPDOWNLIST has both set, so testing single
    // bits would also match the other kinds.
    const bool list_only = (c.style & 3) == CBS_DROPDOWNLIST;
    const std::string face = !c.enabled ? kButtonFaceDisabled : list_only ? kButtonFace : sys(COLOR_WINDOW);
    svg.rect(r.left + 0.5, r.top + 0.5, width(r) - 1, height(r) - 1, face,
             c.enabled ? kButtonBorder : kButtonBorderDisabled);
    const std::string text =
        c.selection >= 0 && c.selection < static_cast<int>(c.items.size()) ? c.items[c.selection].cells[0] : c.text;
    // The right side is kept free for the arrow.
    const RECT inner{r.left + 4, r.top, r.right - look::kScrollBar, r.bottom};
    svg.begin_group(inner);
    svg.text(inner.left, r.top + (height(r) - f.height()) / 2 + f.ascent, text, f,
             c.enabled ? sys(COLOR_WINDOWTEXT) : sys(COLOR_GRAYTEXT));
    svg.end_group();
    arrow(svg, r.right - look::kScrollBar / 2.0, (r.top + r.bottom) / 2.0, false, c.enabled ? kArrow : kGlyphDisabled);
}

// Kinds without a drawing of their own appear as an outline with their class name, so they still
// show up in the picture.
void draw_other(SvgWriter &svg, Window &c, const RECT &r) {
    svg.rect(r.left + 0.5, r.top + 0.5, width(r) - 1, height(r) - 1, "", "#A0A0A0");
    svg.text(r.left + 2, r.top + 10, c.cls, metrics_for(-9, FW_NORMAL), "#A0A0A0");
}

std::string control_name(const Window &c) { return c.id == -1 ? std::string("static") : std::to_string(c.id); }

void draw_control(SvgWriter &svg, Window &c, POINT origin) {
    const RECT r = at(c.rect, origin);
    // An empty control leaves no group in the output either.
    if (width(r) <= 0 || height(r) <= 0) return;
    const Look look = look_of(c);
    // The outer group carries the attributes and the inner one the control's rectangle; both are
    // closed after the switch, so a case must not return early.
    svg.begin_group("data-control=\"" + control_name(c) + "\" data-kind=\"" + look_name(look) + "\"" +
                    (c.enabled ? "" : " data-disabled=\"1\""));
    svg.begin_group(r);
    switch (look) {
        case Look::Text: draw_text(svg, c, r); break;
        case Look::Icon:
        case Look::Bitmap: draw_icon_static(svg, c, r); break;
        case Look::GroupBox: draw_group(svg, c, r); break;
        case Look::CheckBox: draw_check(svg, c, r, false); break;
        case Look::RadioButton: draw_check(svg, c, r, true); break;
        case Look::PushButton:
            // The button type is a number under its mask, so it is compared whole and not tested
            // as a flag.
            draw_push_button(svg, r, shown_text(c), font_of(c), c.enabled, (c.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON,
                             (c.style & BS_BITMAP) ? c.image : nullptr);
            break;
        case Look::Edit: draw_edit(svg, c, r); break;
        case Look::ListView: draw_list_view(svg, c, r); break;
        case Look::UpDown: draw_up_down(svg, c, r); break;
        case Look::ComboBox: draw_combo(svg, c, r); break;
        case Look::Other: draw_other(svg, c, r); break;
    }
    svg.end_group();
    svg.end_group();
}

// The dialog's area with its background and controls, at the origin.
void draw_dialog_area(SvgWriter &svg, Window &d, POINT origin) {
    const int w = width(d.rect), h = height(d.rect);
    // The title goes into an attribute and has to be escaped first.
    svg.begin_group("data-dialog=\"" + markup_text(d.text) + "\"");
    svg.rect(origin.x, origin.y, w, h, dialog_background(d));
    // The list is copied because asking for colours runs the parent's handler, which may create or
    // destroy controls. Each handle is looked up again just before its drawing, so one destroyed
    // meanwhile is skipped.
    const std::vector<HWND> children = d.children;
    for (HWND child : children)
        if (Window *c = get(child); c && c->visible) draw_control(svg, *c, origin);
    svg.end_group();
}

constexpr int kTitleBar = 30;

FontMetrics caption_font() { return metrics_for(-12, FW_NORMAL); }

// A top-level window's frame with its caption and close button; the client area starts at
// (1, kTitleBar + 1).
void draw_frame(SvgWriter &svg, const std::string &caption, int client_w, int client_h) {
    // One pixel of border on each side plus the title bar: a client area of 300 x 200 gives a
    // frame of 302 x 232. Both render_svg functions size their document by the same sum.
    const int w = client_w + 2, h = client_h + kTitleBar + 2;
    svg.rect(0.5, 0.5, w - 1, h - 1, sys(COLOR_WINDOW), kWindowFrame);
    svg.text(9, 20, caption, caption_font(), sys(COLOR_WINDOWTEXT));
    const double cx = w - 23, cy = 15.5;
    svg.line(cx - 5, cy - 5, cx + 5, cy + 5, "#000000");
    svg.line(cx - 5, cy + 5, cx + 5, cy - 5, "#000000");
}

}  // namespace

// The result is empty for an unknown handle and for a window that is no dialog. The lock is held
// to the end because the Window pointers are used throughout.
std::string render_svg(HWND dialog) {
    Guard guard(ui_lock());
    Window *d = get(dialog);
    if (!d || d->kind != Kind::Dialog) return {};
    SvgWriter svg;
    const int w = width(d->rect), h = height(d->rect);
    // A dialog with a parent, such as a sheet's page, is drawn bare, without title bar or border.
    if (d->parent) {
        svg.begin_document(w, h);
        draw_dialog_area(svg, *d, POINT{0, 0});
    } else {
        svg.begin_document(w + 2, h + kTitleBar + 2);
        draw_frame(svg, d->text, w, h);
        draw_dialog_area(svg, *d, POINT{1, kTitleBar + 1});
    }
    return svg.end_document();
}

std::string render_svg(const PropertySheet &sheet, size_t selected) {
    Guard guard(ui_lock());
    Window *frame = get(sheet.window());
    if (!frame) return {};
    // The sheet's parts in its dialog units (the platform's shell font).
    const FontMetrics f = metrics_for(font_height_for_points(8), FW_NORMAL);
    const SIZE base = dialog_base_units(f);
    const int mx = mul_div(7, base.cx, 4), my = mul_div(7, base.cy, 8);
    // Horizontal units are quarters of the base width and vertical ones eighths of the base
    // height. With a base width of 6 a button of 50 units is 75 px wide and the gap of 4 units is
    // 6 px.
    const int button_w = mul_div(50, base.cx, 4), button_h = mul_div(14, base.cy, 8), gap = mul_div(4, base.cx, 4);
    const int tab_h = f.height() + 8;
    // The page area is as large as the largest page.
    int page_w = mul_div(212, base.cx, 4), page_h = mul_div(188, base.cy, 8);
    // Pages without a window are passed over, so the minimum size above holds when none exists.
    for (size_t i = 0; i < sheet.pages(); ++i)
        if (Window *p = get(sheet.page(i))) {
            page_w = std::max(page_w, width(p->rect));
            page_h = std::max(page_h, height(p->rect));
        }
    // The extra 4 px are the panel's edge, 2 px on each side of the page, which is why the page is
    // later drawn at the panel's corner plus 2.
    const int client_w = 2 * mx + page_w + 4;
    // The terms follow the drawing from top to bottom: margin, tabs, page with its edge, margin,
    // buttons, margin. The button row's position below relies on the same order.
    const int client_h = my + tab_h + page_h + 4 + my + button_h + my;
    SvgWriter svg;
    svg.begin_document(client_w + 2, client_h + kTitleBar + 2);
    draw_frame(svg, frame->text, client_w, client_h);
    const POINT o{1, kTitleBar + 1};
    svg.rect(o.x, o.y, client_w, client_h, sys(COLOR_BTNFACE));
    const int panel_x = o.x + mx, panel_y = o.y + my + tab_h;
    svg.rect(panel_x + 0.5, panel_y + 0.5, page_w + 3, page_h + 3, sys(COLOR_WINDOW), kTabBorder);
    // Tabs, the selected one drawn last and taller, joined to the panel.
    int x = panel_x + 2;
    // All tabs are placed before the first is drawn, since drawing does not follow their order.
    std::vector<std::pair<RECT, std::string>> tabs;
    for (size_t i = 0; i < sheet.pages(); ++i) {
        const std::string title = strip_prefix(sheet.title(i));
        // Each title gets 6 px on both sides and a tab at least 40 px wide: a title of 20 px gives
        // 40, one of 50 gives 62.
        const int w = std::max(text_width(f, title) + 12, 40);
        tabs.push_back({RECT{x, panel_y - tab_h, x + w, panel_y}, title});
        x += w;
    }
    const auto draw_tab = [&](size_t n) {
        const bool front = n == selected;
        RECT t = tabs[n].first;
        // The front tab grows 2 px over each neighbour, while the others start 2 px lower.
        if (front) {
            t.left -= 2;
            t.right += 2;
        } else {
            t.top += 2;
        }
        svg.rect(t.left + 0.5, t.top + 0.5, width(t) - 1, height(t) + (front ? 1 : -1),
                 front ? sys(COLOR_WINDOW) : "#F0F0F0", kTabBorder);
        // This line covers the panel's top border beneath the front tab, so the panel must be
        // drawn before the tabs.
        if (front) svg.line(t.left + 1, panel_y + 0.5, t.right - 1, panel_y + 0.5, sys(COLOR_WINDOW));
        svg.text((t.left + t.right) / 2.0, t.top + (height(t) - f.height()) / 2 + f.ascent, tabs[n].second, f,
                 sys(COLOR_WINDOWTEXT), "middle");
    };
    for (size_t n = 0; n < tabs.size(); ++n)
        if (n != selected) draw_tab(n);
    // An index past the last page leaves all tabs in the back look.
    if (selected < tabs.size()) draw_tab(selected);
    // The page's own visibility is not asked, so a page that is hidden at the moment can be drawn
    // as well.
    if (Window *p = get(sheet.page(selected))) draw_dialog_area(svg, *p, POINT{panel_x + 2, panel_y + 2});
    // OK, Cancel and Apply at the bottom right; Apply waits for a page to report a change.
    const int by = panel_y + page_h + 4 + my;
    // The row is measured back from the right margin: three buttons of 75 px and two gaps of 6 px
    // start 237 px to its left.
    int bx = o.x + client_w - mx - 3 * button_w - 2 * gap;
    const char *names[] = {"OK", "Cancel", "Apply"};
    for (int i = 0; i < 3; ++i) {
        draw_push_button(svg, RECT{bx, by, bx + button_w, by + button_h}, names[i], f, i != 2, i == 0, nullptr);
        bx += button_w + gap;
    }
    return svg.end_document();
}

}  // namespace sim::ui
