/*
 * Builds an SVG document as one growing string. A caller opens it with begin_document, adds
 * shapes, text and groups in painting order, and takes the result with end_document, which empties
 * the writer. Later elements cover earlier ones, since SVG paints in document order. Only the
 * content of text elements is escaped here; colours, point lists and group attributes go in as
 * given and must already be valid markup. Each begin_group needs its own end_group before the
 * document ends.
 */
#include "svg_writer.h"

#include <cstdio>

namespace sim::ui {
namespace {

std::string number(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
}

}  // namespace

// COLORREF holds red in its low byte, so the bytes are written from low to high: 0x00112233 gives
// "#332211". The masks keep each part to two digits, which with the hash and terminator exactly
// fill the eight bytes.
std::string svg_color(COLORREF color) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X", static_cast<unsigned>(color & 0xFF),
                  static_cast<unsigned>((color >> 8) & 0xFF), static_cast<unsigned>((color >> 16) & 0xFF));
    return buffer;
}

// Each character is replaced once in a single pass, so the ampersand of a new entity is not
// escaped again: "a<b" becomes "a&lt;b". Tabs and line breaks are dropped with the other control
// characters, while bytes from 0x80 up pass unchanged.
std::string markup_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // Control characters have no place in XML text.
                if (static_cast<unsigned char>(c) >= 0x20) out += c;
        }
    }
    return out;
}

// Assigns instead of appending, so anything written before is discarded. The clip counter keeps
// running across documents.
void SvgWriter::begin_document(int width, int height) {
    out_ = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
           std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
           "\" font-family=\"" + kFontFamily + "\" shape-rendering=\"crispEdges\">\n";
}

std::string SvgWriter::end_document() {
    out_ += "</svg>\n";
    return std::move(out_);
}

void SvgWriter::rect(double x, double y, double w, double h, const std::string &fill, const std::string &stroke,
                     double rx) {
    // An empty or inverted rectangle draws nothing, not even its outline.
    if (w <= 0 || h <= 0) return;
    out_ += "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(w) + "\" height=\"" + number(h) +
            "\" fill=\"" + (fill.empty() ? "none" : fill) + "\"";
    if (!stroke.empty()) out_ += " stroke=\"" + stroke + "\"";
    if (rx > 0) out_ += " rx=\"" + number(rx) + "\"";
    out_ += "/>\n";
}

void SvgWriter::line(double x1, double y1, double x2, double y2, const std::string &stroke, double width) {
    out_ += "<line x1=\"" + number(x1) + "\" y1=\"" + number(y1) + "\" x2=\"" + number(x2) + "\" y2=\"" + number(y2) +
            "\" stroke=\"" + stroke + "\" stroke-width=\"" + number(width) + "\"/>\n";
}

void SvgWriter::polygon(const std::string &points, const std::string &fill) {
    // Overrides the crispEdges set on the root element, which would leave slanted edges jagged.
    out_ += "<polygon points=\"" + points + "\" fill=\"" + fill + "\" shape-rendering=\"geometricPrecision\"/>\n";
}

void SvgWriter::polyline(const std::string &points, const std::string &stroke, double width) {
    out_ += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"" + stroke + "\" stroke-width=\"" +
            number(width) + "\" shape-rendering=\"geometricPrecision\"/>\n";
}

void SvgWriter::circle(double cx, double cy, double r, const std::string &fill, const std::string &stroke) {
    out_ += "<circle cx=\"" + number(cx) + "\" cy=\"" + number(cy) + "\" r=\"" + number(r) + "\" fill=\"" +
            (fill.empty() ? "none" : fill) + "\"";
    if (!stroke.empty()) out_ += " stroke=\"" + stroke + "\"";
    out_ += " shape-rendering=\"geometricPrecision\"/>\n";
}

void SvgWriter::text(double x, double y, std::string_view text, const FontMetrics &font, const std::string &fill,
                     const char *anchor) {
    if (text.empty()) return;
    // Without xml:space="preserve" a viewer would collapse runs of spaces in the text.
    out_ += "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" font-size=\"" + std::to_string(font.em) +
            "\" fill=\"" + fill + "\" xml:space=\"preserve\"";
    if (font.bold) out_ += " font-weight=\"bold\"";
    // "start" is the SVG default and is left out. The string_view makes this compare the
    // characters, not the pointers.
    if (std::string_view(anchor) != "start") out_ += std::string(" text-anchor=\"") + anchor + "\"";
    out_ += ">" + markup_text(text) + "</text>\n";
}

void SvgWriter::begin_group(const RECT &clip, const std::string &attributes) {
    // A clip path is found by its id, so each group needs a fresh one; the first is "clip1".
    const std::string id = "clip" + std::to_string(++clips_);
    out_ += "<clipPath id=\"" + id + "\"><rect x=\"" + std::to_string(clip.left) + "\" y=\"" +
            std::to_string(clip.top) + "\" width=\"" + std::to_string(clip.right - clip.left) + "\" height=\"" +
            std::to_string(clip.bottom - clip.top) + "\"/></clipPath>\n";
    out_ += "<g clip-path=\"url(#" + id + ")\"" + (attributes.empty() ? "" : " " + attributes) + ">\n";
}

void SvgWriter::begin_group(const std::string &attributes) {
    out_ += "<g" + (attributes.empty() ? "" : " " + attributes) + ">\n";
}

void SvgWriter::end_group() { out_ += "</g>\n"; }

}  // namespace sim::ui
