#include "command_line.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "page_settings.h"

namespace devmgr {
namespace {

std::optional<uint32_t> number(const std::string &text) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    if (errno || !end || *end || end == text.c_str() + (hex ? 2 : 0) || v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(v);
}

}  // namespace

std::string usage() {
    return "usage: k719-devmgr [--state-dir DIR] [--out DIR] [--reduced] [--board N] [--set NAME=VALUE]...\n"
           "\n"
           "Opens the property sheet of every board of the simulated machine (the state directory:\n"
           "--state-dir, else $K719_STATE_DIR, else $XDG_STATE_HOME/k719) as the device manager does,\n"
           "and writes each page and the driver settings dialog it opens as SVG, with index.html\n"
           "showing them side by side, into DIR (default devmgr-pages).\n"
           "\n"
           "  --reduced         ask for the reduced page (the provider's EnumPropPagesTempMon)\n"
           "  --set NAME=VALUE  change a setting through the page, as a person would, and press OK;\n"
           "                    the value is decimal or 0x hexadecimal. NAME is one of\n"
           "                    " +
           setting_names() +
           "\n"
           "  --board N         the board the changes go to (0 is the first); needed with more than one\n";
}

Parsed parse_command_line(int argc, const char *const *argv) {
    Parsed p;
    Options &o = p.options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "-h" || arg == "--help") {
            o.help = true;
        } else if (arg == "--reduced") {
            o.reduced = true;
        } else if (arg == "--out" || arg == "--state-dir" || arg == "--board" || arg == "--set") {
            if (!has_value) {
                p.error = std::string(arg) + " needs a value";
                return p;
            }
            const std::string value = argv[++i];
            if (arg == "--out") {
                o.out = value;
            } else if (arg == "--state-dir") {
                o.state_dir = value;
            } else if (arg == "--board") {
                const auto n = number(value);
                if (!n) {
                    p.error = "--board needs a board number, not \"" + value + "\"";
                    return p;
                }
                o.board = *n;
            } else {
                const size_t eq = value.find('=');
                const auto v = eq == std::string::npos ? std::nullopt : number(value.substr(eq + 1));
                if (!v) {
                    p.error = "--set needs NAME=VALUE with a number, not \"" + value + "\"";
                    return p;
                }
                Change c{value.substr(0, eq), *v};
                if (!known_setting(c.name)) {
                    p.error = "unknown setting \"" + c.name + "\"; known: " + setting_names();
                    return p;
                }
                o.changes.push_back(c);
            }
        } else {
            p.error = "unknown argument \"" + std::string(arg) + "\"";
            return p;
        }
    }
    if (o.out.empty()) p.error = "--out needs a directory";
    return p;
}

}  // namespace devmgr
