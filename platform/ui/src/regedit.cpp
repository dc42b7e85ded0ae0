// The registry editor as a program of the stand-in: a main window "RegEdit_RegEdit" with a
// tree "SysTreeView32" over the registry of the program's machine (the machine host's when the
// program uses one, as for the registry API). It opens at the key named by its "LastKey"
// value and follows the keyboard as the platform's tree does: left collapses or goes to the
// parent, right expands or goes to the first child, and typed characters select the next
// visible item whose name begins with them (type-ahead; any key-down starts a new search).
#include <algorithm>
#include <set>

#include "k719sim/registry_access.h"
#include "ui_state.h"

namespace sim::ui {
namespace {

constexpr DWORD kRegeditProcess = 0x4E20;
const char *const kRoots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS",
                              "HKEY_CURRENT_CONFIG"};

struct Editor {
    HWND main = nullptr, tree = nullptr;
    std::vector<std::string> selection{"Computer"};
    std::set<std::string> expanded;  // folded paths
    std::string typed;
};

// Made on first use: a library's entry point may reach it before this file's initialisers ran.
Editor &editor() {
    static auto *e = new Editor();
    return *e;
}
bool g_installed = true;

std::string join(const std::vector<std::string> &path, size_t n) {
    std::string out;
    for (size_t i = 0; i < n && i < path.size(); ++i) out += (i ? "\\" : "") + path[i];
    return out;
}

std::vector<std::string> children(const std::vector<std::string> &path) {
    if (path.size() == 1) return {std::begin(kRoots), std::end(kRoots)};
    std::string store;
    if (path[1] == "HKEY_LOCAL_MACHINE")
        store = "Machine";
    else if (path[1] == "HKEY_CURRENT_USER")
        store = "User";
    else
        return {};
    for (size_t i = 2; i < path.size(); ++i) store += "\\" + path[i];
    std::vector<std::string> names;
    if (sim::win32::registry_access().subkeys(store, &names) != ERROR_SUCCESS) return {};
    return names;
}

bool is_expanded(const std::vector<std::string> &path) {
    return editor().expanded.count(sim::registry::fold(join(path, path.size()))) != 0;
}

void visible(const std::vector<std::string> &path, std::vector<std::vector<std::string>> &out) {
    out.push_back(path);
    if (!is_expanded(path)) return;
    for (const std::string &c : children(path)) {
        auto next = path;
        next.push_back(c);
        visible(next, out);
    }
}

bool starts_with_folded(const std::string &name, const std::string &prefix) {
    return name.size() >= prefix.size() && sim::registry::fold(name.substr(0, prefix.size())) == sim::registry::fold(prefix);
}

LRESULT tree_proc(HWND, UINT message, WPARAM wp, LPARAM) {
    auto &sel = editor().selection;
    if (message == WM_KEYDOWN) {
        editor().typed.clear();
        if (wp == VK_LEFT) {
            if (is_expanded(sel))
                editor().expanded.erase(sim::registry::fold(join(sel, sel.size())));
            else if (sel.size() > 1)
                sel.pop_back();
        } else if (wp == VK_RIGHT) {
            const auto kids = children(sel);
            if (!kids.empty()) {
                if (!is_expanded(sel))
                    editor().expanded.insert(sim::registry::fold(join(sel, sel.size())));
                else
                    sel.push_back(kids.front());
            }
        }
        return 0;
    }
    if (message == WM_CHAR) {
        editor().typed.push_back(static_cast<char>(wp));
        std::vector<std::vector<std::string>> items;
        visible({"Computer"}, items);
        size_t at = 0;
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i] == sel) at = i;
        const size_t first = editor().typed.size() == 1 ? at + 1 : at;
        for (size_t k = 0; k < items.size(); ++k) {
            const auto &item = items[(first + k) % items.size()];
            if (starts_with_folded(item.back(), editor().typed)) {
                sel = item;
                break;
            }
        }
        return 0;
    }
    return 0;
}

LRESULT main_proc(HWND h, UINT message, WPARAM, LPARAM) {
    if (message == WM_DESTROY && h == editor().main) editor() = Editor{};
    return 0;
}

// The editor opens at LastKey when that key exists, with its ancestors expanded.
void open_at_last_key() {
    sim::registry::Value value;
    if (sim::win32::registry_access().get_value("User\\Software\\Microsoft\\Windows\\CurrentVersion\\Applets\\Regedit",
                                                "LastKey", &value) != ERROR_SUCCESS ||
        value.type != sim::registry::kSz)
        return;
    std::u16string wide;
    for (size_t i = 0; i + 1 < value.data.size(); i += 2)
        wide.push_back(static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8)));
    while (!wide.empty() && wide.back() == 0) wide.pop_back();
    const std::string text = sim::registry::narrow(wide);
    std::vector<std::string> path;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\\', start);
        path.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::vector<std::string> sel{"Computer"};
    for (size_t i = 1; i < path.size(); ++i) {
        const auto kids = children(sel);
        auto it = std::find_if(kids.begin(), kids.end(),
                               [&](const std::string &k) { return sim::registry::fold(k) == sim::registry::fold(path[i]); });
        if (it == kids.end()) break;
        editor().expanded.insert(sim::registry::fold(join(sel, sel.size())));
        sel.push_back(*it);
    }
    editor().selection = sel;
}

}  // namespace

bool launch_regedit() {
    if (!g_installed) return false;
    if (editor().main && get(editor().main)) return true;  // one editor at a time, as the platform's
    editor() = Editor{};
    editor().expanded.insert(sim::registry::fold("Computer"));
    auto m = std::make_unique<Window>();
    m->cls = "RegEdit_RegEdit";
    m->text = "Registry Editor";
    m->style = WS_OVERLAPPED | WS_CAPTION | WS_VISIBLE;
    m->rect = RECT{40, 40, 840, 640};
    m->process_id = kRegeditProcess;
    m->handler = main_proc;
    editor().main = create(std::move(m));
    if (!editor().main) return false;
    auto t = std::make_unique<Window>();
    t->cls = "SysTreeView32";
    t->style = WS_CHILD | WS_VISIBLE;
    t->parent = editor().main;
    t->id = 1;
    t->rect = RECT{0, 0, 300, 600};
    t->handler = tree_proc;
    editor().tree = create(std::move(t));
    open_at_last_key();
    return true;
}

bool regedit_running() {
    Guard guard(ui_lock());
    return editor().main && get(editor().main);
}

std::string regedit_selection() {
    Guard guard(ui_lock());
    return join(editor().selection, editor().selection.size());
}

void close_regedit() {
    Guard guard(ui_lock());
    if (editor().main && get(editor().main)) DestroyWindow(editor().main);
    editor() = Editor{};
}

void set_regedit_installed(bool installed) {
    Guard guard(ui_lock());
    g_installed = installed;
}

void reset_regedit() {
    close_regedit();
    g_installed = true;
}

}  // namespace sim::ui

using namespace sim::ui;

HANDLE WINAPI OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
    Guard guard(ui_lock());
    if (dwProcessId != kRegeditProcess || !regedit_running()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A process handle is signalled when the process ends; the editor runs on.
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}
