// A small SVG writer for the drawing of dialogs: rectangles, lines, polygons, circles and text in
// pixels, colours from COLORREF values (0x00BBGGRR), and clipped groups.
#pragma once

#include <windows.h>
#include <windef.h>

#include <string>
#include <string_view>

#include "font_metrics.h"
#include "k719sim/ui_screen.h"

namespace sim::ui {

std::string svg_color(COLORREF color);

class SvgWriter {
public:
    // The font family that every text uses: the design the metrics describe first.
    static constexpr const char *kFontFamily = "Liberation Sans, Arial, Helvetica, sans-serif";

    void begin_document(int width, int height);
    std::string end_document();

    void rect(double x, double y, double w, double h, const std::string &fill, const std::string &stroke = "",
              double rx = 0);
    void line(double x1, double y1, double x2, double y2, const std::string &stroke, double width = 1);
    void polygon(const std::string &points, const std::string &fill);
    void polyline(const std::string &points, const std::string &stroke, double width);
    void circle(double cx, double cy, double r, const std::string &fill, const std::string &stroke = "");
    // Text with its baseline at y; anchor "start", "middle" or "end".
    void text(double x, double y, std::string_view text, const FontMetrics &font, const std::string &fill,
              const char *anchor = "start");
    // A group whose drawing is clipped to the rectangle; attributes are added to the element.
    void begin_group(const RECT &clip, const std::string &attributes = "");
    void begin_group(const std::string &attributes);
    void end_group();
    void raw(std::string_view text) { out_ += text; }

private:
    std::string out_;
    int clips_ = 0;
};

}  // namespace sim::ui
