// The debug commands against the simulated board: the access word with its lock-out, the flash
// sequence (open, base, fills, commits with erase, program and read-back, close) on the board's
// serial flash, and the service commands (counters, register pokes, FIFO force-complete).
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "board.h"
#include "k719_flash_access.h"
#include "k719sim/kernel_control.h"
#include "qelacc_debug.h"
#include "qelcan_handle.h"
#include "qelacc_rig.h"
#include "telvo_result.h"

namespace qelacc_test {
namespace {

constexpr ULONG kFd = K719_FLASH_ACCESS_FD;
constexpr ULONG kClassic = K719_FLASH_ACCESS_CLASSIC;
// Another file's flash sequence runs.
constexpr NTSTATUS kBusy = static_cast<NTSTATUS>(TELVO_CONTR_BUSY);

CanDebugCommand command(ULONG access, ULONG number) {
    CanDebugCommand c;
    std::memset(&c, 0, sizeof c);
    c.access = access;
    c.command = number;
    return c;
}

CanDebugCommand open_command(ULONG access, bool tag = true, UCHAR version = 1) {
    CanDebugCommand c = command(access, CAN_DBG_FLASH_OPEN);
    if (tag) {
        c.u.open.maker[0] = K719_FLASH_MAKER_TAG0;
        c.u.open.maker[1] = K719_FLASH_MAKER_TAG1;
        c.u.open.maker[2] = K719_FLASH_MAKER_TAG2;
    }
    c.u.open.version = version;
    return c;
}

CanDebugCommand fill_command(ULONG access, ULONG offset, const UCHAR *bytes, ULONG count) {
    CanDebugCommand c = command(access, CAN_DBG_FLASH_PAGE);
    c.u.page.op = static_cast<uint16_t>(CAN_DBG_PAGE_FILL | count);
    can_debug_set_page_address(&c, offset);
    std::memcpy(c.u.page.data, bytes, count < CAN_DBG_FILL_MAX ? count : CAN_DBG_FILL_MAX);
    return c;
}

CanDebugCommand commit_command(ULONG access, ULONG address, ULONG count = 256) {
    CanDebugCommand c = command(access, CAN_DBG_FLASH_PAGE);
    c.u.page.op = static_cast<uint16_t>(count);
    can_debug_set_page_address(&c, address);
    return c;
}

// A page of distinct bytes, none of them 0xFF, that differs for every seed.
std::array<UCHAR, 256> pattern(UCHAR seed) {
    std::array<UCHAR, 256> p{};
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<UCHAR>((i * 7 + seed) % 0xFF);
    return p;
}

class DebugTest : public QelaccTest {
protected:
    void SetUp() override { QelaccTest::SetUp(); }
    void TearDown() override {
        for (auto &r : rigs_) {
            if (r->card()) qelacc_flash_release(r->card());
        }
        rigs_.clear();
        QelaccTest::TearDown();
    }

    // A probed board with its nets; `attach` gives the nets their nucleus and controller nodes.
    Rig &board(sim::board::BoardConfig config = {}, bool attach = false) {
        rigs_.push_back(std::make_unique<Rig>(std::move(config)));
        Rig &r = *rigs_.back();
        EXPECT_EQ(r.probe(), STATUS_SUCCESS);
        r.card()->flash_regs = r.bar0() + BOARD_SPI_BLOCK;
        r.card()->min_updater_version = r.board.config().info.min_updater_version;
        r.make_nets(attach);
        return r;
    }
    Rig &rig(size_t i = 0) { return *rigs_.at(i); }
    // The files commands come through: by default board i's commands come through file i.
    PCAN_OPEN_HANDLE file(size_t i) { return &files_.at(i); }

    NTSTATUS run(CanDebugCommand &c, size_t board = 0, unsigned net = 0) { return run_as(c, board, net, board); }
    NTSTATUS run_as(CanDebugCommand &c, size_t board, unsigned net, size_t through) {
        PCAN_NODE node = rig(board).net(net);
        OsifMutexGuard lock(&node->mutex);
        return cif_debug(node, file(through), &c);
    }
    NTSTATUS send(CanDebugCommand c, size_t board = 0) { return run(c, board); }
    // The command of board 0 through another file than the board's own.
    NTSTATUS send_through(CanDebugCommand c, size_t through) { return run_as(c, 0, 0, through); }

    // Fills the page buffer with `page` in fills of 16 bytes, as the updater does.
    void fill_page(ULONG access, const UCHAR *page, size_t board = 0) {
        for (ULONG off = 0; off < 256; off += 16) ASSERT_EQ(send(fill_command(access, off, page + off, 16), board), 0);
    }
    // The flash as the driver's callers see it (bit order undone on boards that reverse it).
    std::vector<UCHAR> flash(ULONG address, ULONG length, size_t board = 0) {
        const auto raw = rig(board).board.flash_image();
        const bool reversed = rig(board).board.config().pci.device != sim::board::kDeviceK721;
        std::vector<UCHAR> out(raw.begin() + address, raw.begin() + address + length);
        if (reversed)
            for (UCHAR &b : out) b = board_reverse_bits(b);
        return out;
    }
    // Data programmed straight into the flash, past the driver's commands (what an older image left).
    void plant(ULONG address, UCHAR seed, size_t board = 0) {
        const auto p = pattern(seed);
        const BOOLEAN reverse = rig(board).board.config().pci.device != sim::board::kDeviceK721;
        ASSERT_EQ(spi_flash_page_program(rig(board).card()->flash_regs, p.data(), 256, address, reverse), STATUS_SUCCESS);
    }
    bool erased(ULONG address, ULONG length, size_t board = 0) {
        for (UCHAR b : flash(address, length, board))
            if (b != 0xFF) return false;
        return true;
    }

    std::vector<std::unique_ptr<Rig>> rigs_;
    std::array<CAN_OPEN_HANDLE, 4> files_{};
};

sim::board::BoardConfig classic_board() {
    sim::board::BoardConfig c;
    c.features = static_cast<uint16_t>(c.features & ~sim::board::feature::kCanFd);
    return c;
}

// ---- Access word and lock-out ------------------------------------------------------------------

TEST_F(DebugTest, AccessWordDependsOnTheCardsCanFdFlag) {
    struct Case {
        const char *name;
        bool fd_board;
        ULONG word;
        NTSTATUS want;
        LONG wrong_after;
    };
    const Case cases[] = {
        {"FD board, FD word", true, kFd, STATUS_SUCCESS, 0},
        {"FD board, classic word", true, kClassic, STATUS_INVALID_PARAMETER, 1},
        {"classic board, classic word", false, kClassic, STATUS_SUCCESS, 0},
        {"classic board, FD word", false, kFd, STATUS_INVALID_PARAMETER, 1},
        {"FD board, no word", true, 0, STATUS_INVALID_PARAMETER, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rigs_.clear();
        Rig &r = board(c.fd_board ? sim::board::BoardConfig{} : classic_board());
        EXPECT_EQ((r.card()->flags & CAN_FEATURE_FD) != 0, c.fd_board);
        EXPECT_EQ(send(open_command(c.word)), c.want);
        EXPECT_EQ(r.card()->debug_wrong_words, c.wrong_after);
        EXPECT_EQ(send(command(c.fd_board ? kFd : kClassic, CAN_DBG_FLASH_CLOSE)), STATUS_SUCCESS);
    }
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 0u);
}

TEST_F(DebugTest, NinetyNineWrongWordsThenTheRightOneRunsAndClearsTheCount) {
    Rig &r = board();
    for (int i = 0; i < 99; ++i) EXPECT_EQ(send(command(kClassic, CAN_DBG_FLASH_CLOSE)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.card()->debug_wrong_words, 99);
    EXPECT_EQ(send(open_command(kFd)), STATUS_SUCCESS);
    EXPECT_EQ(r.card()->debug_wrong_words, 0);
    EXPECT_EQ(send(command(kFd, CAN_DBG_FLASH_CLOSE)), STATUS_SUCCESS);
}

TEST_F(DebugTest, HundredWrongWordsLockEveryGuardedCommandOutForTheCard) {
    Rig &r = board();
    for (int i = 0; i < 100; ++i) send(command(0x1234, CAN_DBG_FLASH_OPEN));
    EXPECT_EQ(r.card()->debug_wrong_words, 100);
    for (ULONG number : {CAN_DBG_DIRECT_MEMORY0, CAN_DBG_DIRECT_MEMORY1, CAN_DBG_FLASH_OPEN, CAN_DBG_FLASH_BASE,
                         CAN_DBG_FLASH_CLOSE, CAN_DBG_FLASH_PAGE}) {
        SCOPED_TRACE(number);
        CanDebugCommand c = number == CAN_DBG_FLASH_OPEN ? open_command(kFd) : command(kFd, number);
        EXPECT_EQ(send(c), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(r.card()->debug_wrong_words, 100) << "a right word does not raise the count";
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 0u) << "the open never ran";
    // Commands without the access word still run.
    EXPECT_EQ(send(command(0, CAN_DBG_COUNTERS)), STATUS_SUCCESS);
    // Another card keeps its own count.
    board();
    EXPECT_EQ(send(open_command(kFd), 1), STATUS_SUCCESS);
    EXPECT_EQ(send(command(kFd, CAN_DBG_FLASH_CLOSE), 1), STATUS_SUCCESS);
}

TEST_F(DebugTest, WithdrawnCommandsAreRefusedBeforeTheWordIsLookedAt) {
    Rig &r = board();
    for (ULONG number : {2u, 3u, 130u, 140u}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(send(command(0xBAD, number)), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(send(command(kFd, number)), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(r.card()->debug_wrong_words, 0);
}

TEST_F(DebugTest, DirectMemoryAccessIsDeniedOnlyAfterTheWordWasAccepted) {
    Rig &r = board();
    sim::kernel::DebugCapture out;
    for (ULONG number : {CAN_DBG_DIRECT_MEMORY0, CAN_DBG_DIRECT_MEMORY1}) {
        EXPECT_EQ(send(command(kFd, number)), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(send(command(kClassic, number)), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(out.text(), "CAN_PCIE719: Direct memory access denied\nCAN_PCIE719: Direct memory access denied\n");
    EXPECT_EQ(r.card()->debug_wrong_words, 1) << "each right word cleared the count";
}

// ---- Flash open, base, close ---------------------------------------------------------------------

TEST_F(DebugTest, OpenChecksTheUpdaterProtocolAgainstTheBoard) {
    struct Case {
        const char *name;
        bool tag;
        UCHAR version;
        UCHAR fpga_type;
        UCHAR min_updater;
        NTSTATUS want;
    };
    const auto invalid_hardware = static_cast<NTSTATUS>(TELVO_INVALID_HARDWARE);
    const Case cases[] = {
        {"tag, version 1, type 30", true, 1, 30, 1, STATUS_SUCCESS},
        {"tag, version 1, minimum 2", true, 1, 30, 2, STATUS_NOT_SUPPORTED},
        {"tag, version 3, minimum 2", true, 3, 30, 2, STATUS_SUCCESS},
        {"no tag, type 30", false, 5, 30, 0, invalid_hardware},
        {"tag, version 0, type 30", true, 0, 30, 0, invalid_hardware},
        {"no tag, type 22", false, 5, 22, 0, STATUS_SUCCESS},
        {"no tag, type 0", false, 0, 0, 0, STATUS_SUCCESS},
        {"no tag, type 22, minimum 1", false, 0, 22, 1, STATUS_NOT_SUPPORTED},
    };
    Rig &r = board();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        r.card()->fpga_type = c.fpga_type;
        r.card()->min_updater_version = c.min_updater;
        r.card()->flash_base = 0x1234;
        EXPECT_EQ(send(open_command(kFd, c.tag, c.version)), c.want);
        EXPECT_EQ(r.card()->flash_base, 0xFFFFFFFFu);
        // A refused open gives the buffers back (a refused updater sends no close); an
        // accepted one keeps them for the sequence until the close.
        const bool accepted = c.want == STATUS_SUCCESS;
        EXPECT_EQ(send([] {
                      CanDebugCommand b = command(kFd, CAN_DBG_FLASH_BASE);
                      b.u.param = 0;
                      return b;
                  }()),
                  accepted ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), accepted ? 1u : 0u);
        EXPECT_EQ(send(command(kFd, CAN_DBG_FLASH_CLOSE)), STATUS_SUCCESS);
        EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 0u);
    }
}

TEST_F(DebugTest, FlashCommandsWithoutOpenFindNoBuffers) {
    board();
    CanDebugCommand base = command(kFd, CAN_DBG_FLASH_BASE);
    EXPECT_EQ(run(base), STATUS_INSUFFICIENT_RESOURCES);
    const UCHAR bytes[16] = {1, 2, 3};
    EXPECT_EQ(send(fill_command(kFd, 0, bytes, 16)), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(send(commit_command(kFd, 0)), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(send(command(kFd, CAN_DBG_FLASH_CLOSE)), STATUS_SUCCESS) << "a close without open is harmless";
}

TEST_F(DebugTest, OpenFailsWithoutMemory) {
    board();
    sim::kernel::pool_fail_all(true);
    const NTSTATUS status = send(open_command(kFd));
    sim::kernel::pool_fail_all(false);
    EXPECT_EQ(status, STATUS_NO_MEMORY);
    CanDebugCommand base = command(kFd, CAN_DBG_FLASH_BASE);
    EXPECT_EQ(run(base), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(DebugTest, BaseCountsPagesAndRefusesOnePastTheFlash) {
    Rig &r = board();
    ASSERT_EQ(send(open_command(kFd)), STATUS_SUCCESS);
    r.card()->flash_erase_pending = 0;
    CanDebugCommand base = command(kFd, CAN_DBG_FLASH_BASE);
    base.u.param = 2;
    EXPECT_EQ(run(base), STATUS_SUCCESS);
    EXPECT_EQ(r.card()->flash_base, 0x200u);
    EXPECT_EQ(r.card()->flash_erase_pending, 1u);
    for (ULONG pages : {0x2000u, 0x01000002u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(pages);
        base.u.param = pages;
        EXPECT_EQ(run(base), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.card()->flash_base, 0x200u);
    }
}

// ---- Fills and commits -------------------------------------------------------------------------------

TEST_F(DebugTest, FillAtTheEndOfThePageComesBackWithItsCount) {
    board();
    ASSERT_EQ(send(open_command(kFd)), STATUS_SUCCESS);
    const auto p = pattern(3);
    CanDebugCommand fill = fill_command(kFd, 240, p.data(), 16);
    ASSERT_EQ(fill.u.page.op, 0x8010);
    EXPECT_EQ(run(fill), STATUS_SUCCESS);
    EXPECT_EQ(fill.u.page.op, 0x0010);
    EXPECT_EQ(can_debug_page_address(&fill), 240u);
    EXPECT_EQ(send(commit_command(kFd, 0x4000)), STATUS_SUCCESS);
    const auto got = flash(0x4000, 256);
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 240, [](UCHAR b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(got.begin() + 240, got.end(), p.begin()));
}

TEST_F(DebugTest, FillsThatLeaveTheRecordOrThePageAreRefused) {
    struct Case {
        ULONG offset;
        ULONG count;
    };
    const Case cases[] = {{0, 27}, {0, 0x7FFF}, {250, 10}, {256, 1}, {0xFFFFFFF8u, 16}, {0x100000u, 1}};
    board();
    ASSERT_EQ(send(open_command(kFd)), STATUS_SUCCESS);
    const auto p = pattern(9);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.count);
        EXPECT_EQ(send(fill_command(kFd, c.offset, p.data(), c.count)), STATUS_INVALID_PARAMETER);
    }
    // Nothing reached the page buffer: its commit programs nothing.
    EXPECT_EQ(send(commit_command(kFd, 0x8000)), STATUS_SUCCESS);
    EXPECT_TRUE(erased(0, 0x10000));
    // An empty fill and the last byte of the page are fine.
    EXPECT_EQ(send(fill_command(kFd, 256, p.data(), 0)), STATUS_SUCCESS);
    EXPECT_EQ(send(fill_command(kFd, 255, p.data(), 1)), STATUS_SUCCESS);
}

TEST_F(DebugTest, CommitErasesTheSectorOnceThenProgramsAndVerifies) {
    board();
    // What an older image left in sector 1.
    plant(0x10000, 1);
    plant(0x10100, 2);
    plant(0x1FF00, 3);
    ASSERT_EQ(send(open_command(kFd)), STATUS_SUCCESS);
    CanDebugCommand base = command(kFd, CAN_DBG_FLASH_BASE);
    ASSERT_EQ(run(base), STATUS_SUCCESS);

    const auto a = pattern(10);
    fill_page(kFd, a.data());
    EXPECT_EQ(send(commit_command(kFd, 0x10000)), STATUS_SUCCESS);
    EXPECT_EQ(flash(0x10000, 256), std::vector<UCHAR>(a.begin(), a.end()));
    EXPECT_TRUE(erased(0x10100, 0xFE00)) << "the whole sector was erased first";

    // The next page of the sector is programmed without another erase.
    plant(0x1FF00, 4);
    const auto b = pattern(11);
    fill_page(kFd, b.data());
    EXPECT_EQ(send(commit_command(kFd, 0x10100)), STATUS_SUCCESS);
    EXPECT_EQ(flash(0x10100, 256), std::vector<UCHAR>(b.begin(), b.end()));
    const auto p4 = pattern(4);
    EXPECT_EQ(flash(0x1FF00, 256), std::vector<UCHAR>(p4.begin(), p4.end()));
    EXPECT_TRUE(erased(0, 0x10000)) << "sector 0 was never committed";
    EXPECT_EQ(send(command(kFd, CAN_DBG_FLASH_CLOSE)), STATUS_SUCCESS);
}

TEST_F(DebugTest, BlankPagesEraseTheirSectorSoNoOlderDataStays) {
    board();
    plant(0x20000, 5);
    plant(0x2FF00, 6);
    ASSERT_EQ(send(open_command(kFd)), STATUS_SUCCESS);
    // A blank page at the sector boundary: nothing to program, but the sector is erased.
    EXPECT_EQ(send(commit_command(kFd, 0x20000)), STATUS_SUCCESS);
    EXPECT_TRUE(erased(0x20000, 0x10000));
    // Within the sector no further erase: data planted now survives the next commit.
    plant(0x2FF00, 7);
    const auto a = pattern(12);
    fill_page(kFd, a.data());
    EXPECT_EQ(send(commit_command(kFd, 0x20100)), STATUS_SUCCESS);
    EXPECT_EQ(flash(0x20100, 256), std::vector<UCHAR>(a.begin(), a.end()));
    const auto p7 = pattern(7);
    EXPECT_EQ(flash(0x2FF00, 256), std::vector<UCHAR>(p7.begin(), p7.end()));
    // A blank page after a filled one: the buffer was reset by the commit.
    const UCHAR ff[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (ULONG off = 0; off < 256; off += 16) ASSERT_EQ(send(fill_command(kFd, off, ff, 16)), STATUS_SUCCESS);
    EXPECT_EQ(send(commit_command(kFd, 0x20200)), STATUS_SUCCESS);
    EXPECT_TRUE(erased(0x20200, 256));
}

TEST_F(DebugTest, BaseIsAddedToTheCommitAddressAndComesBack) {
    board();
    ASSERT_EQ(send(open_command(kFd)), STATUS_SUCCESS);
    CanDebugCommand base = command(kFd, CAN_DBG_FLASH_BASE);
    base.u.param = 2;
    ASSERT_EQ(run(base), STATUS_SUCCESS);
    const auto a = pattern(20);
    fill_page(kFd, a.data());
    CanDebugCommand commit = commit_command(kFd, 0x100);
    EXPECT_EQ(run(commit), STATUS_SUCCESS);
    EXPECT_EQ(can_debug_page_address(&commit), 0x300u);
    EXPECT_EQ(flash(0x300, 256), std::vector<UCHAR>(a.begin(), a.end()));
    EXPECT_TRUE(erased(0x100, 0x100));
}

TEST_F(DebugTest, BitOrderOnTheFlashFollowsTheBoard) {
    struct Case {
        uint16_t device;
        UCHAR stored;
    };
    for (const Case c : {Case{sim::board::kDeviceK719, 0x80}, Case{sim::board::kDeviceK721, 0x01}}) {
        SCOPED_TRACE(c.device);
        rigs_.clear();
        sim::board::BoardConfig config;
        config.pci.device = c.device;
        board(config);
        ASSERT_EQ(send(open_command(kFd)), STATUS_SUCCESS);
        const UCHAR one[1] = {0x01};
        ASSERT_EQ(send(fill_command(kFd, 0, one, 1)), STATUS_SUCCESS);
        EXPECT_EQ(send(commit_command(kFd, 0x30000, 1)), STATUS_SUCCESS);
        EXPECT_EQ(rig().board.flash_image()[0x30000], c.stored);
        EXPECT_EQ(flash(0x30000, 1)[0], 0x01);
        EXPECT_EQ(send(command(kFd, CAN_DBG_FLASH_CLOSE)), STATUS_SUCCESS);
    }
}

TEST_F(DebugTest, CommitsOutsideTheFlashOrAcrossAPageAreRefusedAndKeepThePage) {
    struct Case {
        const char *name;
        ULONG base_pages;  // 0xFFFFFFFF: no base command
        ULONG address;
        ULONG count;
    };
    const Case cases[] = {
        {"no bytes", 0xFFFFFFFF, 0x1000, 0},
        {"more than a page", 0xFFFFFFFF, 0x1000, 257},
        {"past the flash", 0xFFFFFFFF, 0x200000, 256},
        {"far past the flash", 0xFFFFFFFF, 0xFFFFFF00, 256},
        {"across a page", 0xFFFFFFFF, 0x1080, 256},
        {"base moves it past the flash", 0x1FFF, 0x100, 256},
        {"base and address wrap", 0x1000, 0xFFF00000, 256},
    };
    board();
    const auto a = pattern(30);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(send(open_command(kFd)), STATUS_SUCCESS);
        if (c.base_pages != 0xFFFFFFFF) {
            CanDebugCommand base = command(kFd, CAN_DBG_FLASH_BASE);
            base.u.param = c.base_pages;
            ASSERT_EQ(run(base), STATUS_SUCCESS);
        }
        fill_page(kFd, a.data());
        CanDebugCommand commit = commit_command(kFd, c.address, c.count);
        EXPECT_EQ(run(commit), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(can_debug_page_address(&commit), c.address);
        // The page is still there for a proper commit (at 0x40000, which erases its sector again).
        CanDebugCommand base = command(kFd, CAN_DBG_FLASH_BASE);
        base.u.param = 0x400;
        ASSERT_EQ(run(base), STATUS_SUCCESS);
        EXPECT_EQ(send(commit_command(kFd, 0)), STATUS_SUCCESS);
        EXPECT_EQ(flash(0x40000, 256), std::vector<UCHAR>(a.begin(), a.end()));
        EXPECT_EQ(send(command(kFd, CAN_DBG_FLASH_CLOSE)), STATUS_SUCCESS);
    }
    EXPECT_TRUE(erased(0x1F0000, 0xFF00)) << "nothing reached the last sector";
}

TEST_F(DebugTest, ReadBackDifferenceFailsTheCommitAndTheRepeatProgramsTheKeptPage) {
    board();
    ASSERT_EQ(send(open_command(kFd)), STATUS_SUCCESS);
    CanDebugCommand base = command(kFd, CAN_DBG_FLASH_BASE);
    ASSERT_EQ(run(base), STATUS_SUCCESS);
    const auto a = pattern(40);
    fill_page(kFd, a.data());
    // The raw byte read back at offset 17 has its first stored bit flipped: logical bit 0.
    rig().board.inject_flash_read_error(0x50011, 0x80, 1);
    sim::kernel::DebugCapture out;
    EXPECT_EQ(send(commit_command(kFd, 0x50000)), STATUS_UNSUCCESSFUL);
    char want[96];
    std::snprintf(want, sizeof want, "FLASH ERROR @0x00050000+0x0011: expected/read 0x%02X!=0x%02X\n", a[17], a[17] ^ 1);
    EXPECT_EQ(out.text(), want);
    EXPECT_EQ(rig().card()->flash_page_blank, 0u);
    EXPECT_EQ(send(commit_command(kFd, 0x50000)), STATUS_SUCCESS);
    EXPECT_EQ(flash(0x50000, 256), std::vector<UCHAR>(a.begin(), a.end()));
    EXPECT_EQ(rig().card()->flash_page_blank, 1u);
}

TEST_F(DebugTest, FlashThatStopsAnsweringEndsTheCommitWithATimeout) {
    board();
    const ULONG saved = spi_flash_busy_limit_ms;
    spi_flash_busy_limit_ms = 20;
    ASSERT_EQ(send(open_command(kFd)), STATUS_SUCCESS);
    CanDebugCommand base = command(kFd, CAN_DBG_FLASH_BASE);
    ASSERT_EQ(run(base), STATUS_SUCCESS);
    const auto a = pattern(50);
    fill_page(kFd, a.data());
    plant(0x60100, 8);
    // Unplugged, the board reads all ones: the flash never stops being busy.
    rig().board.set_unplugged(true);
    EXPECT_EQ(send(commit_command(kFd, 0x60000)), STATUS_IO_TIMEOUT);
    rig().board.set_unplugged(false);
    spi_flash_busy_limit_ms = saved;
    // The erase is still due and the page still there.
    EXPECT_EQ(rig().card()->flash_erase_pending, 1u);
    EXPECT_EQ(send(commit_command(kFd, 0x60000)), STATUS_SUCCESS);
    EXPECT_EQ(flash(0x60000, 256), std::vector<UCHAR>(a.begin(), a.end()));
    EXPECT_TRUE(erased(0x60100, 0xFF00));
}

TEST_F(DebugTest, OneBoardsSequenceKeepsThePageBuffersUntilItsClose) {
    board();
    board();
    ASSERT_EQ(send(open_command(kFd), 0), STATUS_SUCCESS);
    const auto a = pattern(60);
    fill_page(kFd, a.data(), 0);
    // The other board finds them taken.
    EXPECT_EQ(send(open_command(kFd), 1), kBusy);
    EXPECT_EQ(send(fill_command(kFd, 0, a.data(), 16), 1), kBusy);
    EXPECT_EQ(send(commit_command(kFd, 0), 1), kBusy);
    EXPECT_EQ(send(command(kFd, CAN_DBG_FLASH_CLOSE), 1), kBusy);
    // The first board's page is whole.
    EXPECT_EQ(send(commit_command(kFd, 0x70000), 0), STATUS_SUCCESS);
    EXPECT_EQ(flash(0x70000, 256, 0), std::vector<UCHAR>(a.begin(), a.end()));
    EXPECT_TRUE(erased(0x70000, 256, 1));
    EXPECT_EQ(send(command(kFd, CAN_DBG_FLASH_CLOSE), 0), STATUS_SUCCESS);
    EXPECT_EQ(send(open_command(kFd), 1), STATUS_SUCCESS);
    // A card that goes away with its sequence open gives the buffers back.
    qelacc_flash_release(rig(1).card());
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 0u);
    EXPECT_EQ(send(open_command(kFd), 0), STATUS_SUCCESS);
    qelacc_flash_release(rig(1).card());
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 1u) << "not the other card's";
    EXPECT_EQ(send(command(kFd, CAN_DBG_FLASH_CLOSE), 0), STATUS_SUCCESS);
}

// Two updaters of one board: the sequence is the file's that opened it. The other file's flash
// commands are refused busy and leave the page alone; the owner's file cleanup ends the sequence.
TEST_F(DebugTest, ASequenceBelongsToTheFileThatOpenedIt) {
    board();
    ASSERT_EQ(send(open_command(kFd)), STATUS_SUCCESS);
    const auto a = pattern(80), b = pattern(81);
    fill_page(kFd, a.data());
    CanDebugCommand base = command(kFd, CAN_DBG_FLASH_BASE);
    for (CanDebugCommand c : {open_command(kFd), base, fill_command(kFd, 0, b.data(), 16), commit_command(kFd, 0x90000),
                              command(kFd, CAN_DBG_FLASH_CLOSE)})
        EXPECT_EQ(send_through(c, 1), kBusy) << c.command;
    EXPECT_EQ(send(commit_command(kFd, 0x90000)), STATUS_SUCCESS);
    EXPECT_EQ(flash(0x90000, 256), std::vector<UCHAR>(a.begin(), a.end()));

    // The other file's close changes nothing; the owner's ends its sequence.
    qelacc_flash_release_file(file(1));
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 1u);
    qelacc_flash_release_file(file(0));
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 0u);
    EXPECT_EQ(send_through(open_command(kFd), 1), STATUS_SUCCESS);
    EXPECT_EQ(send(fill_command(kFd, 0, b.data(), 16)), kBusy);
    EXPECT_EQ(send_through(command(kFd, CAN_DBG_FLASH_CLOSE), 1), STATUS_SUCCESS);
}

TEST_F(DebugTest, SequencesOnTwoBoardsAtOnceTakeTurnsAndBothArrive) {
    board();
    board();
    const std::array<UCHAR, 256> pages[2] = {pattern(70), pattern(71)};
    auto sequence = [&](size_t b) {
        // Commands of the two boards take turns; an open that finds the buffers taken is refused,
        // busy, and sent again.
        auto sent = [&](CanDebugCommand c) {
            NTSTATUS s = kBusy;
            EXPECT_TRUE(k719_test::eventually([&] { return (s = send(c, b)) != kBusy; }));
            return s;
        };
        EXPECT_EQ(sent(open_command(kFd)), STATUS_SUCCESS);
        EXPECT_EQ(sent(command(kFd, CAN_DBG_FLASH_BASE)), STATUS_SUCCESS);
        for (ULONG off = 0; off < 256; off += 16)
            EXPECT_EQ(sent(fill_command(kFd, off, pages[b].data() + off, 16)), STATUS_SUCCESS);
        EXPECT_EQ(sent(commit_command(kFd, 0x80000)), STATUS_SUCCESS);
        EXPECT_EQ(sent(command(kFd, CAN_DBG_FLASH_CLOSE)), STATUS_SUCCESS);
    };
    std::thread other(sequence, 1);
    sequence(0);
    other.join();
    for (size_t b = 0; b < 2; ++b)
        EXPECT_EQ(flash(0x80000, 256, b), std::vector<UCHAR>(pages[b].begin(), pages[b].end())) << b;
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 0u);
}

// ---- Commands without the access word ---------------------------------------------------------------

TEST_F(DebugTest, CountersComeBackInTheRecord) {
    Rig &r = board({}, true);
    PCAN_NODE net = r.net(1);
    r.card()->interrupt_count = 77;
    net->ctrl->handler_runs = 5;
    net->ctrl->idle_runs = 3;
    net->ctrl->flagged_total = 0xFFFF;
    CanDebugCommand c = command(0, CAN_DBG_COUNTERS);
    for (auto &w : c.u.words) w = 0xA5A5A5A5;
    {
        OsifMutexGuard lock(&net->mutex);
        EXPECT_EQ(cif_debug(net, file(0), &c), STATUS_SUCCESS);
    }
    const ULONG want[8] = {77, 5, 3, 0xFFFF, 0, 0, 0, 0xA5A5A5A5};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c.u.words[i], want[i]) << i;
}

TEST_F(DebugTest, RegisterPokes) {
    Rig &r = board();
    CanDebugCommand led = command(0, CAN_DBG_LED_XOR);
    led.u.param = 0x00C3005A;
    EXPECT_EQ(run(led), STATUS_SUCCESS);
    EXPECT_EQ(r.ov(0x44), 0x00C3005Au);

    CanDebugCommand words = command(0, CAN_DBG_WRITE_WORDS);
    words.u.words[0] = 0x11223344;
    words.u.words[1] = 0x55667788;
    EXPECT_EQ(run(words, 0, 2), STATUS_SUCCESS);
    EXPECT_EQ(qelacc_read_le(r.bar0(), 0x14080), 3u) << "net index 2 plus 1";
    EXPECT_EQ(qelacc_read_le(r.bar0(), 0x14084), 0x11223344u);
    EXPECT_EQ(qelacc_read_le(r.bar0(), 0x14088), 0x55667788u);

    const ULONG mode = r.ov(QELACC_OV_MODE);
    EXPECT_EQ(send(command(0, CAN_DBG_TOGGLE_STATISTICS)), STATUS_SUCCESS);
    EXPECT_EQ(r.ov(QELACC_OV_MODE), mode ^ QELACC_OV_MODE_STATISTIC);
    EXPECT_EQ(send(command(0, CAN_DBG_TOGGLE_STATISTICS)), STATUS_SUCCESS);
    EXPECT_EQ(r.ov(QELACC_OV_MODE), mode);
}

TEST_F(DebugTest, UnknownCommandIsPrintedAndRefused) {
    board();
    sim::kernel::DebugCapture out;
    for (ULONG number : {4u, 9u, 77u, 153u, 157u, 0xFFFFFFFFu}) EXPECT_EQ(send(command(kFd, number)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out.text(),
              "CAN_PCIE719: unknown debug-command (4)!\nCAN_PCIE719: unknown debug-command (9)!\n"
              "CAN_PCIE719: unknown debug-command (77)!\nCAN_PCIE719: unknown debug-command (153)!\n"
              "CAN_PCIE719: unknown debug-command (157)!\nCAN_PCIE719: unknown debug-command (-1)!\n");
    EXPECT_EQ(rig().card()->debug_wrong_words, 0);
}

TEST_F(DebugTest, BackendRunsOnce) {
    Rig &r = board({}, true);
    record_backend(r.net(0));
    EXPECT_EQ(send(command(0, CAN_DBG_RUN_BACKEND)), STATUS_SUCCESS);
    EXPECT_EQ(recorded_runs(r.net(0)), 1u);
}

TEST_F(DebugTest, ForceCompleteEmptiesBothFifosThroughTheDoneQueue) {
    Rig &r = board({}, true);
    PCAN_NODE net = r.net(0);
    PCTRL_NODE ctrl = net->ctrl;
    record_backend(net);
    NUC_TX_ENTRY entries[4]{};
    for (auto &e : entries) {
        e.elem.record = &e;
        e.kind = NUC_KIND_TX;
        e.msg.timestamp = 0xDEADull;
    }
    {
        OsifMutexGuard lock(&net->mutex);
        // Three frames in the normal FIFO from slot 14 on (wrapping), one in the timestamped FIFO.
        TX_FIFO &f = ctrl->fifo;
        f.read_index = f.write_index = 14;
        for (int i = 0; i < 3; ++i) {
            entries[i].msg.id = 0x100u + static_cast<ULONG>(i);
            f.entries[f.write_index] = &entries[i].msg;
            f.write_index = (f.write_index + 1) % 16;
            ++f.count;
        }
        f.status[15] = 0;  // this one reported its result already
        entries[3].msg.id = 0x20000777;
        ctrl->fifo_ts.entries[3] = &entries[3].msg;
        ctrl->fifo_ts.count = 1;
        ctrl->fifo_ts.write_index = 4;
        ctrl->fifo_ts.read_index = 3;
    }
    sim::kernel::DebugCapture out;
    EXPECT_EQ(send(command(0, CAN_DBG_TX_FIFO_FLUSH)), STATUS_SUCCESS);
    EXPECT_EQ(out.text(),
              "cif_debug: FIFO TX Entry 0 Id 0x102 Aborting (cnt=3) tx_status=-1073741823 tx_abort=-1073741823\n"
              "cif_debug: FIFO TX Entry 14 Id 0x100 Aborting (cnt=2) tx_status=-1073741823 tx_abort=-1073741823\n"
              "cif_debug: FIFO TX Entry 15 Id 0x101 Aborting (cnt=1) tx_status=0 tx_abort=-1073741823\n"
              "cif_debug: FIFO TX-TS Entry 3 Id 0x20000777 Aborting (cnt=1) tx_status=-1073741823 "
              "tx_abort=-1073741823\n");
    const auto done = recorded(net);
    ASSERT_EQ(done.size(), 4u);
    for (const Done &d : done) {
        EXPECT_EQ(d.kind, NUC_KIND_TX);
        EXPECT_EQ(d.status, 0xC0000001u);
        EXPECT_NE(d.msg.timestamp, 0xDEADull) << "stamped with the net's time";
    }
    for (const TX_FIFO *f : {&ctrl->fifo, &ctrl->fifo_ts}) {
        EXPECT_EQ(f->count, 0);
        EXPECT_EQ(f->read_index, f->write_index);
        for (ULONG s = 0; s < TX_FIFO_SLOTS; ++s) {
            EXPECT_EQ(f->entries[s], nullptr);
            EXPECT_EQ(f->status[s], TX_SLOT_PENDING);
            EXPECT_EQ(f->abort[s], TX_SLOT_PENDING);
        }
    }
    EXPECT_EQ(ctrl->fifo.write_index, 1);
}

}  // namespace
}  // namespace qelacc_test
