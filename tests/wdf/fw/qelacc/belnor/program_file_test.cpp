// The program file: started as a user starts it, and its version resource.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "k719_test/program_run.h"
#include "k719_test/temp_machine.h"

namespace {

using Started = k719_test::ProgramRun;

// Runs the program with the arguments, no input and the machine's state in `dir`.
Started start(const std::string &args, const std::filesystem::path &dir) {
    const std::string command = "K719_STATE_DIR='" + dir.string() + "' '" BELNOR_PROGRAM "' " + args + " </dev/null";
    return k719_test::run_program(command);
}

TEST(ProgramFile, UsageEndsWithMinusOne) {
    k719_test::TempStateDir dir;
    const Started s = start("", dir.path());
    EXPECT_EQ(s.status, 255) << "-1 as the process sees it";
    EXPECT_EQ(s.out.rfind("\nbelnor - Firmware updater (Version: 2.7.01 - Built ", 0), 0u) << s.out;
    EXPECT_NE(s.out.find("Available FW images:\n  card-id          = \"*719\" (ZAV22)\n"), std::string::npos);
    EXPECT_NE(s.out.find("\nUsage: belnor [-f] net-number\n"), std::string::npos);

    const Started bad = start("-x 0", dir.path());
    EXPECT_EQ(bad.status, 255);
    EXPECT_NE(bad.out.find("Unknown option '-x' !!\n"), std::string::npos);
}

// The program boots the machine of its state directory with the driver, and the image lands in
// the board's flash file, where the next program finds it.
TEST(ProgramFile, ForcedUpdateProgramsTheBoardOfTheStateDirectory) {
    k719_test::TempStateDir dir;
    const Started s = start("-f 0", dir.path());
    EXPECT_EQ(s.status, 0) << s.out;
    EXPECT_NE(s.out.find("Current FW of CAN hardware (Net 0):\n  card-id          = \"PCIE719\""), std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find("\n1048576(0x100000) Bytes flashed\n"), std::string::npos) << s.out;

    std::ifstream f(dir.path() / "board0.flash", std::ios::binary);
    const std::string flash((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GE(flash.size(), 0x100000u);
    EXPECT_NE(flash.substr(0, 0x100000).find_first_not_of('\xff'), std::string::npos);
}

// A disk too full for the board's flash file: the flash cannot be saved, so the driver's read-back
// of each page differs and the updater gives up, in the platform's words for the driver's status
// (the API library's table names only the system's own codes).
TEST(ProgramFile, AFlashThatCannotBeSavedIsToldInThePlatformsWords) {
    k719_test::TempStateDir dir;
    // The host that the program starts inherits the limit on the size of a file: the flash file
    // (2 MB) does not fit, as on a full disk.
    const Started s = k719_test::run_program("trap '' XFSZ; ulimit -f 512; K719_STATE_DIR='" + dir.path().string() +
                                             "' '" BELNOR_PROGRAM "' -f 0 </dev/null");
    EXPECT_EQ(s.status, 256 - 7) << s.out;
    EXPECT_NE(s.out.find("Programming flash returned with error 0x1f (A device attached to the system is not "
                         "functioning.)\n"),
              std::string::npos)
        << s.out;
}

std::string utf16(const std::string &s) {
    std::string w;
    for (char c : s) {
        w.push_back(c);
        w.push_back('\0');
    }
    return w;
}

TEST(ProgramFile, VersionResourceNamesTheTool) {
    std::ifstream f(BELNOR_PROGRAM, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    EXPECT_NE(bytes.find(utf16("VS_VERSION_INFO")), std::string::npos);
    for (const char *pair : {"InternalName", "ProductName", "FileVersion"}) {
        const size_t at = bytes.find(utf16(pair));
        ASSERT_NE(at, std::string::npos) << pair;
        const std::string value = std::string(pair) == "InternalName" ? "solvi"
                                  : std::string(pair) == "ProductName" ? "belnor.exe"
                                                                        : "2, 7, 1, 0";
        EXPECT_NE(bytes.find(utf16(value), at), std::string::npos) << pair;
        EXPECT_LT(bytes.find(utf16(value), at) - at, 40u) << pair;
    }
    EXPECT_NE(bytes.find(utf16("CAN K719 family (CAN FD)")), std::string::npos);
}

}  // namespace
