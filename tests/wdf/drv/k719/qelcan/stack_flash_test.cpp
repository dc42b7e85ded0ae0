// Flash commands of the updater on two boards through the API library: a refusal reaches the
// caller as a result at once, a refused open gives the driver-wide page buffers back, and
// commands of two boards take turns.
#include "stack_fixture.h"

namespace stack_test {
namespace {

CanDebugCommand debug_command(uint32_t number) {
    CanDebugCommand c{};
    c.access = K719_FLASH_ACCESS_FD;  // the default board is a CAN FD board
    c.command = number;
    return c;
}

CanDebugCommand open_command(uint8_t version = 1) {
    CanDebugCommand c = debug_command(CAN_DBG_FLASH_OPEN);
    c.u.open.maker[0] = K719_FLASH_MAKER_TAG0;
    c.u.open.maker[1] = K719_FLASH_MAKER_TAG1;
    c.u.open.maker[2] = K719_FLASH_MAKER_TAG2;
    c.u.open.version = version;
    return c;
}

uint32_t send(CAN_HANDLE h, CanDebugCommand c) { return canIoctl(h, CANCMD_RAW_STATUS, &c); }

using StackFlash = Stack;

TEST_F(StackFlash, AnOpenWhileAnotherBoardsSequenceRunsIsRefusedBusyAndTheHandleCloses) {
    ASSERT_EQ(frame_client::boot(2), 0);
    CAN_HANDLE first = open(0);
    CAN_HANDLE second = open(kSecondBoardNet);
    ASSERT_EQ(send(first, open_command()), TELVO_SUCCESS);

    Bounded refused([second] { return send(second, open_command()); });
    ASSERT_TRUE(refused.ended()) << "the refusal is a result, not a command still running";
    EXPECT_EQ(refused.result(), TELVO_CONTR_BUSY);
    forget(second);
    Bounded closed([second] { return canClose(second); });
    ASSERT_TRUE(closed.ended());
    EXPECT_EQ(closed.result(), TELVO_SUCCESS);

    // Once the first board's sequence is closed the second board's open is taken.
    EXPECT_EQ(send(first, debug_command(CAN_DBG_FLASH_CLOSE)), TELVO_SUCCESS);
    CAN_HANDLE again = open(kSecondBoardNet + 1);
    EXPECT_EQ(send(again, open_command()), TELVO_SUCCESS);
    EXPECT_EQ(send(again, debug_command(CAN_DBG_FLASH_CLOSE)), TELVO_SUCCESS);
}

// One board programs pages (each commit erases, programs and reads back through the flash
// interface) while guarded commands arrive on the other board: they wait their turn, never
// refused busy. (The probe is the direct memory access, which the driver refuses as not supported
// once it is its turn: a flash command of another file is refused busy while the sequence runs.)
TEST_F(StackFlash, GuardedCommandsOfTwoBoardsAtOnceTakeTurns) {
    ASSERT_EQ(frame_client::boot(2), 0);
    CAN_HANDLE programming = open(0);
    CAN_HANDLE other = open(kSecondBoardNet);
    auto programmed = std::make_shared<std::atomic<bool>>(false);
    Bounded sequence([programming, programmed] {
        uint32_t failures = 0;
        failures += send(programming, open_command()) != TELVO_SUCCESS;
        failures += send(programming, debug_command(CAN_DBG_FLASH_BASE)) != TELVO_SUCCESS;
        for (uint32_t page = 0; page < 64; ++page) {
            CanDebugCommand fill = debug_command(CAN_DBG_FLASH_PAGE);
            fill.u.page.op = CAN_DBG_PAGE_FILL | 16;
            std::fill(std::begin(fill.u.page.data), std::end(fill.u.page.data), static_cast<uint8_t>(page));
            failures += send(programming, fill) != TELVO_SUCCESS;
            CanDebugCommand commit = debug_command(CAN_DBG_FLASH_PAGE);
            commit.u.page.op = 16;
            can_debug_set_page_address(&commit, page * 256);
            failures += send(programming, commit) != TELVO_SUCCESS;
        }
        failures += send(programming, debug_command(CAN_DBG_FLASH_CLOSE)) != TELVO_SUCCESS;
        programmed->store(true);
        return failures;
    });
    Bounded probes([other, programmed] {
        uint32_t failures = 0;
        do {
            failures += send(other, debug_command(CAN_DBG_DIRECT_MEMORY0)) != static_cast<uint32_t>(ERROR_NOT_SUPPORTED);
        } while (!programmed->load());
        return failures;
    });
    ASSERT_TRUE(sequence.ended());
    ASSERT_TRUE(probes.ended());
    EXPECT_EQ(sequence.result(), 0u);
    EXPECT_EQ(probes.result(), 0u);
}

// The updater sends no close after a refused open; the page buffers must not stay with it.
TEST_F(StackFlash, ARefusedOpenLeavesTheBuffersToOtherBoards) {
    ASSERT_EQ(frame_client::boot_boards({{.min_updater_version = 2}, {}}), 0);
    CAN_HANDLE old_updater = open(0);
    CAN_HANDLE other = open(kSecondBoardNet);
    EXPECT_EQ(send(old_updater, open_command(1)), static_cast<uint32_t>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(send(other, open_command(1)), TELVO_SUCCESS);
    EXPECT_EQ(send(other, debug_command(CAN_DBG_FLASH_CLOSE)), TELVO_SUCCESS);
}

}  // namespace
}  // namespace stack_test
