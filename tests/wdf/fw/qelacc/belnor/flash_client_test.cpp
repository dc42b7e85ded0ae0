// The flash client: its records byte by byte, and its sequences against the driver's side
// through the stack when a step fails.
#include <algorithm>
#include <cstring>

#include "flash_client.h"
#include "updater_fixture.h"

namespace belnor_test {
namespace {

std::vector<uint8_t> bytes_of(const CanDebugCommand &c) {
    std::vector<uint8_t> b(sizeof c);
    std::memcpy(b.data(), &c, sizeof c);
    return b;
}

std::vector<uint8_t> record(uint32_t command, std::vector<std::pair<size_t, uint8_t>> set) {
    std::vector<uint8_t> b(40, 0);
    const uint32_t access = K719_FLASH_ACCESS_FD;
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(access >> (8 * i));
    for (int i = 0; i < 4; ++i) b[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(command >> (8 * i));
    for (auto [at, v] : set) b[at] = v;
    return b;
}

TEST(FlashRecords, LaidOutAsTheDriverReadsThem) {
    const uint32_t access = belnor::kAccessWord;
    EXPECT_EQ(access, K719_FLASH_ACCESS_FD) << "the updater programs CAN FD boards only";
    EXPECT_EQ(bytes_of(belnor::flash_open_command(access)),
              record(0x80, {{9, K719_FLASH_MAKER_TAG0}, {10, K719_FLASH_MAKER_TAG1}, {11, K719_FLASH_MAKER_TAG2},
                            {12, 1}}));
    EXPECT_EQ(bytes_of(belnor::flash_base_command(access, 0)), record(0x81, {}));
    const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xF0};
    std::vector<std::pair<size_t, uint8_t>> fill = {{8, 0x10}, {9, 0x80}, {10, 240}};
    for (size_t i = 0; i < 16; ++i) fill.push_back({14 + i, data[i]});
    EXPECT_EQ(bytes_of(belnor::flash_fill_command(access, 240, data)), record(0x84, fill));
    EXPECT_EQ(bytes_of(belnor::flash_commit_command(access, 0x0FFF00)),
              record(0x84, {{8, 0x00}, {9, 0x01}, {10, 0x00}, {11, 0xFF}, {12, 0x0F}}));
    EXPECT_EQ(bytes_of(belnor::flash_close_command(access)), record(0x83, {}));
}

class FlashSequence : public UpdaterTest {
protected:
    static std::vector<Logged> of(const std::vector<Logged> &log, Op op, uint32_t address) {
        std::vector<Logged> out;
        std::copy_if(log.begin(), log.end(), std::back_inserter(out),
                     [&](const Logged &l) { return l.op == op && l.address == address; });
        return out;
    }
    static std::vector<Op> ops(const std::vector<Logged> &log) {
        std::vector<Op> out;
        for (const Logged &l : log) out.push_back(l.op);
        return out;
    }
    static bool flash_holds(const Outcome &r, const std::vector<uint8_t> &image) {
        return std::equal(image.begin(), image.end(), r.flash.begin());
    }
    SmallImages small_;
};

TEST_F(FlashSequence, FailedCommitIsSentAgainAfterAPauseWithTheKeptPage) {
    const Outcome r = run({"-f", "0"}, "", {}, &small_.table(), [](FlashModel &m) { m.fail_verify(0x100, 4); });
    ASSERT_EQ(r.exit_code, 0) << r.text;
    EXPECT_EQ(of(r.flash_log, Op::commit, 0x100).size(), 5u);
    EXPECT_EQ(r.flash_log.size(), 2 + 16 * 17 + 4 + 1) << "the page is filled once; only its commit is repeated";
    EXPECT_EQ(r.sleeps, std::vector<uint32_t>(4, 1000));
    // Attempts 2 to 5 of the run: the spinner turns with the attempt count.
    EXPECT_NE(r.text.find("\r| 0 Bytes flashed |                "
                          "\r- 256 Bytes flashed -                \r\\ 256 Bytes flashed /                "
                          "\r| 256 Bytes flashed |                \r/ 256 Bytes flashed \\                "
                          "\r- 3840 Bytes flashed -                \r* 4096 Bytes flashed *                \n"),
              std::string::npos)
        << r.text;
    EXPECT_TRUE(flash_holds(r, small_.image(1)));
}

TEST_F(FlashSequence, ElevenFailedCommitsEndTheProgrammingAndLeaveFlashMode) {
    const Outcome r = run({"-f", "0"}, "", {}, &small_.table(), [](FlashModel &m) { m.fail_verify(0x200, 11); });
    EXPECT_EQ(r.exit_code, -7);
    EXPECT_EQ(of(r.flash_log, Op::commit, 0x200).size(), 11u);
    EXPECT_EQ(r.sleeps.size(), 11u);
    EXPECT_TRUE(of(r.flash_log, Op::fill, 0).size() == 3u) << "pages 0 to 2 were filled, none after";
    EXPECT_EQ(r.flash_log.back().op, Op::close);
    EXPECT_EQ(count(r.text, " 512 Bytes flashed "), 11u);
    EXPECT_NE(r.text.find("\r/ 512 Bytes flashed \\                \nProgramming flash returned with error 0x1f ("),
              std::string::npos)
        << r.text;
}

TEST_F(FlashSequence, FailedFillEndsTheProgrammingBeforeThePageIsCommitted) {
    // Fill 20 is the fifth of page 0x100: committing the page now would program a page that is
    // partly the image's and partly erased flash, and its verify would pass.
    const Outcome r =
        run({"-f", "0"}, "", {}, &small_.table(), [](FlashModel &m) { m.fail(Op::fill, 20, kStatusInvalidParameter); });
    EXPECT_EQ(r.exit_code, -7);
    EXPECT_TRUE(of(r.flash_log, Op::commit, 0x100).empty());
    EXPECT_EQ(ops(r.flash_log).size(), 2 + 17 + 5 + 1u);
    EXPECT_EQ(r.flash_log.back().op, Op::close);
    EXPECT_NE(r.text.find("\nProgramming flash returned with error 0x57 ("), std::string::npos) << r.text;
}

TEST_F(FlashSequence, FailedEraseLeavesFlashModeAtOnce) {
    const Outcome r =
        run({"-f", "0"}, "", {}, &small_.table(), [](FlashModel &m) { m.fail(Op::base, 0, kStatusInsufficientResources); });
    EXPECT_EQ(r.exit_code, -6);
    EXPECT_EQ(ops(r.flash_log), (std::vector<Op>{Op::open, Op::base, Op::close}));
}

TEST_F(FlashSequence, RefusedEnterSendsNothingMore) {
    Board board;
    board.flash.min_updater_version = 2;
    const Outcome r = run({"-f", "0"}, "", board, &small_.table());
    EXPECT_EQ(r.exit_code, -5);
    ASSERT_EQ(r.flash_log.size(), 1u);
    EXPECT_EQ(r.flash_log[0].status, kStatusNotSupported);
}

TEST_F(FlashSequence, LastPartialPageIsFilledWithErasedFlashBytes) {
    belnor::ImageRecipe recipe = belnor::kImageRecipes[1];
    recipe.length = 0x1010;
    recipe.used = 0xC00;
    const std::vector<uint8_t> image = belnor::make_firmware_image(recipe);
    ASSERT_FALSE(image.empty());
    FirmwareImageTable table = small_.table();
    table.entries[1].image = image.data();
    table.entries[1].length = static_cast<int32_t>(image.size());
    const Outcome r = run({"-f", "0"}, "", {}, &table);
    ASSERT_EQ(r.exit_code, 0) << r.text;
    EXPECT_TRUE(flash_holds(r, image));
    EXPECT_TRUE(std::all_of(r.flash.begin() + 0x1010, r.flash.begin() + 0x1100, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_NE(r.text.find("\r* 4352 Bytes flashed *                \n4112(0x1010) Bytes flashed\n"),
              std::string::npos)
        << r.text;
}

}  // namespace
}  // namespace belnor_test
