// The main flow through the stack: command line, board checks, image selection, confirmation
// and every exit code.
#include "updater_fixture.h"

namespace belnor_test {
namespace {

constexpr char kUsage[] =
    "\nUsage: belnor [-f] net-number\n\nOptions:\n\t-f\tForce update without interactive security check\n";
constexpr char kQuestion[] = "\nDo you want to continue(y/n)? ";
const std::string kWarningTop = std::string(79, '|') + "\n| WARNING!!! Do not turn off power";

// Every text in order, each after the one before.
void expect_in_order(const std::string &text, const std::vector<std::string> &parts) {
    size_t at = 0;
    for (const std::string &p : parts) {
        const size_t found = text.find(p, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: \"" << p << "\"\nin:\n" << text;
        at = found + p.size();
    }
}

uint32_t fail_call(int which, int call, uint32_t result, uint32_t with) { return call == which ? with : result; }

class Flow : public UpdaterTest {
protected:
    SmallImages small_;
};

TEST_F(Flow, ExitCodes) {
    SmallImages oversize;
    oversize.table().entries[1].max_size_override = 0x800;
    SmallImages corrupt;
    corrupt.table().entries[0].image = corrupt.image(0).data() + 1;  // marker at an odd offset
    corrupt.table().entries[0].length -= 1;
    Board classic_access;
    classic_access.flash.can_fd = false;  // the driver expects the other access word
    Board too_new;
    too_new.flash.min_updater_version = 2;
    Board devicenet;
    devicenet.fd_net_features |= 0x0004;
    Board other_family;
    other_family.id = "CAN_PCIE721";
    Board zav15;
    zav15.hw_build = 15;

    struct Case {
        const char *name;
        std::vector<std::string> args;
        int exit_code;
        std::vector<std::string> texts;  // in this order
        std::vector<std::string> absent = {};
        Board board = {};
        std::function<void(FlashModel &)> faults = {};
        StatusHook status = {};
        const FirmwareImageTable *images = nullptr;  // the small images when null
        std::string input = "";
    } cases[] = {
        {"no argument", {}, -1, {"Available FW images:\n", kUsage}},
        {"a lone -f is the net number", {"-f"}, -1, {kUsage}, {"Unknown option"}},
        {"08 stops the octal conversion", {"08"}, -1, {kUsage}, {"out of range"}},
        {"0x10 is net 16", {"0x10"}, -1, {"Open handle for net 16 failed with 0x2 (CAN device not present)\n"}},
        {"256 out of range", {"256"}, -1, {"Logical net number out of range (0-255)\n", kUsage}},
        {"-1 out of range", {"-1"}, -1, {"Logical net number out of range (0-255)\n", kUsage}},
        {"beyond 32 bits is not wrapped to net 0", {"4294967296"}, -1, {"out of range (0-255)\n", kUsage}},
        {"a negative number is not wrapped to net 1", {"-4294967295"}, -1, {"out of range (0-255)\n", kUsage}},
        {"option other than -f", {"-x", "0"}, -1, {"Unknown option '-x' !!\n", kUsage}},
        {"-F", {"-F", "0"}, -1, {"Unknown option '-F' !!\n", kUsage}},
        {"-fx", {"-f", "-fx", "0"}, -1, {"Unknown option '-fx' !!\n", kUsage}},
        {"option and range", {"-x", "-y", "300"}, -1,
         {"Unknown option '-x' !!\n", "Logical net number out of range (0-255)\n", kUsage}, {"'-y'"}},
        {"net without CAN FD", {"1"}, -1, {"Net 1: Hardware does not support CAN FD\n"}},
        {"no such net", {"9"}, -1, {"Open handle for net 9 failed with 0x2 (CAN device not present)\n"}},
        {"corrupt carried image", {"0"}, -1, {"FW image corrupted ?!?. Failed to get version (0)\n"},
         {"Usage", "Current FW"}, {}, {}, {}, &corrupt.table()},
        {"library older than 3.1.0", {"0"}, -2,
         {"Update requires TELVO library V3.1.0\n", "Requesting version information failed with error 0xe0000012 ("},
         {"Current FW"}, {}, {},
         [](int call, CanStatusInfo *info, uint32_t result) {
             if (call == 0) info->lib_version = 0x30FF;
             return result;
         }},
        {"version request fails", {"0"}, -2, {"Requesting version information failed with error 0x6 ("}, {}, {}, {},
         [](int call, CanStatusInfo *, uint32_t result) { return fail_call(0, call, result, TELVO_INVALID_HANDLE); }},
        {"DeviceNet check fails", {"0"}, -20, {"Could not check if it is a DeviceNet board.\n"}, {"Current FW"}, {}, {},
         [](int call, CanStatusInfo *, uint32_t result) { return fail_call(1, call, result, TELVO_INVALID_HANDLE); }},
        {"board of another family", {"0"}, -4,
         {"card-id          = \"PCIE721\"\n", "!! Firmware does not match this board !!\n"}, {}, other_family},
        {"board without CAN FD", {"0"}, -5,
         {"  CAN FD support   = No\n", "!! Can not crossgrade Classical CAN firmware into CAN FD !!\n"}, {}, {}, {},
         [](int call, CanStatusInfo *info, uint32_t result) {
             if (call == 0) info->features &= 0x7FFF;
             return result;
         }},
        {"no image fits", {"0"}, -3, {"No matching FW image included. Contact the Qel support.\n"}, {"WARNING"}, zav15},
        {"image over the maximum", {"0"}, -1, {"Invalid firmware image, size 0x1000 > max 0x800 !\n"}, {"WARNING"}, {},
         {}, {}, &oversize.table()},
        {"DeviceNet board", {"-f", "0"}, -24, {kWarningTop, "Board with net 0 is a DeviceNet board! Abort!\n"}, {},
         devicenet},
        {"declined", {"0"}, 0, {kQuestion}, {"Flash-Sector"}, {}, {}, {}, nullptr, "n\n"},
        {"protocol version too old for the board", {"-f", "0"}, -5,
         {"Entering flash-mode returned with 0x32 (", "New update tool version required. Please contact the support\n"},
         {}, too_new},
        {"access word refused", {"-f", "0"}, -5, {"Entering flash-mode returned with 0x57 ("}, {"New update tool"},
         classic_access},
        {"erase fails", {"-f", "0"}, -6,
         {"Flash-Sector 00000000\nErasing...", "Erasing flash-sector 00000000 returned with 0x5aa ("},
         {"Exiting flash-mode"}, {},
         [](FlashModel &m) { m.fail(Op::base, 0, kStatusInsufficientResources); }},
        {"erase and exit fail", {"-f", "0"}, -6,
         {"Erasing flash-sector 00000000 returned with 0x5aa (", "Exiting flash-mode returned with error 0x1f ("}, {},
         {},
         [](FlashModel &m) {
             m.fail(Op::base, 0, kStatusInsufficientResources);
             m.fail(Op::close, 0, kStatusUnsuccessful);
         }},
        {"commit fails eleven times", {"-f", "0"}, -7, {"Programming flash returned with error 0x1f ("}, {}, {},
         [](FlashModel &m) { m.fail_verify(0x200, 11); }},
        {"fill fails", {"-f", "0"}, -7, {"Programming flash returned with error 0x57 ("}, {}, {},
         [](FlashModel &m) { m.fail(Op::fill, 40, kStatusInvalidParameter); }},
        {"exit fails", {"-f", "0"}, -8,
         {"\r* 4096 Bytes flashed *", "Exiting flash-mode returned with error 0x1f ("}, {"4096(0x1000) Bytes flashed"},
         {}, [](FlashModel &m) { m.fail(Op::close, 0, kStatusUnsuccessful); }},
        {"programmed", {"-f", "0"}, 0, {"4096(0x1000) Bytes flashed\n", "power off and on!"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = run(c.args, c.input, c.board, c.images ? c.images : &small_.table(), c.faults, c.status);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.text;
        expect_in_order(r.text, c.texts);
        for (const std::string &a : c.absent) EXPECT_EQ(r.text.find(a), std::string::npos) << a << "\nin:\n" << r.text;
        EXPECT_EQ(r.text.rfind("\nbelnor - Firmware updater (Version: 2.7.01 - Built ", 0), 0u) << "banner first";
        // Every ending after an open closes the handle; nothing stays open in the driver.
        EXPECT_EQ(r.closes, r.text.find("Current FW") != std::string::npos ||
                                    r.text.find("Requesting version") != std::string::npos ||
                                    r.text.find("DeviceNet board.") != std::string::npos
                                ? 1u
                                : 0u);
        EXPECT_EQ(r.open_files, 0u);
        // Once flash mode was entered every ending leaves it; after a refused enter nothing is sent.
        const std::vector<Logged> &log = r.flash_log;
        if (!log.empty() && log.front().op == Op::open && log.front().status == kStatusSuccess) {
            EXPECT_EQ(log.back().op, Op::close);
        } else {
            EXPECT_LE(log.size(), 1u);
        }
    }
}

TEST_F(Flow, ConfirmationAcceptsOnlyYes) {
    struct Case {
        const char *input;
        size_t questions;
        bool programmed;
    } cases[] = {
        {"y\n", 1, true}, {"Y", 1, true},   {"n\n", 1, false},   {"N", 1, false},
        {"", 1, false},   {"x\n", 3, false}, {"x\ny\n", 3, true}, {"yes", 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        const Outcome r = run({"0"}, c.input, {}, &small_.table());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(count(r.text, kQuestion), c.questions) << r.text;
        EXPECT_EQ(r.flash_log.empty(), !c.programmed) << "the flash is untouched unless the answer is y";
        EXPECT_EQ(r.text.find("4096(0x1000) Bytes flashed") != std::string::npos, c.programmed);
        EXPECT_EQ(r.closes, 1u);
    }
    const Outcome forced = run({"-f", "-f", "0"}, "n\n", {}, &small_.table());
    EXPECT_EQ(forced.exit_code, 0);
    EXPECT_EQ(count(forced.text, kQuestion), 0u) << "-f, also twice, asks nothing";
    EXPECT_FALSE(forced.flash_log.empty());
}

TEST_F(Flow, ImageSelectionByBoardIdentifierAndHardwareId) {
    struct Case {
        const char *id;
        uint32_t hw_build;
        const char *shown_id;
        const char *found;  // null: no image
        int exit_code;
    } cases[] = {
        {"CAN_PCIE719", 22, "PCIE719", "\"*719\" (ZAV22) matched by card \"719\" and ID 22", 0},
        {"CAN_PCIE719", 30, "PCIE719", "\"*719\" (ZAV30) matched by card \"719\" and ID 30", 0},
        {"CAN_PMC_KORAB", 30, "PMC_KORAB", "\"*KORAB\" (ZAV30) matched by card \"KORAB\" and ID 30", 0},
        {"CAN_KORAB719", 30, "KORAB719", "\"*719\" (ZAV30) matched by card \"719\" and ID 30", 0},
        {"can_pcie719", 22, "PCIE719", "\"*719\" (ZAV22) matched by card \"719\" and ID 22", 0},
        {"CAN_PCI719", 0x11E, "PCI719", "\"*719\" (ZAV30) matched by card \"719\" and ID 30", 0},
        {"CAN_PMC_KORAB", 22, "PMC_KORAB", nullptr, -3},
        {"CAN_PCIE719", 15, "PCIE719", nullptr, -3},
        {"CAN_PCIE721", 30, "PCIE721", nullptr, -4},
        {"CAN_", 30, "CAN_", nullptr, -4},
        {"korab", 30, "KORAB", "\"*KORAB\" (ZAV30) matched by card \"KORAB\" and ID 30", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        Board board;
        board.id = c.id;
        board.hw_build = c.hw_build;
        const Outcome r = run({"0"}, "n", board, &small_.table());
        EXPECT_EQ(r.exit_code, c.exit_code) << r.text;
        EXPECT_NE(r.text.find(std::string("card-id          = \"") + c.shown_id + "\"\n  firmware-version = 1.0.12"),
                  std::string::npos)
            << r.text;
        if (c.found) {
            EXPECT_NE(r.text.find(std::string("Found matching image ") + c.found + "\n\n"), std::string::npos) << r.text;
        } else {
            EXPECT_EQ(r.text.find("Found matching image"), std::string::npos);
        }
    }

    // An entry without a card pattern fits every board of the family with its hardware id.
    SmallImages any;
    any.table().entries[0].card_pattern = nullptr;
    any.table().entries[0].hardware_id = 30;
    const Outcome r = run({"0"}, "n", {}, &any.table());
    EXPECT_NE(r.text.find("  card-id          = \"*719:KORAB\" (ZAV22)\n"), std::string::npos);
    EXPECT_NE(r.text.find("Found matching image \"(ZAV22)\" matched by ID 30\n\n"), std::string::npos) << r.text;
}

TEST_F(Flow, VersionNoticesGoOn) {
    struct Case {
        uint16_t firmware;
        const char *notice;  // null: none
    } cases[] = {
        {0x004D, "The firmware on board is already up to date!\n"},
        {0x004E, "The firmware on board (0.0.78) is newer than the image (0.0.77)!\n"},
        {0x2100, "The firmware on board (2.1.0) is newer than the image (0.0.77)!\n"},
        {0x004C, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.firmware);
        Board board;
        board.firmware = c.firmware;
        const Outcome r = run({"-f", "0"}, "", board, &small_.table());
        EXPECT_EQ(r.exit_code, 0);
        if (c.notice) {
            expect_in_order(r.text, {kWarningTop, c.notice, "Flash-Sector"});
        } else {
            EXPECT_EQ(r.text.find("The firmware on board"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace belnor_test
