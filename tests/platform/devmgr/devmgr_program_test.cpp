// k719-devmgr started as a person starts it: the pages of the machine's boards drawn with their
// index, and settings changed through the pages' controls reaching the registry.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "k719_test/program_run.h"
#include "k719_test/temp_machine.h"
#include "k719sim/registry_store.h"

namespace {

constexpr char kDevice[] =
    "Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1D7A&DEV_0719&SUBSYS_07191D7A&REV_01\\%d\\Device Parameters";
constexpr char kParameters[] = "Machine\\System\\CurrentControlSet\\Services\\morvek\\Parameters";

using Started = k719_test::ProgramRun;

// Runs the program as a person does, on the machine (its host, unless `machine` says "embedded")
// of the state directory.
Started start(const std::string &args, const std::filesystem::path &dir, const std::string &machine = "") {
    const std::string command = "K719_STATE_DIR='" + dir.string() + "' K719_MACHINE='" + machine +
                                "' '" DEVMGR_PROGRAM "' --out '" + (dir / "pages").string() + "' " + args +
                                " </dev/null 2>&1";
    return k719_test::run_program(command);
}

std::string file(const std::filesystem::path &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The part of a drawing that belongs to a control.
std::string drawn(const std::string &svg, int id) {
    const std::string start = "<g data-control=\"" + std::to_string(id) + "\"";
    const size_t at = svg.find(start);
    if (at == std::string::npos) return {};
    return svg.substr(at, svg.find("<g data-control=", at + start.size()) - at);
}

std::optional<uint32_t> dword(const std::filesystem::path &dir, const std::string &key, const char *name) {
    sim::registry::Store store(dir / "registry.txt");
    auto v = store.get_value(key, name);
    if (!v || v->type != sim::registry::kDword || v->data.size() != 4) return std::nullopt;
    return v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) | (uint32_t{v->data[3]} << 24);
}

std::string device_key(int slot) {
    char key[256];
    std::snprintf(key, sizeof key, kDevice, slot);
    return key;
}

// The machine host of the state directory stops, as the computer is switched off (when one runs).
void power_off(const std::filesystem::path &dir) {
    const std::string command = "'" MACHINE_PROGRAM "' --state-dir '" + dir.string() + "' --stop >/dev/null 2>&1";
    (void)std::system(command.c_str());
}

class DeviceManager : public ::testing::Test {
protected:
    void TearDown() override { power_off(dir()); }
    const std::filesystem::path &dir() { return dir_.path(); }
    k719_test::TempStateDir dir_;
};

TEST_F(DeviceManager, DrawsThePagesOfTheDefaultMachine) {
    // On the machine host of the state directory, and on a machine of the program's own.
    for (const std::string machine : {"", "embedded"}) {
        SCOPED_TRACE(machine);
        const Started s = start("", dir(), machine);
        ASSERT_EQ(s.status, 0) << s.out;
        EXPECT_EQ(s.out.find("does not fit"), std::string::npos) << s.out;
        const std::string index = file(dir() / "pages" / "index.html");
        for (const char *text : {"<h2>K719 CAN Interface</h2>", "src=\"board0.svg\"", "src=\"board0-settings.svg\""})
            EXPECT_NE(index.find(text), std::string::npos) << text;
        // What the driver reports about the default board, through the API library.
        const std::string page = file(dir() / "pages" / "board0.svg");
        EXPECT_NE(page.find(">K719 CAN Interface Properties</text>"), std::string::npos);
        EXPECT_NE(drawn(page, 1012).find(">AB001234</text>"), std::string::npos) << drawn(page, 1012);
        EXPECT_NE(drawn(page, 1050).find(">(4/1 Ports)</text>"), std::string::npos);
        EXPECT_NE(drawn(page, 1062).find("<polyline"), std::string::npos);  // LIN checked
        EXPECT_NE(drawn(page, 1006).find(">0</text>"), std::string::npos);  // the base net
        const std::string settings = file(dir() / "pages" / "board0-settings.svg");
        EXPECT_NE(settings.find(">CAN Driver / System Configuration</text>"), std::string::npos);
        // The page's warning before that dialog, with the answer that opened it.
        EXPECT_NE(s.out.find("Do you want to continue ? -> OK\n"), std::string::npos) << s.out;
        power_off(dir());
    }
}

TEST_F(DeviceManager, TheReducedPageOnRequest) {
    const Started s = start("--reduced", dir());
    ASSERT_EQ(s.status, 0) << s.out;
    const std::string page = file(dir() / "pages" / "board0.svg");
    EXPECT_NE(drawn(page, 1005).find(">PCIe</text>"), std::string::npos);  // the bus type the installation gave
    EXPECT_NE(drawn(page, 1012).find(">AB001234</text>"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir() / "pages" / "board0-settings.svg"));  // no settings button
}

TEST_F(DeviceManager, SettingsChangeThroughThePagesControls) {
    const Started s = start("--set BaseNet=16 --set SmartDisconnect=1 --set TraceMask=0xC0000000", dir());
    ASSERT_EQ(s.status, 0) << s.out;
    EXPECT_EQ(dword(dir(), device_key(0), "BaseNet"), 16u);
    EXPECT_EQ(dword(dir(), device_key(0), "SmartDisconnect"), 1u);
    EXPECT_EQ(dword(dir(), kParameters, "TraceMask"), 0xC0000000u);
    // After a power cycle the driver starts with the base net: the page shows it and asks net 16.
    power_off(dir());
    const Started again = start("", dir());
    ASSERT_EQ(again.status, 0) << again.out;
    const std::string page = file(dir() / "pages" / "board0.svg");
    EXPECT_NE(drawn(page, 1006).find(">16</text>"), std::string::npos);
    EXPECT_NE(drawn(page, 1012).find(">AB001234</text>"), std::string::npos);
    EXPECT_NE(drawn(page, 1016).find("<polyline"), std::string::npos);
}

TEST_F(DeviceManager, ABaseNetAboveTheHighestIsWrittenAsTypedAndSaidToBeLimited) {
    const Started s = start("--set BaseNet=300", dir());
    ASSERT_EQ(s.status, 0) << s.out;
    EXPECT_NE(s.out.find("applied BaseNet=300 (OK); the driver takes them when it starts again, BaseNet as 248,"),
              std::string::npos)
        << s.out;
    EXPECT_EQ(dword(dir(), device_key(0), "BaseNet"), 300u);
    // What was said: the driver starts the board at 248, writes that back, and the page shows it.
    power_off(dir());
    const Started again = start("", dir());
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(dword(dir(), device_key(0), "BaseNet"), 248u);
    EXPECT_NE(drawn(file(dir() / "pages" / "board0.svg"), 1006).find(">248</text>"), std::string::npos);

    const Started highest = start("--set BaseNet=248", dir());
    ASSERT_EQ(highest.status, 0) << highest.out;
    EXPECT_EQ(highest.out.find("BaseNet as"), std::string::npos) << highest.out;
}

TEST_F(DeviceManager, AChangeThePagesCannotMakeAppliesNothing) {
    const Started s = start("--set BaseNet=20 --set TraceMask=0x4", dir());
    EXPECT_EQ(s.status, 2) << s.out;
    EXPECT_NE(s.out.find("TraceMask: bits 0x4 have no box in the dialog"), std::string::npos) << s.out;
    EXPECT_EQ(dword(dir(), device_key(0), "BaseNet"), 0u);  // as the driver left it
    EXPECT_FALSE(dword(dir(), kParameters, "TraceMask"));

    const Started unknown = start("--set Speed=1", dir());
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.out.find("unknown setting \"Speed\""), std::string::npos) << unknown.out;
}

TEST_F(DeviceManager, WithTwoBoardsTheChangeNamesItsBoard) {
    { std::ofstream(dir() / "machine.txt") << "[board]\n[board]\n"; }
    const Started unnamed = start("--set BaseNet=8", dir());
    EXPECT_EQ(unnamed.status, 1) << unnamed.out;
    EXPECT_NE(unnamed.out.find("--board N"), std::string::npos) << unnamed.out;

    const Started named = start("--board 1 --set BaseNet=8", dir());
    ASSERT_EQ(named.status, 0) << named.out;
    EXPECT_EQ(dword(dir(), device_key(1), "BaseNet"), 8u);
    EXPECT_NE(dword(dir(), device_key(0), "BaseNet"), 8u);
    const std::string index = file(dir() / "pages" / "index.html");
    EXPECT_NE(index.find("src=\"board0.svg\""), std::string::npos);
    EXPECT_NE(index.find("src=\"board1.svg\""), std::string::npos);
}

}  // namespace
