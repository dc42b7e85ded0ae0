// A machine with the driver's own frame and K719 boards, in a fresh state directory per test:
// device add, hardware preparation and the power callbacks run as the plug-and-play manager
// calls them, on the whole driver with its board and controller layers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver_globals.h"
#include "k719_test/present.h"
#include "k719_test/temp_machine.h"
#include "k719sim/event_log.h"
#include "k719sim/kernel_control.h"
#include "k719sim/machine.h"
#include "k719sim/registry_store.h"
#include "qelcan_card.h"
#include "qelcan_entry.h"

namespace frame_test {

// The device key of a board's instance ("...\Device Parameters"), known before the machine boots.
inline std::string device_key(const sim::machine::BoardSlot &slot, size_t index) {
    const sim::board::PciIdentity &id = slot.board.pci;
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X\\%zu"
                  "\\Device Parameters",
                  id.vendor, id.device, id.subsystem, id.subsystem_vendor, id.revision, index);
    return buf;
}

inline std::optional<uint32_t> dword_value(const std::string &key, const char *name) {
    auto v = sim::registry::machine_store().get_value(key, name);
    if (!v || v->type != sim::registry::kDword || v->data.size() < 4) return std::nullopt;
    return static_cast<uint32_t>(v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) | (v->data[3] << 24));
}

inline void set_dword(const std::string &key, const char *name, uint32_t value) {
    auto &store = sim::registry::machine_store();
    store.create_key(key);
    store.set_value(key, name, sim::registry::Value::dword(value));
}

inline std::vector<sim::eventlog::Entry> events_with_id(uint32_t id) {
    std::vector<sim::eventlog::Entry> out;
    for (auto &e : sim::eventlog::read_all())
        if (e.event_id == id) out.push_back(e);
    return out;
}

// Resets what the driver keeps for the whole time it is loaded, as a fresh load would.
using morvek_test::reset_driver_globals;

class FrameMachineTest : public ::testing::Test {
protected:
    FrameMachineTest() { reset_driver_globals(); }
    void TearDown() override {
        sim::machine::uninstall();
        sim::kernel::clear_failures();
        sim::kernel::pool_fail_all(false);
    }

    NTSTATUS boot(std::vector<sim::machine::BoardSlot> boards = {sim::machine::BoardSlot{}}) {
        sim::machine::Config config;
        config.driver_entry = DriverEntry;
        config.boards = std::move(boards);
        sim::machine::install(std::move(config));
        return sim::machine::boot();
    }

    static PCAN_CARD card(size_t slot) {
        WDFDEVICE device = sim::machine::board_device(slot);
        return k719_test::present(device ? qelcan_get_card(device) : nullptr, "the card of slot " + std::to_string(slot));
    }

    k719_test::TempStateDir dir_;
};

}  // namespace frame_test
