#include "k719sim/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "k719sim/private_files.h"
#include "k719sim/state_dir.h"
#include "registry_model.h"
#include "k719sim/mutex.h"

namespace sim::registry {

Value Value::dword(uint32_t v) {
    return Value{kDword, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
}

Value Value::sz(std::u16string_view text) {
    Value v{kSz, {}};
    for (char16_t c : text) {
        v.data.push_back(uint8_t(c));
        v.data.push_back(uint8_t(c >> 8));
    }
    v.data.push_back(0);
    v.data.push_back(0);
    return v;
}

Value Value::binary(std::vector<uint8_t> bytes) { return Value{kBinary, std::move(bytes)}; }

std::string narrow(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string widen(std::string_view text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        uint32_t c;
        int extra;
        if (b < 0x80) {
            c = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
        } else {
            out += u'?';
            ++i;
            continue;
        }
        ++i;
        for (int k = 0; k < extra && i < text.size(); ++k, ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

std::string fold(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string normalise_path(std::string_view path) {
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '\\') ++i;
        size_t end = path.find('\\', i);
        if (end == std::string_view::npos) end = path.size();
        if (end > i) {
            if (!out.empty()) out += '\\';
            out.append(path.substr(i, end - i));
        }
        i = end;
    }
    return out;
}

struct Store::Impl {
    KeyMap keys;
    struct stat seen {};
    bool loaded = false;
};

// Holds the cross-process lock for one operation and brings the in-memory copy up to date. The
// store's files are opened through its directory, which must be the user's alone: a store in a
// directory that others may write holds nothing and keeps nothing. A directory that cannot be
// opened just now (no descriptor left, say) leaves the copy as it was last read.
// Made only while the store's mutex_ is held (its constructor requires it) and gone before
// the hold ends; the analysis does not follow a hold into the object, so its members are not
// checked.
class Store::Session {
public:
    explicit Session(Store &store) K719_REQUIRES(store.mutex_) : store_(store) {
        if (store_.file_.empty()) return;
        dir_ = store_.in_state_dir_ ? sim::open_state_dir()
                                    : std::make_shared<const sim::files::TrustedDir>(store_.file_.parent_path());
        if (!*dir_) {
            if (dir_->distrusted()) {
                store_.impl_->keys.clear();
                store_.impl_->loaded = false;
            }
            return;
        }
        name_ = store_.file_.filename().string();
        fd_ = sim::files::open_machine_file(dir_->fd(), (name_ + ".lock").c_str(), O_RDWR | O_CREAT);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
        refresh();
    }
    ~Session() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    KeyMap &keys() K719_NO_THREAD_SAFETY_ANALYSIS { return store_.impl_->keys; }

    // Writes the store to a new file that replaces the old one. When that fails, the in-memory
    // copy goes back to what the file holds: a change that nobody else sees is not kept either.
    Outcome commit() K719_NO_THREAD_SAFETY_ANALYSIS {
        if (store_.file_.empty()) return Outcome{Outcome::done};
        if (*dir_ && sim::files::replace_file(dir_->fd(), name_.c_str(), (name_ + ".tmp").c_str(), serialize(keys()))) {
            ::fstatat(dir_->fd(), name_.c_str(), &store_.impl_->seen, AT_SYMLINK_NOFOLLOW);
            return Outcome{Outcome::done};
        }
        store_.impl_->keys.clear();
        store_.impl_->loaded = false;
        if (*dir_) refresh();
        return Outcome{Outcome::not_saved};
    }

private:
    void refresh() K719_NO_THREAD_SAFETY_ANALYSIS {
        struct stat now {};
        if (::fstatat(dir_->fd(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!store_.impl_->loaded) store_.impl_->loaded = true;
            return;
        }
        const struct stat &seen = store_.impl_->seen;
        if (store_.impl_->loaded && now.st_ino == seen.st_ino && now.st_size == seen.st_size &&
            now.st_mtim.tv_sec == seen.st_mtim.tv_sec && now.st_mtim.tv_nsec == seen.st_mtim.tv_nsec)
            return;
        std::string text;
        sim::files::read_file(dir_->fd(), name_.c_str(), &text);
        store_.impl_->keys = parse(text);
        store_.impl_->seen = now;
        store_.impl_->loaded = true;
    }

    Store &store_;
    std::shared_ptr<const sim::files::TrustedDir> dir_;
    std::string name_;
    int fd_ = -1;
};

Store::Store(std::filesystem::path file, bool in_state_dir)
    : file_(std::move(file)), in_state_dir_(in_state_dir), impl_(new Impl) {}
Store::~Store() { delete impl_; }

namespace {
std::vector<std::pair<std::string, Value>>::iterator find_value(KeyData &k, std::string_view name) {
    std::string f = fold(name);
    return std::find_if(k.values.begin(), k.values.end(), [&](const auto &p) { return fold(p.first) == f; });
}
}  // namespace

bool Store::key_exists(std::string_view path) {
    sim::LockGuard<sim::Mutex> guard(mutex_);
    Session s(*this);
    std::string p = normalise_path(path);
    return !p.empty() && s.keys().count(fold(p)) != 0;
}

Outcome Store::create_key(std::string_view path) {
    sim::LockGuard<sim::Mutex> guard(mutex_);
    Session s(*this);
    std::string p = normalise_path(path);
    if (p.empty()) return Outcome{Outcome::refused};
    bool changed = false;
    size_t pos = 0;
    while (true) {
        size_t end = p.find('\\', pos);
        std::string prefix = p.substr(0, end);
        auto [it, inserted] = s.keys().try_emplace(fold(prefix));
        if (inserted) {
            it->second.path = prefix;
            changed = true;
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return changed ? s.commit() : Outcome{Outcome::done};
}

Outcome Store::delete_key(std::string_view path) {
    sim::LockGuard<sim::Mutex> guard(mutex_);
    Session s(*this);
    std::string f = fold(normalise_path(path));
    if (f.empty() || !s.keys().count(f)) return Outcome{Outcome::refused};
    for (auto it = s.keys().begin(); it != s.keys().end();) {
        if (it->first == f || it->first.starts_with(f + "\\"))
            it = s.keys().erase(it);
        else
            ++it;
    }
    return s.commit();
}

std::optional<Value> Store::get_value(std::string_view path, std::string_view name) {
    sim::LockGuard<sim::Mutex> guard(mutex_);
    Session s(*this);
    auto it = s.keys().find(fold(normalise_path(path)));
    if (it == s.keys().end()) return std::nullopt;
    auto v = find_value(it->second, name);
    if (v == it->second.values.end()) return std::nullopt;
    return v->second;
}

Outcome Store::set_value(std::string_view path, std::string_view name, const Value &value) {
    sim::LockGuard<sim::Mutex> guard(mutex_);
    Session s(*this);
    auto it = s.keys().find(fold(normalise_path(path)));
    if (it == s.keys().end()) return Outcome{Outcome::refused};
    auto v = find_value(it->second, name);
    if (v == it->second.values.end())
        it->second.values.emplace_back(std::string(name), value);
    else
        v->second = value;
    return s.commit();
}

Outcome Store::delete_value(std::string_view path, std::string_view name) {
    sim::LockGuard<sim::Mutex> guard(mutex_);
    Session s(*this);
    auto it = s.keys().find(fold(normalise_path(path)));
    if (it == s.keys().end()) return Outcome{Outcome::refused};
    auto v = find_value(it->second, name);
    if (v == it->second.values.end()) return Outcome{Outcome::refused};
    it->second.values.erase(v);
    return s.commit();
}

std::vector<std::string> Store::subkeys(std::string_view path) {
    sim::LockGuard<sim::Mutex> guard(mutex_);
    Session s(*this);
    std::string f = fold(normalise_path(path));
    std::vector<std::string> out;
    std::string prefix = f + "\\";
    for (const auto &[key, data] : s.keys()) {
        if (key.starts_with(prefix) && key.find('\\', prefix.size()) == std::string::npos)
            out.push_back(data.path.substr(prefix.size()));
    }
    return out;
}

std::vector<std::pair<std::string, Value>> Store::values(std::string_view path) {
    sim::LockGuard<sim::Mutex> guard(mutex_);
    Session s(*this);
    auto it = s.keys().find(fold(normalise_path(path)));
    if (it == s.keys().end()) return {};
    auto out = it->second.values;
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return fold(a.first) < fold(b.first); });
    return out;
}

Store &machine_store() {
    static sim::Mutex lock;
    static std::unique_ptr<Store> store;
    static std::vector<std::unique_ptr<Store>> retired;  // references handed out stay valid
    sim::LockGuard<sim::Mutex> guard(lock);
    std::filesystem::path file = sim::state_dir() / "registry.txt";
    if (!store || store->file() != file) {
        if (store) retired.push_back(std::move(store));
        store = std::make_unique<Store>(file, true);
    }
    return *store;
}

}  // namespace sim::registry
