// A whole update through the stack: the carried image for the board programmed into its flash.
#include <algorithm>

#include "updater_fixture.h"

namespace belnor_test {
namespace {

using belnor_test::count;

class Program : public UpdaterTest {};

TEST_F(Program, ForcedUpdateProgramsTheWholeImageFromAddressZero) {
    const Outcome r = run({"-f", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.text;
    EXPECT_EQ(r.opened_nets, std::vector<uint32_t>{0});
    EXPECT_EQ(r.closes, 1u);
    EXPECT_EQ(r.open_files, 0u);
    EXPECT_FALSE(r.page_buffers) << "flash mode was left";

    // Board report, selection and notices.
    EXPECT_NE(r.text.find("Current FW of CAN hardware (Net 0):\n"
                          "  card-id          = \"PCIE719\"\n"
                          "  firmware-version = 1.0.12 (Hex: 1.0.0C)\n"
                          "  CAN FD support   = Yes\n\n"
                          "Current Host-Driver:\n  driver-version   = "),
              std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find("Found matching image \"*719\" (ZAV30) matched by card \"719\" and ID 30\n\n"),
              std::string::npos);
    EXPECT_NE(r.text.find("The firmware on board (1.0.12) is newer than the image (0.0.77)!\n"), std::string::npos);
    EXPECT_EQ(r.text.find("Do you want to continue"), std::string::npos) << "-f asks nothing";

    // The sequence: enter, erase, then for every page 16 fills and its commit, exit.
    const std::vector<Logged> &log = r.flash_log;
    const size_t pages = 0x100000 / 256;
    ASSERT_EQ(log.size(), 2 + pages * 17 + 1);
    EXPECT_EQ(log.front().op, Op::open);
    EXPECT_EQ(log.front().version, 1);
    EXPECT_EQ(log.front().maker[0], K719_FLASH_MAKER_TAG0);
    EXPECT_EQ(log.front().maker[1], K719_FLASH_MAKER_TAG1);
    EXPECT_EQ(log.front().maker[2], K719_FLASH_MAKER_TAG2);
    EXPECT_EQ(log[1].op, Op::base);
    EXPECT_EQ(log.back().op, Op::close);
    for (size_t p = 0; p < pages; ++p) {
        for (uint32_t f = 0; f < 16; ++f) {
            const Logged &l = log[2 + p * 17 + f];
            ASSERT_EQ(l.op, Op::fill);
            ASSERT_EQ(l.address, f * 16);
            ASSERT_EQ(l.operation, 0x8010);
        }
        const Logged &c = log[2 + p * 17 + 16];
        ASSERT_EQ(c.op, Op::commit);
        ASSERT_EQ(c.address, p * 256) << "ascending page addresses";
        ASSERT_EQ(c.operation, 0x0100);
    }
    for (const Logged &l : log) {
        ASSERT_EQ(l.access, K719_FLASH_ACCESS_FD);
        ASSERT_EQ(l.status, 0);
    }

    // The flash holds the image wherever the image has data; the driver leaves a sector whose
    // pages are all erased-flash bytes as it was.
    const std::vector<uint8_t> &image = std::vector<uint8_t>(belnor::firmware_image_table().entries[1].image,
                                                             belnor::firmware_image_table().entries[1].image + 0x100000);
    for (uint32_t sector = 0; sector < 0x100000; sector += 0x10000) {
        const auto begin = image.begin() + sector, end = begin + 0x10000;
        if (std::all_of(begin, end, [](uint8_t b) { return b == 0xFF; })) continue;
        EXPECT_TRUE(std::equal(begin, end, r.flash.begin() + sector)) << "sector " << sector;
    }

    // Progress: the first page and every 15th after it, alternating | and -.
    EXPECT_NE(r.text.find("Flash-Sector 00000000\nErasing...\rFlashing...\r| 0 Bytes flashed |                "
                          "\r- 3840 Bytes flashed -                \r| 7680 Bytes flashed |                "),
              std::string::npos);
    EXPECT_EQ(count(r.text, " Bytes flashed "), (pages + 14) / 15 + 1);
    EXPECT_NE(r.text.find("\r* 1048576 Bytes flashed *                \n1048576(0x100000) Bytes flashed\n\r" +
                          std::string(79, '|') +
                          "\n| The update requires your system to be restarted (power off and on!).        |\n" +
                          std::string(79, '|') + "\n\n"),
              std::string::npos);
    EXPECT_TRUE(r.sleeps.empty());
}

}  // namespace
}  // namespace belnor_test
