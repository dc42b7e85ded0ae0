#include "k719sim/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "k719sim/private_files.h"
#include "k719sim/state_dir.h"

namespace sim::eventlog {
namespace {

constexpr char kVersion[] = "1";
constexpr size_t kFixedFields = 14;

// Printable ASCII stays as it is; a backslash and every other code unit become escapes, so
// that a line holds no tab or line end of its own.
void put_escaped(std::string &out, std::u16string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    for (char16_t c : text) {
        if (c == u'\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
        }
    }
}

bool get_escaped(std::string_view field, std::u16string *out) {
    out->clear();
    for (size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        if (c != '\\') {
            out->push_back(static_cast<unsigned char>(c));
            continue;
        }
        if (i + 1 < field.size() && field[i + 1] == '\\') {
            out->push_back(u'\\');
            ++i;
            continue;
        }
        if (i + 6 > field.size() || field[i + 1] != 'u') return false;
        unsigned v = 0;
        auto r = std::from_chars(field.data() + i + 2, field.data() + i + 6, v, 16);
        if (r.ec != std::errc() || r.ptr != field.data() + i + 6) return false;
        out->push_back(static_cast<char16_t>(v));
        i += 5;
    }
    return true;
}

std::u16string widen_bytes(std::string_view s) { return std::u16string(s.begin(), s.end()); }

template <typename T>
bool get_number(std::string_view field, T *value, int base) {
    auto r = std::from_chars(field.data(), field.data() + field.size(), *value, base);
    return r.ec == std::errc() && r.ptr == field.data() + field.size();
}

std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

// The log's directory, and its lock file, which serialises the processes of the machine.
class FileLock {
public:
    explicit FileLock(int operation) : dir_(open_state_dir()) {
        if (!*dir_) return;
        fd_ = files::open_machine_file(dir_->fd(), "eventlog.lock", O_RDWR | O_CREAT);
        if (fd_ >= 0) ::flock(fd_, operation);
    }
    ~FileLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    // The state directory; -1 when it cannot be trusted.
    int dir() const { return dir_->fd(); }

private:
    std::shared_ptr<const files::TrustedDir> dir_;
    int fd_ = -1;
};

constexpr char kLogName[] = "eventlog.txt";

}  // namespace

std::filesystem::path file() { return state_dir() / kLogName; }

std::string format_line(const Entry &e) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s\t%lld\t", kVersion, static_cast<long long>(e.time));
    std::string out = buf;
    put_escaped(out, widen_bytes(e.source));
    out += '\t';
    put_escaped(out, e.object);
    std::snprintf(buf, sizeof buf, "\t%08X\t%08X\t%08X\t%u\t%u\t%u\t%u\t%08X\t%lld\t", e.event_id, e.unique_value,
                  e.final_status, e.major_function, e.retry_count, e.category, e.sequence, e.io_control_code,
                  static_cast<long long>(e.device_offset));
    out += buf;
    for (uint8_t b : e.dump) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    for (const std::u16string &s : e.strings) {
        out += '\t';
        put_escaped(out, s);
    }
    return out;
}

bool parse_line(std::string_view line, Entry *entry) {
    std::vector<std::string_view> f = split_tabs(line);
    if (f.size() < kFixedFields || f[0] != kVersion) return false;
    Entry e;
    std::u16string source;
    unsigned major = 0, retry = 0, category = 0;
    if (!get_number(f[1], &e.time, 10) || !get_escaped(f[2], &source) || !get_escaped(f[3], &e.object) ||
        !get_number(f[4], &e.event_id, 16) || !get_number(f[5], &e.unique_value, 16) ||
        !get_number(f[6], &e.final_status, 16) || !get_number(f[7], &major, 10) || !get_number(f[8], &retry, 10) ||
        !get_number(f[9], &category, 10) || !get_number(f[10], &e.sequence, 10) ||
        !get_number(f[11], &e.io_control_code, 16) || !get_number(f[12], &e.device_offset, 10))
        return false;
    if (major > 0xFF || retry > 0xFF || category > 0xFFFF || f[13].size() % 2 != 0) return false;
    for (char16_t c : source) {
        if (c > 0xFF) return false;
        e.source.push_back(static_cast<char>(c));
    }
    e.major_function = static_cast<uint8_t>(major);
    e.retry_count = static_cast<uint8_t>(retry);
    e.category = static_cast<uint16_t>(category);
    for (size_t i = 0; i < f[13].size(); i += 2) {
        unsigned b = 0;
        if (!get_number(f[13].substr(i, 2), &b, 16)) return false;
        e.dump.push_back(static_cast<uint8_t>(b));
    }
    for (size_t i = kFixedFields; i < f.size(); ++i) {
        std::u16string s;
        if (!get_escaped(f[i], &s)) return false;
        e.strings.push_back(std::move(s));
    }
    *entry = std::move(e);
    return true;
}

bool append(const Entry &entry) {
    std::string line = format_line(entry) + "\n";
    FileLock lock(LOCK_EX);
    if (lock.dir() < 0) return false;
    const int fd = files::open_file(lock.dir(), kLogName, O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0) return false;
    // One write of the whole line: a reader never sees part of it.
    ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
    return n == static_cast<ssize_t>(line.size());
}

std::vector<Entry> read_all() {
    std::vector<Entry> entries;
    FileLock lock(LOCK_SH);
    std::string text;
    if (lock.dir() < 0 || !files::read_file(lock.dir(), kLogName, &text)) return entries;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        Entry e;
        if (parse_line(rest.substr(0, end), &e)) entries.push_back(std::move(e));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return entries;
}

void clear() {
    FileLock lock(LOCK_EX);
    if (lock.dir() >= 0) ::unlinkat(lock.dir(), kLogName, 0);
}

}  // namespace sim::eventlog
