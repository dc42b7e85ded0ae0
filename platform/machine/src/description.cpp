// The machine description of the state directory: which boards sit in the PCI slots, so that
// every program that boots the machine from that directory finds the same boards.
#include <charconv>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>

#include "k719sim/machine.h"
#include "k719sim/state_dir.h"

namespace sim::machine {
namespace {

struct Key {
    const char *name;
    std::function<std::string(const BoardSlot &)> get;
    std::function<bool(BoardSlot &, std::string_view)> set;  // false: a malformed value
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool parse_number(std::string_view text, uint64_t max, uint64_t *out) {
    text = trim(text);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || v > max) return false;
    *out = v;
    return true;
}

std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

template <typename T>
Key number(const char *name, T BoardSlot::*outer, bool as_hex = false) {
    return Key{name, [=](const BoardSlot &s) { return as_hex ? hex(s.*outer) : std::to_string(s.*outer); },
               [=](BoardSlot &s, std::string_view v) {
                   uint64_t n = 0;
                   if (!parse_number(v, static_cast<uint64_t>(T(~T{})), &n)) return false;
                   s.*outer = static_cast<T>(n);
                   return true;
               }};
}

// A numeric field of the board configuration, reached through `field`.
template <typename T>
Key board_number(const char *name, std::function<T &(sim::board::BoardConfig &)> field, bool as_hex) {
    return Key{name,
               [=](const BoardSlot &s) {
                   auto &c = const_cast<sim::board::BoardConfig &>(s.board);
                   return as_hex ? hex(field(c)) : std::to_string(field(c));
               },
               [=](BoardSlot &s, std::string_view v) {
                   uint64_t n = 0;
                   if (!parse_number(v, static_cast<uint64_t>(T(~T{})), &n)) return false;
                   field(s.board) = static_cast<T>(n);
                   return true;
               }};
}

Key board_text(const char *name, std::function<std::string &(sim::board::BoardConfig &)> field) {
    return Key{name, [=](const BoardSlot &s) { return field(const_cast<sim::board::BoardConfig &>(s.board)); },
               [=](BoardSlot &s, std::string_view v) {
                   field(s.board) = std::string(trim(v));
                   return true;
               }};
}

Key bus_list(const char *name, std::vector<int> BoardSlot::*list) {
    return Key{name,
               [=](const BoardSlot &s) {
                   std::string out;
                   for (int b : s.*list) out += (out.empty() ? "" : " ") + std::to_string(b);
                   return out;
               },
               [=](BoardSlot &s, std::string_view v) {
                   std::vector<int> buses;
                   std::string text(v);
                   for (char &c : text)
                       if (c == ',') c = ' ';
                   std::istringstream in(text);
                   std::string word;
                   while (in >> word) {
                       int n = 0;
                       auto r = std::from_chars(word.data(), word.data() + word.size(), n);
                       if (r.ec != std::errc() || r.ptr != word.data() + word.size() || n < -1) return false;
                       buses.push_back(n);
                   }
                   s.*list = std::move(buses);
                   return true;
               }};
}

using C = sim::board::BoardConfig;

const std::vector<Key> &keys() {
    static const std::vector<Key> table = {
        board_number<uint16_t>("vendor", [](C &c) -> uint16_t & { return c.pci.vendor; }, true),
        board_number<uint16_t>("device", [](C &c) -> uint16_t & { return c.pci.device; }, true),
        board_number<uint16_t>("subsystem-vendor", [](C &c) -> uint16_t & { return c.pci.subsystem_vendor; }, true),
        board_number<uint16_t>("subsystem", [](C &c) -> uint16_t & { return c.pci.subsystem; }, true),
        board_number<uint32_t>("class", [](C &c) -> uint32_t & { return c.pci.class_code; }, true),
        board_number<uint8_t>("revision", [](C &c) -> uint8_t & { return c.pci.revision; }, true),
        board_number<unsigned>("can-cores", [](C &c) -> unsigned & { return c.can_cores; }, false),
        board_number<unsigned>("lin-cores", [](C &c) -> unsigned & { return c.lin_cores; }, false),
        board_number<uint16_t>("core-version", [](C &c) -> uint16_t & { return c.core_version; }, true),
        board_number<uint16_t>("features", [](C &c) -> uint16_t & { return c.features; }, true),
        board_number<uint32_t>("ext-features", [](C &c) -> uint32_t & { return c.ext_features; }, true),
        board_number<uint16_t>("strappings", [](C &c) -> uint16_t & { return c.strappings; }, true),
        board_number<uint32_t>("can-clock", [](C &c) -> uint32_t & { return c.can_clock_hz; }, false),
        board_number<uint64_t>("timestamp-frequency", [](C &c) -> uint64_t & { return c.timestamp_hz; }, false),
        board_number<uint32_t>("system-id", [](C &c) -> uint32_t & { return c.system_id; }, true),
        board_number<uint32_t>("build-time", [](C &c) -> uint32_t & { return c.build_time; }, false),
        board_text("board-string", [](C &c) -> std::string & { return c.info.board_string; }),
        board_text("order-number", [](C &c) -> std::string & { return c.info.order_number; }),
        board_text("serial-number", [](C &c) -> std::string & { return c.info.serial_number; }),
        board_number<uint8_t>("board-info", [](C &c) -> uint8_t & { return c.info.board_info; }, false),
        board_number<uint8_t>("fpga-type", [](C &c) -> uint8_t & { return c.info.fpga_type; }, false),
        board_number<uint8_t>("min-updater-version", [](C &c) -> uint8_t & { return c.info.min_updater_version; }, false),
        board_number<uint16_t>("io-version", [](C &c) -> uint16_t & { return c.io.version; }, true),
        board_number<uint8_t>("io-features", [](C &c) -> uint8_t & { return c.io.features; }, true),
        board_number<uint8_t>("io-ports", [](C &c) -> uint8_t & { return c.io.ports; }, false),
        board_number<unsigned>("ei-units", [](C &c) -> unsigned & { return c.ei_units; }, false),
        Key{"flash-file", [](const BoardSlot &s) { return s.board.flash_file.string(); },
            [](BoardSlot &s, std::string_view v) {
                s.board.flash_file = std::string(trim(v));
                return true;
            }},
        Key{"interrupt", [](const BoardSlot &s) { return std::string(s.interrupt == InterruptKind::line ? "line" : "message"); },
            [](BoardSlot &s, std::string_view v) {
                v = trim(v);
                if (v != "line" && v != "message") return false;
                s.interrupt = v == "line" ? InterruptKind::line : InterruptKind::message;
                return true;
            }},
        number("irql", &BoardSlot::irql),
        number("vector", &BoardSlot::vector, true),
        number("bar0", &BoardSlot::bar0, true),
        Key{"friendly-name", [](const BoardSlot &s) { return s.friendly_name; },
            [](BoardSlot &s, std::string_view v) {
                s.friendly_name = std::string(trim(v));
                return true;
            }},
        bus_list("can-buses", &BoardSlot::can_buses),
        bus_list("lin-buses", &BoardSlot::lin_buses),
        // Where the board's threads run: "auto" one processor chosen at boot, "any" wherever
        // the host puts them, or a processor's number.
        Key{"processor",
            [](const BoardSlot &s) {
                const int p = s.board.placement.processor;
                return p == sim::ThreadPlacement::kChosenAtBoot ? std::string("auto")
                       : p < 0                                  ? std::string("any")
                                                                : std::to_string(p);
            },
            [](BoardSlot &s, std::string_view v) {
                v = trim(v);
                uint64_t n = 0;
                if (v == "auto")
                    s.board.placement.processor = sim::ThreadPlacement::kChosenAtBoot;
                else if (v == "any")
                    s.board.placement.processor = sim::ThreadPlacement::kAnyProcessor;
                else if (parse_number(v, 1023, &n))
                    s.board.placement.processor = static_cast<int>(n);
                else
                    return false;
                return true;
            }},
        // Whether the board's hardware threads and its driver's real-time threads run ahead of
        // ordinary threads.
        Key{"realtime", [](const BoardSlot &s) { return std::string(s.board.placement.ahead ? "yes" : "no"); },
            [](BoardSlot &s, std::string_view v) {
                v = trim(v);
                if (v != "yes" && v != "no") return false;
                s.board.placement.ahead = v == "yes";
                return true;
            }},
    };
    return table;
}

}  // namespace

namespace {
constexpr char kDescriptionName[] = "machine.txt";
}  // namespace

std::filesystem::path description_file() { return sim::state_dir() / kDescriptionName; }

std::vector<DescribedBoard> parse_description(std::string_view text, std::vector<BoardProblem> *problems) {
    struct Section {
        DescribedBoard board;
        bool malformed = false;
    };
    std::vector<Section> sections;
    size_t line_number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_number;
        if (line.empty() || line[0] == '#') continue;
        // A mistake leaves out the section it is in (only the line itself before the first one).
        auto fail = [&](const std::string &what) {
            std::optional<size_t> position;
            if (!sections.empty()) {
                if (sections.back().malformed) return;  // the section's first mistake says it
                sections.back().malformed = true;
                position = sections.back().board.position;
            }
            if (problems) problems->push_back({position, "line " + std::to_string(line_number) + ": " + what});
        };
        if (line == "[board]") {
            Section &s = sections.emplace_back();
            s.board.position = sections.size() - 1;
            s.board.line = line_number;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            fail("expected [board] or key = value");
            continue;
        }
        if (sections.empty()) {
            fail("a key before the first [board]");
            continue;
        }
        std::string_view name = trim(line.substr(0, eq));
        const Key *key = nullptr;
        for (const Key &k : keys())
            if (name == k.name) key = &k;
        if (!key)
            fail("unknown key '" + std::string(name) + "'");
        else if (!key->set(sections.back().board.slot, line.substr(eq + 1)))
            fail("bad value for '" + std::string(name) + "'");
        else
            sections.back().board.key_lines[std::string(name)] = line_number;
    }
    std::vector<DescribedBoard> out;
    for (Section &s : sections) {
        if (s.malformed) continue;
        const std::string problem = sim::board::check_config(s.board.slot.board);
        if (!problem.empty()) {
            if (problems) problems->push_back({s.board.position, "line " + std::to_string(s.board.line) + ": " + problem});
            continue;
        }
        out.push_back(std::move(s.board));
    }
    return out;
}

std::string format_description(const std::vector<BoardSlot> &boards) {
    std::string out = "# Boards in the PCI slots of the simulated machine, one [board] section per slot.\n";
    for (const BoardSlot &slot : boards) {
        out += "\n[board]\n";
        for (const Key &k : keys()) out += std::string(k.name) + " = " + k.get(slot) + "\n";
    }
    return out;
}

bool save_description(const std::vector<BoardSlot> &boards) {
    const auto dir = sim::open_state_dir();
    return *dir && sim::files::replace_file(dir->fd(), kDescriptionName, "machine.txt.new", format_description(boards));
}

std::vector<DescribedBoard> described_boards(std::vector<BoardProblem> *problems) {
    const auto dir = sim::open_state_dir();
    std::string text;
    if (!*dir || !sim::files::read_file(dir->fd(), kDescriptionName, &text)) {
        DescribedBoard board;
        board.slot.board.factory_firmware = kFactoryFirmware;
        return {board};
    }
    std::vector<BoardProblem> found;
    std::vector<DescribedBoard> boards = parse_description(text, &found);
    for (BoardProblem &p : found) {
        p.message = description_file().string() + " " + p.message;
        if (problems) problems->push_back(std::move(p));
    }
    for (DescribedBoard &b : boards) b.slot.board.factory_firmware = kFactoryFirmware;
    return boards;
}

}  // namespace sim::machine
