// The layout faults a person sees in a dialog: controls on top of each other, controls on a group
// box's frame or caption or outside the dialog, and texts cut off by their control. Geometry and
// text placement are those of the drawing (control_look.h).
#include <algorithm>
#include <optional>

#include "control_look.h"
#include "k719sim/ui_screen.h"

namespace sim::ui {
namespace {

// Each visible child of the dialog that has a positive size becomes one entry here, with its kind
// and the rectangle it is drawn in. Entries are first tested alone, against the dialog's area and
// for their text, and then in pairs for overlap. r can be shorter than w->rect, because a combo
// box is cut to its closed height, and w is used only while layout_faults holds the UI lock.
struct Placed {
    Window *w;
    Look look;
    RECT r;
};

// The comparisons are strict, so controls that only share an edge do not intersect: one ending at
// x = 10 and one starting at x = 10 pass.
bool intersects(const RECT &a, const RECT &b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

std::string describe(const Window &w) {
    std::string name = w.id == -1 ? std::string("static ") + look_name(look_of(w))
                                  : std::to_string(w.id) + " (" + look_name(look_of(w)) + ")";
    const std::string text = shown_text(w);
    if (!text.empty()) name += " \"" + text.substr(0, 40) + (text.size() > 40 ? "..." : "") + "\"";
    return name;
}

// The part of a group box's top where its caption stands, frame gap included.
RECT caption_band(const Placed &g) {
    const FontMetrics f = font_of(*g.w);
    const std::string caption = shown_text(*g.w);
    // Without a caption the band is an empty rectangle at the group's corner. A control that
    // passed inside_frame starts to the right of that corner, so it cannot hit the band.
    if (caption.empty()) return RECT{g.r.left, g.r.top, g.r.left, g.r.top};
    const int left = g.r.left + look::kGroupCaptionX - look::kGroupCaptionPad;
    const int right = g.r.left + look::kGroupCaptionX + text_width(f, caption) + look::kGroupCaptionPad;
    return RECT{left, g.r.top, right, g.r.top + f.height()};
}

// Inside the group's frame: clear of its lines on every side.
bool inside_frame(const Placed &g, const RECT &r) {
    // The top line runs through the middle of the caption, as draw_group draws it. With a font 13
    // px high and a group at y = 100 the line is at 106, so a control must start at 107 or lower.
    const int frame_top = g.r.top + font_of(*g.w).height() / 2;
    return r.left > g.r.left && r.right < g.r.right && r.top > frame_top && r.bottom < g.r.bottom;
}

// The room the control gives its text, and whether the text wraps into it.
struct TextRoom {
    std::string text;
    RECT room{};
    bool wraps = false;
};

std::optional<TextRoom> text_room(const Placed &p) {
    const Window &w = *p.w;
    const RECT &r = p.r;
    TextRoom t;
    t.text = w.text;
    switch (p.look) {
        case Look::Text: {
            // The type is a number in the masked bits, not a set of flags, so it is compared
            // whole. draw_text uses the same three wrapping types; the two must agree or the check
            // measures another layout than the one drawn.
            const DWORD type = w.style & SS_TYPEMASK;
            t.room = r;
            t.wraps = type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT;
            return t;
        }
        case Look::CheckBox:
        case Look::RadioButton:
            t.room = RECT{r.left + look::kCheckTextX, r.top, r.right, r.bottom};
            t.wraps = (w.style & BS_MULTILINE) != 0;
            return t;
        case Look::PushButton:
            // A bitmap button shows no text, so there is nothing to measure.
            if (w.style & BS_BITMAP) return std::nullopt;
            t.room = RECT{r.left + look::kButtonMargin, r.top + 2, r.right - look::kButtonMargin, r.bottom - 2};
            t.wraps = (w.style & BS_MULTILINE) != 0;
            return t;
        case Look::GroupBox: {
            const int line = font_of(w).height();
            t.room = RECT{r.left + look::kGroupCaptionX, r.top, r.right - look::kGroupCaptionX, r.top + line};
            return t;
        }
        case Look::Edit: {
            const int inset = look::kEditBorder + look::kEditMargin;
            t.room = RECT{r.left + inset, r.top + look::kEditBorder, r.right - inset, r.bottom - look::kEditBorder};
            return t;
        }
        case Look::ComboBox: {
            // The window's rectangle can include the dropped list; only the closed part holds
            // text.
            const int h = std::min<int>(r.bottom - r.top, look::combo_height(font_of(w)));
            // With no valid selection the window's own text stays, the same choice draw_combo
            // makes.
            if (w.selection >= 0 && w.selection < static_cast<int>(w.items.size()))
                t.text = w.items[w.selection].cells[0];
            t.room = RECT{r.left + 4, r.top + 1, r.right - look::kScrollBar, r.top + h - 1};
            return t;
        }
        default: return std::nullopt;
    }
}

std::optional<std::string> text_misfit(const Placed &p) {
    const auto room = text_room(p);
    if (!room || room->text.empty()) return std::nullopt;
    const FontMetrics f = font_of(*p.w);
    const int w = room->room.right - room->room.left, h = room->room.bottom - room->room.top;
    // Here an ampersand counts as a character of its own and not as the mark of an access key.
    const bool no_prefix = p.look == Look::Edit || (p.look == Look::Text && (p.w->style & SS_NOPREFIX));
    const auto lines = text_lines(f, room->text, w, room->wraps, no_prefix);
    int widest = 0;
    for (const std::string &line : lines) widest = std::max(widest, text_width(f, line));
    const int tall = static_cast<int>(lines.size()) * f.height();
    // An exact fit passes. Two lines of 13 px need 26, so a room 25 px high is a fault even when
    // the width is enough.
    if (widest <= w && tall <= h) return std::nullopt;
    return "text does not fit: needs " + std::to_string(widest) + " x " + std::to_string(tall) + " px (" +
           std::to_string(lines.size()) + (lines.size() == 1 ? " line" : " lines") + "), has " + std::to_string(w) +
           " x " + std::to_string(h) + " px";
}

}  // namespace

// An unknown handle gives an empty list, the same answer as a dialog without faults. Faults of
// single controls come first, then those of pairs.
std::vector<LayoutFault> layout_faults(HWND dialog) {
    Guard guard(ui_lock());
    std::vector<LayoutFault> faults;
    Window *d = get(dialog);
    if (!d) return faults;
    const RECT area{0, 0, d->rect.right - d->rect.left, d->rect.bottom - d->rect.top};
    std::vector<Placed> placed;
    for (HWND h : d->children) {
        Window *w = get(h);
        // Hidden controls are left out, so alternatives stacked on one place are no fault while
        // only one of them is visible.
        if (!w || !w->visible || w->rect.right <= w->rect.left || w->rect.bottom <= w->rect.top) continue;
        Placed p{w, look_of(*w), w->rect};
        if (p.look == Look::ComboBox)
            p.r.bottom = std::min<LONG>(p.r.bottom, p.r.top + look::combo_height(font_of(*w)));
        placed.push_back(p);
    }
    const auto fault = [&](const Window &a, const Window *b, const std::string &what) {
        faults.push_back(
            LayoutFault{a.id, b ? b->id : 0, describe(a) + (b ? " and " + describe(*b) : "") + ": " + what});
    };
    for (const Placed &p : placed) {
        if (p.r.left < area.left || p.r.top < area.top || p.r.right > area.right || p.r.bottom > area.bottom)
            fault(*p.w, nullptr, "leaves the dialog");
        if (auto misfit = text_misfit(p)) fault(*p.w, nullptr, *misfit);
    }
    for (size_t i = 0; i < placed.size(); ++i) {
        for (size_t j = i + 1; j < placed.size(); ++j) {
            const Placed &a = placed[i], &b = placed[j];
            if (!intersects(a.r, b.r)) continue;
            // Of two group boxes the earlier child counts as the group, so a nested box passes
            // when the outer one comes first.
            const Placed *group = a.look == Look::GroupBox ? &a : b.look == Look::GroupBox ? &b : nullptr;
            const Placed *other = group == &a ? &b : &a;
            if (!group) {
                fault(*a.w, b.w, "overlap");
            } else if (!inside_frame(*group, other->r)) {
                // Only intersecting rectangles get here, so a control wholly outside the group is
                // not reported. The frame is tested before the caption, which leaves at most one
                // fault per pair.
                fault(*other->w, group->w, "lies on the group box's frame");
            } else if (intersects(caption_band(*group), other->r)) {
                fault(*other->w, group->w, "lies on the group box's caption");
            }
        }
    }
    return faults;
}

}  // namespace sim::ui
