#include "page_settings.h"

#include <cstdio>

#include "k719sim/ui_control.h"
#include "qelcan_base_net.h"
#include "resource.h"

namespace devmgr {
namespace {

struct Setting {
    const char *name;
    bool settings_dialog;
};
constexpr Setting kSettings[] = {{"BaseNet", false},    {"SmartDisconnect", false}, {"ModeTimestamp", false},
                                 {"TraceMask", true},   {"LowLatencyTimer", true},  {"SystemThreadPrio", true},
                                 {"SmartSuspend", true}};

// The trace boxes of the settings dialog and their bits.
struct TraceBox {
    uint32_t bit;
    int box;
};
constexpr TraceBox kTraceBoxes[] = {
    {0x00000001, IDC_TRACE_INIT},      {0x00000002, IDC_TRACE_INFO},      {0x00000008, IDC_TRACE_STATISTIC},
    {0x00000020, IDC_TRACE_DEBUG},     {0x00020000, IDC_TRACE_BAUDRATE},  {0x00040000, IDC_TRACE_BM_MSI},
    {0x00080000, IDC_TRACE_ID_FILTER}, {0x00100000, IDC_TRACE_QELCAN},    {0x00200000, IDC_TRACE_NUCLEUS},
    {0x00400000, IDC_TRACE_BOARD},     {0x00800000, IDC_TRACE_INTERFACE}, {0x01000000, IDC_TRACE_OS_LAYER},
    {0x02000000, IDC_TRACE_FUNCTIONS}, {0x04000000, IDC_TRACE_PARAMETER}, {0x08000000, IDC_TRACE_INTERRUPT},
    {0x10000000, IDC_TRACE_BACKEND},   {0x20000000, IDC_TRACE_INIT_HIGH}, {0x40000000, IDC_TRACE_WARNINGS},
    {0x80000000, IDC_TRACE_ERRORS}};

bool offered(HWND dialog, int id) { return sim::ui::exists(dialog, id) && sim::ui::enabled(dialog, id); }

std::string not_offered(const Change &c) {
    return c.name + ": the dialog does not offer it (no such control, or disabled)";
}

// Clicks a check box until it shows the state.
void set_check(HWND dialog, int id, bool on) {
    if (sim::ui::checked(dialog, id) != on) sim::ui::click(dialog, id);
}

std::string hex(uint32_t v) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%X", v);
    return buffer;
}

}  // namespace

bool known_setting(const std::string &name) {
    for (const Setting &s : kSettings)
        if (name == s.name) return true;
    return false;
}

std::string setting_names() {
    std::string out;
    for (const Setting &s : kSettings) out += (out.empty() ? "" : ", ") + std::string(s.name);
    return out;
}

bool in_settings_dialog(const std::string &name) {
    for (const Setting &s : kSettings)
        if (name == s.name) return s.settings_dialog;
    return false;
}

std::string change_on_page(HWND page, const Change &c) {
    if (c.name == "BaseNet") {
        if (!offered(page, IDC_BASE_NET)) return not_offered(c);
        sim::ui::type(page, IDC_BASE_NET, std::to_string(c.value));
        return {};
    }
    if (c.name == "SmartDisconnect") {
        if (c.value > 1) return c.name + ": 0 or 1";
        if (!offered(page, IDC_SMART_DISCONNECT)) return not_offered(c);
        set_check(page, IDC_SMART_DISCONNECT, c.value == 1);
        return {};
    }
    if (c.name == "ModeTimestamp") {
        if (c.value > 1) return c.name + ": 0 (end of frame) or 1 (start of frame)";
        const int button = c.value ? IDC_LATCH_SOF : IDC_LATCH_EOF;
        if (!offered(page, button)) return not_offered(c);
        sim::ui::click(page, button);
        return {};
    }
    return c.name + ": not a setting of the page";
}

std::string change_in_settings(HWND dialog, const Change &c) {
    if (c.name == "TraceMask") {
        uint32_t boxed = 0;
        for (const TraceBox &t : kTraceBoxes) {
            if (!offered(dialog, t.box)) return not_offered(c);
            boxed |= t.bit;
        }
        if (c.value & ~boxed) return c.name + ": bits " + hex(c.value & ~boxed) + " have no box in the dialog";
        for (const TraceBox &t : kTraceBoxes) set_check(dialog, t.box, (c.value & t.bit) != 0);
        return {};
    }
    if (c.name == "LowLatencyTimer") {
        if (!offered(dialog, IDC_LOW_LATENCY)) return not_offered(c);
        set_check(dialog, IDC_LOW_LATENCY, c.value != 0);
        return {};
    }
    if (c.name == "SystemThreadPrio") {
        if (!offered(dialog, IDC_THREAD_PRIORITY)) return not_offered(c);
        sim::ui::type(dialog, IDC_THREAD_PRIORITY, std::to_string(c.value));
        return {};
    }
    if (c.name == "SmartSuspend") {
        if (c.value > 3) return c.name + ": 0 to 3 (1 Smart Suspend, 2 Idle Detection)";
        if (!offered(dialog, IDC_SMART_SUSPEND) || !offered(dialog, IDC_IDLE_DETECTION)) return not_offered(c);
        set_check(dialog, IDC_SMART_SUSPEND, (c.value & 1) != 0);
        set_check(dialog, IDC_IDLE_DETECTION, (c.value & 2) != 0);
        return {};
    }
    return c.name + ": not a setting of the driver settings dialog";
}

std::string driver_takes(const Change &c) {
    if (c.name == "BaseNet" && c.value > QELCAN_BASE_NET_MAX)
        return "BaseNet as " + std::to_string(QELCAN_BASE_NET_MAX) + ", the highest base net it takes";
    return {};
}

}  // namespace devmgr
