// In-memory form of the registry store and its text file format.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "k719sim/registry_store.h"

namespace sim::registry {

struct KeyData {
    std::string path;  // as created, for display and enumeration
    std::vector<std::pair<std::string, Value>> values;
};

// Keys by lower-cased path.
using KeyMap = std::map<std::string, KeyData>;


std::string serialize(const KeyMap &keys);
// Lines it cannot read are skipped.
KeyMap parse(std::string_view text);

}  // namespace sim::registry
