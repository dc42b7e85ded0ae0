#include "index_page.h"

#include "k719sim/ui_screen.h"

namespace devmgr {

std::string index_html(const std::string &machine, const std::vector<BoardDrawings> &boards) {
    std::string html =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Device property pages</title>\n"
        "<style>\n"
        "body { font-family: sans-serif; background: #f4f4f4; margin: 24px; }\n"
        ".drawings { display: flex; flex-wrap: wrap; gap: 24px; align-items: flex-start; }\n"
        "figure { margin: 0; } figcaption { font-size: 13px; color: #444; margin-top: 4px; }\n"
        ".fault { color: #9b0000; font-size: 13px; }\n"
        "</style></head><body>\n"
        "<h1>Device property pages</h1>\n<p>Machine: <code>" +
        sim::ui::markup_text(machine) + "</code></p>\n";
    for (const BoardDrawings &b : boards) {
        html += "<h2>" + sim::ui::markup_text(b.name) + "</h2>\n<p><code>" + sim::ui::markup_text(b.instance) +
                "</code></p>\n";
        html += "<div class=\"drawings\">\n";
        for (const Drawing &d : b.drawings) {
            html += "<figure><img src=\"" + sim::ui::markup_text(d.file) + "\" alt=\"" + sim::ui::markup_text(d.title) +
                    "\"><figcaption>" + sim::ui::markup_text(d.title) + "</figcaption>";
            for (const std::string &f : d.faults) html += "<div class=\"fault\">" + sim::ui::markup_text(f) + "</div>";
            html += "</figure>\n";
        }
        html += "</div>\n";
    }
    html += "</body></html>\n";
    return html;
}

}  // namespace devmgr
