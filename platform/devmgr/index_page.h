// The HTML index of k719-devmgr's drawings: per board its name and device instance, its pages and
// the dialogs they open side by side, with the layout faults a drawing shows.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace devmgr {

struct Drawing {
    std::string file;   // beside the index
    std::string title;  // what it shows
    std::vector<std::string> faults;
};

struct BoardDrawings {
    std::string name, instance;
    std::vector<Drawing> drawings;
};

std::string index_html(const std::string &machine, const std::vector<BoardDrawings> &boards);

}  // namespace devmgr
