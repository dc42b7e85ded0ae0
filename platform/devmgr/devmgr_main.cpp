// k719-devmgr: the device manager of the simulated machine. It makes sure the machine of the
// state directory runs, asks the property-page provider for the pages of every board (EnumPropPages, as the
// device manager does), opens them, draws each page in its sheet and the driver settings dialog
// that the page's button opens, and writes the drawings with an index. With --set it changes
// settings through the pages' controls and presses OK, so the pages write them as they do for a
// person.
#include <windows.h>
#include <commctrl.h>
#include <prsht.h>
#include <setupapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "api_library.h"
#include "command_line.h"
#include "index_page.h"
#include "machine_session.h"
#include "k719sim/registry_store.h"
#include "k719sim/state_dir.h"
#include "k719sim/ui_control.h"
#include "k719sim/ui_screen.h"
#include "k719sim/win32_control.h"
#include "page_settings.h"
#include "resource.h"
#include "veska.h"

namespace {

// A board as the device installation API knows it; the page keeps pointers into it.
struct Device {
    std::string instance;
    HDEVINFO set = nullptr;
    SP_DEVINFO_DATA data{};
};

std::string property(Device &d, DWORD which) {
    char text[256] = {};
    if (!SetupDiGetDeviceRegistryPropertyA(d.set, &d.data, which, nullptr, reinterpret_cast<PBYTE>(text),
                                           sizeof text - 1, nullptr))
        return {};
    return text;
}

// The boards that the driver serves, in the order the device list gives them.
std::vector<std::unique_ptr<Device>> driver_boards(HDEVINFO set) {
    std::vector<std::unique_ptr<Device>> boards;
    const std::string service = devmgr::driver_service();
    SP_DEVINFO_DATA data{sizeof(SP_DEVINFO_DATA), {}, 0, 0};
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        auto d = std::make_unique<Device>();
        d->set = set;
        d->data = data;
        if (sim::registry::fold(property(*d, SPDRP_SERVICE)) != sim::registry::fold(service)) continue;
        char id[256] = {};
        if (!SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof id, nullptr)) continue;
        d->instance = id;
        boards.push_back(std::move(d));
    }
    return boards;
}

// The computer runs: a device open starts the machine host of the state directory (or boots the
// machine embedded in this process), as a program's first open does. The name is no device's, so
// nothing stays open.
std::string start_machine() {
    HANDLE h = CreateFileA("\\\\.\\K719DEVMGR", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return {};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return "the machine does not answer (error " + std::to_string(error) + ")";
}

bool write_file(const std::filesystem::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

std::vector<std::string> fault_texts(HWND dialog) {
    std::vector<std::string> out;
    for (const auto &f : sim::ui::layout_faults(dialog)) out.push_back(f.text);
    return out;
}

struct Run {
    const devmgr::Options &options;
    std::filesystem::path out;
    std::vector<devmgr::BoardDrawings> drawings;
    std::vector<std::string> errors;
    bool wrote_all = true;

    void drawing(devmgr::BoardDrawings &board, const std::string &file, const std::string &title,
                 const std::string &svg, std::vector<std::string> faults) {
        if (svg.empty() || !write_file(out / file, svg)) {
            std::fprintf(stderr, "k719-devmgr: cannot write %s\n", (out / file).c_str());
            wrote_all = false;
            return;
        }
        for (const std::string &f : faults)
            std::fprintf(stderr, "k719-devmgr: %s, %s: %s\n", board.name.c_str(), title.c_str(), f.c_str());
        board.drawings.push_back({file, title, std::move(faults)});
    }

    // The sheet of one board: its pages drawn, the settings dialog drawn, the changes made and
    // applied when this board takes them.
    void board(size_t index, Device &device) {
        const bool changing = !options.changes.empty() && (!options.board || *options.board == index);
        std::string name = property(device, SPDRP_FRIENDLYNAME);
        if (name.empty()) name = property(device, SPDRP_DEVICEDESC);
        if (name.empty()) name = device.instance;
        devmgr::BoardDrawings board{name, device.instance, {}};
        const std::string prefix = "board" + std::to_string(index);

        sim::ui::PropertySheet sheet;
        SetWindowTextA(sheet.window(), (name + " Properties").c_str());
        SP_PROPSHEETPAGE_REQUEST request{sizeof(SP_PROPSHEETPAGE_REQUEST), SPPSR_ENUM_ADV_DEVICE_PROPERTIES, device.set,
                                         &device.data};
        if (options.reduced)
            EnumPropPagesTempMon(&request, sim::ui::PropertySheet::add_page, sheet.lparam());
        else
            EnumPropPages(&request, sim::ui::PropertySheet::add_page, sheet.lparam());
        if (sheet.pages() == 0) {
            errors.push_back(name + ": the provider added no page");
            return;
        }
        for (size_t p = 0; p < sheet.pages(); ++p)
            if (!sheet.open(p)) errors.push_back(name + ": page " + std::to_string(p) + " cannot be opened");
        HWND page = sheet.page(0);

        std::vector<std::string> failed;
        bool settings_changes = false;
        if (changing && page) {
            for (const devmgr::Change &c : options.changes) {
                if (devmgr::in_settings_dialog(c.name)) {
                    settings_changes = true;
                } else if (std::string e = devmgr::change_on_page(page, c); !e.empty()) {
                    failed.push_back(e);
                }
            }
        }

        // The driver settings dialog, through the page's button and its warning.
        std::string settings_svg;
        std::vector<std::string> settings_faults;
        if (page && sim::ui::exists(page, IDC_SETTINGS_BUTTON) && sim::ui::visible(page, IDC_SETTINGS_BUTTON) &&
            sim::ui::enabled(page, IDC_SETTINGS_BUTTON)) {
            sim::win32::queue_message_box_answer(IDOK);
            sim::ui::on_modal_dialog([&](HWND dialog) {
                if (changing)
                    for (const devmgr::Change &c : options.changes)
                        if (devmgr::in_settings_dialog(c.name))
                            if (std::string e = devmgr::change_in_settings(dialog, c); !e.empty()) failed.push_back(e);
                settings_svg = sim::ui::render_svg(dialog);
                settings_faults = fault_texts(dialog);
                // OK keeps the changes for the page's apply; without changes the dialog is cancelled.
                if (settings_changes && failed.empty()) sim::ui::click(dialog, IDOK);
            });
            sim::ui::click(page, IDC_SETTINGS_BUTTON);
        } else if (settings_changes) {
            failed.push_back("the page has no driver settings button");
        }

        for (size_t p = 0; p < sheet.pages(); ++p) {
            const std::string file = prefix + (sheet.pages() > 1 ? "-page" + std::to_string(p) : "") + ".svg";
            drawing(board, file, "Page \"" + sheet.title(p) + "\"", sim::ui::render_svg(sheet, p),
                    sheet.page(p) ? fault_texts(sheet.page(p)) : std::vector<std::string>{});
        }
        if (!settings_svg.empty())
            drawing(board, prefix + "-settings.svg", "Driver settings (opened with the page's button)", settings_svg,
                    settings_faults);

        if (changing) {
            if (!failed.empty()) {
                for (const std::string &f : failed) errors.push_back(name + ": " + f);
                std::fprintf(stderr, "k719-devmgr: %s: nothing applied (Cancel)\n", name.c_str());
            } else {
                sheet.apply();
                std::printf("%s: applied", name.c_str());
                for (const devmgr::Change &c : options.changes)
                    std::printf(c.name == "TraceMask" ? " %s=0x%X" : " %s=%u", c.name.c_str(), c.value);
                std::printf(" (OK); the driver takes them when it starts again");
                for (const devmgr::Change &c : options.changes)
                    if (const std::string taken = devmgr::driver_takes(c); !taken.empty())
                        std::printf(", %s", taken.c_str());
                std::printf("\n");
            }
        }
        sheet.close();
        drawings.push_back(std::move(board));
    }
};

}  // namespace

int main(int argc, char **argv) {
    const devmgr::Parsed parsed = devmgr::parse_command_line(argc, argv);
    const devmgr::Options &options = parsed.options;
    if (options.help) {
        std::printf("%s", devmgr::usage().c_str());
        return 0;
    }
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "k719-devmgr: %s\n\n%s", parsed.error.c_str(), devmgr::usage().c_str());
        return 1;
    }
    if (options.state_dir) sim::set_state_dir(*options.state_dir);

    // The computer runs: its boards are on the bus and the driver has started them.
    if (std::string e = start_machine(); !e.empty()) std::fprintf(stderr, "k719-devmgr: %s\n", e.c_str());
    if (std::string e = devmgr::provide_api_library(); !e.empty())
        std::fprintf(stderr, "k719-devmgr: %s; the pages show what they can without it\n", e.c_str());
    const HINSTANCE provider = static_cast<HINSTANCE>(sim::win32::module_of(&g_veska));
    DllMain(provider, DLL_PROCESS_ATTACH, nullptr);

    int status = 0;
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    auto boards = set == INVALID_HANDLE_VALUE ? std::vector<std::unique_ptr<Device>>{} : driver_boards(set);
    std::error_code ec;
    const std::filesystem::path out = options.out;
    if (boards.empty()) {
        std::fprintf(stderr, "k719-devmgr: no board in the machine of %s\n", sim::state_dir().c_str());
        status = 3;
    } else if (!options.changes.empty() && !options.board && boards.size() > 1) {
        std::fprintf(stderr, "k719-devmgr: the machine has %zu boards: say which one takes the changes (--board N)\n",
                     boards.size());
        status = 1;
    } else if (options.board && *options.board >= boards.size()) {
        std::fprintf(stderr, "k719-devmgr: no board %zu; the machine has %zu\n", *options.board, boards.size());
        status = 1;
    } else if (std::filesystem::create_directories(out, ec), ec) {
        std::fprintf(stderr, "k719-devmgr: cannot make %s: %s\n", out.c_str(), ec.message().c_str());
        status = 3;
    } else {
        Run run{options, out, {}, {}, true};
        for (size_t i = 0; i < boards.size(); ++i) run.board(i, *boards[i]);
        for (const std::string &e : run.errors) std::fprintf(stderr, "k719-devmgr: %s\n", e.c_str());
        if (!write_file(out / "index.html", devmgr::index_html(sim::state_dir().string(), run.drawings))) {
            std::fprintf(stderr, "k719-devmgr: cannot write %s\n", (out / "index.html").c_str());
            run.wrote_all = false;
        }
        if (!run.wrote_all)
            status = 3;
        else if (!run.errors.empty())
            status = 2;
        else
            std::printf("Pages of %zu board(s) in %s\n", boards.size(), (out / "index.html").c_str());
    }
    if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
    DllMain(provider, DLL_PROCESS_DETACH, nullptr);
    devmgr::stop_machine();
    return status;
}
