#include <cstdio>
#include <cstdlib>

#include "registry_model.h"

namespace sim::registry {
namespace {

void put_quoted(std::string &out, std::string_view s) {
    out += '"';
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    out += '"';
}

// Reads a quoted string at s[pos]; returns false when it is not one.
bool get_quoted(std::string_view s, size_t &pos, std::string &out) {
    if (pos >= s.size() || s[pos] != '"') return false;
    ++pos;
    while (pos < s.size()) {
        char c = s[pos++];
        if (c == '"') return true;
        if (c == '\\' && pos < s.size()) {
            char e = s[pos++];
            out += e == 'n' ? '\n' : e;
            continue;
        }
        out += c;
    }
    return false;
}

// A key's header line: the path as it is, as the file has always held it, unless it holds a line
// break, which would end the line, or begins with a quote, which reads as the quoted form; then
// quoted and escaped as names are.
void put_path(std::string &out, std::string_view path) {
    out += '[';
    if (path.find('\n') != std::string_view::npos || path.starts_with('"'))
        put_quoted(out, path);
    else
        out += path;
    out += "]\n";
}

// The path of a header line "[...]": quoted when the whole text between the brackets is one
// quoted string, else the text as it is.
std::string get_path(std::string_view line) {
    const std::string_view inner = line.substr(1, line.size() - 2);
    size_t pos = 0;
    std::string quoted;
    if (get_quoted(inner, pos, quoted) && pos == inner.size()) return quoted;
    return std::string(inner);
}

// A REG_SZ that is UTF-16 text with exactly one terminator is written as readable text.
bool readable_sz(const Value &v, std::string &text) {
    if (v.type != kSz || v.data.size() < 2 || v.data.size() % 2) return false;
    std::u16string w;
    for (size_t i = 0; i + 1 < v.data.size(); i += 2) w += static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8));
    if (w.back() != 0) return false;
    w.pop_back();
    if (w.find(char16_t(0)) != std::u16string::npos) return false;
    text = narrow(w);
    return widen(text) == w;
}

}  // namespace

std::string serialize(const KeyMap &keys) {
    std::string out;
    for (const auto &[folded, key] : keys) {
        put_path(out, key.path);
        for (const auto &[name, v] : key.values) {
            put_quoted(out, name);
            out += '=';
            std::string text;
            if (v.type == kDword && v.data.size() == 4) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "dword:%08x",
                              v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (unsigned(v.data[3]) << 24));
                out += buf;
            } else if (readable_sz(v, text)) {
                out += "sz:";
                put_quoted(out, text);
            } else {
                char buf[24];
                std::snprintf(buf, sizeof buf, "hex(%u):", v.type);
                out += buf;
                for (size_t i = 0; i < v.data.size(); ++i) {
                    std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", v.data[i]);
                    out += buf;
                }
            }
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

KeyMap parse(std::string_view text) {
    KeyMap keys;
    KeyData *current = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        if (line.front() == '[' && line.back() == ']') {
            std::string path = normalise_path(get_path(line));
            if (path.empty()) {
                current = nullptr;
                continue;
            }
            KeyData &k = keys[fold(path)];
            k.path = path;
            current = &k;
            continue;
        }
        if (!current) continue;
        size_t p = 0;
        std::string name;
        if (!get_quoted(line, p, name) || p >= line.size() || line[p] != '=') continue;
        std::string_view rest = line.substr(p + 1);
        Value v;
        if (rest.starts_with("dword:")) {
            unsigned long n = std::strtoul(std::string(rest.substr(6)).c_str(), nullptr, 16);
            v = Value::dword(static_cast<uint32_t>(n));
        } else if (rest.starts_with("sz:")) {
            size_t q = 3;
            std::string s;
            if (!get_quoted(rest, q, s)) continue;
            v = Value::sz(widen(s));
        } else if (rest.starts_with("hex(")) {
            size_t close = rest.find("):");
            if (close == std::string_view::npos) continue;
            v.type = static_cast<uint32_t>(std::strtoul(std::string(rest.substr(4, close - 4)).c_str(), nullptr, 10));
            std::string_view bytes = rest.substr(close + 2);
            for (size_t i = 0; i + 1 < bytes.size() + 1 && i < bytes.size(); i += 3) {
                v.data.push_back(static_cast<uint8_t>(std::strtoul(std::string(bytes.substr(i, 2)).c_str(), nullptr, 16)));
            }
        } else {
            continue;
        }
        current->values.emplace_back(std::move(name), std::move(v));
    }
    return keys;
}

}  // namespace sim::registry
